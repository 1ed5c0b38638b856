// Convex polygons: edge walkers into the span buffers, whole-polygon scans
// and the flat and Gouraud fills.
//
// Every coordinate is widened to 64 bits before it is combined, so corners
// anywhere in the 32-bit range neither overflow nor make a walk long: a
// walk jumps straight to the first row it may record (the error term has a
// closed form) and visits at most the rows the buffers hold.
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "cpu_features.h"
#include "graf/poly.h"
#include "screen_raw.h"

using namespace qpx::graf;

constinit sdword polyMinY = 0;
constinit sdword polyMaxY = 0;
constinit sdword polyHeight = 0;
constinit sdword polyStartIndex = 0;
constinit sdword polyStopIndex = -1;
constinit sdword polyMinX = 0;
constinit sdword polyMaxX = 0;

namespace {

__extension__ using i128 = __int128;

// The span buffers as rows of {left, right}; rows is what both hold.
struct Spans {
  Point* poly;
  Point* gouraud;  // null when the Gouraud buffer is missing
  i64 rows;
};

i64 RowsOf(const void* p) {
  return p ? std::min<i64>(QPXMem::GetPtrSize(p) / i64(sizeof(Point)), kPolyRows) : 0;
}

bool GetSpans(Spans& s, bool need_gouraud) {
  s.poly = polyBuffer.ptr();
  s.gouraud = gouraudBuffer.ptr();
  s.rows = RowsOf(s.poly);
  if (need_gouraud) s.rows = std::min(s.rows, RowsOf(s.gouraud));
  return s.rows > 0;
}

sdword Sat32(i64 v) {
  return sdword(Clamp(v, i64(-0x7FFFFFFF) - 1, i64(0x7FFFFFFF)));
}

// Scan rows [lo, hi] are recorded, into buffer row y - base.
struct Window {
  Spans s;
  i64 base, lo, hi;
};

Window MakeWindow(const Spans& s, i64 start, i64 stop) {
  return Window{s, start, start, std::min(stop, start + s.rows - 1)};
}

template <int side>
void Put(const Window& w, i64 y, i64 x) {
  Point& p = w.s.poly[y - w.base];
  (side ? p.y : p.x) = sdword(x);
}
template <int side>
void PutColour(const Window& w, i64 y, std::uint32_t c) {
  Point& p = w.s.gouraud[y - w.base];
  (side ? p.y : p.x) = sdword(c);
}
// Calls f with the side as a constant, so that the walks' loops do not
// test it on every row.
template <class F>
void WithSide(byte side, F f) {
  if (side) {
    f(std::integral_constant<int, 1>{});
  } else {
    f(std::integral_constant<int, 0>{});
  }
}

// Steps k = 0..len of a walk from row ys in direction sy that land in the
// window: [k0, k1], empty when k0 > k1.
void StepRange(const Window& w, i64 ys, i64 sy, i64 len, i64& k0, i64& k1) {
  if (sy > 0) {
    k0 = w.lo - ys;
    k1 = w.hi - ys;
  } else {
    k0 = ys - w.hi;
    k1 = ys - w.lo;
  }
  k0 = std::max<i64>(k0, 0);
  k1 = std::min(k1, len);
}

// The sloped walk shared by both walkers. `strict` is the Gouraud walk's
// e > 0 in place of e >= 0. Calls rec(y, x, k) for every recorded row.
template <bool strict, class Rec>
void WalkSloped(const Window& w, i64 x1, i64 y1, i64 x2, i64 y2, byte side, Rec rec) {
  const bool forward = side ? x2 > x1 : x2 < x1;
  const i64 xs = forward ? x1 : x2, ys = forward ? y1 : y2;
  const i64 xe = forward ? x2 : x1, ye = forward ? y2 : y1;
  const i64 sx = xe > xs ? 1 : -1, sy = ye > ys ? 1 : -1;
  const i64 ax = 2 * std::llabs(x2 - x1), ay = 2 * std::llabs(y2 - y1);
  const i64 len = std::llabs(y2 - y1);
  const i64 e0 = ax - ay / 2;
  i64 k0, k1;
  StepRange(w, ys, sy, len, k0, k1);
  if (k0 > k1) return;
  // x steps taken before step k0: the fewest that bring e0 + k0 * ax below
  // zero (to zero or below for the strict walk).
  i128 m = 0;
  if (k0 > 0) {
    const i128 v = i128(e0) + i128(k0 - 1) * ax;
    if (strict ? v > 0 : v >= 0) m = strict ? (v + ay - 1) / ay : v / ay + 1;
  }
  i64 x = i64(i128(xs) + i128(sx) * m);
  i64 e = i64(i128(e0) + i128(k0) * ax - m * ay);
  if (ax <= ay) {
    // A steep edge: e stays at or below ax, so one x step at most a row.
    for (i64 k = k0;; ++k) {
      rec(ys + sy * k, x, k);
      if (k == k1) break;
      if (strict ? e > 0 : e >= 0) {
        x += sx;
        e -= ay;
      }
      e += ax;
    }
    return;
  }
  for (i64 k = k0;; ++k) {
    rec(ys + sy * k, x, k);
    if (k == k1) break;
    // A few x steps one by one; the many of a flat edge (up to 2^32 a
    // row) at once by a division, which costs more than a few steps.
    if (strict ? e > 0 : e >= 0) {
      if (e < 8 * ay) {
        do {
          x += sx;
          e -= ay;
        } while (strict ? e > 0 : e >= 0);
      } else {
        const i64 q = strict ? (e + ay - 1) / ay : e / ay + 1;
        x += sx * q;
        e -= q * ay;
      }
    }
    e += ax;
  }
}

void ScanSide(const Window& w, i64 x1, i64 y1, i64 x2, i64 y2, byte side) {
  WithSide(side, [&](auto sd) {
    constexpr int kSide = decltype(sd)::value;
    if (x1 == x2) {
      for (i64 y = std::max(y1, w.lo), e = std::min(y2, w.hi); y <= e; ++y) Put<kSide>(w, y, x1);
      return;
    }
    if (y1 == y2) return;
    WalkSloped<false>(w, x1, y1, x2, y2, side, [&](i64 y, i64 x, i64) { Put<kSide>(w, y, x); });
  });
}

#if defined(QPX_GRAF_AVX2)
// A straight-down Gouraud edge, four rows a step; returns the rows done
// (count rounded down to a multiple of four). The other end of each row
// is read and written back as it was: the span buffers are the library's.
template <int side>
__attribute__((target("avx2"))) i64 StraightRowsAvx2(Point* p, Point* g, i64 count, sdword x,
                                                   std::uint32_t c, std::uint32_t step) {
  constexpr int kMask = side ? 0xAA : 0x55;
  const __m256i xv = _mm256_set1_epi32(x);
  __m256i cv = _mm256_add_epi32(
      _mm256_set1_epi32(int(c)),
      _mm256_mullo_epi32(_mm256_set1_epi32(int(step)), _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)));
  const __m256i step4 = _mm256_set1_epi32(int(4 * step));
  const i64 n = count & ~i64(3);
  for (i64 k = 0; k < n; k += 4) {
    auto* pp = reinterpret_cast<__m256i*>(p + k);
    auto* gp = reinterpret_cast<__m256i*>(g + k);
    _mm256_storeu_si256(pp, _mm256_blend_epi32(_mm256_loadu_si256(pp), xv, kMask));
    _mm256_storeu_si256(gp, _mm256_blend_epi32(_mm256_loadu_si256(gp), cv, kMask));
    cv = _mm256_add_epi32(cv, step4);
  }
  return n;
}
#endif

