// Pixels, spans, bars, rectangles, boxes, XOR figures, lines and images into
// the screen bitmap, clipped once per primitive against its top clip region.
#include <cmath>
#include <cstdlib>

#include "cpu_features.h"
#include "line_walk.h"
#include "screen_raw.h"

using namespace qpx::graf;

// The drawing calls fetch the current Target, widen the caller's coordinates to 64 bits, translate
// them by the region's offsets and clip before touching memory; with no target they draw nothing.
// Bars, boxes, rectangles and straight lines come down to Bar and the span helpers, other lines to
// WalkLine. Images and letters go through BlitRows, which clips once and hands the visible rows to
// CopyRows or KeyedRows. getImage copies the other way, from screen to bitmap, and clrScreen
// bypasses the region. The pen position below is state kept between calls to putLineTo.
constinit sdword currentXPos = 0;
constinit sdword currentYPos = 0;
// putLineTo has no colour argument and draws with this.
constinit byte defaultColor = 31;

namespace qpx::graf {
// Starts with a null block, so the first GetTarget takes the slow path and fills it.
constinit TargetCache g_target_cache = {QPX_NULL_HANDLE, nullptr, nullptr};
}  // namespace qpx::graf

namespace {

// Coordinates are widened before translation: no sum of a caller's value
// and the region's fields can overflow.
void HSpan(const Target& t, i64 x, i64 y, i64 n, byte c) {
  if (n <= 0) return;
  const i64 r = y + t.offY;
  // The row is tested before t.row forms an address from it. An empty region, top at or past
  // bottom, rejects every row here.
  if (r < t.top || r >= t.bottom) return;
  // Both ends are clamped, so a span wholly to one side collapses to a == b and draws nothing.
  // With offX 0, left 0 and right 320, x = -5 and n = 10 give a = 0 and b = 5.
  const i64 a = Clamp(x + t.offX, t.left, t.right), b = Clamp(x + t.offX + n, t.left, t.right);
  if (a < b) FillRun(t.row(r) + a, c, std::size_t(b - a));
}

void VSpan(const Target& t, i64 x, i64 y, i64 n, byte c) {
  if (n <= 0) return;
  const i64 col = x + t.offX;
  if (col < t.left || col >= t.right) return;
  const i64 a = Clamp(y + t.offY, t.top, t.bottom), b = Clamp(y + t.offY + n, t.top, t.bottom);
  for (i64 r = a; r < b; ++r) t.row(r)[col] = c;
}

void XorHSpan(const Target& t, i64 x, i64 y, i64 n, byte c) {
  if (n <= 0) return;
  const i64 r = y + t.offY;
  if (r < t.top || r >= t.bottom) return;
  const i64 a = Clamp(x + t.offX, t.left, t.right), b = Clamp(x + t.offX + n, t.left, t.right);
  byte* p = t.row(r);
  // XOR with the same colour a second time restores the pixels, so callers must touch each pixel
  // once per figure.
  for (i64 i = a; i < b; ++i) p[i] ^= c;
}

void XorVSpan(const Target& t, i64 x, i64 y, i64 n, byte c) {
  if (n <= 0) return;
  const i64 col = x + t.offX;
  if (col < t.left || col >= t.right) return;
  const i64 a = Clamp(y + t.offY, t.top, t.bottom), b = Clamp(y + t.offY + n, t.top, t.bottom);
  for (i64 r = a; r < b; ++r) t.row(r)[col] ^= c;
}

void Bar(const Target& t, i64 x, i64 y, i64 w, i64 h, byte c) {
  if (w <= 0 || h <= 0) return;
  Box b;
  // Success means both sides of the box are at least 1, so the unsigned conversion of the width
  // cannot wrap.
  if (!ClipBox(t, x, y, w, h, b)) return;
  const std::size_t n = std::size_t(b.x1 - b.x0);
  byte* p = t.row(b.y0) + b.x0;
  // A clipped width equal to the pitch means the box starts at column 0, and rows have no padding
  // between them. Ten full rows of a 320-wide screen become one 3200-byte fill.
  if (n == std::size_t(t.pitch)) {  // whole rows: one run
    std::memset(p, c, n * std::size_t(b.y1 - b.y0));
    return;
  }
  for (i64 r = b.y0; r < b.y1; ++r, p += t.pitch) FillRun(p, c, n);
}

// The span functions are parameters so that plain and XOR outlines share one body. No pixel is
// visited twice, which XOR depends on: a corner drawn by two edges would cancel out. A 4 by 3
// outline takes 4 + 4 pixels for the rows and 1 + 1 for the sides, 10 in all.
template <class Span>
void Rectangle(const Target& t, i64 x, i64 y, i64 w, i64 h, byte c, Span span_h, Span span_v) {
  if (w == 0 || h == 0) return;
  // A negative size extends left of or above the given point, which itself is left out: x = 10, w
  // = -4 becomes x = 6, w = 4, columns 6 to 9.
  if (w < 0) {
    x += w;
    w = -w;
  }
  if (h < 0) {
    y += h;
    h = -h;
  }
  span_h(t, x, y, w, c);
  // With h = 1 the bottom row is the top row, and an XOR figure would erase itself.
  if (h >= 2) span_h(t, x, y + h - 1, w, c);
  if (h >= 3) {
    span_v(t, x, y + 1, h - 2, c);
    // With w = 1 the right side is the left side, so it is drawn once.
    if (w >= 2) span_v(t, x + w - 1, y + 1, h - 2, c);
  }
}

void DrawLine(const Target& t, i64 x0, i64 y0, i64 x1, i64 y1, byte c) {
  // Straight lines are spans (one fill each); the rest walks.
  if (x1 == x0) {
    // Both end points belong to the line, hence the + 1, and the smaller one is the start because
    // spans reject negative lengths. From y = 7 to y = 3 this draws 5 pixels starting at 3.
    VSpan(t, x0, std::min(y0, y1), std::llabs(y1 - y0) + 1, c);
    return;
  }
  if (y1 == y0) {
    HSpan(t, std::min(x0, x1), y0, std::llabs(x1 - x0) + 1, c);
    return;
  }
  // The callback writes wherever it is pointed with no test of its own, so it relies on WalkLine
  // to pass only pixels inside the target.
  WalkLine(t, x0, y0, x1, y1, [c](byte* p) {
    *p = c;
    return true;
  });
}

// Opaque rows. Short rows (a sprite's 64 bytes) are moved inline, 32 bytes
// at a time with AVX2 when the processor has it (else 16), the last block
// overlapping the one before: a call into memcpy per row costs more than
// the copy. The row length is looked at once per image, not once per row.
// Long rows go to memcpy.
#if defined(QPX_GRAF_AVX2)
__attribute__((target("avx2"))) void CopyRowsAvx2(byte* d, i64 dpitch, const byte* s, i64 spitch,
                                                  std::size_t n, i64 rows) {
  auto copy = [](byte* dp, const byte* sp) __attribute__((target("avx2"))) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dp), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sp)));
  };
  if (n == 64) {
    for (; rows > 0; --rows, s += spitch, d += dpitch) copy(d, s), copy(d + 32, s + 32);
    return;
  }
  for (; rows > 0; --rows, s += spitch, d += dpitch) {
    // The strict comparison leaves the final block to the line after the loop. For n = 100 the
    // blocks start at 0, 32 and 64, and the last covers 68 to 99; for n = 96 they start at 0, 32
    // and 64 with no overlap.
    for (std::size_t i = 0; i + 32 < n; i += 32) copy(d + i, s + i);
    copy(d + n - 32, s + n - 32);
  }
}
#endif

