// The kit's timer service: 16 event slots, each a function called at its own
// rate from the interrupt context, on absolute deadlines.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "sos.h"
#include "timer_source.h"

namespace qpx::pc::sos {
namespace {

struct Slot {
  bool used = false;
  unsigned rate = 0;
  TimerFunction function = nullptr;
};

// Main-line state; the interrupt context sees only what the timer source
// was handed.
constinit std::mutex g_lock;
constinit bool g_installed = false;
Slot g_slots[kTimerSlots];

unsigned Clamp(unsigned rate) { return rate > kMaxTimerRate ? kMaxTimerRate : rate; }

}  // namespace

unsigned TimerInitSystem(unsigned /*rate*/, unsigned /*flags*/) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_installed) return kErrAlreadyInitialized;
  g_installed = true;
  return kOk;
}

unsigned TimerUninitSystem() {
  std::unique_lock<std::mutex> lock(g_lock);
  if (!g_installed) return kErrNotInitialized;
  g_installed = false;
  for (unsigned i = 0; i < kTimerSlots; ++i) {
    if (!g_slots[i].used) continue;
    g_slots[i] = Slot{};
    lock.unlock();  // stopping waits for a running call of the event
    detail::StopTimerEvent(i);
    lock.lock();
  }
  return kOk;
}

bool TimerInstalled() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_installed;
}

unsigned TimerRegisterEvent(unsigned calls_per_second, TimerFunction function, unsigned* id) {
  if (!function || !id) return kErrInvalidParameter;
  std::unique_lock<std::mutex> lock(g_lock);
  if (!g_installed) return kErrNotInitialized;
  unsigned slot = 0;
  while (slot < kTimerSlots && g_slots[slot].used) ++slot;
  if (slot == kTimerSlots) return kErrNoFreeEventSlot;
  const unsigned rate = Clamp(calls_per_second);
  g_slots[slot] = Slot{true, rate, function};
  lock.unlock();
  detail::StartTimerEvent(slot, rate, function);
  *id = slot;
  return kOk;
}

unsigned TimerRemoveEvent(unsigned id) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (id >= kTimerSlots || !g_slots[id].used) return kErrInvalidEventId;
    g_slots[id] = Slot{};
  }
  // Outside the lock: this waits for a running call of the function.
  detail::StopTimerEvent(id);
  return kOk;
}

unsigned TimerAlterEventRate(unsigned id, unsigned calls_per_second) {
  unsigned rate;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (id >= kTimerSlots || !g_slots[id].used) return kErrInvalidEventId;
    rate = Clamp(calls_per_second);
    g_slots[id].rate = rate;
  }
  detail::SetTimerEventRate(id, rate);
  return kOk;
}

unsigned TimerGetEventRate(unsigned id) {
  std::lock_guard<std::mutex> lock(g_lock);
  return id < kTimerSlots && g_slots[id].used ? g_slots[id].rate : 0;
}

}  // namespace qpx::pc::sos