void ScanSideGouraud(const Window& w, i64 x1, i64 y1, i64 c1, i64 x2, i64 y2, i64 c2,
                     byte side) {
  WithSide(side, [&](auto sd) {
    constexpr int kSide = decltype(sd)::value;
    if (x1 == x2) {
      if (y1 > y2) return;
      if (y1 == y2) {
        if (y1 >= w.lo && y1 <= w.hi) {
          Put<kSide>(w, y1, x1);
          PutColour<kSide>(w, y1, std::uint32_t((c1 + c2) >> 1));
        }
        return;
      }
      const std::uint32_t step = std::uint32_t((c2 - c1) / (y2 - y1));
      i64 y = std::max(y1, w.lo);
      const i64 e = std::min(y2, w.hi);
#if defined(QPX_GRAF_AVX2)
      if (e - y >= 7 && HasAvx2())
        y += StraightRowsAvx2<kSide>(w.s.poly + (y - w.base), w.s.gouraud + (y - w.base), e - y + 1,
                                     sdword(x1), std::uint32_t(c1) + std::uint32_t(y - y1) * step,
                                     step);
#endif
      for (; y <= e; ++y) {
        Put<kSide>(w, y, x1);
        PutColour<kSide>(w, y, std::uint32_t(c1) + std::uint32_t(y - y1) * step);
      }
      return;
    }
    if (y1 == y2) return;
    const bool forward = side ? x2 > x1 : x2 < x1;
    const i64 cs = forward ? c1 : c2, ce = forward ? c2 : c1;
    const std::uint32_t step = std::uint32_t((ce - cs) / std::llabs(y2 - y1));
    WalkSloped<true>(w, x1, y1, x2, y2, side, [&](i64 y, i64 x, i64 k) {
      Put<kSide>(w, y, x);
      PutColour<kSide>(w, y, std::uint32_t(cs) + std::uint32_t(k) * step);
    });
  });
}

