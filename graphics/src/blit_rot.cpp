// Bitmaps rotated by any binary angle, and the perspective wall and floor
// fills over scanned spans.
#include "Mathqv9m.h"
#include "cpu_features.h"
#include "grafqv9m.h"
#include "screen_raw.h"

using namespace qpx::graf;

namespace {

using i128 = __int128;

i64 FloorDiv(i64 a, i64 b) {
  const i64 q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// One polygon edge as the clipped scan converter walks it, with y counted
// from the top vertex. At(y) gives the column the Bresenham walk records for
// scan row y (the column at which the walk enters the row), in closed form
// so that a clipped edge thousands of rows long costs nothing.
struct Edge {
  i64 x1, y1, x2, y2;
  int side;  // 0 left, 1 right

  bool Covers(i64 y) const {
    if (y1 == y2 && x1 != x2) return false;  // horizontal: records nothing
    return y >= std::min(y1, y2) && y <= std::max(y1, y2);
  }
  // Writes Clamp(At(y) + add, cl, cr) for y in [lo, hi] (both within the
  // edge) to out[y - base] and sets `bit` in has[y - base]. Rows after the
  // first step the quotient of the closed form instead of dividing again.
  void Record(i64 lo, i64 hi, i64 base, i64 add, i64 cl, i64 cr, i64* out, byte* has,
              byte bit) const {
    if (x1 == x2) {
      const i64 c = Clamp(x1 + add, cl, cr);
      for (i64 y = lo; y <= hi; ++y) out[y - base] = c, has[y - base] |= bit;
      return;
    }
    const i64 ax = 2 * (x2 > x1 ? x2 - x1 : x1 - x2), ay = 2 * (y2 > y1 ? y2 - y1 : y1 - y2);
    // Side 1 walks toward growing x, side 0 toward falling x.
    const bool fromFirst = (side == 1 && x2 > x1) || (side == 0 && x2 < x1);
    const i64 xs = fromFirst ? x1 : x2, ys = fromFirst ? y1 : y2, xe = fromFirst ? x2 : x1;
    const i64 ye = fromFirst ? y2 : y1;
    const i64 sx = xe > xs ? 1 : -1, sy = ye > ys ? 1 : -1;
    // k rows from the start: the walk has stepped the least S with
    // e0 + (k - 1) ax - S ay < 0, that is max(0, floor((e0 + (k - 1) ax) / ay) + 1).
    const i64 kFirst = sy > 0 ? lo - ys : ys - hi, kLast = sy > 0 ? hi - ys : ys - lo;
    const i64 e0 = ax - ay / 2;
    const i128 num = i128(e0) + i128(kFirst - 1) * ax;
    i64 q, r;
    if (num == i64(num)) {
      // The usual case: a 64-bit division, not the library's 128-bit one.
      q = FloorDiv(i64(num), ay);
      r = i64(num) - q * ay;
    } else {
      i128 q128 = num / ay;
      if (num % ay != 0 && num < 0) --q128;
      q = i64(q128), r = i64(num - q128 * ay);
    }
    // Branch-free steps: the carry follows the slope's pattern, which a
    // predictor misses about half the time. Even and odd rows walk as two
    // chains of double steps, so neither waits on the other's carry.
    const auto step = [ay](i64& qv, i64& rv, i64 dq, i64 dr) {
      rv += dr;
      const i64 carry = -i64(rv >= ay);
      rv -= ay & carry;
      qv += dq - carry;
    };
    // q + 1 x steps by row k: at k = 0 the quotient is floor(-1/2) = -1,
    // and it never falls below -1 after.
    const i64 x0 = xs + sx + add;
    const auto emit = [&](i64 k, i64 qv) {
      const i64 at = ys + sy * k - base;
      out[at] = Clamp(x0 + sx * qv, cl, cr);
      has[at] |= bit;
    };
    i64 qEven = q, rEven = r, qOdd = q, rOdd = r;
    step(qOdd, rOdd, ax / ay, ax % ay);
    const i64 q2 = 2 * ax / ay, r2 = 2 * ax % ay;
    i64 k = kFirst;
    for (; k < kLast; k += 2) {
      emit(k, qEven);
      emit(k + 1, qOdd);
      step(qEven, rEven, q2, r2);
      step(qOdd, rOdd, q2, r2);
    }
    if (k == kLast) emit(k, qEven);
  }
};

// A clockwise polygon clipped to the region the way the screen's clipped
// scan converter does it: row spans [l, r) per screen row from firstRow.
struct Spans {
  i64 firstRow = 0, rows = 0;
  i64 l[2048], r[2048];
  byte sides[2048];  // bit 0: left recorded, bit 1: right; a row is drawn with both
};

constexpr i64 kMaxRows = 2048;

// Floor division by one divisor many times: a 64-bit division costs more
// than a short row's pixels, so quotients of moderate size come from a
// multiply by the reciprocal, corrected to the exact floor.
struct Divisor {
  i64 d;
  double inv;
  explicit Divisor(i64 divisor) : d(divisor), inv(divisor ? 1.0 / double(divisor) : 0.0) {}
  i64 Floor(i64 a) const {
    if (a > -(i64(1) << 40) && a < (i64(1) << 40)) {
      // |a| < 2^40: the estimate is off by at most one either way.
      i64 q = i64(double(a) * inv);
      const i64 r = a - q * d;
      if (d > 0 ? r < 0 : r > 0) return q - 1;
      if (d > 0 ? r >= d : r <= d) return q + 1;
      return q;
    }
    return FloorDiv(a, d);
  }
};

// The steps j in [0, n) with 0 <= a + da * j < limit, as [lo, hi). An end
// already inside needs no division.
inline void InRange(i64 a, const Divisor& da, i64 limit, i64 n, i64& lo, i64& hi) {
  const i64 last = a + da.d * (n - 1);
  if (da.d == 0) {
    lo = 0, hi = (a >= 0 && a < limit) ? n : 0;
  } else if (da.d > 0) {
    lo = a >= 0 ? 0 : -da.Floor(a);  // ceil(-a / da)
    hi = last < limit ? n : da.Floor(limit - 1 - a) + 1;
  } else {
    lo = a < limit ? 0 : da.Floor(limit - a) + 1;  // floor((a - limit) / -da)
    hi = last >= 0 ? n : da.Floor(-a) + 1;
  }
  lo = std::max<i64>(lo, 0), hi = std::min(hi, n);
}
constexpr i64 kVertexLimit = i64(1) << 30;

// One run of rotated pixels whose sources all lie inside the bitmap:
// pixel j reads src[(v >> 10) * w + (u >> 10)] with u, v stepped j times
// (32-bit wrapping, as the running sums are), and 0 keeps the screen.
void RotRun(byte* dp, i64 n, const byte* src, std::int32_t u, std::int32_t v, std::int32_t du,
            std::int32_t dv, std::int32_t w) {
  // A 32-bit multiply beats a shift by a variable count here.
  for (byte* const de = dp + n; dp < de; ++dp, u += du, v += dv) {
    const byte p = src[(v >> 10) * w + (u >> 10)];
    if (p) *dp = p;
  }
}

struct PlainRun {
  const byte* src;
  std::int32_t du, dv, w;
  void operator()(byte* dp, i64 n, std::int32_t u, std::int32_t v) const {
    RotRun(dp, n, src, u, v, du, dv, w);
  }
};

#if defined(QPX_GRAF_AVX2)
// A run of n >= kStep pixels in groups of kStep, whose lanes start at U0,
// V0 and advance by DU, DV a group (du, dv a pixel). A last partial group
// is drawn overlapping the one before: it writes the same bytes again.
template <int kStep, class Group>
__attribute__((target("avx2"), always_inline)) inline void WalkGroups(
    byte* dp, i64 n, __m256i U0, __m256i V0, __m256i DU, __m256i DV, std::uint32_t du,
    std::uint32_t dv, const Group& group) {
  __m256i U = U0, V = V0;
  for (i64 j = 0; j + kStep <= n; j += kStep) {
    group(U, V, dp + j);
    U = _mm256_add_epi32(U, DU);
    V = _mm256_add_epi32(V, DV);
  }
  if (n % kStep) {
    const std::uint32_t back = std::uint32_t(n - kStep);
    group(_mm256_add_epi32(U0, _mm256_set1_epi32(std::int32_t(du * back))),
          _mm256_add_epi32(V0, _mm256_set1_epi32(std::int32_t(dv * back))), dp + n - kStep);
  }
}

// Eight pixels a gather. Each lane loads the four bytes ending at its pixel
// (the 20-byte header lies before the first one, so nothing is read outside
// the block) and keeps the top byte; the eight bytes are merged with the
// screen's under the transparency mask, so a group drawn twice (the last,
// overlapping one) gives the same bytes. What depends only on the steps is
// set up once per bitmap, not once per row.
struct Avx2Run {
  const byte* src;
  std::int32_t du, dv, w;
  __m256i laneDU, laneDV, DU, DV, W, pick, join;

  __attribute__((target("avx2"))) Avx2Run(const byte* s, std::int32_t du_, std::int32_t dv_,
                                          std::int32_t w_)
      : src(s), du(du_), dv(dv_), w(w_) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    laneDU = _mm256_mullo_epi32(lane, _mm256_set1_epi32(du));
    laneDV = _mm256_mullo_epi32(lane, _mm256_set1_epi32(dv));
    DU = _mm256_set1_epi32(std::int32_t(std::uint32_t(du) * 8u));
    DV = _mm256_set1_epi32(std::int32_t(std::uint32_t(dv) * 8u));
    W = _mm256_set1_epi32(w);
    // Byte 3 of every dword to the low four bytes of each half, then the
    // two halves' words side by side.
    pick = _mm256_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3, 7, 11,
                            15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    join = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
  }

  __attribute__((target("avx2"), always_inline)) inline void Group(__m256i U, __m256i V,
                                                                   byte* at) const {
    const __m256i idx = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(V, 10), W),
                                         _mm256_srai_epi32(U, 10));
    const __m256i g = _mm256_i32gather_epi32(reinterpret_cast<const int*>(src - 3), idx, 1);
    const __m128i p =
        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(g, pick), join));
    const __m128i d = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
    const __m128i keep = _mm_cmpeq_epi8(p, _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_blendv_epi8(p, d, keep));
  }

  __attribute__((target("avx2"))) void operator()(byte* dp, i64 n, std::int32_t u,
                                                  std::int32_t v) const {
    if (n < 8) {
      RotRun(dp, n, src, u, v, du, dv, w);
      return;
    }
    WalkGroups<8>(dp, n, _mm256_add_epi32(_mm256_set1_epi32(u), laneDU),
                  _mm256_add_epi32(_mm256_set1_epi32(v), laneDV), DU, DV, std::uint32_t(du),
                  std::uint32_t(dv), [this](__m256i U, __m256i V, byte* at)
                      __attribute__((target("avx2"))) { Group(U, V, at); });
  }
};

