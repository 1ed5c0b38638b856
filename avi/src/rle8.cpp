#include "rle8.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qpx::avi {

namespace {

// Most runs and copies of real movies are short, and their lengths vary
// from one code to the next: a byte loop mispredicts its exit and a call to
// memset or memcpy costs more than the bytes. Two stores of a power-of-two
// width that overlap in the middle cover any length of that class exactly.
inline void Store8(std::uint8_t* d, std::uint64_t v) { std::memcpy(d, &v, 8); }
inline void Store4(std::uint8_t* d, std::uint32_t v) { std::memcpy(d, &v, 4); }
inline void Store2(std::uint8_t* d, std::uint16_t v) { std::memcpy(d, &v, 2); }

inline void Fill(std::uint8_t* d, std::uint8_t value, std::int64_t n) {
  const std::uint64_t v = value * 0x0101010101010101ull;
  if (n >= 16) {
    if (n >= 128) {
      std::memset(d, value, std::size_t(n));
      return;
    }
    for (std::int64_t i = 0; i + 16 <= n; i += 16) Store8(d + i, v), Store8(d + i + 8, v);
    Store8(d + n - 16, v), Store8(d + n - 8, v);
  } else if (n >= 8) {
    Store8(d, v), Store8(d + n - 8, v);
  } else if (n >= 4) {
    Store4(d, std::uint32_t(v)), Store4(d + n - 4, std::uint32_t(v));
  } else if (n >= 2) {
    Store2(d, std::uint16_t(v)), Store2(d + n - 2, std::uint16_t(v));
  } else if (n == 1) {
    *d = value;
  }
}

inline void Copy(std::uint8_t* d, const std::uint8_t* s, std::int64_t n) {
  if (n >= 16) {
    if (n >= 128) {
      std::memcpy(d, s, std::size_t(n));
      return;
    }
    for (std::int64_t i = 0; i + 16 <= n; i += 16) std::memcpy(d + i, s + i, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8), std::memcpy(&b, s + n - 8, 8);
    Store8(d, a), Store8(d + n - 8, b);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4), std::memcpy(&b, s + n - 4, 4);
    Store4(d, a), Store4(d + n - 4, b);
  } else if (n >= 2) {
    std::uint16_t a, b;
    std::memcpy(&a, s, 2), std::memcpy(&b, s + n - 2, 2);
    Store2(d, a), Store2(d + n - 2, b);
  } else if (n == 1) {
    *d = *s;
  }
}

inline std::int64_t Min(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

#if defined(__SSE2__)
constexpr bool kScratchPath = true;
inline void Store16(std::uint8_t* d, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v); }
inline __m128i Load16(const std::uint8_t* s) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)); }
#else
constexpr bool kScratchPath = false;
#endif
// Rows up to this wide are decoded through the scratch row; runs and copies
// this long go straight to the target, where one memset or memcpy is cheaper
// than stores and a second copy.
constexpr std::int64_t kScratch = 4096;
constexpr unsigned kLong = 64;

}  // namespace

// The codes of one row go to a scratch row first, in whole 16-byte stores
// that may run past the code's end: no length to branch on, and no store
// that a later load must wait for. What the codes wrote is copied to the
// target in one piece whenever the writing stops (end of line, delta, end
// of frame, a run past the row's end): pixels a delta skips keep the
// previous frame, because they are never copied.
std::size_t DecodeRle8(const std::uint8_t* code, std::size_t n, std::int64_t movie_width,
                       std::int64_t movie_height, const Rle8Target& target) {
  if (!code || movie_width <= 0 || movie_height <= 0 || !target.pixels) return 0;
  const std::int64_t w = movie_width;
  // Columns that reach the target; rows beyond its height are not written.
  const std::int64_t cw = Min(w, target.width);
  const std::uint8_t* p = code;
  const std::uint8_t* const end = code + n;
  std::int64_t r = movie_height - 1, c = 0;
  auto row_of = [&](std::int64_t y) -> std::uint8_t* {
    return y < target.height && cw > 0 ? target.pixels + std::size_t(y) * target.stride : nullptr;
  };
  std::uint8_t* row = row_of(r);

  alignas(16) std::uint8_t scratch[kScratch + 32];
  const bool use_scratch = kScratchPath && cw <= kScratch;
  std::int64_t from = -1;  // the scratch holds [from, c) not yet copied; -1: nothing
  auto flush = [&] {
    if (from >= 0 && c > from) std::memcpy(row + from, scratch + from, std::size_t(c - from));
    from = -1;
  };
  auto done = [&](const std::uint8_t* at) {
    flush();
    return std::size_t(at - code);
  };

  while (end - p >= 2) {
    const unsigned a = p[0], b = p[1];
    p += 2;
    if (a != 0) {
#if defined(__SSE2__)
      if (use_scratch && row && c + a <= cw && a < kLong) {  // the common case: short, all of it shows
        if (from < 0) from = c;
        const __m128i v = _mm_set1_epi8(char(b));
        for (unsigned i = 0; i < a; i += 16) Store16(scratch + c + i, v);
        c += a;
        continue;
      }
#endif
      flush();
      if (c + a <= w) {  // inside the row
        if (row && c < cw) Fill(row + c, std::uint8_t(b), Min(c + a, cw) - c);
        c += a;
        continue;
      }
      // Past the row's end: on at the start of the row above.
      for (std::int64_t left = a; left > 0;) {
        if (c >= w) {
          r -= c / w;
          c %= w;
          if (r < 0) return done(p);
          row = row_of(r);
        }
        const std::int64_t seg = Min(left, w - c);
        if (row && c < cw) Fill(row + c, std::uint8_t(b), Min(c + seg, cw) - c);
        c += seg;
        left -= seg;
      }
      continue;
    }
    if (b >= 3) {
#if defined(__SSE2__)
      // Absolute, with 16-byte loads that stay inside the codes.
      if (use_scratch && row && c + b <= cw && b < kLong && std::size_t(end - p) >= ((b + 15u) & ~15u)) {
        if (from < 0) from = c;
        for (unsigned i = 0; i < b; i += 16) Store16(scratch + c + i, Load16(p + i));
        p += b + (b & 1);
        c += b;
        continue;
      }
#endif
      flush();
      // Absolute: b literal bytes, padded to an even count; only those present.
      const std::int64_t take = Min(b, end - p);
      const std::uint8_t* s = p;
      p += Min(take + (b & 1), end - p);
      if (c + take <= w) {
        if (row && c < cw) Copy(row + c, s, Min(c + take, cw) - c);
        c += take;
      } else {
        for (std::int64_t left = take; left > 0;) {
          if (c >= w) {
            r -= c / w;
            c %= w;
            if (r < 0) return done(p);
            row = row_of(r);
          }
          const std::int64_t seg = Min(left, w - c);
          if (row && c < cw) Copy(row + c, s, Min(c + seg, cw) - c);
          s += seg;
          c += seg;
          left -= seg;
        }
      }
      if (take < b) break;
      continue;
    }
    flush();
    if (b == 0) {  // end of line
      r -= c > 0 ? 1 + (c - 1) / w : 1;
      c = 0;
      if (r < 0) return done(p);
      row = row_of(r);
      continue;
    }
    if (b == 1) return done(p);  // end of frame
    // Delta.
    if (end - p < 2) return done(end);
    c += p[0];
    r -= p[1];
    p += 2;
    if (r < 0) return done(p);
    row = row_of(r);
  }
  return done(p);
}

}  // namespace qpx::avi