// Top and bottom corner: examined from the last index down, the first met
// of equal values wins.
void Extremes(const Poly* p, dword& top, dword& bottom) {
  top = bottom = p->n - 1;
  for (dword i = p->n; i-- > 0;) {
    if (p->vertices[i].y < p->vertices[top].y) top = i;
    if (p->vertices[i].y > p->vertices[bottom].y) bottom = i;
  }
}

// The chains from the top corner to the bottom one, in index order
// (forward) and against it, y measured from minY.
void WalkChains(const Window& w, const Poly* p, dword top, dword bottom, i64 minY,
                byte forward_side) {
  if (top == bottom) return;
  const dword n = p->n;
  const Point* v = p->vertices;
  for (int chain = 0; chain < 2; ++chain) {
    const byte side = chain == 0 ? forward_side : byte(1 - forward_side);
    for (dword i = top; i != bottom;) {
      const dword j = chain == 0 ? (i + 1) % n : (i + n - 1) % n;
      ScanSide(w, v[i].x, i64(v[i].y) - minY, v[j].x, i64(v[j].y) - minY, side);
      i = j;
    }
  }
}

void EmptyResult() {
  polyMinY = polyMaxY = polyStartIndex = polyHeight = 0;
  polyStopIndex = -1;
}

void ClipPoly(const Poly* p, byte forward_side) {
  Target t;
  Spans s;
  if (!p || p->n == 0 || !GetTarget(t) || !GetSpans(s, false) || t.top >= t.bottom ||
      t.left >= t.right) {
    EmptyResult();
    return;
  }
  dword top, bottom;
  Extremes(p, top, bottom);
  const i64 minY = p->vertices[top].y, maxY = p->vertices[bottom].y;
  const i64 rowMin = minY + t.offY;
  const i64 firstRow = Clamp(rowMin, t.top, t.bottom - 1);
  const i64 start = firstRow - rowMin;
  const i64 lastRow = Clamp(maxY + t.offY, t.top, t.bottom - 1);
  i64 stop = lastRow - rowMin;
  if (start < 0 || stop > maxY - minY) {
    EmptyResult();
    return;
  }
  // A region taller than the buffers: the rows past them are not drawn.
  stop = std::min(stop, start + s.rows - 1);
  const Window w = MakeWindow(s, start, stop);
  const i64 height = stop - start + 1;
  for (i64 i = 0; i < height; ++i) s.poly[i] = Point{0, -1};  // rows no edge reaches: empty
  WalkChains(w, p, top, bottom, minY, forward_side);
  polyMinY = sdword(firstRow);
  polyMaxY = sdword(firstRow + height - 1);
  polyHeight = sdword(height);
  polyStopIndex = sdword(height - 1);
  polyStartIndex = 0;
  for (i64 i = 0; i < height; ++i) {
    Point& r = s.poly[i];
    r.x = sdword(Clamp(r.x + t.offX, t.left, t.right));
    r.y = sdword(Clamp(i64(r.y) + 1 + t.offX, t.left, t.right));
  }
}

