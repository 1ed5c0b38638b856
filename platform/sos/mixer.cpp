// The virtual card's mixer (see mixer.h).
#include "mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qpx::pc::sos {
namespace {

constexpr unsigned kSlotBits = 6;
static_assert((1u << kSlotBits) == kMaxVoices);
constexpr std::uint32_t kGenerationMask = (1u << (31 - kSlotBits)) - 1;

int MakeHandle(unsigned slot, std::uint32_t generation) {
  return int((generation << kSlotBits) | slot);
}

}  // namespace

Mixer::Mixer(std::uint32_t out_rate) : rate_(out_rate ? out_rate : 44100) {}

void Mixer::SetRate(std::uint32_t out_rate) {
  if (!out_rate) return;
  rate_ = out_rate;
  for (Voice& v : voices_)
    if (v.active) v.step = Step(v.pitch);
}

std::uint64_t Mixer::Step(std::uint32_t pitch) const {
  // Source frames per output frame, 32.32: pitch (16.16) x 11025 / rate.
  return ((std::uint64_t(pitch) << 16) * kSampleRate) / rate_;
}

void Mixer::Gains(Voice& v) const {
  // Constant power: the angle runs from 0 (left) to a quarter turn (right);
  // 0x8000 is exactly the middle and 0xFFFF counts as fully right.
  const double p = v.pan >= 0xFFFF ? 1.0 : double(v.pan) / 65536.0;
  const double a = p * 1.5707963267948966;
  v.gain_l = std::int32_t(std::lround(double(v.volume) * std::cos(a)));
  v.gain_r = std::int32_t(std::lround(double(v.volume) * std::sin(a)));
}

Mixer::Voice* Mixer::VoiceOf(int handle) {
  if (handle < 0) return nullptr;
  Voice& v = voices_[unsigned(handle) & (kMaxVoices - 1)];
  if (!v.active || v.generation != (unsigned(handle) >> kSlotBits)) return nullptr;
  return &v;
}

const Mixer::Voice* Mixer::VoiceOf(int handle) const {
  return const_cast<Mixer*>(this)->VoiceOf(handle);
}

int Mixer::Start(const SampleRequest& r) {
  if (!r.data || r.length == 0) return -1;
  unsigned slot = 0;
  while (slot < kMaxVoices && voices_[slot].active) ++slot;
  if (slot == kMaxVoices) return -1;
  Voice v = {};
  v.data = r.data;
  v.length = r.length;
  v.volume = (r.flags & kSampleVolume) ? std::min<std::uint32_t>(r.volume, 0x7FFF) : 0x7FFF;
  v.pan = (r.flags & kSamplePan) ? std::min<std::uint32_t>(r.pan, 0xFFFF) : 0x8000;
  v.pitch = (r.flags & kSamplePitch) ? std::min(r.pitch, kMaxPitch) : 0x10000;
  v.aux = 0x8000;
  v.sample_id = r.sample_id;
  v.tag = r.tag;
  v.loop_start = 0;
  v.loop_end = r.length;
  if ((r.flags & kSampleLoopSection) && r.loop_length && r.loop_point < r.length) {
    v.loop_start = r.loop_point;
    v.loop_end = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(r.loop_point) + r.loop_length,
                                                        r.length));
  }
  const std::uint32_t loops = (r.flags & kSampleLoopCount) ? r.loop_count : 0;
  v.endless = loops == kEndlessLoop;
  v.loops_left = v.endless ? 0 : loops;
  v.step = Step(v.pitch);
  Gains(v);
  v.generation = next_generation_;
  next_generation_ = (next_generation_ + 1) & kGenerationMask;
  if (!next_generation_) next_generation_ = 1;
  v.active = true;
  voices_[slot] = v;
  return MakeHandle(slot, v.generation);
}

bool Mixer::Stop(int handle) {
  Voice* v = VoiceOf(handle);
  if (!v) return false;
  v->active = false;
  return true;
}

void Mixer::StopAll() {
  for (Voice& v : voices_) v.active = false;
}

bool Mixer::Done(int handle) const { return VoiceOf(handle) == nullptr; }

int Mixer::Find(std::uint32_t sample_id) const {
  for (unsigned i = 0; i < kMaxVoices; ++i)
    if (voices_[i].active && voices_[i].sample_id == sample_id)
      return MakeHandle(i, voices_[i].generation);
  return -1;
}

std::uint32_t Mixer::SampleId(int handle) const {
  const Voice* v = VoiceOf(handle);
  return v ? v->sample_id : 0xFFFFFFFFu;
}

unsigned Mixer::Playing() const {
  unsigned n = 0;
  for (const Voice& v : voices_) n += v.active;
  return n;
}

bool Mixer::SetVolume(int handle, std::uint32_t volume) {
  Voice* v = VoiceOf(handle);
  if (!v) return false;
  v->volume = std::min<std::uint32_t>(volume, 0x7FFF);
  Gains(*v);
  return true;
}

