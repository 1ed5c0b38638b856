// CD addressing. A disc is a run of 1/75-second frames (sectors). A logical
// block address (LBA, "High Sierra" sector number) counts from the start of
// the program area; a Red Book address (minute, second, frame) counts from
// the start of the lead-in gap, 150 frames (two seconds) earlier.
// Packed Red Book address: byte 0 frame, byte 1 second, byte 2 minute, byte 3 0.
#pragma once
#include <cstdint>

namespace qpx::pc::cdrom {

constexpr std::int32_t kFramesPerSecond = 75;
constexpr std::int32_t kLeadInFrames = 150;
constexpr std::int32_t kSamplesPerFrame = 588;  // 44,100 Hz stereo / 75
constexpr std::int32_t kRawFrameBytes = 2352;
constexpr std::int32_t kUserDataBytes = 2048;
// The longest program area a cue sheet may describe: 99:59:74 in Red Book terms.
constexpr std::int32_t kMaxDiscFrames = (99 * 60 + 59) * 75 + 74 - kLeadInFrames;

constexpr std::int32_t RedBookToLba(std::uint32_t msf) {
  const std::int32_t minute = std::int32_t((msf >> 16) & 0xFF);
  const std::int32_t second = std::int32_t((msf >> 8) & 0xFF);
  const std::int32_t frame = std::int32_t(msf & 0xFF);
  return (minute * 60 + second) * kFramesPerSecond + frame - kLeadInFrames;
}

// Negative addresses (inside the lead-in) come out as 00:00:00.
constexpr std::uint32_t LbaToRedBook(std::int32_t lba) {
  std::int32_t f = lba + kLeadInFrames;
  if (f < 0) f = 0;
  const std::uint32_t minute = std::uint32_t(f / (60 * kFramesPerSecond));
  const std::uint32_t second = std::uint32_t(f / kFramesPerSecond % 60);
  const std::uint32_t frame = std::uint32_t(f % kFramesPerSecond);
  return (std::uint32_t(minute & 0xFF) << 16) | (second << 8) | frame;
}

}  // namespace qpx::pc::cdrom
