// Between the clock and the interrupt context: the virtual clock's time moves
// through the context, which runs the work that falls due on the way.
#pragma once
#include <atomic>
#include <cstdint>

namespace qpx::pc::irq::internal {

// The virtual clock's time (nanoseconds). Written only through
// AdvanceVirtual and by the context while it runs due work.
extern constinit std::atomic<std::int64_t> g_virtual_now;

// Moves the virtual clock to `to_ns` (never back), running the timer events
// due on the way at their deadlines; returns the time reached.
std::int64_t AdvanceVirtual(std::int64_t to_ns);
// Whether any timer event is registered (the clock may not switch then).
bool AnyTimerEvent();
// The calling thread is the interrupt context.
bool OnContextThread();
// A program set the handler of `vector`: hooking INT 08h or INT 1Ch starts
// the timer chip's channel 0 (pit.cpp).
void NoteVectorSet(std::uint8_t vector);

}  // namespace qpx::pc::irq::internal
