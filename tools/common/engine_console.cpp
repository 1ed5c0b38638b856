// The console of the tools that link the engine libraries.
//
// The libraries print their reports on the standard output, as a game
// wants them; in a tool that output is the tool's result (ufstool list |
// sort). So: while the libraries load, file descriptor 1 points at
// /dev/null (the memory manager's start-up report goes nowhere); from
// StartEngineConsole on, C's `stdout` and C++'s std::cout both lead into a
// line filter that writes to the standard error, and the tool writes its
// own output to Out(), the real standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

#include "engine_lines.h"
#include "tool_support.h"

namespace qpx::tool {

namespace {

int g_saved_stdout = -1;  // the real standard output, held while the libraries load
std::FILE* g_out = nullptr;
const char* g_tool = "tool";

// Runs before any shared library's constructor (the executable's preinit
// array), when only plain system calls are safe.
void HoldStdout(int, char**, char**) {
  if (::fcntl(1, F_GETFD) < 0) return;  // no standard output at all
  g_saved_stdout = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (g_saved_stdout < 0) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, 1);
  ::close(null);
}
__attribute__((section(".preinit_array"), used)) void (*const g_hold_stdout)(int, char**,
                                                                              char**) = HoldStdout;

// Both live to the very end: output may come from exit handlers.
EngineLines& TheFilter() {
  static auto* f = new EngineLines([](const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", g_tool, text.c_str());
    std::fflush(stderr);
  });
  return *f;
}

class FilterBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = char(c);
      TheFilter().write(&ch, 1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    TheFilter().write(s, std::size_t(n));
    return n;
  }
};

ssize_t CookieWrite(void*, const char* data, std::size_t n) {
  TheFilter().write(data, n);
  return ssize_t(n);
}

void FlushAtExit() {
  DiscardUnfinishedOutputs();
  std::fflush(stdout);
  std::cout.flush();
  TheFilter().flush();
  if (g_out) std::fflush(g_out);
}

}  // namespace

void StartEngineConsole(const char* tool) {
  g_tool = tool;
  // A tool has no DOS screen to keep readable after an error.
  ::setenv("QPX_FATAL_PAUSE_MS", "0", 0);
  std::fflush(stdout);
  if (g_saved_stdout >= 0) {
    ::dup2(g_saved_stdout, 1);
    ::close(g_saved_stdout);
    g_saved_stdout = -1;
  }
  g_out = stdout;
  cookie_io_functions_t io{};
  io.write = CookieWrite;
  if (std::FILE* engine = ::fopencookie(nullptr, "w", io)) {
    std::setvbuf(engine, nullptr, _IOLBF, 0);
    stdout = engine;
  }
  std::cout.rdbuf(new FilterBuf);
  std::atexit(FlushAtExit);
}

std::FILE* Out() { return g_out ? g_out : stdout; }

void Say(const std::string& text) {
  std::fflush(stdout);
  std::cout.flush();
  TheFilter().flush();
  std::fflush(Out());
  std::fprintf(stderr, "%s: %s\n", g_tool, text.c_str());
  std::fflush(stderr);
}

std::string TakeEngineReport() {
  std::fflush(stdout);
  std::cout.flush();
  return TheFilter().take();
}

}  // namespace qpx::tool
