// SDL2_image decodes; this file picks the loader by the file's content,
// turns the surface into RGBA and, for 8-bit pictures, keeps the palette and
// indices with the transparent colour at index 0.
#include "picture.h"

#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <cstdio>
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

// The engine's bitmaps hold at most about 2^30 pixels.
constexpr std::int64_t kMaxPixels = (std::int64_t(1) << 30) - 64;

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

// Reading past the end of a GIF, PCX or TGA file, SDL2_image decodes what
// the buffer held as pixels. These walks find such a file short first.
class Walk {
 public:
  explicit Walk(const std::vector<std::uint8_t>& d, std::size_t at = 0) : d_(d), at_(at) {}
  bool has(std::size_t n) const { return at_ <= d_.size() && n <= d_.size() - at_; }
  bool skip(std::size_t n) { return has(n) ? (at_ += n, true) : false; }
  int byte() { return has(1) ? d_[at_++] : -1; }
  int le16() {
    if (!has(2)) return -1;
    at_ += 2;
    return d_[at_ - 2] | d_[at_ - 1] << 8;
  }
  std::size_t at() const { return at_; }

 private:
  const std::vector<std::uint8_t>& d_;
  std::size_t at_;
};

// The data sub-blocks of a GIF extension or image, to their terminator.
bool GifBlocks(Walk& w) {
  for (int n; (n = w.byte()) != 0;)
    if (n < 0 || !w.skip(std::size_t(n))) return false;
  return true;
}

// Through the first image's data.
bool GifWhole(const std::vector<std::uint8_t>& d) {
  Walk w(d, 10);
  const int flags = w.byte();
  if (flags < 0 || !w.skip(2)) return false;
  if ((flags & 0x80) && !w.skip(3u << ((flags & 7) + 1))) return false;
  for (;;) {
    const int b = w.byte();
    if (b == 0x21) {
      if (w.byte() < 0 || !GifBlocks(w)) return false;
    } else if (b == 0x2C) {
      if (!w.skip(8)) return false;
      const int f = w.byte();
      if (f < 0 || ((f & 0x80) && !w.skip(3u << ((f & 7) + 1))) || w.byte() < 0) return false;
      return GifBlocks(w);
    } else {
      return b >= 0;  // the trailer, or something SDL2_image judges
    }
  }
}

bool TgaWhole(const std::vector<std::uint8_t>& d) {
  if (d.size() < 18) return true;  // not one; SDL2_image says so
  const std::uint8_t* h = d.data();
  const int type = h[2], bytes = (h[16] + 7) / 8;
  std::size_t at = 18 + std::size_t(h[0]);
  if (h[1] == 1) at += std::size_t(h[5] | h[6] << 8) * std::size_t((h[7] + 7) / 8);
  std::uint64_t count = std::uint64_t(h[12] | h[13] << 8) * std::uint64_t(h[14] | h[15] << 8);
  Walk w(d, at);
  if (type >= 1 && type <= 3) return w.has(std::size_t(count * std::uint64_t(bytes)));
  if (type < 9 || type > 11) return true;
  while (count > 0) {
    const int p = w.byte();
    if (p < 0) return false;
    const std::uint64_t n = std::uint64_t(p & 0x7F) + 1;
    if (!w.skip(std::size_t(bytes) * (p & 0x80 ? 1 : n))) return false;
    count -= std::min(count, n);
  }
  return true;
}

// Run-length data for every row, and an 8-bit picture's 256-colour palette
// (byte 12, then 768 bytes) after it.
bool PcxWhole(const std::vector<std::uint8_t>& d) {
  if (d.size() < 128) return false;
  const std::uint8_t* h = d.data();
  const int rows = (h[10] | h[11] << 8) - (h[6] | h[7] << 8) + 1;
  const std::uint64_t total = std::uint64_t(std::max(rows, 0)) * h[65] * std::uint64_t(h[66] | h[67] << 8);
  Walk w(d, 128);
  if (h[2] != 1) {
    if (!w.skip(std::size_t(total))) return false;
  } else {
    for (std::uint64_t got = 0; got < total;) {
      const int c = w.byte();
      if (c < 0) return false;
      if ((c & 0xC0) == 0xC0) {
        if (w.byte() < 0) return false;
        got += std::uint64_t(c & 0x3F);
      } else {
        ++got;
      }
    }
  }
  if (h[3] != 8 || h[65] != 1) return true;
  for (int c; (c = w.byte()) != 12;)
    if (c < 0) return false;
  return w.has(768);
}

// The width an ILBM/LBM file's BMHD chunk gives, -1 when there is none:
// SDL2_image widens the surface to whole 16-pixel words of the bit planes.
int LbmWidth(SDL_RWops* rw) {
  Uint8 b[12];
  if (SDL_RWseek(rw, 0, RW_SEEK_SET) != 0 || SDL_RWread(rw, b, 1, 12) != 12) return -1;
  for (int chunk = 0; chunk < 64; ++chunk) {
    if (SDL_RWread(rw, b, 1, 8) != 8) return -1;
    const Uint32 size = Uint32(b[4]) << 24 | Uint32(b[5]) << 16 | Uint32(b[6]) << 8 | b[7];
    if (std::memcmp(b, "BMHD", 4) == 0) return SDL_RWread(rw, b, 1, 2) == 2 ? b[0] << 8 | b[1] : -1;
    if (SDL_RWseek(rw, Sint64(size) + (size & 1), RW_SEEK_CUR) < 0) return -1;
  }
  return -1;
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
  };
  static const Format formats[] = {
      {"PNG", IMG_isPNG, IMG_LoadPNG_RW},      {"BMP", IMG_isBMP, IMG_LoadBMP_RW},
      {"GIF", IMG_isGIF, IMG_LoadGIF_RW},      {"ILBM/LBM", IMG_isLBM, IMG_LoadLBM_RW},
      {"PCX", IMG_isPCX, IMG_LoadPCX_RW},      {"TGA", nullptr, IMG_LoadTGA_RW}};
  const Format* f = formats;
  while (f->is && !f->is(rw.get())) ++f;
  const std::vector<std::uint8_t>& bytes = Of(rw.get())->data;
  bool (*whole)(const std::vector<std::uint8_t>&) =
      f->load == IMG_LoadGIF_RW ? GifWhole : f->load == IMG_LoadPCX_RW ? PcxWhole
                                           : f->load == IMG_LoadTGA_RW ? TgaWhole : nullptr;
  if (whole && !whole(bytes)) {
    error = path + ": damaged " + f->name + " file (it ends before its pixels do)";
    return false;
  }
  SDL_RWseek(rw.get(), 0, RW_SEEK_SET);
  Surface s(f->load(rw.get()));
  if (!s) {
    if (!f->is)
      error = path + ": not a picture of a known format (PNG, BMP, PCX, ILBM/LBM, GIF, TGA)";
    else
      error = path + ": damaged or unsupported " + f->name + " file (" + IMG_GetError() + ")";
    return false;
  }
  if (s->w <= 0 || s->h <= 0 || std::int64_t(s->w) * s->h > kMaxPixels) {
    error = path + ": a picture of " + std::to_string(s->w) + " x " + std::to_string(s->h) +
            " pixels cannot be a bitmap";
    return false;
  }
  pic.w = s->w, pic.h = s->h;
  if (f->load == IMG_LoadLBM_RW) {
    const int w = LbmWidth(rw.get());
    if (w > 0 && w < pic.w) pic.w = w;
  }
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
