// The kit's links to the rest of the virtual PC: timer events and the sound
// output. Until the interrupt context runs them, events are stepped by
// testing::RunTimers and mixed output goes to the capture callback.
#include <cstdint>
#include <mutex>

#include "audio_sink.h"
#include "sos_testing.h"
#include "timer_source.h"

namespace qpx::pc::sos {
namespace {

struct Event {
  TimerFunction function = nullptr;
  unsigned rate = 0;
  std::uint64_t start_ns = 0;  // when the rate was set
  std::uint64_t calls = 0;     // calls since then
};

constinit std::recursive_mutex g_lock;
Event g_events[kTimerSlots];
constinit std::uint64_t g_now_ns = 0;
constinit testing::AudioCapture g_capture = nullptr;
constinit void* g_capture_context = nullptr;

std::uint64_t Due(const Event& e) { return e.start_ns + (e.calls + 1) * 1000000000ull / e.rate; }

}  // namespace

namespace detail {

void StartTimerEvent(unsigned slot, unsigned rate, TimerFunction function) {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  g_events[slot] = Event{function, rate, g_now_ns, 0};
}

void StopTimerEvent(unsigned slot) {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  g_events[slot] = Event{};
}

void SetTimerEventRate(unsigned slot, unsigned rate) {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  g_events[slot].rate = rate;
  g_events[slot].start_ns = g_now_ns;
  g_events[slot].calls = 0;
}

void OpenAudio(std::uint32_t) {}
void CloseAudio() {}

void SubmitAudio(const std::int16_t* frames, std::size_t count) {
  if (g_capture) g_capture(frames, count, g_capture_context);
}

}  // namespace detail

namespace testing {

void RunTimers(std::uint64_t ns) {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  const std::uint64_t end = g_now_ns + ns;
  for (;;) {
    // The earliest due event, in slot order among equals.
    int next = -1;
    std::uint64_t when = end + 1;
    for (unsigned i = 0; i < kTimerSlots; ++i) {
      const Event& e = g_events[i];
      if (!e.function || !e.rate) continue;
      const std::uint64_t d = Due(e);
      if (d <= end && d < when) {
        when = d;
        next = int(i);
      }
    }
    if (next < 0) break;
    g_now_ns = when;
    Event& e = g_events[next];
    ++e.calls;
    e.function();
  }
  g_now_ns = end;
}

void SetAudioCapture(AudioCapture capture, void* context) {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  g_capture = capture;
  g_capture_context = context;
}

}  // namespace testing
}  // namespace qpx::pc::sos