void CopyRows(byte* d, i64 dpitch, const byte* s, i64 spitch, std::size_t n, i64 rows) {
#if defined(QPX_GRAF_AVX2)
  // The processor is asked at run time because the AVX2 code is built in whatever machine runs it,
  // and its instructions fault where they are not supported.
  if (n >= 32 && n <= 256 && HasAvx2()) {
    CopyRowsAvx2(d, dpitch, s, spitch, n, rows);
    return;
  }
#endif
#if defined(__SSE2__)
  auto load = [](const byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto store = [](byte* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
  if (n == 64) {
    for (; rows > 0; --rows, s += spitch, d += dpitch) {
      store(d, load(s));
      store(d + 16, load(s + 16));
      store(d + 32, load(s + 32));
      store(d + 48, load(s + 48));
    }
    return;
  }
  if (n >= 16 && n <= 256) {
    for (; rows > 0; --rows, s += spitch, d += dpitch) {
      // For n = 40 the loop stores at 0 and 16, and the tail store covers 24 to 39, writing 8
      // bytes a second time with the same values.
      for (std::size_t i = 0; i + 16 < n; i += 16) store(d + i, load(s + i));
      store(d + n - 16, load(s + n - 16));
    }
    return;
  }
#endif
  // Handles rows under 16 or over 256 bytes, and every width when SSE2 is not available.
  for (; rows > 0; --rows, s += spitch, d += dpitch) std::memcpy(d, s, n);
}

// Transparent rows: value 0 keeps the destination, any other value is
// written, plus `add` (0 for images; colour - 1 for letters, wrapping as a
// byte does). With SSE2 (AVX2 when the processor has it), 16 or 32 pixels
// per step by a byte select, 8 or 4 for narrow letters; a block of only
// see-through pixels is neither read nor written (the edges of a sprite).
// The last block of a row may overlap the one before. It is worked out
// from the destination as it was before the row was drawn, so its overlap
// gets the same bytes; and it is read before the blocks ahead of it are
// stored, because a load that half overlaps a fresh store stalls.
#if defined(QPX_GRAF_AVX2)
__attribute__((target("avx2"))) void KeyedRowsAvx2(byte* d, i64 dpitch, const byte* s, i64 spitch,
                                                   std::size_t n, i64 rows, byte add) {
  const __m256i zero = _mm256_setzero_si256(), a = _mm256_set1_epi8(char(add));
  // The block's pixels, or false when it has none to draw.
  auto select = [&](const byte* dp, const byte* sp, __m256i& out) __attribute__((target("avx2"))) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sp));
    const __m256i clear = _mm256_cmpeq_epi8(v, zero);
    const unsigned m = unsigned(_mm256_movemask_epi8(clear));
    // One mask bit per pixel: all 32 set means the whole block is see-through. The caller must
    // then not store, because out has not been set.
    if (m == 0xFFFFFFFFu) return false;
    out = _mm256_add_epi8(v, a);
    // With no see-through pixel the destination does not matter and its load is skipped. Otherwise
    // blendv takes the destination byte wherever clear is set.
    if (m != 0)
      out = _mm256_blendv_epi8(out, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dp)), clear);
    return true;
  };
  auto store = [](byte* dp, __m256i v) __attribute__((target("avx2"))) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dp), v);
  };
  auto draw = [&](byte* dp, const byte* sp) __attribute__((target("avx2"))) {
    __m256i v;
    if (select(dp, sp, v)) store(dp, v);
  };
  if (n == 64) {  // a sprite's row: no overlap
    for (; rows > 0; --rows, s += spitch, d += dpitch) draw(d, s), draw(d + 32, s + 32);
    return;
  }
  for (; rows > 0; --rows, s += spitch, d += dpitch) {
    __m256i last;
    // For n = 40 the tail block covers 8 to 39 and shares 24 bytes with the block at 0, so it is
    // loaded here, ahead of that block's store.
    const bool drawLast = select(d + n - 32, s + n - 32, last);
    for (std::size_t i = 0; i + 32 < n; i += 32) {
      __m256i v;
      if (select(d + i, s + i, v)) store(d + i, v);
    }
    if (drawLast) store(d + n - 32, last);
  }
}
#endif