bool Mixer::SetPan(int handle, std::uint32_t pan) {
  Voice* v = VoiceOf(handle);
  if (!v) return false;
  v->pan = std::min<std::uint32_t>(pan, 0xFFFF);
  Gains(*v);
  return true;
}

bool Mixer::SetPitch(int handle, std::uint32_t pitch) {
  Voice* v = VoiceOf(handle);
  if (!v) return false;
  v->pitch = std::min(pitch, kMaxPitch);
  v->step = Step(v->pitch);
  return true;
}

bool Mixer::SetAux(int handle, std::uint32_t aux) {
  Voice* v = VoiceOf(handle);
  if (!v) return false;
  v->aux = std::min<std::uint32_t>(aux, 0xFFFF);
  return true;
}

std::uint32_t Mixer::Volume(int handle) const {
  const Voice* v = VoiceOf(handle);
  return v ? v->volume : 0;
}
std::uint32_t Mixer::Pan(int handle) const {
  const Voice* v = VoiceOf(handle);
  return v ? v->pan : 0x8000;
}
std::uint32_t Mixer::Pitch(int handle) const {
  const Voice* v = VoiceOf(handle);
  return v ? v->pitch : 0;
}
std::uint32_t Mixer::Aux(int handle) const {
  const Voice* v = VoiceOf(handle);
  return v ? v->aux : 0x8000;
}

// One voice into the accumulator. The position is split into runs in which
// the byte after the current one lies inside the span being played, so the
// inner loop reads two neighbours without a test; the frame at the span's
// last byte takes its neighbour from where playing goes on next.
void Mixer::MixVoice(Voice& v, std::int32_t* acc, std::size_t frames) {
  if (v.step == 0) return;  // pitch 0: held
  const std::uint8_t* d = v.data;
  const std::int32_t gl = v.gain_l, gr = v.gain_r;
  std::uint64_t pos = v.pos;
  const std::uint64_t step = v.step;
  while (frames) {
    const bool repeating = v.endless || v.loops_left > 0;
    const std::uint32_t end = repeating ? v.loop_end : v.length;
    std::uint64_t idx = pos >> 32;
    if (idx >= end) {
      if (!repeating) {
        v.active = false;
        break;
      }
      // Back to the loop's start, once per repeat the step jumped over.
      const std::uint32_t span = v.loop_end - v.loop_start;
      while ((pos >> 32) >= v.loop_end && (v.endless || v.loops_left > 0)) {
        pos -= std::uint64_t(span) << 32;
        if (!v.endless) --v.loops_left;
      }
      continue;
    }
    if (idx + 1 < end) {
      // Frames whose position stays below end - 1.
      const std::uint64_t limit = std::uint64_t(end - 1) << 32;
      std::uint64_t n = (limit - pos + step - 1) / step;
      if (n > frames) n = frames;
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint32_t i = std::uint32_t(pos >> 32);
        const std::int32_t f = std::int32_t((pos >> 16) & 0xFFFF);
        const std::int32_t s0 = std::int32_t(d[i]) - 128;
        const std::int32_t s1 = std::int32_t(d[i + 1]) - 128;
        const std::int32_t s = ((s0 << 16) + (s1 - s0) * f) >> 8;
        acc[0] += (s * gl) >> 15;
        acc[1] += (s * gr) >> 15;
        acc += 2;
        pos += step;
      }
      frames -= std::size_t(n);
      continue;
    }
    // The span's last byte: its neighbour is the loop's first byte while
    // repeats remain, the next byte of the sample after the loop, or
    // silence at the sample's end.
    std::int32_t next = 0;
    if (repeating) next = std::int32_t(d[v.loop_start]) - 128;
    else if (end < v.length) next = std::int32_t(d[end]) - 128;
    const std::int32_t s0 = std::int32_t(d[idx]) - 128;
    const std::int32_t f = std::int32_t((pos >> 16) & 0xFFFF);
    const std::int32_t s = ((s0 << 16) + (next - s0) * f) >> 8;
    acc[0] += (s * gl) >> 15;
    acc[1] += (s * gr) >> 15;
    acc += 2;
    pos += step;
    --frames;
  }
  v.pos = pos;
}

void Mixer::Mix(std::int16_t* out, std::size_t frames) {
  while (frames) {
    const std::size_t n = std::min(frames, kBlockFrames);
    std::memset(acc_, 0, n * 2 * sizeof acc_[0]);
    for (Voice& v : voices_)
      if (v.active) MixVoice(v, acc_, n);
    for (std::size_t i = 0; i < n * 2; ++i)
      out[i] = std::int16_t(std::clamp<std::int32_t>(acc_[i], -32768, 32767));
    out += n * 2;
    frames -= n;
  }
}

}  // namespace qpx::pc::sos
