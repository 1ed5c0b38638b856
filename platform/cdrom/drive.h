// One CD-ROM drive as its device driver sees it: door, lock, media-changed
// flag, the disc in it, the audio player (play, pause, resume, the position
// following the clock) and the four audio output channels.
//
// Inside the virtual PC only. Every member takes the drive's lock: requests
// come from the main thread, MixAudio from the audio thread.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cdrom/disc.h"
#include "extender/extender.h"

namespace qpx::pc::cdrom {

// Device driver status word bits and error codes.
constexpr std::uint16_t kStatusError = 0x8000;
constexpr std::uint16_t kStatusBusy = 0x0200;
constexpr std::uint16_t kStatusDone = 0x0100;
constexpr std::uint8_t kErrWriteProtect = 0x00;
constexpr std::uint8_t kErrNotReady = 0x02;
constexpr std::uint8_t kErrUnknownCommand = 0x03;
constexpr std::uint8_t kErrBadLength = 0x05;
constexpr std::uint8_t kErrSectorNotFound = 0x08;
constexpr std::uint8_t kErrReadFault = 0x0B;
constexpr std::uint8_t kErrGeneralFailure = 0x0C;

// Device status bits (IOCTL input 6).
constexpr std::uint32_t kDevDoorOpen = 1u << 0;
constexpr std::uint32_t kDevDoorUnlocked = 1u << 1;
constexpr std::uint32_t kDevDataAndAudio = 1u << 4;
constexpr std::uint32_t kDevAudioChannels = 1u << 8;
constexpr std::uint32_t kDevRedBook = 1u << 9;
constexpr std::uint32_t kDevNoDisc = 1u << 11;

// The real-mode pointer `n` bytes past `real_ptr`, normalised so that the
// offset never wraps inside its segment.
inline std::uint32_t AdvanceRealPtr(std::uint32_t real_ptr, std::uint32_t n) {
  const std::uint32_t lin = Linear(real_ptr) + n;
  return RealPtr(std::uint16_t(lin >> 4), std::uint16_t(lin & 15));
}

class Drive {
 public:
  Drive(int number, std::vector<std::string> images);

  int Number() const { return number_; }
  int ImageCount() const { return int(images_.size()); }
  int CurrentImage();
  bool Change(int index);
  std::shared_ptr<const Disc> ReadyDisc();

  // A device request (request header bytes in `header`, `size` of them);
  // returns the status word. Control blocks are read and written through
  // the transfer address in conventional memory.
  std::uint16_t Request(const std::uint8_t* header, std::size_t size);
  // 1502h-1504h: which = 0 copyright, 1 abstract, 2 bibliography. DOS error
  // code or 0.
  std::uint16_t FileName(int which, std::string* name);
  // 1508h: DOS error code or 0.
  std::uint16_t ReadSectors(std::uint32_t lba, std::uint16_t count, std::uint32_t buffer);

  // Adds the audio of output frames [stream_end - frames, stream_end) of
  // the 44,100 Hz stream (frame f plays at clock time f / 44,100 s).
  void Mix(std::int16_t* stereo, std::size_t frames, std::int64_t stream_end);
  void StopAudio();

 private:
  enum class Audio { kIdle, kPlaying, kPaused };
  // Caller holds lock_.
  void UpdateLocked(std::int64_t now);
  std::int32_t PositionLocked(std::int64_t now) const;
  std::uint16_t IoctlInput(std::uint8_t* block, std::size_t length);
  std::uint16_t IoctlOutput(const std::uint8_t* block, std::size_t length);
  std::uint16_t Play(std::uint8_t mode, std::uint32_t start, std::uint32_t count);
  std::uint16_t Seek(std::uint8_t mode, std::uint32_t start);
  bool LoadLocked(int index);
  // The audio the mixer is to play: from disc sample frame `sample` at
  // stream frame `from` until stream frame `to` or the play's end.
  struct Segment {
    std::int64_t sample;
    std::int64_t end_sample;
    std::int64_t from;
    std::int64_t to;
  };
  void StartSegmentLocked(std::int32_t lba, std::int64_t now);
  void EndSegmentLocked(std::int64_t now);

  std::mutex lock_;
  int number_;
  std::vector<std::string> images_;
  int current_ = -1;
  std::shared_ptr<Disc> disc_;
  bool door_open_ = false;
  bool locked_ = false;
  bool media_changed_ = false;

  Audio audio_ = Audio::kIdle;
  std::int32_t request_start_ = 0;  // the last PLAY request, as reported by Audio Status
  std::int32_t request_end_ = 0;    // exclusive
  std::int32_t segment_start_ = 0;  // where playing (re)started
  std::int64_t segment_clock_ = 0;  // clock at that moment
  std::int32_t paused_at_ = 0;
  // Played segments the mixer has not finished with yet; the last may be open.
  std::vector<Segment> segments_;
  std::uint8_t inputs_[4] = {0, 1, 2, 3};
  std::uint8_t volumes_[4] = {255, 255, 255, 255};
};

}  // namespace qpx::pc::cdrom
