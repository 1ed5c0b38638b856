// SDL2_image decodes; this file picks the loader by the file's content,
// turns the surface into RGBA and, for 8-bit pictures, keeps the palette and
// indices with the transparent colour at index 0.
#include "picture.h"

#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace qpxtool {

namespace {

struct RwCloser {
  void operator()(SDL_RWops* rw) const { SDL_RWclose(rw); }
};

// The file's bytes as an SDL stream. A read past the end answers short, as
// any stream does, and fills the rest of the buffer with 0xFF: SDL2_image's
// PNG reader ignores short reads, and on stale bytes libpng would loop on a
// truncated file; 0xFF is a chunk length libpng refuses.
struct Bytes {
  std::vector<std::uint8_t> data;
  Sint64 at = 0;
};

Bytes* Of(SDL_RWops* rw) { return static_cast<Bytes*>(rw->hidden.unknown.data1); }

Sint64 BytesSize(SDL_RWops* rw) { return Sint64(Of(rw)->data.size()); }

Sint64 BytesSeek(SDL_RWops* rw, Sint64 offset, int whence) {
  Bytes* b = Of(rw);
  const Sint64 base = whence == RW_SEEK_SET ? 0 : whence == RW_SEEK_CUR ? b->at : Sint64(b->data.size());
  if (offset > INT64_MAX / 2 || offset < -INT64_MAX / 2 || base + offset < 0)
    return SDL_SetError("seek outside the file");
  return b->at = base + offset;
}

size_t BytesRead(SDL_RWops* rw, void* ptr, size_t size, size_t count) {
  Bytes* b = Of(rw);
  if (!size || !count || count > SIZE_MAX / size) return 0;
  const size_t want = size * count;
  const Sint64 left = std::max<Sint64>(Sint64(b->data.size()) - b->at, 0);
  const size_t n = std::min<size_t>(want, size_t(left));
  if (n) std::memcpy(ptr, b->data.data() + b->at, n);
  std::memset(static_cast<std::uint8_t*>(ptr) + n, 0xFF, want - n);
  b->at += Sint64(n);
  return n / size;
}

size_t BytesWrite(SDL_RWops*, const void*, size_t, size_t) { return 0; }

int BytesClose(SDL_RWops* rw) {
  delete Of(rw);
  SDL_FreeRW(rw);
  return 0;
}

SDL_RWops* OpenBytes(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  auto* b = new Bytes;
  std::uint8_t buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b->data.insert(b->data.end(), buf, buf + n);
  const bool failed = std::ferror(f);
  std::fclose(f);
  SDL_RWops* rw = failed ? nullptr : SDL_AllocRW();
  if (!rw) {
    delete b;
    return nullptr;
  }
  rw->size = BytesSize;
  rw->seek = BytesSeek;
  rw->read = BytesRead;
  rw->write = BytesWrite;
  rw->close = BytesClose;
  rw->type = SDL_RWOPS_UNKNOWN;
  rw->hidden.unknown.data1 = b;
  return rw;
}

struct SurfaceFree {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using Surface = std::unique_ptr<SDL_Surface, SurfaceFree>;

// 8192 x 8192: the engine's bitmaps could be larger, but a picture this size
// already takes the tools a gigabyte.
constexpr std::int64_t kMaxPixels = std::int64_t(1) << 26;

std::string TooLarge(std::int64_t w, std::int64_t h) {
  return "a picture of " + std::to_string(w) + " x " + std::to_string(h) +
         " pixels is more than the tools take (" + std::to_string(kMaxPixels) + " pixels)";
}

// The index of pixel x of a row of an indexed surface.
int IndexAt(const std::uint8_t* row, int x, Uint32 format) {
  switch (format) {
    case SDL_PIXELFORMAT_INDEX1LSB: return (row[x >> 3] >> (x & 7)) & 1;
    case SDL_PIXELFORMAT_INDEX1MSB: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case SDL_PIXELFORMAT_INDEX4LSB: return (row[x >> 1] >> ((x & 1) * 4)) & 15;
    case SDL_PIXELFORMAT_INDEX4MSB: return (row[x >> 1] >> ((1 - (x & 1)) * 4)) & 15;
    default: return row[x];
  }
}

void FromIndexed(SDL_Surface* s, Picture& pic) {
  const SDL_Palette* sp = s->format->palette;
  const int colours = sp ? std::min(sp->ncolors, 256) : 0;
  // The transparent entries: the colour key, and entries whose alpha is
  // under half. The first goes to index 0; index 0's colour takes its place.
  std::array<bool, 256> clear{};
  int first = -1;
  Uint32 key = 0;
  if (SDL_GetColorKey(s, &key) == 0 && key < 256) clear[key] = true, first = int(key);
  for (int i = 0; i < colours; ++i)
    if (sp->colors[i].a < 128) {
      clear[std::size_t(i)] = true;
      if (first < 0) first = i;
    }
  std::array<std::uint8_t, 256> map;
  for (int i = 0; i < 256; ++i) map[std::size_t(i)] = std::uint8_t(i);
  if (first > 0) map[0] = std::uint8_t(first), map[std::size_t(first)] = 0;
  pic.indexed = true;
  pic.palette.fill(0);
  std::array<std::uint8_t, 768> own{};  // the picture's order
  for (int i = 0; i < colours; ++i) {
    own[std::size_t(i) * 3] = sp->colors[i].r;
    own[std::size_t(i) * 3 + 1] = sp->colors[i].g;
    own[std::size_t(i) * 3 + 2] = sp->colors[i].b;
  }
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) pic.palette[std::size_t(map[std::size_t(i)]) * 3 + c] = own[std::size_t(i) * 3 + c];
  pic.index.resize(std::size_t(pic.w) * std::size_t(pic.h));
  pic.rgba.resize(pic.index.size() * 4);
  const auto* pixels = static_cast<const std::uint8_t*>(s->pixels);
  std::size_t at = 0;
  for (int y = 0; y < pic.h; ++y) {
    const std::uint8_t* row = pixels + std::size_t(y) * std::size_t(s->pitch);
    for (int x = 0; x < pic.w; ++x, ++at) {
      const int v = IndexAt(row, x, s->format->format);
      pic.index[at] = clear[std::size_t(v)] ? 0 : map[std::size_t(v)];
      std::uint8_t* out = &pic.rgba[at * 4];
      out[0] = own[std::size_t(v) * 3], out[1] = own[std::size_t(v) * 3 + 1];
      out[2] = own[std::size_t(v) * 3 + 2], out[3] = clear[std::size_t(v)] ? 0 : 255;
    }
  }
}

// A channel of `bits` bits widened to 8 by repeating its bits (5-bit 13 is
// 107, full scale stays full scale), as ImageMagick widens them.
std::uint8_t Widen(Uint32 v, int bits) {
  if (bits <= 0) return 255;
  if (bits >= 8) return std::uint8_t(v >> (bits - 8));
  Uint32 out = 0;
  int n = 0;
  for (; n < 8; n += bits) out = out << bits | v;
  return std::uint8_t(out >> (n - 8));
}

int Bits(Uint32 mask) { return __builtin_popcount(mask); }

bool FromDirect(SDL_Surface* s, Picture& pic, std::string& error) {
  const SDL_PixelFormat* f = s->format;
  pic.rgba.resize(std::size_t(pic.w) * std::size_t(pic.h) * 4);
  const int bpp = f->BytesPerPixel;
  if (SDL_ISPIXELFORMAT_FOURCC(f->format) || bpp < 1 || bpp > 4 || !f->Rmask) {
    // Not packed channels: SDL converts.
    Surface rgba(SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_RGBA32, 0));
    if (!rgba) {
      error = std::string("cannot convert the picture: ") + SDL_GetError();
      return false;
    }
    const std::size_t row = std::size_t(pic.w) * 4;
    for (int y = 0; y < pic.h; ++y)
      std::copy_n(static_cast<const std::uint8_t*>(rgba->pixels) + std::size_t(y) * std::size_t(rgba->pitch),
                  row, &pic.rgba[std::size_t(y) * row]);
    return true;
  }
  Uint32 key = 0;
  const bool keyed = SDL_GetColorKey(s, &key) == 0;
  const int rb = Bits(f->Rmask), gb = Bits(f->Gmask), bb = Bits(f->Bmask), ab = Bits(f->Amask);
  std::size_t at = 0;
  for (int y = 0; y < pic.h; ++y) {
    const auto* row = static_cast<const std::uint8_t*>(s->pixels) + std::size_t(y) * std::size_t(s->pitch);
    for (int x = 0; x < pic.w; ++x, at += 4) {
      const std::uint8_t* p = row + std::size_t(x) * std::size_t(bpp);
      Uint32 v = 0;
      for (int i = 0; i < bpp; ++i) v |= Uint32(p[i]) << (8 * i);  // surfaces are in host order
      pic.rgba[at] = Widen((v & f->Rmask) >> f->Rshift, rb);
      pic.rgba[at + 1] = Widen((v & f->Gmask) >> f->Gshift, gb);
      pic.rgba[at + 2] = Widen((v & f->Bmask) >> f->Bshift, bb);
      pic.rgba[at + 3] = keyed && (v & ~f->Amask) == (key & ~f->Amask) ? 0 : Widen((v & f->Amask) >> f->Ashift, ab);
    }
  }
  return true;
}

