// Movie sound to the sound kit's sample format: 8-bit unsigned mono at
// 11,025 samples per second, the only form the kit's direct play knows.
// Movies carry PCM of 1 or 2 channels, 4, 8 or 16 bits, at any rate; played
// raw, all but 8-bit mono 11,025 Hz would come out at the wrong speed and
// pitch, or as noise.
//
// Channels are averaged; 16-bit samples are signed, 4- and 8-bit ones
// unsigned (two 4-bit samples a byte, the low nibble first). The rate is
// changed by averaging the source over each output sample's span (centred
// on it, frames at its edges weighted by their overlap) when going down,
// and by linear interpolation when going up. The converter keeps its state from one chunk to the next (a frame cut
// by a chunk's end, the running sum or the last sample), so converting a
// movie chunk by chunk gives the same bytes as converting its sound whole.
#pragma once
#include <cstddef>
#include <cstdint>

#include "riff.h"

namespace qpx::avi {

constexpr std::uint32_t kKitRate = 11025;

class PcmConverter {
 public:
  explicit PcmConverter(const AudioFormat& format);

  // Bytes the next convert() of n input bytes will give.
  std::uint64_t outputFor(std::size_t n) const;
  // As convert() without output: counts and moves on.
  std::uint64_t advance(std::size_t n);
  // Converts n bytes to out (room for outputFor(n) bytes); returns the count.
  std::size_t convert(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

 private:
  void frame(int value, std::uint8_t* out, std::size_t& written);

  std::uint32_t bits_, channels_, rate_;
  std::uint32_t frame_bytes_;  // 0 for 4-bit sound (frames are nibbles)
  std::uint8_t carry_[4] = {};
  std::uint32_t carried_ = 0;
  std::uint64_t frames_in_ = 0;   // source frames taken
  std::uint64_t frames_out_ = 0;  // output samples made
  std::int64_t sum_ = 0;          // going down: the current output's weighted sum
  std::int64_t weight_ = 0;
  int last_ = 0;                  // going up: the previous source sample
};

}  // namespace qpx::avi