// Rows and columns a fill may touch, and the rows it reads.
struct FillSetup {
  Target t;
  Spans s;
  i64 rows;
};
bool GetFill(FillSetup& f, bool gouraud) {
  if (polyHeight <= 0 || !GetTarget(f.t) || !GetSpans(f.s, gouraud)) return false;
  f.rows = std::min<i64>(polyHeight, f.s.rows);
  return true;
}

// The Gouraud rows. Pixel k of a row (counted from its first drawn column
// a) is byte 2 of the 32-bit sum v = c + k * s, c holding defaultColor << 16
// too (the byte of (v >> 16) + base is that of v + (base << 16)), with the
// dither worked into the sum. Columns alternate between dithered ("hot")
// and not; on the hot ones:
// - two-level: (v >> 16) + b15 is (v + 0x8000) >> 16, so the hot sums
//   start 0x8000 higher.
// - enhanced, i0 = 0: b15 - (1 - b13) makes ((v + 0x8000) >> 16) - 1 + b13.
//   The hot sums start 0x8000 lower, which gives the first two terms, and
//   (w & ~0xDFFF) + 0xE000 carries into bit 16 exactly when b13 is set.
// - enhanced, i0 = 1: (v >> 16) + (b15 | b13): (w & ~0x5FFF) + 0xE000
//   carries into bit 16 when either bit is set.
// The start constants leave bits 13 and 15 alone, so the masks read them
// from the adjusted sum. Each pixel depends on its index and the parity of
// the row's first column only (c + k * s wraps like the running sum), so a
// block is worked out at any offset: a row's last block overlaps the one
// before instead of a narrower tail.
enum class Dither { kTwoLevel, kEnhEven, kEnhOdd };

struct GouraudRow {
  byte* d;
  std::uint32_t n;     // pixels, at least 1
  std::uint32_t c, s;  // the first pixel's sum (base included) and the step
  bool hot_even;       // the even pixels (k = 0, 2, ...) are the dithered ones
};

// What the rows read, copied out of the globals and the target once: the
// pixel stores could alias any of them, and would make every row load them
// again.
struct GouraudSource {
  const Point* poly;
  const Point* gouraud;
  i64 rows;
  byte* pixels;
  i64 pitch, left, top, right, bottom, minY;
  std::uint32_t base;  // defaultColor << 16
};

GouraudSource SourceOf(const FillSetup& f) {
  return GouraudSource{f.s.poly, f.s.gouraud, f.rows,     f.t.pixels, f.t.pitch,
                       f.t.left, f.t.top,     f.t.right,  f.t.bottom, i64(polyMinY),
                       std::uint32_t(defaultColor) << 16};
}

// The buffer rows that lie on the target's rows.
inline void RowRange(const GouraudSource& f, i64& begin, i64& end) {
  begin = Clamp(f.top - f.minY, i64(0), f.rows);
  end = Clamp(f.bottom - f.minY, begin, f.rows);
}