// Before SDL2_image decodes: the size the header claims (SDL2_image
// allocates it whole, so a damaged header could ask for gigabytes), and for
// GIF, PCX and TGA whether the pixels are all there (reading past the end,
// SDL2_image would decode what its buffer held).
struct Shape {
  std::int64_t w = 0, h = 0;  // 0: not known before decoding
};
// Null when the file may be decoded; else what is wrong with it.
using Inspect = const char* (*)(const std::vector<std::uint8_t>&, Shape&);

constexpr const char* kShort = "it ends before its pixels do";
constexpr const char* kUnknown = "not a picture of a known format (PNG, BMP, PCX, ILBM/LBM, GIF, TGA)";

class Walk {
 public:
  explicit Walk(const std::vector<std::uint8_t>& d, std::size_t at = 0) : d_(d), at_(at) {}
  bool has(std::uint64_t n) const { return at_ <= d_.size() && n <= d_.size() - at_; }
  bool skip(std::uint64_t n) { return has(n) ? (at_ += std::size_t(n), true) : false; }
  int byte() { return has(1) ? d_[at_++] : -1; }
  std::size_t at() const { return at_; }
  std::int64_t le16() { return has(2) ? (at_ += 2, d_[at_ - 2] | d_[at_ - 1] << 8) : -1; }
  std::int64_t be16() { return has(2) ? (at_ += 2, d_[at_ - 2] << 8 | d_[at_ - 1]) : -1; }
  std::int64_t be32() {
    if (!has(4)) return -1;
    at_ += 4;
    return std::int64_t(d_[at_ - 4]) << 24 | d_[at_ - 3] << 16 | d_[at_ - 2] << 8 | d_[at_ - 1];
  }
  std::int64_t le32() {
    if (!has(4)) return -1;
    at_ += 4;
    return std::int32_t(std::uint32_t(d_[at_ - 4]) | std::uint32_t(d_[at_ - 3]) << 8 |
                        std::uint32_t(d_[at_ - 2]) << 16 | std::uint32_t(d_[at_ - 1]) << 24);
  }

