// Sources, their queues and resamplers, the mix, and the choice of back end.
//
// The queue of a pushed source is a single-producer, single-consumer ring of
// frames in the source's own format: the producer (often the interrupt
// context) only moves the write count, the output only the read count, so
// Write never waits for the output. The list of sources and their
// resamplers are under one lock, taken by the mix and by Open/Close: that is
// the barrier that lets CloseSource free a source safely.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(QPX_HAVE_SAMPLERATE)
#include <samplerate.h>
#endif

#include "audio/audio.h"
#include "clock/clock.h"
#include "host/audio_out.h"
#include "settings.h"

namespace qpx::pc::audio {

// Output frames made per step of the mix; the buffers below are sized once.
constexpr std::size_t kChunk = 1024;

// One producer's queue, resampler and counters. `written` and `read` count frames since opening
// and are never reduced modulo the capacity, so their difference is what waits and a full ring
// (difference = capacity) is distinct from an empty one (0). Only Write moves `written` and only
// ReadSource moves `read`; that split is what lets the ring do without a lock.
class Source {
 public:
  std::string name;
  Format format;
  std::size_t frame_bytes = 0;
  PullFunction pull = nullptr;
  // Passed back unchanged as the first argument of each pull.
  void* pull_context = nullptr;
  // The pushed queue.
  std::unique_ptr<std::uint8_t[]> ring;
  // Zero for a pulled source, which has no ring, so test `pull` before dividing by this or
  // indexing `ring`.
  std::size_t capacity = 0;  // frames
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> read{0};
  std::atomic<float> gain{1.0f};
  std::atomic<bool> paused{false};
  // Set by the producer's Write, cleared when a dry spell is counted.
  std::atomic<bool> fed{false};
  std::atomic<std::uint64_t> frames_in{0};
  std::atomic<std::uint64_t> frames_out{0};
  std::atomic<std::uint64_t> underruns{0};
  // Resampling (output side only, under the mix lock).
  double ratio = 1.0;  // output rate / source rate
#if defined(QPX_HAVE_SAMPLERATE)
  SRC_STATE* src = nullptr;
#endif
  // Sized once in OpenSource and left empty when the ratio is 1. The first `in_frames` frames are
  // leftovers that the resampler has not consumed, so the next read appends behind them.
  std::vector<float> in;      // stereo frames at the source's rate, not yet resampled
  std::size_t in_frames = 0;
  std::vector<std::uint8_t> pulled;  // a pull's frames in the source's format

