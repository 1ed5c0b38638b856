#include "pcm.h"

namespace qpx::avi {

namespace {

std::uint8_t ToKit(int v) {  // v: signed, 16-bit range
  const int u = (v + 32768 + 128) >> 8;
  return std::uint8_t(u < 0 ? 0 : u > 255 ? 255 : u);
}

}  // namespace

PcmConverter::PcmConverter(const AudioFormat& f)
    : bits_(f.bitsPerSample), channels_(f.channels ? f.channels : 1), rate_(f.samplesPerSecond ? f.samplesPerSecond : kKitRate) {
  frame_bytes_ = bits_ == 4 ? 0 : bits_ / 8 * channels_;
}

// One source frame (a mono value) in; output samples out as they complete.
void PcmConverter::frame(int v, std::uint8_t* out, std::size_t& written) {
  const std::uint64_t i = frames_in_++;
  if (rate_ >= kKitRate) {
    // Output k averages the source frames within half its span of k*R/T:
    // [e(k-1), e(k)) with e(k) = ceil((2k+1)R / 2T), so it stays in time.
    sum_ += v;
    ++summed_;
    const std::uint64_t twice = 2 * std::uint64_t(kKitRate);
    const std::uint64_t end = ((2 * frames_out_ + 1) * rate_ + twice - 1) / twice;
    if (i + 1 >= end) {
      if (out) out[written] = ToKit(int(sum_ / std::int64_t(summed_)));
      ++written;
      ++frames_out_;
      sum_ = 0;
      summed_ = 0;
    }
    return;
  }
  // Output k lies at k*R/T source frames: between frames i - 1 and i.
  if (i > 0) {
    for (;;) {
      const std::uint64_t pos = frames_out_ * rate_;  // in 1/T frames
      if (pos / kKitRate != i - 1) break;
      const std::int64_t frac = std::int64_t(pos % kKitRate);
      if (out) out[written] = ToKit(int(last_ + (std::int64_t(v) - last_) * frac / kKitRate));
      ++written;
      ++frames_out_;
    }
  }
  last_ = v;
}

std::size_t PcmConverter::convert(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  std::size_t written = 0;
  if (bits_ == 4) {
    for (std::size_t k = 0; k < n; ++k) {
      const int lo = (in[k] & 15) - 8, hi = (in[k] >> 4) - 8;
      if (channels_ == 2) {
        frame((lo + hi) * 4096 / 2, out, written);
      } else {
        frame(lo * 4096, out, written);
        frame(hi * 4096, out, written);
      }
    }
    return written;
  }
  for (std::size_t k = 0; k < n; ++k) {
    carry_[carried_++] = in[k];
    if (carried_ < frame_bytes_) continue;
    carried_ = 0;
    int v;
    if (bits_ == 8) {
      v = channels_ == 2 ? ((carry_[0] - 128) + (carry_[1] - 128)) * 256 / 2 : (carry_[0] - 128) * 256;
    } else {
      const int l = std::int16_t(std::uint16_t(carry_[0] | carry_[1] << 8));
      v = channels_ == 2 ? (l + std::int16_t(std::uint16_t(carry_[2] | carry_[3] << 8))) / 2 : l;
    }
    frame(v, out, written);
  }
  return written;
}

std::uint64_t PcmConverter::advance(std::size_t n) {
  // The count depends only on the number of frames, not on their values.
  std::uint64_t total = 0;
  static const std::uint8_t zeros[4096] = {};
  while (n > 0) {
    const std::size_t take = n < sizeof zeros ? n : sizeof zeros;
    total += convert(zeros, take, nullptr);
    n -= take;
  }
  return total;
}

std::uint64_t PcmConverter::outputFor(std::size_t n) const {
  PcmConverter copy = *this;
  return copy.advance(n);
}

}  // namespace qpx::avi