void KeyedRows(byte* d, i64 dpitch, const byte* s, i64 spitch, std::size_t n, i64 rows, byte add) {
#if defined(__SSE2__)
#if defined(QPX_GRAF_AVX2)
  // Unlike CopyRows there is no upper limit on n, as memcpy cannot skip see-through pixels and so
  // offers no faster way for long rows.
  if (n >= 32 && HasAvx2()) {
    KeyedRowsAvx2(d, dpitch, s, spitch, n, rows, add);
    return;
  }
#endif
  const __m128i zero = _mm_setzero_si128(), a = _mm_set1_epi8(char(add));
  // v from the source, o the destination: v + add where v is not 0, else o.
  auto blend = [&](__m128i v, __m128i o) {
    const __m128i clear = _mm_cmpeq_epi8(v, zero);
    // SSE2 has no byte blend instruction, so the two masked halves are joined with OR. With add =
    // 4, a source byte 3 gives 7 and a source byte 0 gives the old pixel.
    return _mm_or_si128(_mm_and_si128(clear, o), _mm_andnot_si128(clear, _mm_add_epi8(v, a)));
  };
  if (n >= 16) {
    auto load = [](const byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    auto store = [](byte* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
    auto select = [&](const byte* dp, const byte* sp, __m128i& out) {
      const __m128i v = load(sp);
      const __m128i clear = _mm_cmpeq_epi8(v, zero);
      const int m = _mm_movemask_epi8(clear);
      if (m == 0xFFFF) return false;
      out = m == 0 ? _mm_add_epi8(v, a) : blend(v, load(dp));
      return true;
    };
    auto draw = [&](byte* dp, const byte* sp) {
      __m128i v;
      if (select(dp, sp, v)) store(dp, v);
    };
    if (n == 64) {  // a sprite's row: no overlap
      for (; rows > 0; --rows, s += spitch, d += dpitch)
        draw(d, s), draw(d + 16, s + 16), draw(d + 32, s + 32), draw(d + 48, s + 48);
      return;
    }
    for (; rows > 0; --rows, s += spitch, d += dpitch) {
      __m128i last;
      const bool drawLast = select(d + n - 16, s + n - 16, last);
      for (std::size_t i = 0; i + 16 < n; i += 16) {
        __m128i v;
        if (select(d + i, s + i, v)) store(d + i, v);
      }
      if (drawLast) store(d + n - 16, last);
    }
    return;
  }
  // Widths 8 to 15 take two 8-byte blocks, one from each end of the row: for n = 11, bytes 0 to 7
  // and 3 to 10. Both are blended before either is stored.
  if (n >= 8) {
    auto load = [](const byte* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
    auto store = [](byte* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); };
    for (; rows > 0; --rows, s += spitch, d += dpitch) {
      const __m128i first = blend(load(s), load(d)), last = blend(load(s + n - 8), load(d + n - 8));
      store(d, first);
      store(d + n - 8, last);
    }
    return;
  }
  // The same scheme for widths 4 to 7: for n = 6, bytes 0 to 3 and 2 to 5.
  if (n >= 4) {
    auto load = [](const byte* p) {
      int v;
      // Exactly 4 bytes are read, at any alignment; a wider load could run past the end of the
      // row.
      std::memcpy(&v, p, 4);
      return _mm_cvtsi32_si128(v);
    };
    auto store = [](byte* p, __m128i v) {
      const int w = _mm_cvtsi128_si32(v);
      std::memcpy(p, &w, 4);
    };
    for (; rows > 0; --rows, s += spitch, d += dpitch) {
      const __m128i first = blend(load(s), load(d)), last = blend(load(s + n - 4), load(d + n - 4));
      store(d, first);
      store(d + n - 4, last);
    }
    return;
  }
#endif
  // Reached for widths 1 to 3 with SSE2, and for all widths without it.
  for (; rows > 0; --rows, s += spitch, d += dpitch) {
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i]) d[i] = byte(s[i] + add);
    }
  }
}