  // Also frees a half-built source when OpenSource returns early.
  ~Source() {
#if defined(QPX_HAVE_SAMPLERATE)
    if (src != nullptr) src_delete(src);
#endif
  }
};

namespace {

// Two locks guard this. `lock` covers the source list and the mix buffers; StartLock serialises
// starting and stopping. Where both are needed StartLock is taken first, and Mix takes `lock`
// alone, so a back end may mix while StartOutput or StopOutput is waiting on it.
struct Output {
  std::mutex lock;  // the sources and the mix
  std::vector<Source*> sources;
  host::AudioDevice* device = nullptr;
  const char* name = "none";
  std::uint32_t rate = 0;
  // Set by the first StartOutput or StopOutput and never cleared, so a back end is chosen at most
  // once.
  bool tried = false;
  bool at_exit = false;
  std::vector<float> acc;  // stereo, kChunk frames
  std::vector<float> one;  // one source's stereo output, kChunk frames
};
Output& Out() {
  static Output* out = new Output;  // never destroyed: exit handlers use it
  return *out;
}
std::mutex& StartLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
constinit std::atomic<std::uint64_t> g_frames_mixed{0};
constinit std::atomic<std::uint64_t> g_device_underruns{0};

// Converts `n` frames to interleaved stereo in the range -1 up to just below 1; mono goes to both
// sides. For 8-bit input 0 gives -1.0, 128 gives 0 and 255 gives 0.9921875; for 16-bit input
// -32,768 gives -1.0.
void ToFloat(const Format& f, const std::uint8_t* p, std::size_t n, float* dst) {
  if (f.type == SampleType::kU8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (f.channels == 1) {
        dst[2 * i] = dst[2 * i + 1] = float(int(p[i]) - 128) * (1.0f / 128.0f);
      } else {
        dst[2 * i] = float(int(p[2 * i]) - 128) * (1.0f / 128.0f);
        dst[2 * i + 1] = float(int(p[2 * i + 1]) - 128) * (1.0f / 128.0f);
      }
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::int16_t l, r;
    // Copied bytewise because the buffer is a byte array with no promise of 16-bit alignment. The
    // stride is 2 bytes for mono and 4 for stereo.
    std::memcpy(&l, p + i * f.channels * 2, 2);
    if (f.channels == 2) {
      std::memcpy(&r, p + i * 4 + 2, 2);
    } else {
      r = l;
    }
    dst[2 * i] = float(l) * (1.0f / 32768.0f);
    dst[2 * i + 1] = float(r) * (1.0f / 32768.0f);
  }
}

// Up to `want` frames of the source as stereo floats; answers how many.
std::size_t ReadSource(Source& s, float* dst, std::size_t want) {
  std::size_t got = 0;
  // The pull function runs here with the mix lock held. That mutex is not recursive, so the
  // function must not call OpenSource, CloseSource, OutputName, OutputRateHz or GetOutputStats.
  if (s.pull != nullptr) {
    while (got < want) {
      // `pulled` holds kChunk frames, while a source faster than the output can need more than
      // that per step, hence the loop.
      const std::size_t step = std::min(want - got, kChunk);
      // The answer is capped at what was asked for, so a function that reports too many frames
      // cannot push the conversion past the end of `pulled`.
      const std::size_t n = std::min(step, s.pull(s.pull_context, s.pulled.data(), step));
      if (n == 0) break;
      ToFloat(s.format, s.pulled.data(), n, dst + 2 * got);
      s.frames_in.fetch_add(n, std::memory_order_relaxed);
      s.fed.store(true, std::memory_order_relaxed);
      got += n;
      // A short answer means the source has no more now; asking again in the same mix would gain
      // nothing.
      if (n < step) break;
    }
    return got;
  }
  const std::uint64_t r = s.read.load(std::memory_order_relaxed);
  // Pairs with the release store in Write: once the new count is seen, the frames below it are
  // completely copied.
  const std::uint64_t w = s.written.load(std::memory_order_acquire);
  got = std::size_t(std::min<std::uint64_t>(w - r, want));
  std::size_t done = 0;
  while (done < got) {
    const std::size_t at = std::size_t((r + done) % s.capacity);
    // Stops at the ring's end; a second pass takes the rest from slot 0.
    const std::size_t n = std::min(got - done, s.capacity - at);
    ToFloat(s.format, s.ring.get() + at * s.frame_bytes, n, dst + 2 * done);
    done += n;
  }
  // Stored only after the conversion, because from this moment the producer may overwrite those
  // slots.
  s.read.store(r + got, std::memory_order_release);
  return got;
}

// `n` (at most kChunk) output frames of one source into `dst`; the part it
// could not fill is silence. Answers whether the source ran dry while it was
// being fed. Under the mix lock.
bool Render(Source& s, float* dst, std::size_t n) {
  bool dry = false;
  std::size_t made = 0;
  // Equal rates divide to exactly 1.0, so the comparison is exact, and OpenSource creates no
  // resampler in that case.
  if (s.ratio == 1.0) {
    made = ReadSource(s, dst, n);
  } else {
#if defined(QPX_HAVE_SAMPLERATE)
    // Each pass tops up the input, converts, and keeps what was not used. Going from 22,050 to
    // 44,100 Hz the ratio is 2: for 1,024 output frames with nothing left over, ceil(1024 / 2) + 8
    // = 520 input frames are requested. Up to 8 leftover frames are credited against the 8 extra.
    while (made < n) {
      // Enough input for what is still wanted, and a little for the filter.
      const std::size_t want =
          std::size_t(std::ceil(double(n - made) / s.ratio)) + 8 - std::min<std::size_t>(s.in_frames, 8);
      // `in` counts floats, two per frame. In the example above it has room for 512 + 64 = 576
      // frames, so the request of 520 fits.
      const std::size_t room = s.in.size() / 2 - s.in_frames;
      const std::size_t got = ReadSource(s, s.in.data() + 2 * s.in_frames, std::min(want, room));
      s.in_frames += got;
      // Zero-initialised, so `end_of_input` stays 0 and the converter treats the next call as a
      // continuation of the same stream.
      SRC_DATA d{};
      d.data_in = s.in.data();
      d.input_frames = long(s.in_frames);
      d.data_out = dst + 2 * made;
      d.output_frames = long(n - made);
      d.src_ratio = s.ratio;
      // On a converter error the rest of the step falls through to the silence below.
      if (src_process(s.src, &d) != 0) break;
      const std::size_t used = std::size_t(d.input_frames_used);
      // The ranges can overlap, which memcpy does not allow.
      std::memmove(s.in.data(), s.in.data() + 2 * used, (s.in_frames - used) * 2 * sizeof(float));
      s.in_frames -= used;
      made += std::size_t(d.output_frames_gen);
      // Without new input and without output another pass would change nothing, so this is what
      // ends the loop for a dry source.
      if (got == 0 && d.output_frames_gen == 0) break;
    }
#endif
  }
  if (made < n) {
    std::fill(dst + 2 * made, dst + 2 * n, 0.0f);
    // Reading and clearing the flag in one step counts a dry spell once: later mixes find it false
    // until new frames set it again. A source that was never fed counts nothing.
    if (s.fed.exchange(false, std::memory_order_relaxed)) {
      s.underruns.fetch_add(1, std::memory_order_relaxed);
      dry = true;
    }
  }
  // Counts the whole step, the silence included.
  s.frames_out.fetch_add(n, std::memory_order_relaxed);
  return dry;
}

void StopAtExit() { StopOutput(); }

}  // namespace

Source* OpenSource(const SourceConfig& config) {
  if (!IsValid(config.format)) return nullptr;
  // Comes before the lock below because StartOutput takes the same lock, and before the ratio
  // because it settles the output rate.
  StartOutput();
  auto s = std::make_unique<Source>();
  s->name = config.name != nullptr ? config.name : "";
  s->format = config.format;
  s->frame_bytes = FrameBytes(config.format);
  s->pull = config.pull;
  s->pull_context = config.context;
  s->gain.store(config.gain);
  if (s->pull == nullptr) {
    // A quarter of a second at 22,050 Hz is 5,512 frames. The lowest valid rate gives 1,000, so
    // the default never makes an empty ring.
    s->capacity = config.queue_frames != 0 ? config.queue_frames : config.format.rate_hz / 4;
    s->ring.reset(new std::uint8_t[s->capacity * s->frame_bytes]);
  } else {
    s->pulled.resize(kChunk * s->frame_bytes);
  }
  Output& out = Out();
  std::lock_guard<std::mutex> hold(out.lock);
  // With no output rate known the source's own is used, which makes the ratio 1 and needs no
  // resampler.
  const std::uint32_t rate = out.rate != 0 ? out.rate : config.format.rate_hz;
  s->ratio = double(rate) / double(config.format.rate_hz);
  if (s->ratio != 1.0) {
#if defined(QPX_HAVE_SAMPLERATE)
    int error = 0;
    s->src = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &error);
    if (s->src == nullptr) {
      std::fprintf(stderr, "qpx: audio source '%s': no resampler (%s)\n", s->name.c_str(),
                   src_strerror(error));
      return nullptr;
    }
    // Room for the input of one full chunk plus 64 frames, enough for the filter margin and
    // leftovers of Render.
    s->in.resize(2 * (std::size_t(std::ceil(kChunk / s->ratio)) + 64));
#else
    std::fprintf(stderr, "qpx: audio source '%s' at %u Hz: resampling is not built in\n",
                 s->name.c_str(), unsigned(config.format.rate_hz));
    return nullptr;
#endif
  }
  // The list holds a plain pointer and the caller gets the same one; CloseSource is what ends its
  // life.
  out.sources.push_back(s.get());
  return s.release();
}

