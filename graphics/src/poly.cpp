// Convex polygons: edge walkers into the span buffers, whole-polygon scans
// and the flat and Gouraud fills.
//
// Every coordinate is widened to 64 bits before it is combined, so corners
// anywhere in the 32-bit range neither overflow nor make a walk long: a
// walk jumps straight to the first row it may record (the error term has a
// closed form) and visits at most the rows the buffers hold.
#include <cstdio>
#include <cstdlib>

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

void Put(const Window& w, i64 y, i64 x, byte side) {
  Point& p = w.s.poly[y - w.base];
  (side ? p.y : p.x) = sdword(x);
}
void PutColour(const Window& w, i64 y, std::uint32_t c, byte side) {
  Point& p = w.s.gouraud[y - w.base];
  (side ? p.y : p.x) = sdword(c);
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
  if (x1 == x2) {
    for (i64 y = std::max(y1, w.lo), e = std::min(y2, w.hi); y <= e; ++y) Put(w, y, x1, side);
    return;
  }
  if (y1 == y2) return;
  WalkSloped<false>(w, x1, y1, x2, y2, side,
                    [&](i64 y, i64 x, i64) { Put(w, y, x, side); });
}

void ScanSideGouraud(const Window& w, i64 x1, i64 y1, i64 c1, i64 x2, i64 y2, i64 c2,
                     byte side) {
  if (x1 == x2) {
    if (y1 > y2) return;
    if (y1 == y2) {
      if (y1 >= w.lo && y1 <= w.hi) {
        Put(w, y1, x1, side);
        PutColour(w, y1, std::uint32_t((c1 + c2) >> 1), side);
      }
      return;
    }
    const std::uint32_t step = std::uint32_t((c2 - c1) / (y2 - y1));
    for (i64 y = std::max(y1, w.lo), e = std::min(y2, w.hi); y <= e; ++y) {
      Put(w, y, x1, side);
      PutColour(w, y, std::uint32_t(c1) + std::uint32_t(y - y1) * step, side);
    }
    return;
  }
  if (y1 == y2) return;
  const bool forward = side ? x2 > x1 : x2 < x1;
  const i64 cs = forward ? c1 : c2, ce = forward ? c2 : c1;
  const std::uint32_t step = std::uint32_t((ce - cs) / std::llabs(y2 - y1));
  WalkSloped<true>(w, x1, y1, x2, y2, side, [&](i64 y, i64 x, i64 k) {
    Put(w, y, x, side);
    PutColour(w, y, std::uint32_t(cs) + std::uint32_t(k) * step, side);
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

template <class Even, class Odd>
void PairRow(byte* d, std::uint32_t n, std::uint32_t c, std::uint32_t s, byte base, Even even,
             Odd odd) {
  std::uint32_t e = c, o = c + s;
  const std::uint32_t s2 = 2 * s;
  std::uint32_t k = 0;
  for (; k + 1 < n; k += 2, e += s2, o += s2) {
    d[k] = byte(base + even(e));
    d[k + 1] = byte(base + odd(o));
  }
  if (k < n) d[k] = byte(base + even(e));
}

template <class Dither>
void EnhancedRow(byte* d, std::uint32_t n, std::uint32_t c, std::uint32_t s, byte base,
                 bool even_dithered, Dither dither) {
  const auto plain = [](std::uint32_t v) { return v >> 16; };
  if (even_dithered) {
    PairRow(d, n, c, s, base, dither, plain);
  } else {
    PairRow(d, n, c, s, base, plain, dither);
  }
}

template <bool enhanced>
void FillGouraud() {
  FillSetup f;
  if (!GetFill(f, true)) return;
  const Target& t = f.t;
  for (i64 i = 0; i < f.rows; ++i) {
    const i64 l = f.s.poly[i].x, r = f.s.poly[i].y;
    const i64 row = i64(polyMinY) + i;
    // A reversed row is skipped, like an empty one.
    if (r <= l || row < t.top || row >= t.bottom) continue;
    const i64 a = std::max(l, t.left), b = std::min(r, t.right);
    if (a >= b) continue;
    const std::uint32_t c0 = std::uint32_t(f.s.gouraud[i].x) + 0x8000u;
    // 32-bit division when the values allow: a 64-bit one costs more than
    // a short row's pixels.
    const i64 num = i64(f.s.gouraud[i].y) - i64(sdword(c0)), den = r - l;
    const std::uint32_t s = num == sdword(num) && den == sdword(den)
                                ? std::uint32_t(sdword(num) / sdword(den))
                                : std::uint32_t(num / den);
    std::uint32_t c = c0 + std::uint32_t(a - l) * s;
    byte* d = t.row(row) + a;
    const byte base = defaultColor;
    const unsigned i0 = unsigned(i & 1);
    // The parity that picks the dither, at the first column; it flips
    // every column. Each pixel's colour is computed from its index alone
    // (c0 + k * s wraps like the running sum) so the loops vectorise.
    const unsigned p0 = enhanced ? unsigned((row * t.pitch + a) ^ l) & 1u
                                 : unsigned((row * t.pitch + a) ^ i) & 1u;
    const std::uint32_t n = std::uint32_t(b - a);
    if constexpr (!enhanced) {
      // (c >> 16) + bit 15 of c is (c + 0x8000) >> 16, and the byte of a
      // shift of the wrapped sum is the same whichever shift: one add
      // replaces the dither's test.
      std::uint32_t e = c + (p0 << 15), o = c + s + ((p0 ^ 1u) << 15);
      const std::uint32_t s2 = 2 * s;
      std::uint32_t k = 0;
      for (; k + 1 < n; k += 2, e += s2, o += s2) {
        d[k] = byte(base + (e >> 16));
        d[k + 1] = byte(base + (o >> 16));
      }
      if (k < n) d[k] = byte(base + (e >> 16));
    } else {
      // Columns alternate between dithered and plain: with i0 = 0 those
      // with a = 1 get b15 - (1 - b13), with i0 = 1 those with a = 0 get
      // b15 OR b13. Walked in pairs, each half of a pair keeps its kind.
      const bool even_dithered = i0 == 0 ? p0 == 1 : p0 == 0;
      if (i0 == 0) {
        EnhancedRow(d, n, c, s, base, even_dithered, [](std::uint32_t v) {
          return ((v + 0x8000u) >> 16) + ((v >> 13) & 1u) - 1u;
        });
      } else {
        EnhancedRow(d, n, c, s, base, even_dithered, [](std::uint32_t v) {
          return (v >> 16) + (((v >> 15) | (v >> 13)) & 1u);
        });
      }
    }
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
    if (a < b) std::memset(t.row(row) + a, defaultColor, std::size_t(b - a));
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