 private:
  const std::vector<std::uint8_t>& d_;
  std::size_t at_;
};

const char* PngShape(const std::vector<std::uint8_t>& d, Shape& s) {
  Walk w(d, 16);  // the IHDR chunk comes first
  s.w = std::max<std::int64_t>(w.be32(), 0), s.h = std::max<std::int64_t>(w.be32(), 0);
  return nullptr;
}

const char* BmpShape(const std::vector<std::uint8_t>& d, Shape& s) {
  Walk w(d, 14);
  if (w.le32() == 12) {
    s.w = std::max<std::int64_t>(w.le16(), 0), s.h = std::max<std::int64_t>(w.le16(), 0);
  } else {
    s.w = std::max<std::int64_t>(w.le32(), 0), s.h = std::abs(std::max<std::int64_t>(w.le32(), -INT32_MAX));
  }
  return nullptr;
}

// The data sub-blocks of a GIF extension or image, to their terminator;
// their bytes appended to `out` when it is given.
bool GifBlocks(Walk& w, const std::vector<std::uint8_t>& d, std::vector<std::uint8_t>* out = nullptr) {
  for (int n; (n = w.byte()) != 0;) {
    const std::size_t at = w.at();
    if (n < 0 || !w.skip(std::uint64_t(n))) return false;
    if (out) out->insert(out->end(), d.begin() + std::ptrdiff_t(at), d.begin() + std::ptrdiff_t(at + std::size_t(n)));
  }
  return true;
}