// Mix holds the lock for its whole run, so once the erase has had it no mix can still be using the
// source, and the delete may follow outside the lock. The producer must have stopped writing
// before this call.
void CloseSource(Source* source) {
  if (source == nullptr) return;
  Output& out = Out();
  {
    std::lock_guard<std::mutex> hold(out.lock);
    out.sources.erase(std::remove(out.sources.begin(), out.sources.end(), source),
                      out.sources.end());
  }
  delete source;
}

std::size_t Write(Source* s, const void* frames, std::size_t count) {
  if (s == nullptr || s->pull != nullptr || frames == nullptr) return 0;
  const std::uint64_t w = s->written.load(std::memory_order_relaxed);
  const std::uint64_t r = s->read.load(std::memory_order_acquire);
  // Example with a capacity of 100: written 290 and read 230 leave 60 queued and room for 40. A
  // request for 50 is cut to 40, of which 10 go to slots 90 to 99 and 30 to slots 0 to 29.
  const std::size_t n = std::min<std::size_t>(count, s->capacity - std::size_t(w - r));
  const auto* src = static_cast<const std::uint8_t*>(frames);
  std::size_t done = 0;
  while (done < n) {
    const std::size_t at = std::size_t((w + done) % s->capacity);
    const std::size_t step = std::min(n - done, s->capacity - at);
    std::memcpy(s->ring.get() + at * s->frame_bytes, src + done * s->frame_bytes,
                step * s->frame_bytes);
    done += step;
  }
  // Publishes the frames; moving this ahead of the copy would let the output read slots that are
  // not filled yet.
  s->written.store(w + n, std::memory_order_release);
  if (n != 0) {
    s->frames_in.fetch_add(n, std::memory_order_relaxed);
    s->fed.store(true, std::memory_order_relaxed);
  }
  return n;
}

