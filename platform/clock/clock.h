// The one clock of the virtual PC. The high-resolution counter
// (QueryPerformanceCounter), the retrace bit of port 3DAh, the timer events
// of the interrupt context, the fades' waits, the input player and the audio
// back ends all read it, so that a run can be made deterministic by changing
// one setting.
//
// Setting CLOCK (QPX_CLOCK), read once at the first use:
//   real     (default) the host's monotonic clock, in nanoseconds.
//   virtual  starts at 0 and moves only as the program waits or looks at it:
//            a wait (SleepUntilNs, the extender's Sleep, INT 16h waiting for
//            a key) jumps to its end; each look by the program
//            (QueryPerformanceCounter, a read of 3DAh) moves it on by
//            kReadStepNs. Interrupt work that falls due on the way runs on
//            the interrupt context at its own instant before the wait or the
//            read returns, so the program and its handlers interleave the
//            same way on every run and machine, as fast as the CPU allows.
//
// Why per wait and per read, not per presented frame: DOS programs wait by
// spinning on the counter or on the retrace bit, so a clock that moved only
// with frames would never let such a loop end; a program's own reads are
// steps of the program itself, so their count (and the time they make) is
// the same on every run. Reads by the platform's own threads (the interrupt
// context, the display and audio threads) only look and never move time.
#pragma once
#include <cstdint>

#include "../export.h"

namespace qpx::pc::clock {

enum class Mode { kReal, kVirtual };

// How far one look at the virtual clock moves it.
constexpr std::int64_t kReadStepNs = 1000;

QPX_PC_API Mode GetMode();
QPX_PC_API bool IsVirtual();
// Chooses the clock before anything has used it, or again while no timer
// event is registered (tests switch between the two). False otherwise.
// Going to the virtual clock starts it at 0.
QPX_PC_API bool Select(Mode mode);

// The time now, without moving the virtual clock. Any thread.
QPX_PC_API std::int64_t NowNs();
// The program looks at the clock: under the virtual clock, reads from the
// program's threads move it on by kReadStepNs first (see above); on the
// interrupt context and platform threads it is NowNs().
QPX_PC_API std::int64_t ReadNs();
// Waits until the clock reaches `t_ns`: the host sleeps (real), or time
// jumps there at once (virtual). Interrupt work due on the way runs at its
// instants in both cases. Called on the interrupt context under the virtual
// clock it returns at once (the context cannot wait for itself).
QPX_PC_API void SleepUntilNs(std::int64_t t_ns);
QPX_PC_API void SleepForNs(std::int64_t ns);

// Marks the calling thread as one of the platform's own: its reads never move
// the virtual clock, and its waits do not run the context's work.
QPX_PC_API void MarkPlatformThread();
QPX_PC_API bool IsPlatformThread();

}  // namespace qpx::pc::clock