// Row i's drawn span, false when it draws nothing. A reversed row (r < l)
// is skipped like an empty one: its clipped ends cross too.
template <bool enhanced>
[[gnu::always_inline]] inline bool PrepareRow(const GouraudSource& f, i64 i, GouraudRow& g) {
  const i64 l = f.poly[i].x, r = f.poly[i].y;
  const i64 a = std::max(l, f.left), b = std::min(r, f.right);
  if (a >= b) return false;
  const std::uint32_t c0 = std::uint32_t(f.gouraud[i].x) + 0x8000u;
  // 32-bit division when the values allow (den is positive): a 64-bit one
  // costs more than a short row's pixels.
  const i64 num = i64(f.gouraud[i].y) - i64(sdword(c0)), den = r - l;
  const bool narrow = ((std::uint64_t(num) + 0x80000000u) | (std::uint64_t(den) << 1)) >> 32 == 0;
  const std::uint32_t s =
      narrow ? std::uint32_t(sdword(num) / sdword(den)) : std::uint32_t(num / den);
  g.s = s;
  g.c = c0 + std::uint32_t(a - l) * s + f.base;
  const i64 o = (f.minY + i) * f.pitch + a;
  g.d = f.pixels + o;
  g.n = std::uint32_t(b - a);
  // The parity that picks the dither at the first column; it flips every
  // column. Two-level: bit 0 of (offset XOR i) is 1. Enhanced: with
  // i0 = 0 the columns with bit 0 of (offset XOR l) = 1 dither, with
  // i0 = 1 those with 0.
  g.hot_even =
      ((enhanced ? unsigned(o) ^ unsigned(l) ^ unsigned(i) : unsigned(o) ^ unsigned(i)) & 1u) != 0;
  return true;
}

// Per kind: added to the hot sums at the start; the mask and the add of
// the carry test.
template <Dither kind>
constexpr std::uint32_t kHotStart = kind == Dither::kTwoLevel ? 0x8000u
                                    : kind == Dither::kEnhEven ? 0xFFFF8000u
                                                               : 0u;
template <Dither kind>
constexpr std::uint32_t kHotMask = kind == Dither::kEnhEven ? 0xFFFF2000u : 0xFFFFA000u;
constexpr std::uint32_t kHotCarry = 0xE000u;

#if defined(__SSE2__)
// The first n < 16 bytes of x: 8, 4, 2 and 1 bytes as the length has them.
[[gnu::always_inline]] inline void StoreShort(byte* d, __m128i x, std::uint32_t n) {
  if (n & 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), x);
    x = _mm_srli_si128(x, 8);
    d += 8;
  }
  if (n & 4) {
    const std::uint32_t u = std::uint32_t(_mm_cvtsi128_si32(x));
    std::memcpy(d, &u, 4);
    x = _mm_srli_si128(x, 4);
    d += 4;
  }
  std::uint32_t u = std::uint32_t(_mm_cvtsi128_si32(x));
  if (n & 2) {
    std::memcpy(d, &u, 2);
    u >>= 16;
    d += 2;
  }
  if (n & 1) *d = byte(u);
}
#endif