// Pixel pairs. When a step moves less than one texel in each direction, the
// two pixels of a pair read texels at most one column and one row apart, in
// the steps' directions (sx, sy). A table holds, for every texel, the
// texel and its three neighbours that way as the four bytes of a dword:
// one gather lane then serves two pixels, and a gather, the costly step,
// serves sixteen. Neighbours outside the bitmap hold any byte: a pixel
// reading one would lie outside the bitmap, and its run ends before it.
constexpr i64 kPairTexels = 16384;
alignas(32) constinit std::uint32_t g_pairs[kPairTexels] = {};

// The table depends only on the pixels, the size and the step directions.
// A game turns the same sprite frame after frame: the pixels the table was
// last built from are kept, and a draw whose pixels compare equal (a copy
// costs a fraction of a build) uses the table as it is.
struct PairKey {
  i64 w = 0, h = 0;
  int sx = 0, sy = 0;
  bool valid = false;
};
constinit PairKey g_pairKey{};
alignas(32) constinit byte g_pairSource[kPairTexels] = {};

__attribute__((target("avx2"))) void BuildPairs(const byte* src, i64 w, i64 h, int sx, int sy) {
  const byte* const end = src + w * h;
  for (i64 r = 0; r < h; ++r) {
    const i64 r2 = (r + sy >= 0 && r + sy < h) ? r + sy : r;
    const byte* a = src + r * w;
    const byte* b = src + r2 * w;
    std::uint32_t* out = g_pairs + r * w;
    i64 c = 0;
    // 32 texels at a time while the reads stay inside the pixels (one byte
    // before them, for sx = -1, is the bitmap header).
    for (; c + 32 <= w && (sx < 0 || (a + c + 33 <= end && b + c + 33 <= end)); c += 32) {
      const __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + c));
      const __m256i A2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + c + sx));
      const __m256i B = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + c));
      const __m256i B2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + c + sx));
      const __m256i alo = _mm256_unpacklo_epi8(A, A2), ahi = _mm256_unpackhi_epi8(A, A2);
      const __m256i blo = _mm256_unpacklo_epi8(B, B2), bhi = _mm256_unpackhi_epi8(B, B2);
      // Per half: q0 texels 0-3, q1 4-7, q2 8-11, q3 12-15 (+16 in the high half).
      const __m256i q0 = _mm256_unpacklo_epi16(alo, blo), q1 = _mm256_unpackhi_epi16(alo, blo);
      const __m256i q2 = _mm256_unpacklo_epi16(ahi, bhi), q3 = _mm256_unpackhi_epi16(ahi, bhi);
      auto* o = reinterpret_cast<__m256i*>(out + c);
      _mm256_storeu_si256(o, _mm256_permute2x128_si256(q0, q1, 0x20));
      _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(q2, q3, 0x20));
      _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(q0, q1, 0x31));
      _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(q2, q3, 0x31));
    }
    for (; c < w; ++c) {
      const i64 c2 = (c + sx >= 0 && c + sx < w) ? c + sx : c;
      out[c] = std::uint32_t(a[c]) | std::uint32_t(a[c2]) << 8 | std::uint32_t(b[c]) << 16 |
               std::uint32_t(b[c2]) << 24;
    }
  }
}

