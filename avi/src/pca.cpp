/*
 * Turns the parts of an index file into bytes and reads them back. The writers each put one part
 * into a Sink and return false at a failed write, so the caller has to call them in file order and
 * stop on false. ReadPca goes through the whole file with one running offset, checks each part and
 * hands it to a PcaEvents object. It builds no list itself, so the same pass can serve once for
 * counting and once for loading.
 */
#include "pca.h"

namespace qpx::avi {

ColourReg MakeColourReg(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  // The weights add up to 8224, a little over 2^13, so that white stays white: 8224 * 255 =
  // 2,097,120, and >> 13 gives 255. The factor 257 then widens 0-255 to the full 0-65535.
  const unsigned grey = (4112u * green + 2827u * red + 1285u * blue) >> 13;
  return {std::uint16_t(red * 257u), std::uint16_t(green * 257u), std::uint16_t(blue * 257u),
          std::uint16_t(grey * 257u)};
}

namespace {

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}

}  // namespace

bool PutPcaHeader(Sink& s, const PcaHeader& h) {
  std::uint8_t b[kPcaHeaderSize] = {};
  // Width and height each go out twice; ReadPca refuses a header whose pairs differ.
  const std::uint32_t fields[9] = {std::uint32_t(h.width), std::uint32_t(h.width), std::uint32_t(h.height),
                                   std::uint32_t(h.height), h.colourCount, h.bitCount, h.compression,
                                   h.msPerFrame, h.fraction};
  for (int i = 0; i < 9; ++i) Put32(b + 4 * i, fields[i]);
  // The nine fields fill 36 bytes and the colours 256 * 8 = 2,048, together 2,084. The fourth u16
  // of each colour keeps the zero from the array's initialiser.
  for (int i = 0; i < kMaxColours; ++i)
    for (int k = 0; k < 3; ++k) Put16(b + 36 + 8 * i + 2 * k, h.colours[i][k]);
  return s.write(b, sizeof b);
}

bool PutPcaColours(Sink& s, const ColourReg* regs, std::uint32_t n, bool present) {
  std::uint8_t b[5] = {std::uint8_t(present ? 1 : 0)};
  if (!present) return s.write(b, 1);
  Put32(b + 1, n);
  if (!s.write(b, 5)) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t e[8];
    Put16(e, regs[i].red), Put16(e + 2, regs[i].green), Put16(e + 4, regs[i].blue), Put16(e + 6, regs[i].grey);
    if (!s.write(e, 8)) return false;
  }
  return true;
}

bool PutPcaFrameCount(Sink& s, std::uint32_t frames) {
  std::uint8_t b[4];
  Put32(b, frames);
  return s.write(b, 4);
}

bool PutPcaSound(Sink& s, std::uint32_t start_ms, std::uint32_t size, const void* bytes) {
  std::uint8_t b[9] = {1};
  Put32(b + 1, start_ms), Put32(b + 5, size);
  // An empty chunk ends after its 9-byte head, so bytes may be null when size is 0.
  return s.write(b, 9) && (size == 0 || s.write(bytes, size));
}

bool PutPcaFrame(Sink& s, std::uint32_t kind, std::uint32_t offset, std::uint32_t size) {
  std::uint8_t b[13] = {1};
  Put32(b + 1, kind), Put32(b + 5, offset), Put32(b + 9, size);
  return s.write(b, 13);
}

bool PutPcaEnd(Sink& s) {
  const std::uint8_t zero = 0;
  return s.write(&zero, 1);
}

bool PutPcaStamp(Sink& s, const PcaStamp& stamp) {
  std::uint8_t b[16] = {'S', 'T', 'M', 'P'};
  Put32(b + 4, stamp.movieSize);
  // The signed time is made unsigned before it is split, low half first; ReadPca joins the halves
  // in the same order.
  Put32(b + 8, std::uint32_t(std::uint64_t(stamp.movieTime)));
  Put32(b + 12, std::uint32_t(std::uint64_t(stamp.movieTime) >> 32));
  return s.write(b, 16);
}

const char* PcaErrorText(PcaError e) {
  switch (e) {
    case PcaError::kNone: return "no fault";
    case PcaError::kTruncated: return "it ends too soon";
    case PcaError::kHeader: return "its header does not describe an 8-bit RLE movie";
    case PcaError::kColours: return "its colour list is damaged";
    case PcaError::kSound: return "a sound chunk reaches past its end";
    case PcaError::kFrame: return "a frame lies outside the movie";
    case PcaError::kNoFrames: return "it lists no frame";
    case PcaError::kStopped: return "stopped";
  }
  return "?";
}

