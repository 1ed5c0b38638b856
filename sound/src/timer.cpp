// QPXCallBackTimer over the kit's timer service.
#include <cstring>

#include "snd/timer.h"
#include "sos/sos.h"

namespace sos = qpx::pc::sos;

// Init and Deinit count their callers here, and only the first Init and the last Deinit reach the
// kit's timer system. Two Init calls leave it at 2, so the first Deinit merely lowers it to 1. The
// calls that work on events don't check it.
byte QPXCallBackTimer::TimerOn = 0;
char QPXCallBackTimer::ErrorString[42] = "no error";

namespace {

// Stores the message and hands the result back, so a caller sets both in one return. strncpy
// writes no terminator when the text fills its limit, hence the explicit one; the longest message
// here, at 41 characters, just fits.
sbyte Outcome(const char* text, sbyte result) {
  std::strncpy(QPXCallBackTimer::ErrorString, text, sizeof QPXCallBackTimer::ErrorString - 1);
  QPXCallBackTimer::ErrorString[sizeof QPXCallBackTimer::ErrorString - 1] = '\0';
  return result;
}

}  // namespace

sbyte QPXCallBackTimer::Init() {
  if (TimerOn) {
    ++TimerOn;
    return Outcome("no error", 1);
  }
  ++TimerOn;
  if (sos::TimerInitSystem(sos::kStandardTimerRate, 2) != sos::kOk) {
    // Takes the count back, so the next Init tries the kit again instead of reporting success.
    --TimerOn;
    return Outcome("callback timer could not be initialized", 0);
  }
  return Outcome("no error", 1);
}

sbyte QPXCallBackTimer::Deinit() {
  if (!TimerOn) return Outcome("callback timer was not installed", 0);
  if (--TimerOn) return Outcome("no error", 1);
  if (sos::TimerUninitSystem() != sos::kOk)
    return Outcome("callback timer could not be deinitialized", 0);
  return Outcome("no error", 1);
}

sbyte QPXCallBackTimer::Register(unsigned int& id, void (*function)(), unsigned int rate) {
  if (!function) return Outcome("no event function specified", 0);
  unsigned slot = 0;
  switch (sos::TimerRegisterEvent(rate, function, &slot)) {
    case sos::kOk:
      // Only success writes id; after a refusal the caller's value is untouched.
      id = slot;
      return Outcome("no error", 1);
    case sos::kErrNoFreeEventSlot:
      return Outcome("no more callback timer handles present", 0);
    default:
      return Outcome("unknown registration error", 0);
  }
}

sbyte QPXCallBackTimer::Unregister(unsigned int id) {
  switch (sos::TimerRemoveEvent(id)) {
    case sos::kOk:
      return Outcome("no error", 1);
    case sos::kErrInvalidEventId:
      return Outcome("invalid event ID", 0);
    default:
      return Outcome("unknown unregistration error", 0);
  }
}

sbyte QPXCallBackTimer::SetRate(unsigned int id, unsigned int rate) {
  switch (sos::TimerAlterEventRate(id, rate)) {
    case sos::kOk:
      return Outcome("no error", 1);
    case sos::kErrInvalidEventId:
      return Outcome("invalid event ID", 0);
    default:
      return Outcome("unknown SetRate error", 0);
  }
}

unsigned int QPXCallBackTimer::GetRate(unsigned int id) { return sos::TimerGetEventRate(id); }