// Runs of sixteen pixels or more through the pair table; shorter ones as
// Avx2Run draws them.
struct Avx2PairRun {
  Avx2Run eight;
  __m256i laneDU, laneDV, DU1, DV1, DU, DV, W, col, row, pick, spread, join;

  __attribute__((target("avx2"))) explicit Avx2PairRun(const Avx2Run& e) : eight(e) {
    const __m256i lane2 = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    laneDU = _mm256_mullo_epi32(lane2, _mm256_set1_epi32(e.du));
    laneDV = _mm256_mullo_epi32(lane2, _mm256_set1_epi32(e.dv));
    DU1 = _mm256_set1_epi32(e.du);
    DV1 = _mm256_set1_epi32(e.dv);
    DU = _mm256_set1_epi32(std::int32_t(std::uint32_t(e.du) * 16u));
    DV = _mm256_set1_epi32(std::int32_t(std::uint32_t(e.dv) * 16u));
    W = _mm256_set1_epi32(e.w);
    col = _mm256_set1_epi32(1);
    row = _mm256_set1_epi32(2);
    // Byte 0 of every dword of a half, twice, to its low eight bytes (the
    // second copy gets the second pixel's offset added)...
    pick = _mm256_setr_epi8(0, 0, 4, 4, 8, 8, 12, 12, -128, -128, -128, -128, -128, -128, -128, -128,
                            0, 0, 4, 4, 8, 8, 12, 12, -128, -128, -128, -128, -128, -128, -128, -128);
    // ...and that offset, the low byte of each dword, beside it.
    spread = _mm256_setr_epi8(-1, 0, -1, 4, -1, 8, -1, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1,
                              4, -1, 8, -1, 12, -1, -1, -1, -1, -1, -1, -1, -1);
    join = _mm256_setr_epi32(0, 1, 4, 5, 0, 0, 0, 0);
  }

