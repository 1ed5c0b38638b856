#include "rle8.h"

#include <cstring>

namespace qpx::avi {

namespace {

// Most runs and copies of real movies are short: a call to memset or
// memcpy costs more than the bytes.
inline void Fill(std::uint8_t* d, std::uint8_t v, std::int64_t n) {
  if (n >= 16) {
    std::memset(d, v, std::size_t(n));
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) d[i] = v;
}

inline void Copy(std::uint8_t* d, const std::uint8_t* s, std::int64_t n) {
  if (n >= 16) {
    std::memcpy(d, s, std::size_t(n));
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) d[i] = s[i];
}

inline std::int64_t Min(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

}  // namespace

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

  while (end - p >= 2) {
    const unsigned a = p[0], b = p[1];
    p += 2;
    if (a != 0) {
      if (c + a <= w) {  // the common case: inside the row
        if (row && c < cw) Fill(row + c, std::uint8_t(b), Min(c + a, cw) - c);
        c += a;
        continue;
      }
      // Past the row's end: on at the start of the row above.
      for (std::int64_t left = a; left > 0;) {
        if (c >= w) {
          r -= c / w;
          c %= w;
          if (r < 0) return std::size_t(p - code);
          row = row_of(r);
        }
        const std::int64_t seg = Min(left, w - c);
        if (row && c < cw) Fill(row + c, std::uint8_t(b), Min(c + seg, cw) - c);
        c += seg;
        left -= seg;
      }
      continue;
    }
    if (b == 0) {  // end of line
      r -= c > 0 ? 1 + (c - 1) / w : 1;
      c = 0;
      if (r < 0) return std::size_t(p - code);
      row = row_of(r);
      continue;
    }
    if (b == 1) return std::size_t(p - code);  // end of frame
    if (b == 2) {                               // delta
      if (end - p < 2) return std::size_t(end - code);
      c += p[0];
      r -= p[1];
      p += 2;
      if (r < 0) return std::size_t(p - code);
      row = row_of(r);
      continue;
    }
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
          if (r < 0) return std::size_t(p - code);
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
  }
  return std::size_t(p - code);
}

}  // namespace qpx::avi
