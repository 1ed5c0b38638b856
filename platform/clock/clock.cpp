// The one clock: the host's monotonic clock, or the virtual clock whose time
// moves through the interrupt context (irq/context.cpp).
#include "clock/clock.h"

#include <time.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <string>

#include "irq/context_internal.h"
#include "settings.h"

namespace qpx::pc::clock {
namespace {

// -1 until the first use reads the setting.
constinit std::atomic<int> g_mode{-1};
// Set per thread by MarkPlatformThread and never cleared. Marked threads read virtual time but do
// not move it.
thread_local bool t_platform_thread = false;

std::int64_t HostNowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Mode ReadMode() {
  int m = g_mode.load(std::memory_order_acquire);
  if (m >= 0) return Mode(m);
  std::string name;
  int chosen = int(Mode::kReal);
  if (GetSetting("CLOCK", &name)) {
    if (name == "virtual") {
      chosen = int(Mode::kVirtual);
    } else if (name != "real") {
      std::fprintf(stderr, "qpx: clock '%s' is not known (real, virtual); the real clock runs\n",
                   name.c_str());
    }
  }
  int expected = -1;
  // If another thread or Select has set the mode meanwhile, the exchange fails and the reload
  // below returns that mode.
  g_mode.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel);
  return Mode(g_mode.load(std::memory_order_acquire));
}

bool ProgramThread() { return !t_platform_thread && !irq::internal::OnContextThread(); }

}  // namespace

Mode GetMode() { return ReadMode(); }
bool IsVirtual() { return ReadMode() == Mode::kVirtual; }

// Once a mode is set, changing it fails while any timer event exists; asking for the current mode
// succeeds regardless.
bool Select(Mode mode) {
  const int current = g_mode.load(std::memory_order_acquire);
  if (current == int(mode)) return true;
  if (current >= 0 && irq::internal::AnyTimerEvent()) return false;
  // Zeroed before the mode is published, so a thread that sees the virtual mode does not find an
  // older time.
  if (mode == Mode::kVirtual) irq::internal::g_virtual_now.store(0);
  g_mode.store(int(mode), std::memory_order_release);
  return true;
}

std::int64_t NowNs() {
  return IsVirtual() ? irq::internal::g_virtual_now.load(std::memory_order_acquire) : HostNowNs();
}

// Unlike NowNs, a read from a program thread moves virtual time on by kReadStepNs, so a loop
// polling for a deadline makes progress.
std::int64_t ReadNs() {
  if (!IsVirtual()) return HostNowNs();
  const std::int64_t now = irq::internal::g_virtual_now.load(std::memory_order_acquire);
  if (!ProgramThread()) return now;
  return irq::internal::AdvanceVirtual(now + kReadStepNs);
}

void SleepUntilNs(std::int64_t t_ns) {
  if (IsVirtual()) {
    // On platform and context threads a virtual sleep returns at once.
    if (ProgramThread()) irq::internal::AdvanceVirtual(t_ns);
    return;
  }
  if (t_ns <= 0) return;
  timespec ts{time_t(t_ns / 1'000'000'000), long(t_ns % 1'000'000'000)};
  // The deadline is absolute, so resuming after a signal does not lengthen the sleep.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void SleepForNs(std::int64_t ns) {
  if (ns <= 0) return;
  // NowNs rather than ReadNs, so working out the deadline adds no read step.
  SleepUntilNs(NowNs() + ns);
}

void MarkPlatformThread() { t_platform_thread = true; }
bool IsPlatformThread() { return t_platform_thread; }

}  // namespace qpx::pc::clock