  __attribute__((target("avx2"), always_inline)) inline void Group(__m256i UA, __m256i VA,
                                                                   byte* at) const {
    const __m256i cA = _mm256_srai_epi32(UA, 10), rA = _mm256_srai_epi32(VA, 10);
    const __m256i cB = _mm256_srai_epi32(_mm256_add_epi32(UA, DU1), 10);
    const __m256i rB = _mm256_srai_epi32(_mm256_add_epi32(VA, DV1), 10);
    const __m256i idx = _mm256_add_epi32(_mm256_mullo_epi32(rA, W), cA);
    // The second pixel's byte: +1 for a column step, +2 for a row step,
    // moved beside the first pixel's in the shuffle that gathers the pairs.
    const __m256i second = _mm256_or_si256(_mm256_andnot_si256(_mm256_cmpeq_epi32(cA, cB), col),
                                           _mm256_andnot_si256(_mm256_cmpeq_epi32(rA, rB), row));
    const __m256i ctrl = _mm256_add_epi8(pick, _mm256_shuffle_epi8(second, spread));
    const __m256i g = _mm256_i32gather_epi32(reinterpret_cast<const int*>(g_pairs), idx, 4);
    const __m128i p =
        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(g, ctrl), join));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i keep = _mm_cmpeq_epi8(p, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_blendv_epi8(p, d, keep));
  }

  __attribute__((target("avx2"))) void operator()(byte* dp, i64 n, std::int32_t u,
                                                  std::int32_t v) const {
    if (n < 16) {
      eight(dp, n, u, v);
      return;
    }
    WalkGroups<16>(dp, n, _mm256_add_epi32(_mm256_set1_epi32(u), laneDU),
                   _mm256_add_epi32(_mm256_set1_epi32(v), laneDV), DU, DV, std::uint32_t(eight.du),
                   std::uint32_t(eight.dv), [this](__m256i U, __m256i V, byte* at)
                       __attribute__((target("avx2"))) { Group(U, V, at); });
  }
};
#endif

