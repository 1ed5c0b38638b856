// The line filter behind the engine console of the tools (tool_support.h):
// what the libraries print, made into a tool's messages.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qpx::tool {

// Takes the libraries' output as it comes and hands complete lines to
// `print`, except: source positions of the build ("File: <path>, Line: <n>")
// are cut out, debug lines ("DEBUG: ", "Expression: ") dropped, and an
// engine error report ("ERROR: <code text>", its message, its trace) is
// held until its trace shows it complete, to be told in one line by take().
// A report nobody takes is printed when flush() is called. The swap
// directory's failure is told with its path and reason.
class EngineLines {
 public:
  explicit EngineLines(std::function<void(const std::string&)> print) : print_(std::move(print)) {}
  void write(const char* data, std::size_t n);
  // Everything held goes to print.
  void flush();
  // The last engine error report as "<message>: <code text>", or the held
  // "ERROR: " lines made into one; empty when there is none. Forgets it.
  std::string take();

 private:
  void line(std::string text);
  std::string summary() const;
  void release();
  void emit(const std::string& text) const;

  std::function<void(const std::string&)> print_;
  std::string partial_;
  std::vector<std::string> held_;
  std::string report_;
};

}  // namespace qpx::tool
