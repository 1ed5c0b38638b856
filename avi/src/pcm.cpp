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
    // Each source frame covers [i - 1/2, i + 1/2) of its own time, output k
    // the span of its own period centred on k*R/T; output k is the mean of
    // the source weighted by overlap. In units of 1/(2T) source frames the
    // frame is [(2i-1)T, (2i+1)T) and the output [(2k-1)R, (2k+1)R).
    const std::int64_t t = kKitRate, r = rate_;
    const std::int64_t a = (2 * std::int64_t(i) - 1) * t, b = (2 * std::int64_t(i) + 1) * t;
    for (;;) {
      const std::int64_t k = std::int64_t(frames_out_);
      const std::int64_t lo = a > (2 * k - 1) * r ? a : (2 * k - 1) * r;
      const std::int64_t end = (2 * k + 1) * r;
      const std::int64_t hi = b < end ? b : end;
      if (hi > lo) {
        sum_ += std::int64_t(v) * (hi - lo);
        weight_ += hi - lo;
      }
      if (b < end) break;
      if (out) out[written] = ToKit(int(weight_ ? sum_ / weight_ : v));
      ++written;
      ++frames_out_;
      sum_ = 0;
      weight_ = 0;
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