// The box an image placed at (x, y) covers and the rows that go there.
template <class Rows>
void BlitRows(const Target& t, const Image& img, i64 x, i64 y, Rows rows) {
  Box b;
  if (!ClipBox(t, x, y, img.width, img.height, b)) return;
  // The part cut off at the left and top is skipped in the source too. An image placed 5 columns
  // left of a region that starts at column 0 gets sx = 5.
  const i64 sx = b.x0 - (x + t.offX), sy = b.y0 - (y + t.offY);
  rows(t.row(b.y0) + b.x0, img.pixels + sy * img.width + sx, std::size_t(b.x1 - b.x0), b.y1 - b.y0);
}

}  // namespace

void putPixel(sdword x, sdword y, byte colour) {
  Target t;
  if (!GetTarget(t)) return;
  const i64 cx = x + t.offX, cy = y + t.offY;
  if (cx >= t.left && cx < t.right && cy >= t.top && cy < t.bottom) t.row(cy)[cx] = colour;
}

// Reads obey the clip region as well: a point outside it, or a missing target, gives 0, which a
// caller cannot tell from a pixel of colour 0.
byte getPixel(sdword x, sdword y) {
  Target t;
  if (!GetTarget(t)) return 0;
  const i64 cx = x + t.offX, cy = y + t.offY;
  if (cx >= t.left && cx < t.right && cy >= t.top && cy < t.bottom) return t.row(cy)[cx];
  return 0;
}

void putHLine(sdword x, sdword y, sdword length, byte colour) {
  Target t;
  if (GetTarget(t)) HSpan(t, x, y, length, colour);
}

void putVLine(sdword x, sdword y, sdword length, byte colour) {
  Target t;
  if (GetTarget(t)) VSpan(t, x, y, length, colour);
}

void putXorHLine(sdword x, sdword y, sdword length, byte colour) {
  Target t;
  if (GetTarget(t)) XorHSpan(t, x, y, length, colour);
}

