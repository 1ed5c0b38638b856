// The extender's small services: probe, memory statistics, the
// high-resolution counter, the debug channel, the breakpoint (the process heap
// is process_heap.cpp).
#include "extender/extender.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock/clock.h"
#include "dos/names.h"
#include "settings.h"

namespace qpx::pc {
namespace {

void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

}  // namespace

bool ProbeExtender() { return GetSettingInt("DEBUGGER", 0) != 1; }

void GetMemoryStatistics(std::uint8_t* record) {
  if (!record) return;
  std::memset(record, 0, kMemoryStatisticsSize);
  // The first megabyte belongs to DOS and the extender, not to the heap.
  const long ram_kb = GetSettingInt("RAM_KB", 65536);
  const long pages = ram_kb / 4 - 256;
  Put32(record + 92, pages <= 0 ? 0 : pages > 0xFFFFFFFFL ? 0xFFFFFFFFu : std::uint32_t(pages));
}

int QueryPerformanceCounter(std::int64_t* count) {
  if (!count) return 0;
  *count = clock::ReadNs();
  return 1;
}

int QueryPerformanceFrequency(std::int64_t* frequency) {
  if (!frequency) return 0;
  *frequency = 1000000000;
  return 1;
}

void Sleep(std::uint32_t milliseconds) {
  clock::SleepForNs(std::int64_t(milliseconds) * 1'000'000);
}

void OutputDebugString(const char* text) {
  std::string target;
  if (!text || !GetSetting("DEBUG_OUTPUT", &target)) return;
  if (dos::EqualsNoCase(target, "stderr")) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    return;
  }
  // Opened per message so that the file is complete even if the process
  // dies right after, which is when the trace matters.
  if (std::FILE* f = std::fopen(target.c_str(), "a")) {
    std::fputs(text, f);
    std::fclose(f);
  }
}

bool DebuggerAttached() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return false;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      tracer = std::strtol(line + 10, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return tracer != 0;
}

// Without a debugger SIGTRAP would kill the process, which is not what a
// breakpoint means; the caller carries on instead.
void DebugBreak() {
  if (DebuggerAttached()) std::raise(SIGTRAP);
}

}  // namespace qpx::pc