bool ScanClockwise(const Target& t, const i64 (*v)[2], int n, Spans& sp) {
  int top = n - 1, bot = n - 1;
  for (int i = n - 1; i >= 0; --i) {
    if (v[i][1] < v[top][1]) top = i;
    if (v[i][1] > v[bot][1]) bot = i;
  }
  const i64 minY = v[top][1], maxY = v[bot][1];
  if (t.top >= t.bottom || t.left >= t.right) return false;
  const i64 rowMin = minY + t.offY;
  const i64 firstRow = Clamp(rowMin, t.top, t.bottom - 1);
  const i64 start = firstRow - rowMin;
  if (start < 0) return false;
  const i64 lastRow = Clamp(maxY + t.offY, t.top, t.bottom - 1);
  const i64 stop = lastRow - rowMin;
  if (stop > maxY - minY) return false;
  sp.firstRow = firstRow;
  sp.rows = std::min(stop - start + 1, kMaxRows);
  std::memset(sp.sides, 0, std::size_t(sp.rows));
  if (top == bot) return true;  // a flat polygon records no edge
  for (int chain = 0; chain < 2; ++chain) {
    const int dir = chain == 0 ? 1 : -1;  // forward: right side
    const int side = chain == 0 ? 1 : 0;
    for (int i = top; i != bot;) {
      const int j = (i + dir + n) % n;
      const Edge e{v[i][0], v[i][1] - minY, v[j][0], v[j][1] - minY, side};
      const i64 lo = std::max(std::min(e.y1, e.y2), start);
      const i64 hi = std::min(std::max(e.y1, e.y2), start + sp.rows - 1);
      // The right side records its last column: the span ends after it.
      if (!(e.y1 == e.y2 && e.x1 != e.x2) && lo <= hi)
        e.Record(lo, hi, start, t.offX + side, t.left, t.right, side ? sp.r : sp.l, sp.sides,
                 byte(1 << side));
      i = j;
    }
  }
  return true;
}

// What the row loop needs of one rotated draw.
struct RotJob {
  const Spans* sp;
  const Target* t;
  i64 du, dv, ax, ay, hx, hy, w, h;
  const byte* src;
};

// The rows of one draw; answers the pixels whose source lay inside. Run
// draws one run of in-bitmap pixels given 32-bit u and v at its first.
template <class Run>
__attribute__((always_inline)) inline dword RotRows(const RotJob& job, const Run& run) {
  const Spans& sp = *job.sp;
  const i64 du = job.du, dv = job.dv, w = job.w;
  const Divisor divU(du), divV(dv);
  const bool small = w < (i64(1) << 20) && job.h < (i64(1) << 20) && w * job.h < (i64(1) << 31);
  dword inside = 0;
  for (i64 k = 0; k < sp.rows; ++k) {
    if (sp.sides[k] != 3 || sp.l[k] >= sp.r[k]) continue;
    const i64 row = sp.firstRow + k;
    const i64 dx = sp.l[k] - job.ax, dy = row - job.ay;
    i64 u = job.hx * 1024 + du * dx - dv * dy;
    i64 vv = job.hy * 1024 + dv * dx + du * dy;
    // Only the pixels whose source lies inside the bitmap, found per row,
    // so the loop itself tests no bounds.
    const i64 n = sp.r[k] - sp.l[k];
    i64 lo, hi;
    InRange(u, divU, w * 1024, n, lo, hi);
    i64 lo2, hi2;
    InRange(vv, divV, job.h * 1024, n, lo2, hi2);
    lo = std::max(lo, lo2), hi = std::min(hi, hi2);
    if (lo >= hi) continue;
    inside += dword(hi - lo);
    byte* const d0 = job.t->row(row) + sp.l[k];
    if (!small) {
      u += du * lo, vv += dv * lo;
      for (i64 j = lo; j < hi; ++j, u += du, vv += dv) {
        const byte p = job.src[(vv >> 10) * w + (u >> 10)];
        if (p) d0[j] = p;
      }
      continue;
    }
    // Inside the run u and v lie within the bitmap: 32 bits hold them.
    run(d0 + lo, hi - lo, std::int32_t(u + du * lo), std::int32_t(vv + dv * lo));
  }
  return inside;
}