void putXorVLine(sdword x, sdword y, sdword length, byte colour) {
  Target t;
  if (GetTarget(t)) XorVSpan(t, x, y, length, colour);
}

void putLine(sdword x0, sdword y0, sdword x1, sdword y1, byte colour) {
  Target t;
  if (GetTarget(t)) DrawLine(t, x0, y0, x1, y1, colour);
}

void putLineTo(sdword x, sdword y) {
  Target t;
  if (GetTarget(t)) DrawLine(t, currentXPos, currentYPos, x, y, defaultColor);
  // The pen moves even when nothing could be drawn, so a chain of calls stays connected. It is
  // stored untranslated, so the next line applies the region current at that time to both ends.
  currentXPos = x;
  currentYPos = y;
}

void putBar(sdword x, sdword y, sdword width, sdword height, byte colour) {
  Target t;
  if (GetTarget(t)) Bar(t, x, y, width, height, colour);
}

void putXorBar(sdword x, sdword y, sdword width, sdword height, byte colour) {
  Target t;
  if (!GetTarget(t) || width <= 0 || height <= 0) return;
  // Rows are clipped one at a time by XorHSpan. The 64-bit counter widens y + r, so a bar near the
  // largest coordinate does not overflow.
  for (i64 r = 0; r < height; ++r) XorHSpan(t, x, y + r, width, colour);
}

void putRectangle(sdword x, sdword y, sdword width, sdword height, byte colour) {
  Target t;
  if (GetTarget(t)) Rectangle(t, x, y, width, height, colour, HSpan, VSpan);
}

void putXorRectangle(sdword x, sdword y, sdword width, sdword height, byte colour) {
  Target t;
  if (GetTarget(t)) Rectangle(t, x, y, width, height, colour, XorHSpan, XorVSpan);
}

// Sizes are widened first, so w - 4 and the like may go negative for tiny boxes; the helpers then
// draw nothing. A style other than 0 to 3 draws nothing at all.
void putBox(sdword xs, sdword ys, sdword ws, sdword hs, int style) {
  Target t;
  if (!GetTarget(t)) return;
  const i64 x = xs, y = ys, w = ws, h = hs;
  switch (style) {
    case 0:
      Bar(t, x + 1, y + 1, w - 2, h - 2, kBoxFace);
      HSpan(t, x, y, w, kBoxLight);
      VSpan(t, x, y, h, kBoxLight);
      // The dark edges come after the light ones and overwrite the top right and bottom left
      // corners, so the order of these calls decides the corner colours.
      HSpan(t, x, y + h - 1, w, kBoxDark);
      VSpan(t, x + w - 1, y, h, kBoxDark);
      break;
    case 1:
      Bar(t, x + 1, y + 1, w - 2, h - 2, kBoxFace);
      HSpan(t, x, y, w, kBoxDark);
      VSpan(t, x, y, h, kBoxDark);
      // The light edges start one pixel in, which leaves the top right and bottom left corners
      // dark.
      HSpan(t, x + 1, y + h - 1, w - 1, kBoxLight);
      VSpan(t, x + w - 1, y + 1, h - 1, kBoxLight);
      break;
    case 2:
      Bar(t, x + 2, y + 2, w - 4, h - 4, kBoxFace);
      // A bevel two pixels thick, with lengths stepped so that light and dark meet on a diagonal.
      // For w = 10 the top row is light in columns 0 to 8 and dark in 9; the next row is light in
      // 0 to 7 and dark in 8 and 9.
      HSpan(t, x, y, w - 1, kBoxLight);
      HSpan(t, x, y + 1, w - 2, kBoxLight);
      VSpan(t, x, y + 2, h - 3, kBoxLight);
      VSpan(t, x + 1, y + 2, h - 4, kBoxLight);
      HSpan(t, x, y + h - 1, w, kBoxDark);
      HSpan(t, x + 1, y + h - 2, w - 1, kBoxDark);
      VSpan(t, x + w - 1, y, h, kBoxDark);
      VSpan(t, x + w - 2, y + 1, h - 1, kBoxDark);
      break;
    case 3:
      // The face runs out to the right and bottom borders, as this style has only top and left
      // edges.
      Bar(t, x + 1, y + 1, w - 1, h - 1, kBoxFace);
      HSpan(t, x, y, w, kBoxDark);
      VSpan(t, x, y + 1, h - 1, kBoxDark);
      break;
    default:
      break;
  }
}

