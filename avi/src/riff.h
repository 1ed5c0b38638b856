// The RIFF/AVI container reader: walks a movie's chunks and reports its
// headers, stream formats and the places of its video frames and sound
// chunks. It knows nothing of the codec (rle8.h) or of the memory manager,
// reads only through a Source, and never trusts a size: every chunk must lie
// inside the file.
//
// Reference: Microsoft "AVI RIFF File Reference" (avih, strh, strf,
// BITMAPINFOHEADER, WAVEFORMAT); chunks are padded to an even size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qpx::avi {

// Random-access bytes of a file.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() = 0;
  // Bytes read at `offset`; fewer than n only at the end of the data.
  virtual std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t n) = 0;
};

class MemorySource : public Source {
 public:
  MemorySource(const void* data, std::size_t n) : data_(static_cast<const std::uint8_t*>(data)), n_(n) {}
  std::uint64_t size() override { return n_; }
  std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t n) override;

 private:
  const std::uint8_t* data_;
  std::size_t n_;
};

inline std::uint32_t Fourcc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
         std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}
inline std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint16_t Le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

constexpr std::uint32_t kCompressionRle8 = 1;  // BI_RLE8, the field's four bytes 01 00 00 00
constexpr int kMaxColours = 256;

struct VideoFormat {
  std::int32_t width = 0, height = 0;
  std::uint16_t bitCount = 0;
  std::uint32_t compression = 0;  // the field's four bytes, little-endian
  std::uint32_t colourCount = 0;  // at most 256
  std::uint8_t colours[kMaxColours][4] = {};  // blue, green, red, reserved
};

struct AudioFormat {
  std::uint16_t formatTag = 0, channels = 0;
  std::uint32_t samplesPerSecond = 0, avgBytesPerSecond = 0;
  std::uint16_t blockAlign = 0, bitsPerSample = 0;
};

// The name a compression code is refused under.
std::string CompressionName(std::uint32_t code);
// PCM, 1 or 2 channels, 4, 8 or 16 bits, a rate above 0.
bool AcceptedAudio(const AudioFormat& f);

// What the walk found besides the data chunks.
struct MovieHeader {
  std::uint32_t microsecondsPerFrame = 0;
  std::uint32_t totalFrames = 0;
  std::uint32_t streams = 0;
  bool haveVideo = false;
  VideoFormat video;
  bool haveAudio = false;
  AudioFormat audio;
};

enum class WalkError {
  kNone,
  kNotAvi,           // not RIFF ... "AVI "
  kMainHeaderSize,   // "avih" not 56 bytes
  kStreamHeaderSize, // "strh" under 36 bytes
  kFormatSize,       // "strf" too short for its stream type
  kCompression,      // video not 8-bit RLE
  kBadVideoSize,     // width or height not positive
  kAudioFormat,      // sound stream not accepted
  kPaletteChange,    // "00pc" / "01pc"
  kPastEnd,          // a chunk reaches past the end of the file
  kTooLarge,         // an offset beyond 32 bits
  kNoFrames,
  kStopped,          // the events asked to stop
};

// What the walk reports as it goes; each returns false to stop the walk.
class WalkEvents {
 public:
  virtual ~WalkEvents() = default;
  virtual bool streamCount(std::uint32_t) { return true; }
  virtual bool unknownStreamType(std::uint32_t) { return true; }
  virtual bool frame(std::uint32_t offset, std::uint32_t size) = 0;
  virtual bool sound(std::uint32_t offset, std::uint32_t size) = 0;
  // Every chunk and list header, for listings: depth is the list nesting.
  virtual void chunk(std::uint32_t, std::uint32_t, std::uint32_t, int) {}
};

struct WalkResult {
  WalkError error = WalkError::kNone;
  std::uint32_t offset = 0;  // where the fault was found
  std::uint32_t frames = 0;
};

WalkResult Walk(Source& file, MovieHeader& header, WalkEvents& events);

// A readable text for a walk's fault ("a chunk reaches past the end of the file").
const char* WalkErrorText(WalkError e);

}  // namespace qpx::avi