std::size_t Writable(const Source* s) {
  if (s == nullptr || s->pull != nullptr) return 0;
  // To the producer the answer is a lower bound: the output can only add room until the producer
  // writes again.
  return s->capacity - std::size_t(s->written.load() - s->read.load());
}

std::size_t Queued(const Source* s) {
  if (s == nullptr || s->pull != nullptr) return 0;
  return std::size_t(s->written.load() - s->read.load());
}

void SetGain(Source* s, float gain) {
  // NaN, infinite and negative gains all become silence, so one bad value cannot spoil the sum of
  // the other sources.
  if (s != nullptr) s->gain.store(std::isfinite(gain) && gain > 0 ? gain : 0.0f);
}

void SetPaused(Source* s, bool paused) {
  if (s == nullptr) return;
  s->paused.store(paused);
  // Clearing `fed` keeps the first mix after a resume from counting an underrun before new frames
  // have arrived.
  if (paused) s->fed.store(false);
}

SourceStats GetSourceStats(const Source* s) {
  if (s == nullptr) return {};
  return {s->frames_in.load(), s->frames_out.load(), s->underruns.load()};
}

void Mix(std::int16_t* out, std::size_t frames) {
  Output& o = Out();
  std::lock_guard<std::mutex> hold(o.lock);
  // Allocated by the first mix and reused after that.
  if (o.acc.empty()) {
    o.acc.resize(2 * kChunk);
    o.one.resize(2 * kChunk);
  }
  bool dry = false;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(frames - done, kChunk);
    std::fill(o.acc.begin(), o.acc.begin() + std::ptrdiff_t(2 * n), 0.0f);
    for (Source* s : o.sources) {
      if (s->paused.load(std::memory_order_relaxed)) continue;
      if (Render(*s, o.one.data(), n)) dry = true;
      const float g = s->gain.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < 2 * n; ++i) o.acc[i] += o.one[i] * g;
    }
    for (std::size_t i = 0; i < 2 * n; ++i) {
      // Clipping comes before rounding, so lrint only sees values that fit. Two sources at 0.75
      // sum to 1.5, or 49,152, and give 32,767; 0.5 gives 16,384.
      const float v = o.acc[i] * 32768.0f;
      out[2 * done + i] = v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : std::int16_t(std::lrint(v));
    }
    done += n;
  }
  g_frames_mixed.fetch_add(frames, std::memory_order_relaxed);
  // At most one per call, however many sources ran dry.
  if (dry) g_device_underruns.fetch_add(1, std::memory_order_relaxed);
}