#if defined(__SSE2__)
// 16 pixels a block: four vectors of four sums (pixels 4q to 4q + 3), the
// bytes taken out by an arithmetic shift and two packs.
template <Dither kind>
[[gnu::always_inline]] inline void GouraudRowSse2(const GouraudRow& g) {
  const std::uint32_t s = g.s;
  const __m128i ramp = _mm_setr_epi32(0, int(s), int(2 * s), int(3 * s));
  const __m128i s4 = _mm_set1_epi32(int(4 * s)), s8 = _mm_set1_epi32(int(8 * s));
  const __m128i s12 = _mm_set1_epi32(int(12 * s)), s16 = _mm_set1_epi32(int(16 * s));
  const __m128i even = _mm_setr_epi32(-1, 0, -1, 0), odd = _mm_setr_epi32(0, -1, 0, -1);
  const __m128i low = _mm_set1_epi16(0xFF);
  __m128i v[4], m1 = _mm_setzero_si128(), m2 = m1;
  auto start = [&](std::uint32_t j) {
    const __m128i hot = g.hot_even != ((j & 1u) != 0) ? even : odd;
    __m128i b = _mm_add_epi32(_mm_set1_epi32(int(g.c + j * s)), ramp);
    if constexpr (kHotStart<kind> != 0)
      b = _mm_add_epi32(b, _mm_and_si128(hot, _mm_set1_epi32(int(kHotStart<kind>))));
    m1 = _mm_or_si128(_mm_xor_si128(hot, _mm_set1_epi32(-1)), _mm_set1_epi32(int(kHotMask<kind>)));
    m2 = _mm_and_si128(hot, _mm_set1_epi32(int(kHotCarry)));
    v[0] = b;
    v[1] = _mm_add_epi32(b, s4);
    v[2] = _mm_add_epi32(b, s8);
    v[3] = _mm_add_epi32(b, s12);
  };
  auto pixels = [&]() {
    __m128i w[4];
    for (int q = 0; q < 4; ++q) {
      w[q] = v[q];
      if constexpr (kind != Dither::kTwoLevel) w[q] = _mm_add_epi32(_mm_and_si128(w[q], m1), m2);
      w[q] = _mm_srai_epi32(w[q], 16);
    }
    const __m128i a = _mm_and_si128(_mm_packs_epi32(w[0], w[1]), low);
    const __m128i b = _mm_and_si128(_mm_packs_epi32(w[2], w[3]), low);
    return _mm_packus_epi16(a, b);
  };
  auto store = [](byte* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); };
  byte* d = g.d;
  const std::uint32_t n = g.n;
  start(0);
  if (n < 16) {
    StoreShort(d, pixels(), n);
    return;
  }
  std::uint32_t j = 0;
  for (; j + 16 <= n; j += 16) {
    store(d + j, pixels());
    for (__m128i& x : v) x = _mm_add_epi32(x, s16);
  }
  if (j != n) {  // the last 16, over the block before
    start(n - 16);
    store(d + n - 16, pixels());
  }
}
#else
template <Dither kind>
inline void GouraudRowScalar(const GouraudRow& g) {
  for (std::uint32_t k = 0; k < g.n; ++k) {
    std::uint32_t w = g.c + k * g.s;
    if (((k & 1u) == 0) == g.hot_even) {
      w += kHotStart<kind>;
      if constexpr (kind != Dither::kTwoLevel) w = (w & kHotMask<kind>) + kHotCarry;
    }
    g.d[k] = byte(w >> 16);
  }
}
#endif