dword RotRowsPlain(const RotJob& job) {
  return RotRows(job, PlainRun{job.src, std::int32_t(job.du), std::int32_t(job.dv), std::int32_t(job.w)});
}
#if defined(QPX_GRAF_AVX2)
__attribute__((target("avx2"))) dword RotRowsAvx2(const RotJob& job) {
  const Avx2Run eight(job.src, std::int32_t(job.du), std::int32_t(job.dv), std::int32_t(job.w));
  // The pair table pays when the steps are below a texel and the draw
  // covers at least half the bitmap's area.
  const Spans& sp = *job.sp;
  i64 covered = 0;
  for (i64 k = 0; k < sp.rows; ++k) covered += sp.sides[k] == 3 ? std::max<i64>(sp.r[k] - sp.l[k], 0) : 0;
  const i64 area = job.w * job.h;
  if (job.du >= -1024 && job.du <= 1024 && job.dv >= -1024 && job.dv <= 1024 && area <= kPairTexels &&
      2 * covered >= area) {
    const int sx = job.du >= 0 ? 1 : -1, sy = job.dv >= 0 ? 1 : -1;
    PairKey& key = g_pairKey;
    const std::size_t bytes = std::size_t(area);
    if (!key.valid || key.w != job.w || key.h != job.h || key.sx != sx || key.sy != sy ||
        std::memcmp(g_pairSource, job.src, bytes) != 0) {
      BuildPairs(job.src, job.w, job.h, sx, sy);
      std::memcpy(g_pairSource, job.src, bytes);
      key = PairKey{job.w, job.h, sx, sy, true};
    }
    return RotRows(job, Avx2PairRun(eight));
  }
  return RotRows(job, eight);
}
#endif

}  // namespace

void bmpRotImage(sdword x, sdword y, HClass<Bitmap> bitmap, sdword angle, unsigned int scale) {
  Image img;
  if (!GetImage(bitmap.handle, img)) return;
  QPXVideoStatistics& st = QPXVideo::statistics;
  ++st.rotateBlits;
  st.rotateSteps += 2;
  Target t;
  // Scale 0 would divide by zero: refused, nothing drawn.
  if (scale == 0 || !GetTarget(t)) return;
  const i64 co = iCos(angle), si = iSin(angle), s = scale;
  const i64 hx = img.hotX, hy = img.hotY;
  const i64 corner[4][2] = {{-hx, -hy}, {img.width - hx, -hy}, {img.width - hx, img.height - hy},
                            {-hx, img.height - hy}};
  i64 v[4][2];
  for (int i = 0; i < 4; ++i) {
    const i64 px = corner[i][0], py = corner[i][1];
    const i64 X = x + (((((px * co) >> 3) + ((py * si) >> 3)) / s + 1) >> 1);
    const i64 Y = y + (((((py * co) >> 3) - ((px * si) >> 3)) / s + 1) >> 1);
    v[i][0] = Clamp(X, -kVertexLimit, kVertexLimit);
    v[i][1] = Clamp(Y, -kVertexLimit, kVertexLimit);
  }
  Spans sp;
  if (!ScanClockwise(t, v, 4, sp)) return;
  st.rotateSteps += dword(2 * sp.rows);
  const word code = word(Get16(BlockOf(bitmap.handle), kOffFlags) & 0x1F);
  const i64 du = (co * s) >> 26, dv = (si * s) >> 26;
  const i64 ax = x + t.offX, ay = y + t.offY;
  const i64 w = img.width, h = img.height;
  const byte* src = img.pixels;
  const RotJob job{&sp, &t, du, dv, ax, ay, hx, hy, w, h, src};
#if defined(QPX_GRAF_AVX2)
  const dword inside = HasAvx2() ? RotRowsAvx2(job) : RotRowsPlain(job);
#else
  const dword inside = RotRowsPlain(job);
#endif
  if (code == 0) st.rotateSteps += inside;
}

