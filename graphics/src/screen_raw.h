// Internal: the bitmap block as bytes (the 20-byte header of the engine's
// bitmap format, then the pixels) and the screen bitmap's clip region, for
// the video core and the primitives.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "grafqv9m.h"
#include "graf/bitmap.h"

namespace qpx::graf {

constexpr dword kHeaderSize = 20;
constexpr int kOffWidth = 0, kOffHeight = 4, kOffHotX = 8, kOffHotY = 12, kOffFlags = 16,
              kOffAttach = 18;
constexpr word kKindClip = 1, kKindPalette = 2, kKindLineIndex = 3;

inline sdword Get32(const byte* b, int off) {
  sdword v;
  std::memcpy(&v, b + off, 4);
  return v;
}
inline void Put32(byte* b, int off, sdword v) { std::memcpy(b + off, &v, 4); }
inline word Get16(const byte* b, int off) {
  word v;
  std::memcpy(&v, b + off, 2);
  return v;
}
inline void Put16(byte* b, int off, word v) { std::memcpy(b + off, &v, 2); }

// log2 of a power-of-two width, 0 for other widths, 31 for width 0.
inline word WidthCode(sdword w) {
  if (w == 0) return 31;
  if (w < 0 || (w & (w - 1)) != 0) return 0;
  word c = 0;
  while ((sdword(1) << c) != w) ++c;
  return c;
}
inline word Kind(const byte* b) { return word((Get16(b, kOffFlags) >> 5) & 7); }
inline void SetKind(byte* b, word kind) {
  Put16(b, kOffFlags, word((Get16(b, kOffFlags) & ~0xE0u) | ((kind & 7u) << 5)));
}

inline byte* BlockOf(word h) { return static_cast<byte*>(QPXMemHandles::GetPtr(h)); }
inline byte* ScreenBlock() { return BlockOf(QPXBitmap::Screen.handle); }

// The screen's top region; every primitive starts here. Null without screen.
inline QPXClipRgn* ScreenClip() {
  byte* b = ScreenBlock();
  if (!b || Kind(b) != kKindClip) return nullptr;
  return static_cast<QPXClipRgn*>(QPXMemHandles::GetPtr(Get16(b, kOffAttach)));
}

}  // namespace qpx::graf

namespace qpx::graf {

using i64 = long long;

// What a primitive needs of the screen: its pixels, its row length and the
// top clip region with the translation it applies.
struct Target {
  byte* pixels;
  i64 pitch;
  i64 left, top, right, bottom;  // right and bottom exclusive
  i64 offX, offY;                // left + originX, top + originY
  byte* row(i64 r) const { return pixels + r * pitch; }
};

// The screen block and its top region as last found. The video core drops
// it whenever the screen block changes (InvalidateTarget) and the clip
// stack code whenever it pushes or pops. Regions are made neither movable
// nor swapable when pushed, so a region's address holds while its handle
// is the bitmap's attachment, which every call still checks. The handle
// table is then not between the caller and the region's fields, and the
// chain of dependent loads per primitive is short.
struct TargetCache {
  word attachment;
  const byte* block;
  const QPXClipRgn* clip;
};
extern TargetCache g_target_cache;
inline void InvalidateTarget() { g_target_cache = TargetCache{QPX_NULL_HANDLE, nullptr, nullptr}; }

inline bool FillTarget(Target& t, const byte* b, const QPXClipRgn* c) {
  const i64 w = Get32(b, kOffWidth), h = Get32(b, kOffHeight);
  t.pixels = const_cast<byte*>(b) + kHeaderSize;
  t.pitch = w;
  // The region never reaches past the bitmap, whatever a game wrote into it.
  t.left = std::max<i64>(c->left, 0);
  t.top = std::max<i64>(c->top, 0);
  t.right = std::min<i64>(c->right, w);
  t.bottom = std::min<i64>(c->bottom, h);
  t.offX = i64(c->left) + c->originX;
  t.offY = i64(c->top) + c->originY;
  return true;
}

inline bool GetTargetSlow(Target& t) {
  TargetCache& k = g_target_cache;
  InvalidateTarget();
  const byte* b = ScreenBlock();
  if (!b || Kind(b) != kKindClip) return false;
  const word attachment = Get16(b, kOffAttach);
  const auto* c = static_cast<const QPXClipRgn*>(QPXMemHandles::GetPtr(attachment));
  if (!c) return false;
  k = TargetCache{attachment, b, c};
  return FillTarget(t, b, c);
}

inline bool GetTarget(Target& t) {
  const TargetCache& k = g_target_cache;
  const byte* b = k.block;
  const QPXClipRgn* c = k.clip;
  if (b && Kind(b) == kKindClip && Get16(b, kOffAttach) == k.attachment) [[likely]] {
    return FillTarget(t, b, c);
  }
  return GetTargetSlow(t);
}

inline i64 Clamp(i64 v, i64 lo, i64 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// n bytes of colour c. A polygon's or a bar's rows are tens of bytes: such
// a run is stored inline, the last store overlapping the one before, since
// a call into memset costs more than the run. Long runs go to memset.
inline void FillRun(byte* d, byte c, std::size_t n) {
  if (n > 256) {
    std::memset(d, c, n);
    return;
  }
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i v = _mm_set1_epi8(char(c));
    for (std::size_t i = 0; i + 16 < n; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v);
    return;
  }
#endif
  const std::uint64_t v = 0x0101010101010101ull * c;
  if (n >= 8) {
    std::memcpy(d, &v, 8);
    std::memcpy(d + n - 8, &v, 8);
  } else if (n >= 4) {
    std::memcpy(d, &v, 4);
    std::memcpy(d + n - 4, &v, 4);
  } else if (n >= 2) {
    std::memcpy(d, &v, 2);
    std::memcpy(d + n - 2, &v, 2);
  } else if (n == 1) {
    *d = c;
  }
}

// The rectangle a bar, an image or a shaded bar covers: columns [x0, x1),
// rows [y0, y1); false when empty.
struct Box {
  i64 x0, y0, x1, y1;
};
inline bool ClipBox(const Target& t, i64 x, i64 y, i64 w, i64 h, Box& out) {
  const i64 cx = x + t.offX, cy = y + t.offY;
  out.x0 = Clamp(cx, t.left, t.right);
  out.x1 = Clamp(cx + w, t.left, t.right);
  out.y0 = Clamp(cy, t.top, t.bottom);
  out.y1 = Clamp(cy + h, t.top, t.bottom);
  return out.x0 < out.x1 && out.y0 < out.y1;
}

// A bitmap's header and pixels, checked against its block size so that a
// forged header cannot send a draw outside the block.
struct Image {
  const byte* pixels;
  i64 width, height, hotX, hotY;
};
inline bool GetImage(word handle, Image& img) {
  const byte* b = BlockOf(handle);
  if (!b) return false;
  img.width = Get32(b, kOffWidth);
  img.height = Get32(b, kOffHeight);
  img.hotX = Get32(b, kOffHotX);
  img.hotY = Get32(b, kOffHotY);
  if (img.width <= 0 || img.height <= 0) return false;
  const i64 size = QPXMem::GetPtrSize(b);
  if (img.width * img.height > size - i64(kHeaderSize)) return false;
  img.pixels = b + kHeaderSize;
  return true;
}

QPXDrvSetPalette DriverSetPalette();

}  // namespace qpx::graf
