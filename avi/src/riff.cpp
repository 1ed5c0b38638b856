/*
 * Walks a RIFF/AVI file from front to back in a single pass, filling a MovieHeader from the header
 * chunks and handing the place of each frame and sound chunk to a WalkEvents object. Bytes come in
 * through a Source, and the payload of frames and sound is never read here, just located. The
 * order of chunks carries meaning: the main header sets how many streams count, a stream header
 * sets the kind for the format that follows it, and that format decides how later data chunks are
 * treated. The first fault ends the walk, by which time events may already have been delivered and
 * the header partly filled. The small functions before the walk supply its sound check and the
 * texts for refusals.
 */
#include "riff.h"

#include <cstdio>
#include <cstring>

namespace qpx::avi {

// A read that crosses the end is cut short: with 10 bytes held, asking for 4 at offset 8 copies 2.
// The offset is tested first so that the subtraction cannot wrap.
std::size_t MemorySource::readAt(std::uint64_t offset, void* buffer, std::size_t n) {
  if (offset >= n_) return 0;
  const std::size_t take = std::size_t(n_ - offset) < n ? std::size_t(n_ - offset) : n;
  std::memcpy(buffer, data_ + offset, take);
  return take;
}

std::string CompressionName(std::uint32_t code) {
  switch (code) {
    case 0x00000001: return "RLE8";
    case 0x00000000: return "RGB";
    case 0xFFFF0000: return "No Compression";
    case 0xFFFF0001: return "PACK";
    case 0x00000002: return "Microsoft RLE";
    case 0xFFFF0002: return "TRAN";
    case 0xFFFF0003: return "Cinepak Codec by Radius[32]";
    case 0xFFFF0004: return "JPEG";
    default: break;
  }
  // Fourcc is not constexpr, so these codes cannot be case labels above.
  if (code == Fourcc("iv31")) return "Intel Indeo(TM) Video R3.1";
  if (code == Fourcc("iv32")) return "Intel Indeo(R) Video R3.2[32]";
  if (code == Fourcc("rt21")) return "RT21";
  if (code == Fourcc("xmpg")) return "XMPG";
  // The four bytes in file order, as one big-endian number.
  const std::uint32_t be = (code & 0xFF) << 24 | (code & 0xFF00) << 8 | (code >> 8 & 0xFF00) | code >> 24;
  char text[32];
  // The bytes 4D 4A 50 47 load as 0x47504A4D and print as Unknown<4D4A5047>, in the order a hex
  // dump shows them.
  std::snprintf(text, sizeof text, "Unknown<%08X>", be);
  return text;
}

bool AcceptedAudio(const AudioFormat& f) {
  return f.formatTag == 1 && f.channels >= 1 && f.channels <= 2 &&
         (f.bitsPerSample == 4 || f.bitsPerSample == 8 || f.bitsPerSample == 16) && f.samplesPerSecond > 0;
}

const char* WalkErrorText(WalkError e) {
  switch (e) {
    case WalkError::kNone: return "no fault";
    case WalkError::kNotAvi: return "not an AVI file";
    case WalkError::kMainHeaderSize: return "the main header is not 56 bytes";
    case WalkError::kStreamHeaderSize: return "a stream header is shorter than 36 bytes";
    case WalkError::kFormatSize: return "a stream format is too short";
    case WalkError::kCompression: return "the video is not 8-bit RLE";
    case WalkError::kBadVideoSize: return "the picture's width or height is not positive";
    case WalkError::kAudioFormat: return "the sound is not PCM of 1 or 2 channels and 4, 8 or 16 bits";
    case WalkError::kPaletteChange: return "palette changes are not supported";
    case WalkError::kPastEnd: return "a chunk reaches past the end of the file";
    case WalkError::kTooLarge: return "the file is larger than 4 GB";
    case WalkError::kNoFrames: return "it holds no video frame";
    case WalkError::kStopped: return "stopped";
  }
  return "?";
}

namespace {

constexpr int kMaxDepth = 64;  // list nesting shown in listings

enum StreamKind : std::uint8_t { kOther, kVideo, kAudio };

// A short read counts as failure, so callers never parse a partly filled buffer.
bool ReadExact(Source& s, std::uint64_t at, void* buffer, std::size_t n) { return s.readAt(at, buffer, n) == n; }

}  // namespace

WalkResult Walk(Source& file, MovieHeader& header, WalkEvents& events) {
  WalkResult r;
  header = MovieHeader();
  const std::uint64_t end = file.size();
  std::uint8_t head[12];
  // The result keeps the frames counted before the fault.
  auto fail = [&](WalkError e, std::uint64_t at) {
    r.error = e;
    r.offset = std::uint32_t(at);
    return r;
  };
  if (!ReadExact(file, 0, head, 12) || Le32(head) != Fourcc("RIFF") || Le32(head + 8) != Fourcc("AVI "))
    return fail(WalkError::kNotAvi, 0);
  // Offsets are reported in 32 bits; this bound lets the casts below keep their value.
  if (end > 0xFFFFFFFFull) return fail(WalkError::kTooLarge, 0);
  events.chunk(Fourcc("RIFF"), 0, Le32(head + 4), 0);

  // Lists are walked in place: after a list's type comes its first child.
  // Their ends are kept only to give listings their depth.
  std::uint64_t list_end[kMaxDepth];
  int depth = 1;
  list_end[0] = end;
  StreamKind stream_kind[2] = {kOther, kOther};
  StreamKind next_kind = kOther;
  std::uint32_t next_type = 0;
  std::uint32_t formats_seen = 0;
  std::uint64_t at = 12;
  while (at + 8 <= end) {
    while (depth > 1 && at >= list_end[depth - 1]) --depth;
    if (!ReadExact(file, at, head, 8)) return fail(WalkError::kPastEnd, at);
    const std::uint32_t id = Le32(head), size = Le32(head + 4);
    const std::uint64_t data = at + 8;
    if (id == Fourcc("LIST")) {
      // The sum is 64-bit, so a huge size cannot wrap round and pass. A list needs at least 4
      // bytes to hold its type.
      if (size < 4 || data + size > end) return fail(WalkError::kPastEnd, at);
      std::uint8_t type[4];
      if (!ReadExact(file, data, type, 4)) return fail(WalkError::kPastEnd, at);
      events.chunk(id, std::uint32_t(at), size, depth);
      // Lists nested deeper than the array are still walked, but their children are listed at the
      // list's own depth.
      if (depth < kMaxDepth) list_end[depth++] = data + size;
      at = data + 4;
      continue;
    }
    if (data + size > end) return fail(WalkError::kPastEnd, at);
    events.chunk(id, std::uint32_t(at), size, depth);
    const char c0 = char(id & 0xFF), c1 = char(id >> 8 & 0xFF);
    if (id == Fourcc("avih")) {
      if (size != 56) return fail(WalkError::kMainHeaderSize, at);
      std::uint8_t h[56];
      if (!ReadExact(file, data, h, 56)) return fail(WalkError::kPastEnd, at);
      header.microsecondsPerFrame = Le32(h);
      header.totalFrames = Le32(h + 16);
      header.streams = Le32(h + 24);
      // More than two streams is a question for the caller; if it agrees, the walk goes on with
      // the first two.
      if (header.streams > 2 && !events.streamCount(header.streams)) return fail(WalkError::kStopped, at);
    } else if (id == Fourcc("strh")) {
      if (size < 36) return fail(WalkError::kStreamHeaderSize, at);
      std::uint8_t t[4];
      if (!ReadExact(file, data, t, 4)) return fail(WalkError::kPastEnd, at);
      const std::uint32_t type = Le32(t);
      // Held until the next "strf", which has no type of its own.
      next_kind = type == Fourcc("vids") ? kVideo : type == Fourcc("auds") ? kAudio : kOther;
      next_type = type;
    } else if (id == Fourcc("strf")) {
      // Counted for ignored streams too, because this index must match the digit in the data
      // chunks' ids. Without an earlier "avih" the stream count is 0 and the format is passed
      // over.
      const std::uint32_t stream = formats_seen++;
      if (stream < 2 && stream < header.streams) {
        stream_kind[stream] = next_kind;
        if (next_kind == kVideo) {
          if (size < 40) return fail(WalkError::kFormatSize, at);
          std::uint8_t b[40];
          if (!ReadExact(file, data, b, 40)) return fail(WalkError::kPastEnd, at);
          VideoFormat& v = header.video;
          v.width = std::int32_t(Le32(b + 4));
          v.height = std::int32_t(Le32(b + 8));
          v.bitCount = Le16(b + 14);
          v.compression = Le32(b + 16);
          if (v.compression != kCompressionRle8) return fail(WalkError::kCompression, at);
          if (v.width <= 0 || v.height <= 0) return fail(WalkError::kBadVideoSize, at);
          std::uint32_t colours = Le32(b + 32);
          // A count of 0 means the full table for the depth: 8 bits give 256 colours, 4 bits give
          // 16.
          if (colours == 0 && v.bitCount <= 8) colours = 1u << v.bitCount;
          // Also bounds the read below to the size of v.colours.
          if (colours > kMaxColours) colours = kMaxColours;
          v.colourCount = colours;
          std::memset(v.colours, 0, sizeof v.colours);
          if (v.bitCount <= 8) {
            // The table follows the header as far as the chunk reaches.
            const std::uint32_t header_size = Le32(b);
            // A header size under 40 or beyond the chunk falls back to 40, so size - table cannot
            // go below zero.
            const std::uint32_t table = header_size >= 40 && header_size <= size ? header_size : 40;
            // A 100-byte chunk with a 40-byte header has room for 15 entries; the remaining
            // colours stay zero from the memset.
            const std::uint32_t fit = (size - table) / 4;
            const std::uint32_t n = fit < colours ? fit : colours;
            if (n && !ReadExact(file, data + table, v.colours, std::size_t(n) * 4))
              return fail(WalkError::kPastEnd, at);
          }
          header.haveVideo = true;
        } else if (next_kind == kAudio) {
          if (size < 16) return fail(WalkError::kFormatSize, at);
          std::uint8_t b[16];
          if (!ReadExact(file, data, b, 16)) return fail(WalkError::kPastEnd, at);
          AudioFormat& a = header.audio;
          a.formatTag = Le16(b);
          a.channels = Le16(b + 2);
          a.samplesPerSecond = Le32(b + 4);
          a.avgBytesPerSecond = Le32(b + 8);
          a.blockAlign = Le16(b + 12);
          a.bitsPerSample = Le16(b + 14);
          if (!AcceptedAudio(a)) return fail(WalkError::kAudioFormat, at);
          header.haveAudio = true;
        } else if (!events.unknownStreamType(next_type)) {
          return fail(WalkError::kStopped, at);
        }
      }
    } else if (id == Fourcc("00pc") || id == Fourcc("01pc")) {
      // This test and the next must precede the general one, which looks at the first two
      // characters alone and would take these chunks for stream data.
      return fail(WalkError::kPaletteChange, at);
    } else if (id == Fourcc("00AM")) {
      // skipped
    } else if (c0 == '0' && (c1 == '0' || c1 == '1')) {
      // The digit is 0 or 1, so the index stays inside the array. A stream with no format yet is
      // kOther and its data is skipped.
      const StreamKind kind = stream_kind[c1 - '0'];
      if (kind == kVideo) {
        // Empty frames count and are reported, unlike empty sound chunks; a frame at which the
        // caller stops is counted as well.
        ++r.frames;
        if (!events.frame(std::uint32_t(data), size)) return fail(WalkError::kStopped, at);
      } else if (kind == kAudio && size > 0) {
        if (!events.sound(std::uint32_t(data), size)) return fail(WalkError::kStopped, at);
      }
    }
    // A missing pad byte after the last chunk is no fault.
    at = data + size + (size & 1);
  }
  if (r.frames == 0) return fail(WalkError::kNoFrames, at);
  return r;
}

}  // namespace qpx::avi