namespace {

// The recorded spans: pairs of signed 32-bit values, polyBuffer's rows.
struct SpanBuffer {
  const sdword* p = nullptr;
  i64 rows = 0;
  bool Get(i64 i, i64& a, i64& b) const {
    if (i < 0 || i >= rows) return false;
    a = p[2 * i];
    b = p[2 * i + 1];
    return true;
  }
};

bool GetSpans(SpanBuffer& sb) {
  const byte* b = BlockOf(polyBuffer.handle);
  if (!b) return false;
  sb.p = reinterpret_cast<const sdword*>(b);
  sb.rows = i64(QPXMem::GetPtrSize(b)) / 8;
  return true;
}

// zoomFactor as a shift count: x86 shifts of 64-bit values use its low six
// bits, and a wider shift would be undefined here.
int ZoomShift() { return zoomFactor & 63; }

i64 M12(i64 a, i64 b) { return (a * b) >> 12; }

// One floor row: bits 10-15 of u pick the column, bits 10-15 of v the row
// of the 64 x 64 texels.
void FloorRun(byte* d, i64 n, const byte* tex, std::uint32_t u, std::uint32_t v, std::uint32_t su,
              std::uint32_t sv) {
  for (byte* const e = d + n; d < e; ++d, u += su, v += sv) {
    *d = tex[((u & 0xFC00) >> 10) | ((v & 0xFC00) >> 4)];
  }
}

#if defined(QPX_GRAF_AVX2)
// Eight texels a gather. Each lane loads the four bytes ending at its texel
// (the bitmap header lies before the first) and keeps the top one. One
// gather an iteration: two in a row wait for each other on this kind of
// processor and run at half the rate. The last group overlaps the one
// before when the row is not a multiple of eight: it writes the same bytes
// again.
__attribute__((target("avx2"))) void FloorRunAvx2(byte* d, i64 n, const byte* tex, std::uint32_t u,
                                                  std::uint32_t v, std::uint32_t su,
                                                  std::uint32_t sv) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i U0 = _mm256_add_epi32(_mm256_set1_epi32(int(u)),
                                      _mm256_mullo_epi32(lane, _mm256_set1_epi32(int(su))));
  const __m256i V0 = _mm256_add_epi32(_mm256_set1_epi32(int(v)),
                                      _mm256_mullo_epi32(lane, _mm256_set1_epi32(int(sv))));
  const __m256i SU = _mm256_set1_epi32(int(su * 8u)), SV = _mm256_set1_epi32(int(sv * 8u));
  const __m256i colMask = _mm256_set1_epi32(0x3F), rowMask = _mm256_set1_epi32(0xFC0);
  // Byte 3 of each dword to bytes 0-3 of each half, then the halves side
  // by side.
  const __m256i pick = _mm256_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
  const int* base = reinterpret_cast<const int*>(tex - 3);
  const auto group = [&](__m256i U, __m256i V, byte* at) __attribute__((target("avx2"))) {
    const __m256i idx = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(U, 10), colMask),
                                        _mm256_and_si256(_mm256_srli_epi32(V, 4), rowMask));
    const __m256i g = _mm256_i32gather_epi32(base, idx, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at),
                     _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(g, pick), join)));
  };
  WalkGroups<8>(d, n, U0, V0, SU, SV, su, sv, group);
}
#endif

// a / d, wrapping where the quotient does not fit (the smallest value by -1).
i64 Div(i64 a, i64 d) { return d == -1 ? i64(0 - std::uint64_t(a)) : a / d; }

}  // namespace

