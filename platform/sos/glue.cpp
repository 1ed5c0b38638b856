// The kit's links to the rest of the virtual PC: each timer slot is one
// periodic event of the interrupt context, and the digital service's mixed
// output is a pushed source of the sound output.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "../audio/audio.h"
#include "../clock/clock.h"
#include "../irq/irq.h"
#include "audio_sink.h"
#include "sos_testing.h"
#include "timer_source.h"

namespace qpx::pc::sos {
namespace {

struct Event {
  std::atomic<TimerFunction> function{nullptr};
  int id = irq::kNoEvent;  // main line only
};

// Main-line calls of the timer service come one at a time; this keeps two
// threads of a game from mixing up a slot's platform event.
constinit std::mutex g_lock;
Event g_events[kTimerSlots];

void Call(void* context) {
  if (TimerFunction f = static_cast<Event*>(context)->function.load(std::memory_order_acquire)) f();
}

constinit std::atomic<audio::Source*> g_source{nullptr};
constinit std::atomic<testing::AudioCapture> g_capture{nullptr};
constinit std::atomic<void*> g_capture_context{nullptr};

}  // namespace

namespace detail {

void StartTimerEvent(unsigned slot, unsigned rate, TimerFunction function) {
  std::lock_guard<std::mutex> lock(g_lock);
  Event& e = g_events[slot];
  e.function.store(function, std::memory_order_release);
  if (rate) e.id = irq::AddTimerEvent(rate, Call, &e);
}

void StopTimerEvent(unsigned slot) {
  std::lock_guard<std::mutex> lock(g_lock);
  Event& e = g_events[slot];
  if (e.id != irq::kNoEvent) irq::RemoveTimerEvent(e.id);  // waits for a running call
  e.id = irq::kNoEvent;
  e.function.store(nullptr, std::memory_order_release);
}

void SetTimerEventRate(unsigned slot, unsigned rate) {
  std::lock_guard<std::mutex> lock(g_lock);
  Event& e = g_events[slot];
  if (!rate) {
    // Held: no platform event until a rate is set again.
    if (e.id != irq::kNoEvent) irq::RemoveTimerEvent(e.id);
    e.id = irq::kNoEvent;
  } else if (e.id == irq::kNoEvent) {
    e.id = irq::AddTimerEvent(rate, Call, &e);
  } else {
    irq::SetTimerRate(e.id, rate);
  }
}

void OpenAudio(std::uint32_t rate) {
  audio::SourceConfig config;
  config.name = "sos digital";
  config.format = {rate, 2, audio::SampleType::kS16};
  audio::Source* source = audio::OpenSource(config);
  // Silence up to the level the service keeps, so the sound is gapless from
  // the first service call on.
  if (source) {
    static constexpr std::int16_t kSilence[2 * 256] = {};
    std::size_t lead = QueueLevel(rate);
    while (lead) {
      const std::size_t n = lead < 256 ? lead : 256;
      audio::Write(source, kSilence, n);
      lead -= n;
    }
  }
  g_source.store(source, std::memory_order_release);
}

void CloseAudio() {
  audio::Source* s = g_source.exchange(nullptr, std::memory_order_acq_rel);
  if (!s) return;
  irq::Synchronize();  // a service call may still be writing to it
  audio::CloseSource(s);
}

std::size_t QueuedAudio() {
  audio::Source* s = g_source.load(std::memory_order_acquire);
  return s ? audio::Queued(s) : kNoOutput;
}

void SubmitAudio(const std::int16_t* frames, std::size_t count) {
  if (audio::Source* s = g_source.load(std::memory_order_acquire)) audio::Write(s, frames, count);
  if (testing::AudioCapture c = g_capture.load(std::memory_order_acquire))
    c(frames, count, g_capture_context.load(std::memory_order_acquire));
}

}  // namespace detail

namespace testing {

void RunTimers(std::uint64_t ns) { clock::SleepForNs(std::int64_t(ns)); }

void SetAudioCapture(AudioCapture capture, void* context) {
  g_capture.store(nullptr, std::memory_order_release);
  irq::Synchronize();
  g_capture_context.store(context, std::memory_order_release);
  g_capture.store(capture, std::memory_order_release);
}

}  // namespace testing
}  // namespace qpx::pc::sos