bool StartOutput() {
  std::lock_guard<std::mutex> starting(StartLock());
  Output& out = Out();
  // `device` and `name` change only with both locks held, so StartLock is enough to read them
  // here.
  if (out.tried) return out.device != nullptr && std::strcmp(out.name, "none") != 0;
  out.tried = true;
  std::size_t count = 0;
  const host::AudioBackEndEntry* table = host::AudioBackEnds(&count);
  const long rate_setting = GetSettingInt("AUDIO_RATE", 0);
  const bool rate_ok = rate_setting >= long(kMinRateHz) && rate_setting <= long(kMaxRateHz);
  // Zero leaves the rate to the back end.
  const std::uint32_t rate = rate_ok ? std::uint32_t(rate_setting) : 0;
  if (!rate_ok && GetSetting("AUDIO_RATE", nullptr)) {
    std::fprintf(stderr, "qpx: audio rate must be a number from %u to %u Hz; the default is used\n",
                 unsigned(kMinRateHz), unsigned(kMaxRateHz));
  }
  std::string wanted;
  host::AudioDevice* device = nullptr;
  const host::AudioBackEndEntry* chosen = nullptr;
  if (GetSetting("AUDIO", &wanted) && !wanted.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (wanted == table[i].name) chosen = &table[i];
    }
    if (chosen == nullptr) {
      std::fprintf(stderr, "qpx: audio '%s' is not built in; sound is off\n", wanted.c_str());
    } else if ((device = chosen->create(rate)) == nullptr) {
      std::fprintf(stderr, "qpx: audio '%s' could not start; sound is off\n", chosen->name);
      chosen = nullptr;
    }
  } else {
    // Table order is the priority: the first entry that is a default now and also opens wins.
    for (std::size_t i = 0; i < count && device == nullptr; ++i) {
      if (table[i].is_default() && (device = table[i].create(rate)) != nullptr) chosen = &table[i];
    }
  }
  // Relies on the table having at least one entry and on the fallback being its last.
  if (device == nullptr) {
    // "none" never fails: sources still drain on the clock.
    chosen = &table[count - 1];
    device = chosen->create(rate);
  }
  {
    std::lock_guard<std::mutex> hold(out.lock);
    out.device = device;
    out.name = chosen->name;
    out.rate = device != nullptr ? device->RateHz() : 0;
  }
  if (!out.at_exit) {
    out.at_exit = true;
    std::atexit(StopAtExit);
  }
  return std::strcmp(out.name, "none") != 0;
}

void StopOutput() {
  std::lock_guard<std::mutex> starting(StartLock());
  Output& out = Out();
  out.tried = true;
  host::AudioDevice* device = out.device;
  if (device == nullptr) return;
  // Runs without the mix lock, since finishing may still have to mix and Mix takes that lock
  // itself.
  device->Finish();
  {
    // GetOutputStats uses the device under this lock, so the pointer is cleared here before the
    // delete below.
    std::lock_guard<std::mutex> hold(out.lock);
    out.device = nullptr;
    out.name = "none";
  }
  delete device;
}

const char* OutputName() {
  std::lock_guard<std::mutex> hold(Out().lock);
  return Out().name;
}

std::uint32_t OutputRateHz() {
  std::lock_guard<std::mutex> hold(Out().lock);
  return Out().rate;
}

OutputStats GetOutputStats() {
  OutputStats st{g_frames_mixed.load(), g_device_underruns.load(), 0};
  Output& out = Out();
  std::lock_guard<std::mutex> hold(out.lock);
  if (out.device != nullptr && out.rate != 0) {
    std::size_t queued = 0;
    for (const Source* s : out.sources) {
      if (s->pull == nullptr) queued = std::max(queued, Queued(s));
    }
    // The estimate is the device's buffer plus the longest pushed queue, compared in seconds
    // because sources differ in rate. 480 frames buffered at 48,000 Hz (10 ms) and 441 queued at
    // 22,050 Hz (20 ms) give 30,000,000 ns.
    const double device_s = double(out.device->BufferedFrames()) / out.rate;
    double source_s = 0;
    for (const Source* s : out.sources) {
      if (s->pull == nullptr) source_s = std::max(source_s, double(Queued(s)) / s->format.rate_hz);
    }
    st.latency_ns = std::int64_t((device_s + source_s) * 1e9);
  }
  return st;
}

}  // namespace qpx::pc::audio