PcaResult ReadPca(Source& pca, std::uint64_t movie_size, PcaEvents& events) {
  PcaResult r;
  const std::uint64_t end = pca.size();
  std::uint64_t at = 0;
  auto fail = [&](PcaError e) {
    r.error = e;
    return r;
  };
  // Moves the offset on only after a complete read. Each read names its own offset, so an event
  // handler may read from the same source in between.
  auto get = [&](void* buffer, std::size_t n) {
    if (pca.readAt(at, buffer, n) != n) return false;
    at += n;
    return true;
  };
  std::uint8_t b[kPcaHeaderSize];
  if (!get(b, kPcaHeaderSize)) return fail(PcaError::kTruncated);
  PcaHeader h;
  h.width = std::int32_t(Le32(b));
  h.height = std::int32_t(Le32(b + 8));
  h.colourCount = Le32(b + 16);
  h.bitCount = Le32(b + 20);
  h.compression = Le32(b + 24);
  h.msPerFrame = Le32(b + 28);
  h.fraction = Le32(b + 32);
  if (h.width <= 0 || h.height <= 0 || Le32(b + 4) != Le32(b) || Le32(b + 12) != Le32(b + 8) ||
      h.compression != kPcaCompression || h.colourCount > kMaxColours || h.fraction >= (1u << 24))
    return fail(PcaError::kHeader);
  for (int i = 0; i < kMaxColours; ++i)
    for (int k = 0; k < 3; ++k) {
      // Colours are stored as u16 but hold 8-bit values, so anything above 255 marks a damaged
      // header.
      h.colours[i][k] = Le16(b + 36 + 8 * i + 2 * k);
      if (h.colours[i][k] > 255) return fail(PcaError::kHeader);
    }

  std::uint8_t flag;
  if (!get(&flag, 1)) return fail(PcaError::kTruncated);
  if (flag > 1) return fail(PcaError::kColours);
  ColourReg regs[kMaxColours];
  std::uint32_t n = 0;
  if (flag) {
    if (!get(b, 4)) return fail(PcaError::kTruncated);
    n = Le32(b);
    // Checked before the loop, because regs has room for kMaxColours entries only.
    if (n > kMaxColours) return fail(PcaError::kColours);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!get(b, 8)) return fail(PcaError::kTruncated);
      regs[i] = {Le16(b), Le16(b + 2), Le16(b + 4), Le16(b + 6)};
    }
  }
  if (!get(b, 4)) return fail(PcaError::kTruncated);
  const std::uint32_t total_frames = Le32(b);
  if (!events.header(h, regs, n, flag != 0, total_frames)) return fail(PcaError::kStopped);

  for (;;) {
    if (!get(&flag, 1)) return fail(PcaError::kTruncated);
    if (flag == 0) break;
    if (flag != 1) return fail(PcaError::kSound);
    if (!get(b, 8)) return fail(PcaError::kTruncated);
    const std::uint32_t start = Le32(b), size = Le32(b + 4);
    // Compared with the bytes left, before the handler hears of the chunk and could allocate for
    // it.
    if (size > end - at) return fail(PcaError::kSound);
    if (!events.sound(start, size, at)) return fail(PcaError::kStopped);
    r.soundBytes += size;
    at += size;
  }
  for (;;) {
    if (!get(&flag, 1)) return fail(PcaError::kTruncated);
    if (flag == 0) break;
    if (flag != 1) return fail(PcaError::kFrame);
    if (!get(b, 12)) return fail(PcaError::kTruncated);
    const std::uint32_t kind = Le32(b), offset = Le32(b + 4), size = Le32(b + 8);
    if (kind != kFrameData && kind != kFrameEmpty) return fail(PcaError::kFrame);
    // Added in 64 bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits and pass.
    if (kind == kFrameData && (size == 0 || std::uint64_t(offset) + size > movie_size))
      return fail(PcaError::kFrame);
    if (!events.frame(kind, offset, size)) return fail(PcaError::kStopped);
    ++r.frames;
  }
  if (r.frames == 0) return fail(PcaError::kNoFrames);
  // A missing or unknown stamp is no error here: stamped stays false, and the caller decides
  // whether it needs one.
  if (get(b, 16) && b[0] == 'S' && b[1] == 'T' && b[2] == 'M' && b[3] == 'P') {
    r.stamped = true;
    r.stamp.movieSize = Le32(b + 4);
    r.stamp.movieTime = std::int64_t(std::uint64_t(Le32(b + 8)) | std::uint64_t(Le32(b + 12)) << 32);
  }
  return r;
}

}  // namespace qpx::avi