void putImage(sdword x, sdword y, HClass<Bitmap> bitmap, byte flags) {
  Target t;
  Image img;
  if (!GetTarget(t) || !GetImage(bitmap.handle, img)) return;
  // The caller's point is where the hot spot lands, so the image's corner lies that far up and to
  // the left.
  const i64 px = x - img.hotX, py = y - img.hotY;
  if (flags & kPutOpaque) {
    BlitRows(t, img, px, py, [&](byte* d, const byte* s, std::size_t n, i64 rows) {
      // Both tests are needed: an image wider than the screen can also fill whole screen rows, but
      // its own visible rows are not adjacent in memory.
      if (i64(n) == t.pitch && img.width == t.pitch) {
        std::memcpy(d, s, n * std::size_t(rows));  // whole rows of both: one run
      } else {
        CopyRows(d, t.pitch, s, img.width, n, rows);
      }
    });
  } else {
    BlitRows(t, img, px, py, [&](byte* d, const byte* s, std::size_t n, i64 rows) {
      KeyedRows(d, t.pitch, s, img.width, n, rows, 0);
    });
  }
}

void putLetter(sdword x, sdword y, HClass<Bitmap> bitmap, byte colour) {
  Target t;
  Image img;
  if (!GetTarget(t) || !GetImage(bitmap.handle, img)) return;
  // Letter pixels of value 1 come out as colour, value 2 as colour + 1. Colour 0 works through
  // wrapping: the base is 255, and 1 + 255 gives 0. The hot spot is not applied to letters.
  const byte base = byte(colour - 1);
  BlitRows(t, img, x, y, [&](byte* d, const byte* s, std::size_t n, i64 rows) {
    KeyedRows(d, t.pitch, s, img.width, n, rows, base);
  });
}

// Callers must go on with the returned handle, since the block behind the one passed in may have
// been released and replaced.
HClass<Bitmap> getImage(sdword x, sdword y, sdword width, sdword height, HClass<Bitmap> bitmap) {
  if (width < 0 || height < 0) return bitmap;
  const unsigned long long pixels = (unsigned long long)width * (unsigned long long)height;
  // Keeps pixels plus header within 32 bits, so the size passed to MallocPtr cannot wrap to a
  // small block.
  if (pixels > 0xFFFFFFFFull - kHeaderSize) return bitmap;
  if (byte* b = BlockOf(bitmap.handle)) {
    const i64 old = i64(Get32(b, kOffWidth)) * Get32(b, kOffHeight);
    // Only the pixel count has to match, not the shape: a 10 by 20 block is reused for a 20 by 10
    // grab, and the new sides are written into the header further down.
    if (old != i64(pixels)) {
      HAny<void> h(bitmap.handle);
      h.release();
      bitmap.handle = QPX_NULL_HANDLE;
    }
  }
  // Looked up again because the release above leaves a null handle, which leads into the
  // allocation.
  byte* b = BlockOf(bitmap.handle);
  if (!b) {
    QPXMemHandles::MallocPtr(bitmap.handle, dword(pixels) + kHeaderSize);
    b = BlockOf(bitmap.handle);
    if (!b) return bitmap;
    QPXMem::SetPtrData(b, "QPXBitmap (getImage)");
    Put16(b, kOffFlags, WidthCode(width));
    Put16(b, kOffAttach, QPX_NULL_HANDLE);
    Put32(b, kOffHotX, 0);
    Put32(b, kOffHotY, 0);
  }
  Put32(b, kOffWidth, width);
  Put32(b, kOffHeight, height);
  Target t;
  Box box;
  if (!GetTarget(t) || !ClipBox(t, x, y, width, height, box)) return bitmap;
  const i64 sx = box.x0 - (x + t.offX), sy = box.y0 - (y + t.offY);
  const std::size_t n = std::size_t(box.x1 - box.x0);
  // The copy starts as far into the image as clipping cut from the screen area. A grab reaching 3
  // columns past the left edge puts the first visible column at image column 3.
  byte* d = b + kHeaderSize + sy * width + sx;
  for (i64 r = box.y0; r < box.y1; ++r, d += width) std::memcpy(d, t.row(r) + box.x0, n);
  return bitmap;
}

// Fills videoMemory directly, so neither the clip region nor its offsets apply. Both sides are
// widened before they are multiplied.
void clrScreen(byte colour) {
  if (videoMemory) std::memset(videoMemory, colour, std::size_t(scrWidth) * std::size_t(scrHeight));
}