#if defined(QPX_GRAF_AVX2)
// 32 pixels a block: four vectors of eight sums, pixels 4q to 4q + 3 in
// the low half and 16 + 4q to 16 + 4q + 3 in the high one, so that one
// byte shuffle of each and three ORs give the 32 bytes in order. Shorter
// rows store 16, 8, 4, 2 and 1 bytes as their length has them.
template <Dither kind>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void GouraudRowAvx2(
    const GouraudRow& g) {
  const __m256i vs = _mm256_set1_epi32(int(g.s));
  const __m256i ramp = _mm256_mullo_epi32(vs, _mm256_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19));
  const __m256i s4 = _mm256_slli_epi32(vs, 2), s8 = _mm256_slli_epi32(vs, 3);
  const __m256i s12 = _mm256_add_epi32(s4, s8), s32 = _mm256_slli_epi32(vs, 5);
  const __m256i even = _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0);
  __m256i v[4], m1 = _mm256_setzero_si256(), m2 = m1;
  auto start = [&](std::uint32_t j) __attribute__((target("avx2"))) {
    const bool hot_even = g.hot_even != ((j & 1u) != 0);
    const __m256i hot = hot_even ? even : _mm256_xor_si256(even, _mm256_set1_epi32(-1));
    __m256i b = _mm256_add_epi32(_mm256_set1_epi32(int(g.c + j * g.s)), ramp);
    if constexpr (kHotStart<kind> != 0)
      b = _mm256_add_epi32(b, _mm256_and_si256(hot, _mm256_set1_epi32(int(kHotStart<kind>))));
    m1 = _mm256_or_si256(_mm256_xor_si256(hot, _mm256_set1_epi32(-1)),
                         _mm256_set1_epi32(int(kHotMask<kind>)));
    m2 = _mm256_and_si256(hot, _mm256_set1_epi32(int(kHotCarry)));
    v[0] = b;
    v[1] = _mm256_add_epi32(b, s4);
    v[2] = _mm256_add_epi32(b, s8);
    v[3] = _mm256_add_epi32(b, s12);
  };
  auto pixels = [&]() __attribute__((target("avx2"))) {
    constexpr char z = char(0x80);
    __m256i w[4];
    for (int q = 0; q < 4; ++q) {
      w[q] = v[q];
      if constexpr (kind != Dither::kTwoLevel)
        w[q] = _mm256_add_epi32(_mm256_and_si256(w[q], m1), m2);
    }
    const __m256i b0 = _mm256_shuffle_epi8(
        w[0], _mm256_setr_epi8(2, 6, 10, 14, z, z, z, z, z, z, z, z, z, z, z, z, 2, 6, 10, 14, z, z,
                               z, z, z, z, z, z, z, z, z, z));
    const __m256i b1 = _mm256_shuffle_epi8(
        w[1], _mm256_setr_epi8(z, z, z, z, 2, 6, 10, 14, z, z, z, z, z, z, z, z, z, z, z, z, 2, 6,
                               10, 14, z, z, z, z, z, z, z, z));
    const __m256i b2 = _mm256_shuffle_epi8(
        w[2], _mm256_setr_epi8(z, z, z, z, z, z, z, z, 2, 6, 10, 14, z, z, z, z, z, z, z, z, z, z,
                               z, z, 2, 6, 10, 14, z, z, z, z));
    const __m256i b3 = _mm256_shuffle_epi8(
        w[3], _mm256_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, 2, 6, 10, 14, z, z, z, z, z, z,
                               z, z, z, z, z, z, 2, 6, 10, 14));
    return _mm256_or_si256(_mm256_or_si256(b0, b1), _mm256_or_si256(b2, b3));
  };
  byte* d = g.d;
  const std::uint32_t n = g.n;
  start(0);
  if (n < 32) {
    const __m256i x = pixels();
    __m128i h = _mm256_castsi256_si128(x);
    if (n & 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), h);
      h = _mm256_extracti128_si256(x, 1);
      d += 16;
    }
    StoreShort(d, h, n & 15);
    return;
  }
  std::uint32_t j = 0;
  for (; j + 32 <= n; j += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + j), pixels());
    for (__m256i& x : v) x = _mm256_add_epi32(x, s32);
  }
  if (j != n) {  // the last 32, over the block before
    start(n - 32);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n - 32), pixels());
  }
}

template <bool enhanced>
__attribute__((target("avx2"))) void FillGouraudAvx2(const GouraudSource f) {
  i64 begin, end;
  RowRange(f, begin, end);
  for (i64 i = begin; i < end; ++i) {
    GouraudRow g;
    if (!PrepareRow<enhanced>(f, i, g)) continue;
    if constexpr (!enhanced) {
      GouraudRowAvx2<Dither::kTwoLevel>(g);
    } else if (i & 1) {
      GouraudRowAvx2<Dither::kEnhOdd>(g);
    } else {
      GouraudRowAvx2<Dither::kEnhEven>(g);
    }
  }
}
#endif