// An image's LZW codes follow the format's rules: a code names at most the
// next table entry, and the first code after a clear is a pixel value.
// SDL2_image's decoder follows table links it never set otherwise, and
// overruns its stack of pixels into its own state.
bool GifCodesValid(const std::vector<std::uint8_t>& data, int minSize) {
  const int clear = 1 << minSize, end = clear + 1;
  int size = minSize + 1, next = clear + 2;
  bool literal = true;  // at the start and after a clear
  for (std::uint64_t at = 0; at + std::uint64_t(size) <= data.size() * 8;) {
    int code = 0;
    for (int i = 0; i < size; ++i, ++at) code |= ((data[at >> 3] >> (at & 7)) & 1) << i;
    if (code == clear) {
      size = minSize + 1, next = clear + 2, literal = true;
      continue;
    }
    if (code == end) return true;
    if (literal ? code >= clear : code > next) return false;
    if (!literal && next < 4096 && ++next == (1 << size) && size < 12) ++size;
    literal = false;
  }
  return true;  // the data ran out: SDL2_image says so
}

// Every image: SDL2_image may decode past the first (it passes over one it
// cannot read), so each image's size counts and each one's data must be
// there.
const char* GifShape(const std::vector<std::uint8_t>& d, Shape& s) {
  Walk w(d, 10);
  const int flags = w.byte();
  if (flags < 0 || !w.skip(2)) return kShort;
  if ((flags & 0x80) && !w.skip(3u << ((flags & 7) + 1))) return kShort;
  for (;;) {
    const int b = w.byte();
    if (b == 0x21) {
      if (w.byte() < 0 || !GifBlocks(w, d)) return kShort;
    } else if (b == 0x2C) {
      if (!w.skip(4)) return kShort;
      const std::int64_t iw = w.le16(), ih = w.le16();
      if (ih < 0) return kShort;
      if (iw * ih > s.w * s.h) s.w = iw, s.h = ih;
      const int f = w.byte();
      if (f < 0 || ((f & 0x80) && !w.skip(3u << ((f & 7) + 1)))) return kShort;
      const int codeSize = w.byte();
      if (codeSize < 0) return kShort;
      std::vector<std::uint8_t> codes;
      // The format's code sizes are 2 to 8; SDL2_image crashes on 1.
      if (codeSize < 2 || codeSize > 8) return "its compressed pixels are not valid";
      if (!GifBlocks(w, d, &codes)) return kShort;
      if (!GifCodesValid(codes, codeSize)) return "its compressed pixels are not valid";
    } else if (b == 0x3B || b < 0) {
      // The trailer, or the end after whole images (some writers leave the
      // trailer out); a file without any image SDL2_image refuses.
      return nullptr;
    }
    // SDL2_image passes over any other byte, as this walk does.
  }
}

constexpr const char* kNotTga = "not a TGA";

