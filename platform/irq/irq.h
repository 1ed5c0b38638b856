// The interrupt context: the virtual PC's interrupt level. One platform
// thread runs everything a real PC would run from a hardware interrupt:
//
//   - timer events (the timer chip's stand-in): functions called at a rate,
//     from absolute deadlines (start + k * period, so nothing drifts);
//   - IRQ work posted by host threads (keyboard, mouse, audio, CD, tests);
//   - IRQ lines raised by the stand-in devices, which issue the line's
//     interrupt vector (IRQ 0-7: INT 08h-0Fh, IRQ 8-15: INT 70h-77h) through
//     the extender's real-mode handlers, as a DOS program expects.
//
// One piece of work at a time, never two at once, in the order they became
// due (a timer event by its deadline, posted work by the instant it was
// posted; equal instants: posted work first, then events by id). On the
// real clock calls of events whose deadlines lie close together share one
// wake-up of the context: a call then comes up to half its period (at
// most 10 ms) after its deadline, never before; a lone event wakes the
// context at its deadline. This keeps idle events cheap for the host.
//
// Rules for code that runs here (handlers, timer functions, pull callbacks of
// audio sources on the wav back end):
//   - no allocation from the managed heap, no GetPtr, no handle table; only
//     raw addresses of blocks pinned for the purpose;
//   - data shared with the main line is std::atomic, or the main line holds
//     the context off (HoldOff/LetGo) around its side;
//   - a function that throws is reported on standard error and counted, and
//     the context carries on; one that runs longer than its period is
//     reported once and counted, and the deadlines it missed are skipped
//     (counted) instead of being run in a burst afterwards. Deadlines
//     missed because the host stalled are caught up, unless the stall was
//     longer than 200 ms (a stopped process, a sleeping machine): then they
//     are skipped and counted too.
//
// The context starts with the first call below that needs it and stops at
// exit (before the libraries unload). After fork() the child keeps the
// registered events; its own context thread starts with its first call into
// this interface (or the clock's waits under the virtual clock).
//
// Under the virtual clock (clock.h) timer events run exactly at their
// deadlines as the program's waits and reads move time past them; posted work
// runs as soon as it is posted, as in real time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "../export.h"

namespace qpx::pc::irq {

// --- posted work --------------------------------------------------------------
using Work = void (*)(void* context, std::uint64_t arg);
// Capacity of the queue of posted work.
constexpr std::size_t kPostQueueSize = 1024;

// Queues `work(context, arg)` to run once on the interrupt context. Any
// thread; from the context itself it runs after the current piece of work.
// Never allocates. False (and counted in Stats::dropped) when the queue is
// full, as a real controller loses what it cannot hold.
QPX_PC_API bool Post(Work work, void* context, std::uint64_t arg = 0);

// IRQ lines 0-15 and their vectors.
constexpr std::uint8_t VectorOfIrq(int line) {
  return line < 8 ? std::uint8_t(0x08 + line) : std::uint8_t(0x70 + (line - 8));
}
// Posts the issue of the line's vector (with zeroed registers) on the
// context. Devices that have data for their handler keep it themselves (the
// keyboard controller's port 60h) as real ones do.
QPX_PC_API bool RaiseIrq(int line);

// --- timer events ----------------------------------------------------------------
using TimerFunction = void (*)(void* context);
constexpr int kNoEvent = -1;
// Slots for timer events, shared by everything (the sound kit uses up to 16
// of its own; the platform takes a few: the PC timer's INT 08h, the wav
// back end, the input player).
constexpr int kMaxTimerEvents = 64;
constexpr std::uint32_t kMaxRateHz = 1'000'000;

// Calls `function(context)` `rate_hz` times a second (1 to kMaxRateHz), the
// first call one period from now. Returns the event id (0 to
// kMaxTimerEvents-1) or kNoEvent (rate out of range, null function, no free
// slot). Any thread, the context included.
QPX_PC_API int AddTimerEvent(std::uint32_t rate_hz, TimerFunction function, void* context);
// The same with the period in nanoseconds (1,000 ns and up), for rates that
// are not whole numbers (the PC timer's 18.2065 Hz).
QPX_PC_API int AddTimerEventPeriod(std::int64_t period_ns, TimerFunction function, void* context);
// New rate: the next call comes one new period after now, and the deadlines
// count from there. False for an id not registered or a rate out of range.
QPX_PC_API bool SetTimerRate(int id, std::uint32_t rate_hz);
QPX_PC_API bool SetTimerPeriod(int id, std::int64_t period_ns);
// The rate registered (rounded to whole calls a second), 0 for an id not
// registered.
QPX_PC_API std::uint32_t GetTimerRate(int id);
// Removes the event. Once it returns the function is not running and will
// not be called again (the unhook barrier: a plug-in may unload now). From
// inside the event's own function it does not wait (the call in progress
// finishes normally). False for an id not registered.
QPX_PC_API bool RemoveTimerEvent(int id);

struct TimerEventStats {
  std::uint64_t calls;       // calls made
  std::uint64_t skipped;     // deadlines passed over because a call ran late
  std::uint64_t overruns;    // calls that took longer than the period
  std::uint64_t exceptions;  // calls that ended with an exception
  std::int64_t longest_ns;   // the longest call
};
// False for an id not registered.
QPX_PC_API bool GetTimerEventStats(int id, TimerEventStats* stats);

// --- holding the context off (cli / sti) -----------------------------------------
// HoldOff waits until a piece of work that is running has returned, then keeps
// new work from starting until the matching LetGo. Calls nest. Due work is
// delayed, never lost: it runs after the last LetGo (under the virtual clock
// before that LetGo returns). Keep the section short, as with cli. Called
// at interrupt time both do nothing (the context is already held); a LetGo
// without a HoldOff on its thread does nothing.
QPX_PC_API void HoldOff();
QPX_PC_API void LetGo();
class Hold {
 public:
  Hold() { HoldOff(); }
  ~Hold() { LetGo(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// True on the interrupt context (while it runs work).
QPX_PC_API bool AtInterruptTime();
// Returns once no piece of work that was running at the call is still
// running: the barrier for unhooking anything else the context calls (an
// interrupt vector, a callback a device holds). Does not wait at interrupt
// time.
QPX_PC_API void Synchronize();

// Returns once every piece of work posted before the call has run, and the
// queue is empty with nothing running (so work that posted more, like the
// keyboard controller's byte after byte, has finished too). Tests and
// shutdown use it; it does nothing at interrupt time, nor on a thread that
// holds the context off (that work could not run until it lets go).
QPX_PC_API void Flush();

struct Stats {
  std::uint64_t posted;      // pieces of posted work run
  std::uint64_t dropped;     // posts refused because the queue was full
  std::uint64_t exceptions;  // posted work and IRQ handlers that threw
  std::uint64_t wakeups;     // times the context thread woke up
};
QPX_PC_API Stats GetStats();

// Starts the context thread if it is not running (the calls above do it
// themselves). Stop ends it after the work in progress; the atexit handler
// calls it. Events stay registered; the next call that needs the context
// starts it again.
QPX_PC_API void Start();
QPX_PC_API void Stop();

}  // namespace qpx::pc::irq