void bmpFloorFill(sdword x, sdword y, const sdword* view, HClass<Bitmap> texture, sdword angle) {
  Target t;
  Image img;
  SpanBuffer sb;
  // The texture is read as 64 x 64 texels: a smaller one is refused.
  if (!view || !GetTarget(t) || !GetImage(texture.handle, img) || img.width * img.height < 4096 ||
      !GetSpans(sb))
    return;
  const i64 co = iCos(angle), si = iSin(angle);
  const i64 p0 = view[0], p1 = view[1], p2 = view[2];
  const int zf = ZoomShift();
  const i64 ua = M12(-si, p0) + M12(co, p2), va = M12(co, p0) - M12(-si, p2);
  const i64 du1 = M12(-si, p1), dv1 = M12(co, p1);
  const i64 A = i64(std::uint64_t(M12(co, p1)) << zf);
  const i64 B = i64(0 - (std::uint64_t(M12(-si, p1)) << zf));
  const i64 X0 = x + t.offX, Y0 = y + t.offY;
  const byte* tex = img.pixels;
#if defined(QPX_GRAF_AVX2)
  const bool avx2 = HasAvx2();
#endif
  for (i64 i = polyStartIndex; i <= polyStopIndex; ++i) {
    const i64 R = i64(polyMinY) + (i - polyStartIndex);
    i64 xl, xr;
    if (R < t.top || R >= t.bottom || !sb.Get(i, xl, xr)) continue;
    const i64 d = R - Y0;
    if (d == 0) continue;  // the horizon row
    const i64 su = Div(du1, d), sv = Div(dv1, d);
    // Only bits 10-15 are read: the sums may wrap.
    const i64 xs = std::max(xl, t.left), xe = std::min(xr, t.right - 1);
    if (xs > xe) continue;
    // Bits 10-15 come out the same from 32-bit wrapping sums.
    std::uint32_t u = std::uint32_t(std::uint64_t(xs - X0) * std::uint64_t(su) + std::uint64_t(Div(A, d)) +
                                    std::uint64_t(ua));
    std::uint32_t v = std::uint32_t(std::uint64_t(xs - X0) * std::uint64_t(sv) + std::uint64_t(Div(B, d)) +
                                    std::uint64_t(va));
    const std::uint32_t su32 = std::uint32_t(su), sv32 = std::uint32_t(sv);
    byte* dst = t.row(R) + xs;
    const i64 n = xe - xs + 1;
#if defined(QPX_GRAF_AVX2)
    if (avx2 && n >= 8) {
      FloorRunAvx2(dst, n, tex, u, v, su32, sv32);
      continue;
    }
#endif
    FloorRun(dst, n, tex, u, v, su32, sv32);
  }
}

void bmpSideFill(sdword x, sdword y, const sdword* view, HClass<Bitmap> texture, sdword angle,
                 sdword rowLimit) {
  Target t;
  Image img;
  SpanBuffer sb;
  if (!view || !GetTarget(t) || !GetImage(texture.handle, img) || !GetSpans(sb)) return;
  QPXVideoStatistics& st = QPXVideo::statistics;
  st.fillSteps += 2;
  const i128 co = iCos(angle), si = iSin(angle);
  const i128 p0 = view[0], p1 = view[1], p2 = view[2];
  const int zf = ZoomShift();
  const i64 X0 = x + t.offX, Y0 = y + t.offY;
  const i128 K = ((si * 4 * p2) >> 20) - ((co * 4 * p0) >> 20);
  const i128 mStep = (-co) >> 2;
  const i128 D = i128(polyMinY) - X0;
  i128 L = D * p2, M = D * mStep;
  const i128 vBase = (i128(img.hotY) * 4 - p1) * 64;
  const i128 uAdd = (si >> 2) * (i128(1) << zf), wSub = p0 * (i128(1) << zf);
  // Texture sides are powers of two; a mask of another size still stays
  // inside the texture.
  const i64 wMask = img.width - 1, hMask = img.height - 1;
  const byte* tex = img.pixels;
  for (i64 i = polyStartIndex; i <= polyStopIndex; ++i, L += p2, M += mStep) {
    const i128 U = M + uAdd;
    if (U == 0) continue;
    st.fillSteps += 3;
    const i64 col = i64(polyMinY) + (i - polyStartIndex);
    i64 top, bottom;
    if (col < t.left || col >= t.right || !sb.Get(i, top, bottom)) continue;
    const i128 W = L - wSub;
    const i64 V = i64(img.hotX + i64((W * (i128(1) << 22)) / U >> 6));
    const i128 S = (K * (i128(1) << 22)) / U;
    const i64 rs = std::max(top, t.top), re = std::min(bottom, t.bottom);
    if (rs >= re) continue;
    i128 Y = vBase + S * (rs - Y0);
    const i64 c = V & wMask;
    byte* dst = t.row(rs) + col;
    for (i64 R = rs; R < re; ++R, Y += S, dst += t.pitch) {
      const i128 tr = Y >> 8;
      if (tr < 0 || tr >= rowLimit) continue;
      const byte p = tex[(i64(tr) & hMask) * img.width + c];
      if (p) *dst = p;
    }
  }
}