// The format has no signature, and SDL2_image's reader takes headers no TGA
// has (and then writes past its buffers): anything but a colour-mapped,
// true-colour or grey picture of the usual depths is not one.
const char* TgaShape(const std::vector<std::uint8_t>& d, Shape& s) {
  if (d.size() < 18) return kNotTga;
  const std::uint8_t* h = d.data();
  const int mapType = h[1], type = h[2] & ~8, bits = h[16], mapBits = h[7];
  auto depth = [](int b) { return b == 15 || b == 16 || b == 24 || b == 32; };
  if (mapType > 1 || type < 1 || type > 3 || (h[2] & ~11) || (type == 1) != (mapType == 1) ||
      !(bits == 8 || depth(bits)) || (mapType == 1 && !depth(mapBits)) || (type == 1 && bits != 8))
    return kNotTga;
  const int bytes = (bits + 7) / 8;
  std::size_t at = 18 + std::size_t(h[0]);
  if (mapType == 1) at += std::size_t(h[5] | h[6] << 8) * std::size_t((mapBits + 7) / 8);
  s.w = h[12] | h[13] << 8, s.h = h[14] | h[15] << 8;
  std::uint64_t count = std::uint64_t(s.w * s.h);
  Walk w(d, at);
  if (!(h[2] & 8)) return w.has(count * std::uint64_t(bytes)) ? nullptr : kShort;
  while (count > 0) {
    const int p = w.byte();
    if (p < 0) return kShort;
    const std::uint64_t n = std::uint64_t(p & 0x7F) + 1;
    if (!w.skip(std::uint64_t(bytes) * (p & 0x80 ? 1 : n))) return kShort;
    count -= std::min(count, n);
  }
  return nullptr;
}

// Run-length data for every row, and an 8-bit picture's 256-colour palette
// (byte 12, then 768 bytes) after it.
const char* PcxShape(const std::vector<std::uint8_t>& d, Shape& s) {
  if (d.size() < 128) return kShort;
  const std::uint8_t* h = d.data();
  s.w = std::max((h[8] | h[9] << 8) - (h[4] | h[5] << 8) + 1, 0);
  s.h = std::max((h[10] | h[11] << 8) - (h[6] | h[7] << 8) + 1, 0);
  if (s.w == 0 || s.h == 0) return "its corners are the wrong way round";
  const std::uint64_t line = h[66] | h[67] << 8;
  // SDL2_image takes the row length for a signed 16-bit number and asks
  // for a negative amount of memory past 32,767.
  if (line > 0x7FFF) return "its rows are longer than the format allows";
  if (line * 8 < std::uint64_t(s.w) * h[3]) return "its rows are shorter than its width";
  const std::uint64_t total = std::uint64_t(s.h) * h[65] * line;
  Walk w(d, 128);
  if (h[2] != 1) {
    if (!w.skip(total)) return kShort;
  } else {
    for (std::uint64_t got = 0; got < total;) {
      const int c = w.byte();
      if (c < 0) return kShort;
      if ((c & 0xC0) == 0xC0) {
        if (w.byte() < 0) return kShort;
        got += std::uint64_t(c & 0x3F);
      } else {
        ++got;
      }
    }
  }
  if (h[3] != 8 || h[65] != 1) return nullptr;
  for (int c; (c = w.byte()) != 12;)
    if (c < 0) return kShort;
  return w.has(768) ? nullptr : kShort;
}

// SDL2_image decodes PCX files of 1 bit per plane (monochrome, and the
// 16-colour pictures of EGA paint programs, four planes) wrongly unless the
// width fills every plane's bytes: the header is widened to that, in the
// copy in memory, and the picture cut back after decoding.
void WidenPlanarPcx(std::vector<std::uint8_t>& d) {
  if (d.size() < 128 || d[3] != 1) return;
  const int left = d[4] | d[5] << 8, line = d[66] | d[67] << 8;
  const int right = left + line * 8 - 1;
  if (line == 0 || right > 0xFFFF || right < (d[8] | d[9] << 8)) return;
  d[8] = std::uint8_t(right), d[9] = std::uint8_t(right >> 8);
}

// The BMHD chunk. SDL2_image widens the surface to whole 16-pixel words of
// the bit planes; the picture is cut back to this width.
const char* LbmShape(const std::vector<std::uint8_t>& d, Shape& s) {
  Walk w(d, 12);
  for (int chunk = 0; chunk < 64; ++chunk) {
    const std::int64_t id = w.be32(), size = w.be32();
    if (size < 0) return nullptr;  // SDL2_image says what is wrong
    if (id == 0x424D4844) {  // "BMHD"
      s.w = std::max<std::int64_t>(w.be16(), 0), s.h = std::max<std::int64_t>(w.be16(), 0);
      // SDL2_image writes past its buffers for other plane counts, masks
      // or compressions.
      const int planes = w.skip(4) ? w.byte() : -1, mask = w.byte(), packing = w.byte();
      if (planes < 1 || (planes > 8 && planes != 24) || mask < 0 || mask > 3 || packing < 0 || packing > 1)
        return "its header names no bit-plane layout of the format";
      return nullptr;
    }
    if (!w.skip(std::uint64_t(size) + (size & 1))) return nullptr;
  }
  return nullptr;
}

}  // namespace

