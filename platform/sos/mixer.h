// The virtual card's mixer: voices of 8-bit unsigned mono samples at
// 11,025 Hz, each with volume, pan, pitch and loops, mixed into signed
// 16-bit stereo at the card's output rate.
//
// Resampling is linear interpolation at 32.32 fixed point; at a loop's end
// the next sample is the loop's first, so loops join without a click, and a
// sample's last byte fades to silence over one output frame. Pan is a
// constant-power law: hard left and right give the full volume on one side,
// the centre 0.7071 of it on both. The mixer holds raw addresses: it never
// allocates or frees and is not thread-safe (the digital service guards it).
#pragma once
#include <cstddef>
#include <cstdint>

#include "../export.h"
#include "sos.h"

namespace qpx::pc::sos {

class QPX_PC_API Mixer {
 public:
  static constexpr std::uint32_t kMaxPitch = 0x400000;  // 64 times as fast
  static constexpr std::size_t kBlockFrames = 512;

  explicit Mixer(std::uint32_t out_rate = 44100);
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // The output rate; voices already playing keep their pitch.
  void SetRate(std::uint32_t out_rate);
  std::uint32_t rate() const { return rate_; }

  // A handle (>= 0) or -1: no data, length 0, or every voice busy.
  int Start(const SampleRequest& request);
  bool Stop(int handle);
  void StopAll();
  // True when the handle is not (any more) a playing voice.
  bool Done(int handle) const;
  int Find(std::uint32_t sample_id) const;
  // 0xFFFFFFFF when not playing.
  std::uint32_t SampleId(int handle) const;
  unsigned Playing() const;

  // False when the handle is not playing. Volumes above 0x7FFF are taken as
  // 0x7FFF, pans and aux values above 0xFFFF as 0xFFFF, pitches above
  // kMaxPitch as kMaxPitch; pitch 0 holds the voice silent where it is.
  bool SetVolume(int handle, std::uint32_t volume);
  bool SetPan(int handle, std::uint32_t pan);
  bool SetPitch(int handle, std::uint32_t pitch);
  bool SetAux(int handle, std::uint32_t aux);
  // 0 when not playing (aux and pan: 0x8000).
  std::uint32_t Volume(int handle) const;
  std::uint32_t Pan(int handle) const;
  std::uint32_t Pitch(int handle) const;
  std::uint32_t Aux(int handle) const;

  // Writes `frames` stereo frames (left, right) of the playing voices into
  // out, advancing them; voices that end are freed.
  void Mix(std::int16_t* out, std::size_t frames);

 private:
  struct Voice {
    const std::uint8_t* data;
    std::uint32_t length;
    std::uint32_t loop_start, loop_end;  // the repeated span
    std::uint32_t loops_left;            // repeats to go (ignored when endless)
    bool endless;
    bool active;
    std::uint64_t pos;   // 32.32 position in the sample
    std::uint64_t step;  // per output frame
    std::int32_t gain_l, gain_r;  // Q15
    std::uint32_t volume, pan, pitch, aux;
    std::uint32_t sample_id;
    std::int32_t tag;
    std::uint32_t generation;
  };

  Voice* VoiceOf(int handle);
  const Voice* VoiceOf(int handle) const;
  void Gains(Voice& v) const;
  std::uint64_t Step(std::uint32_t pitch) const;
  void MixVoice(Voice& v, std::int32_t* acc, std::size_t frames);

  Voice voices_[kMaxVoices] = {};
  std::uint32_t rate_;
  std::uint32_t next_generation_ = 1;
  std::int32_t acc_[kBlockFrames * 2];
};

}  // namespace qpx::pc::sos