template <bool enhanced>
void FillGouraud() {
  FillSetup f;
  if (!GetFill(f, true)) return;
#if defined(QPX_GRAF_AVX2)
  if (HasAvx2()) {
    FillGouraudAvx2<enhanced>(SourceOf(f));
    return;
  }
#endif
  const GouraudSource src = SourceOf(f);
  i64 begin, end;
  RowRange(src, begin, end);
  for (i64 i = begin; i < end; ++i) {
    GouraudRow g;
    if (!PrepareRow<enhanced>(src, i, g)) continue;
#if defined(__SSE2__)
    if constexpr (!enhanced) {
      GouraudRowSse2<Dither::kTwoLevel>(g);
    } else if (i & 1) {
      GouraudRowSse2<Dither::kEnhOdd>(g);
    } else {
      GouraudRowSse2<Dither::kEnhEven>(g);
    }
#else
    if constexpr (!enhanced) {
      GouraudRowScalar<Dither::kTwoLevel>(g);
    } else if (i & 1) {
      GouraudRowScalar<Dither::kEnhOdd>(g);
    } else {
      GouraudRowScalar<Dither::kEnhEven>(g);
    }
#endif
  }
}

}  // namespace

void scanSide(sdword x1, sdword y1, sdword x2, sdword y2, byte side) {
  Spans s;
  if (!GetSpans(s, false)) return;
  ScanSide(MakeWindow(s, polyStartIndex, polyStopIndex), x1, y1, x2, y2, side);
}

void scanSideGouraud(sdword x1, sdword y1, sdword c1, sdword x2, sdword y2, sdword c2,
                     byte side) {
  Spans s;
  if (!GetSpans(s, true)) return;
  ScanSideGouraud(MakeWindow(s, polyStartIndex, polyStopIndex), x1, y1, c1, x2, y2, c2, side);
}

void scanPoly(Poly* p) {
  Spans s;
  if (!p || p->n == 0 || !GetSpans(s, false)) {
    EmptyResult();
    return;
  }
  dword top, bottom;
  Extremes(p, top, bottom);
  const i64 minY = p->vertices[top].y, maxY = p->vertices[bottom].y;
  const i64 height = maxY - minY;
  polyMinY = sdword(minY);
  polyMaxY = sdword(maxY);
  polyStartIndex = 0;
  polyStopIndex = Sat32(height);
  const Window w = MakeWindow(s, 0, height);
  for (i64 i = 0; i <= w.hi; ++i) s.poly[i] = Point{0, 0};  // rows no edge reaches: empty
  WalkChains(w, p, top, bottom, minY, 1);
  polyHeight = Sat32(height);
  for (i64 i = std::min(height, s.rows); i-- > 0;) {
    Point& r = s.poly[i];
    if (r.y < r.x) std::swap(r.x, r.y);
  }
}

void clipPolyClockwise(Poly* p) { ClipPoly(p, 1); }
void clipPolyCounterClockwise(Poly* p) { ClipPoly(p, 0); }

void fillPoly() {
  FillSetup f;
  if (!GetFill(f, false)) return;
  const Target& t = f.t;
  for (i64 i = 0; i < f.rows; ++i) {
    const i64 l = f.s.poly[i].x, r = f.s.poly[i].y;
    if (l == r) continue;
    if (r < l) {
      std::fputs("Wrong Direction.\n", stdout);
      return;
    }
    const i64 row = i64(polyMinY) + i;
    if (row < t.top || row >= t.bottom) continue;
    const i64 a = std::max(l, t.left), b = std::min(r, t.right);
    if (a < b) FillRun(t.row(row) + a, defaultColor, std::size_t(b - a));
  }
}

void fillPolyGouraud() { FillGouraud<false>(); }
void fillPolyGouraudEnh() { FillGouraud<true>(); }

void putPolyClockwise(Poly* p) {
  clipPolyClockwise(p);
  fillPoly();
}
void putPolyCounterClockwise(Poly* p) {
  clipPolyCounterClockwise(p);
  fillPoly();
}