bool ReadPicture(const std::string& path, Picture& pic, std::string& error) {
  pic = Picture();
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = path + " is a directory";
    return false;
  }
  std::unique_ptr<SDL_RWops, RwCloser> rw(OpenBytes(path));
  if (!rw) {
    error = "cannot open " + path;
    return false;
  }
  // By content; TGA, which has no signature, last.
  struct Format {
    const char* name;
    int (*is)(SDL_RWops*);
    SDL_Surface* (*load)(SDL_RWops*);
    Inspect inspect;
  };
  static const Format formats[] = {{"PNG", IMG_isPNG, IMG_LoadPNG_RW, PngShape},
                                   {"BMP", IMG_isBMP, IMG_LoadBMP_RW, BmpShape},
                                   {"GIF", IMG_isGIF, IMG_LoadGIF_RW, GifShape},
                                   {"ILBM/LBM", IMG_isLBM, IMG_LoadLBM_RW, LbmShape},
                                   {"PCX", IMG_isPCX, IMG_LoadPCX_RW, PcxShape},
                                   {"TGA", nullptr, IMG_LoadTGA_RW, TgaShape}};
  const Format* f = formats;
  while (f->is && !f->is(rw.get())) ++f;
  Shape shape;
  if (const char* wrong = f->inspect(Of(rw.get())->data, shape)) {
    error = wrong == kNotTga ? path + ": " + kUnknown : path + ": damaged " + f->name + " file (" + wrong + ")";
    return false;
  }
  if (shape.w * shape.h > kMaxPixels) {
    error = path + ": " + TooLarge(shape.w, shape.h);
    return false;
  }
  if (f->load == IMG_LoadPCX_RW) WidenPlanarPcx(Of(rw.get())->data);
  SDL_RWseek(rw.get(), 0, RW_SEEK_SET);
  Surface s(f->load(rw.get()));
  if (!s) {
    if (!f->is)
      error = path + ": " + kUnknown;
    else
      error = path + ": damaged or unsupported " + f->name + " file (" + IMG_GetError() + ")";
    return false;
  }
  if (s->w <= 0 || s->h <= 0) {
    error = path + ": the picture has no pixels";
    return false;
  }
  if (std::int64_t(s->w) * s->h > kMaxPixels) {
    error = path + ": " + TooLarge(s->w, s->h);
    return false;
  }
  pic.w = s->w, pic.h = s->h;
  // ILBM and bit-plane PCX pictures come widened to whole plane bytes.
  if ((f->load == IMG_LoadLBM_RW || f->load == IMG_LoadPCX_RW) && shape.w > 0 && shape.w < pic.w)
    pic.w = int(shape.w);
  if (SDL_MUSTLOCK(s.get()) && SDL_LockSurface(s.get()) != 0) {
    error = path + ": " + SDL_GetError();
    return false;
  }
  bool ok = true;
  if (SDL_ISPIXELFORMAT_INDEXED(s->format->format) && s->format->palette &&
      s->format->palette->ncolors <= 256)
    FromIndexed(s.get(), pic);
  else
    ok = FromDirect(s.get(), pic, error);
  if (SDL_MUSTLOCK(s.get())) SDL_UnlockSurface(s.get());
  if (!ok) error = path + ": " + error;
  return ok;
}

bool IndicesFit(const Picture& pic, const std::uint8_t* palette) {
  if (!pic.indexed) return false;
  std::array<bool, 256> used{};
  for (std::uint8_t v : pic.index) used[v] = true;
  for (int i = 1; i < 256; ++i)
    if (used[std::size_t(i)])
      for (int c = 0; c < 3; ++c)
        if (palette[i * 3 + c] != pic.palette[std::size_t(i) * 3 + c]) return false;
  return true;
}

}  // namespace qpxtool
