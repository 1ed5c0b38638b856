// The index file ("PCA") beside a movie: everything a later play needs but
// the frame data, so the chunk walk is done once. Little-endian:
//
//   header, 2,084 bytes: width, width, height, height, colour count, bit
//     count, compression ("RLE8"), milliseconds per frame, fraction of a
//     millisecond x 2^24 (u32 each); 256 colours of four u16: red, green,
//     blue (0-255), unused
//   u8 1 and the colour register list (u32 count, count x 8 bytes: red,
//     green, blue, grey as u16), or u8 0
//   u32 total frame count
//   sound chunks: u8 1, u32 start ms, u32 size, size bytes; closed by u8 0
//   frames: u8 1, u32 kind (17 data, 0 empty), u32 offset, u32 size;
//     closed by u8 0
//   the movie's stamp: "STMP", u32 size, i64 modification time (ns)
//
// The stamp comes after everything an older reader looks at; an index
// whose stamp differs from its movie is stale. The reader checks every
// count and size against the bytes there are and every frame against the
// movie's length before it reports anything to be allocated.
#pragma once
#include <cstddef>
#include <cstdint>

#include "riff.h"

namespace qpx::avi {

constexpr std::uint32_t kPcaHeaderSize = 2084;
constexpr std::uint32_t kFrameData = 17, kFrameEmpty = 0;
constexpr std::uint32_t kPcaCompression = 0x38454C52;  // "RLE8"

struct ColourReg {
  std::uint16_t red, green, blue, grey;
};

// An entry of the movie's colour table widened to 16 bits, with its grey.
ColourReg MakeColourReg(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

struct PcaHeader {
  std::int32_t width = 0, height = 0;
  std::uint32_t colourCount = 0, bitCount = 0, compression = kPcaCompression;
  std::uint32_t msPerFrame = 0, fraction = 0;
  std::uint16_t colours[kMaxColours][3] = {};  // red, green, blue, 0-255
};

struct PcaStamp {
  std::uint32_t movieSize = 0;
  std::int64_t movieTime = 0;
  bool operator==(const PcaStamp&) const = default;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const void* data, std::size_t n) = 0;
};

// Writing, part by part, in file order.
bool PutPcaHeader(Sink& s, const PcaHeader& h);
bool PutPcaColours(Sink& s, const ColourReg* regs, std::uint32_t n, bool present);
bool PutPcaFrameCount(Sink& s, std::uint32_t frames);
bool PutPcaSound(Sink& s, std::uint32_t start_ms, std::uint32_t size, const void* bytes);
bool PutPcaFrame(Sink& s, std::uint32_t kind, std::uint32_t offset, std::uint32_t size);
bool PutPcaEnd(Sink& s);  // closes the sound or the frame list
bool PutPcaStamp(Sink& s, const PcaStamp& stamp);

class PcaEvents {
 public:
  virtual ~PcaEvents() = default;
  virtual bool header(const PcaHeader&, const ColourReg* regs, std::uint32_t n, bool present,
                      std::uint32_t total_frames) = 0;
  // The sound bytes lie at `offset` in the index file.
  virtual bool sound(std::uint32_t start_ms, std::uint32_t size, std::uint64_t offset) = 0;
  virtual bool frame(std::uint32_t kind, std::uint32_t offset, std::uint32_t size) = 0;
};

enum class PcaError { kNone, kTruncated, kHeader, kColours, kSound, kFrame, kNoFrames, kStopped };
const char* PcaErrorText(PcaError e);

struct PcaResult {
  PcaError error = PcaError::kNone;
  bool stamped = false;
  PcaStamp stamp;
  std::uint32_t frames = 0;
  std::uint64_t soundBytes = 0;
};

// Reads an index file; frames must lie within movie_size bytes.
PcaResult ReadPca(Source& pca, std::uint64_t movie_size, PcaEvents& events);

}  // namespace qpx::avi
