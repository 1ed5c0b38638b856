// The RLE8 decoder: the codes and the rules movies rely on, clipping to the
// target, and a seeded randomized run against a pixel-at-a-time model on
// exact-size buffers (an overread is caught by the sanitizer build, an
// overwrite by guard bytes).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "rle8.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qpx::avi::DecodeRle8;
using qpx::avi::Rle8Target;

constexpr std::uint8_t kOld = 0xEE, kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 64;

// A target of w x h with the given stride, guarded on both sides.
struct Canvas {
  Canvas(std::int64_t w, std::int64_t h, std::size_t stride) : w(w), h(h), stride(stride) {
    mem.assign(kGuardBytes * 2 + stride * std::size_t(h), kGuard);
    for (std::int64_t r = 0; r < h; ++r)
      for (std::int64_t c = 0; c < w; ++c) at(r, c) = kOld;
  }
  std::uint8_t& at(std::int64_t r, std::int64_t c) { return mem[kGuardBytes + std::size_t(r) * stride + std::size_t(c)]; }
  Rle8Target target() { return {&mem[kGuardBytes], stride, w, h}; }
  // Every byte outside the w x h area is still a guard.
  bool guardsIntact() const {
    for (std::size_t i = 0; i < mem.size(); ++i) {
      const bool inside = i >= kGuardBytes && i < kGuardBytes + stride * std::size_t(h) &&
                          std::int64_t((i - kGuardBytes) % stride) < w;
      if (!inside && mem[i] != kGuard) return false;
    }
    return true;
  }
  std::string rows() {
    std::string s;
    for (std::int64_t r = 0; r < h; ++r) {
      for (std::int64_t c = 0; c < w; ++c) {
        const std::uint8_t v = at(r, c);
        s += v == kOld ? '.' : char(v < 10 ? '0' + v : 'a' + v - 10);
      }
      s += '/';
    }
    return s;
  }
  std::int64_t w, h;
  std::size_t stride;
  Bytes mem;
};

// The decoder reads codes from a heap block of exactly their size.
std::size_t Decode(const Bytes& codes, std::int64_t mw, std::int64_t mh, Canvas& c) {
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[codes.size() ? codes.size() : 1]);
  std::copy(codes.begin(), codes.end(), exact.get());
  return DecodeRle8(exact.get(), codes.size(), mw, mh, c.target());
}

struct Case {
  const char* what;
  std::int64_t mw, mh;  // the movie
  std::int64_t tw, th;  // the target (stride = tw)
  Bytes codes;
  const char* rows;  // top row first; '.' = not written
};

class Rle8Codes : public testing::TestWithParam<Case> {};

TEST_P(Rle8Codes, WriteWhatTheCodesSay) {
  const Case& k = GetParam();
  Canvas c(k.tw, k.th, std::size_t(k.tw));
  Decode(k.codes, k.mw, k.mh, c);
  EXPECT_EQ(c.rows(), k.rows) << k.what;
  EXPECT_TRUE(c.guardsIntact()) << k.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rle8Codes,
    testing::Values(
        Case{"runs fill the bottom row first", 8, 2, 8, 2, {3, 1, 5, 2, 0, 1}, "......../11122222/"},
        // A 10-pixel run 4 before the row end: 4 there, 6 at the start of the row above.
        Case{"a run past the row end goes on above", 8, 2, 8, 2, {4, 7, 10, 9, 0, 1}, "999999../77779999/"},
        Case{"end of line goes to the start of the row above", 8, 3, 8, 3, {2, 1, 0, 0, 3, 2, 0, 0, 1, 3},
             "3......./222...../11....../"},
        Case{"a line ended exactly at the row end moves one row", 4, 2, 4, 2, {4, 1, 0, 0, 4, 2, 0, 1},
             "2222/1111/"},
        // A 0, 2 delta leaves the pixels it passes as they were.
        Case{"a delta keeps what it passes", 8, 2, 8, 2, {2, 5, 0, 2, 3, 1, 2, 6, 0, 1}, ".....66./55....../"},
        Case{"an end of line after a delta past the width goes up as far, plus one", 4, 4, 4, 4,
             {0, 2, 6, 0, 0, 0, 1, 3}, "..../3.../..../..../"},
        Case{"absolute bytes with the padding of an odd count", 8, 1, 8, 1, {0, 3, 4, 5, 6, 0, 1, 9, 0, 1},
             "4569..../"},
        Case{"an absolute copy past the row end goes on above", 4, 2, 4, 2, {2, 1, 0, 4, 5, 6, 7, 8}, "78../1156/"},
        Case{"the end code stops", 4, 1, 4, 1, {1, 1, 0, 1, 1, 2}, "1.../"},
        Case{"a delta above the top stops", 4, 2, 4, 2, {1, 1, 0, 2, 0, 5, 1, 2}, "..../1.../"},
        Case{"a run of the top row past its end stops there", 4, 1, 4, 1, {6, 3, 1, 4}, "3333/"},
        // Wider than the target: clipped, never wrapped into the next row.
        Case{"a wider movie is clipped at the target's width", 8, 2, 5, 2, {8, 1, 8, 2, 0, 1}, "22222/11111/"},
        Case{"a wider movie's run past its own row end", 8, 2, 5, 2, {6, 1, 4, 2, 0, 1}, "22.../11111/"},
        Case{"a taller movie's lower rows are not written", 4, 4, 4, 2, {4, 1, 0, 0, 4, 2, 0, 0, 4, 3, 4, 4},
             "4444/3333/"},
        Case{"a copy cut short by the end of the bytes", 8, 1, 8, 1, {0, 9, 1, 2, 3}, "123...../"},
        Case{"a delta cut short", 4, 1, 4, 1, {1, 1, 0, 2, 3}, "1.../"},
        Case{"a lone byte is ignored", 4, 1, 4, 1, {2}, "..../"}));

// The model: one pixel at a time, the same rules, no shortcuts.
void Model(const Bytes& code, std::int64_t w, std::int64_t h, Canvas& out) {
  std::int64_t r = h - 1, c = 0;
  std::size_t i = 0;
  auto put = [&](std::uint8_t v) {
    if (c >= w) {
      r -= c / w;
      c %= w;
    }
    if (r < 0) return false;
    if (r < out.h && c < out.w) out.at(r, c) = v;
    ++c;
    return true;
  };
  while (i + 2 <= code.size()) {
    const unsigned a = code[i], b = code[i + 1];
    i += 2;
    if (a) {
      for (unsigned k = 0; k < a; ++k)
        if (!put(std::uint8_t(b))) return;
    } else if (b == 0) {
      r -= c > 0 ? 1 + (c - 1) / w : 1;
      c = 0;
      if (r < 0) return;
    } else if (b == 1) {
      return;
    } else if (b == 2) {
      if (i + 2 > code.size()) return;
      c += code[i];
      r -= code[i + 1];
      i += 2;
      if (r < 0) return;
    } else {
      for (unsigned k = 0; k < b; ++k) {
        if (i >= code.size()) return;
        if (!put(code[i++])) return;
      }
      if (b & 1) ++i;
    }
  }
}

TEST(Rle8Model, RandomCodesDecodeAsThePixelModelSays) {
  unsigned seed = 20261224;
  if (const char* s = std::getenv("QPX_TEST_SEED")) seed = unsigned(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  for (int iter = 0; iter < 3000; ++iter) {
    const std::int64_t mw = 1 + rng() % 40, mh = 1 + rng() % 12;
    // Targets narrower, wider, shorter and taller than the movie; strides beyond the width.
    const std::int64_t tw = 1 + rng() % 48, th = 1 + rng() % 14;
    const std::size_t stride = std::size_t(tw + rng() % 3);
    Bytes codes;
    const int ops = int(rng() % 40);
    for (int k = 0; k < ops; ++k) {
      switch (rng() % 8) {
        case 0: codes.insert(codes.end(), {0, 0}); break;
        case 1: codes.insert(codes.end(), {0, 2, std::uint8_t(rng() % 20), std::uint8_t(rng() % 3)}); break;
        case 2: {
          const std::uint8_t n = std::uint8_t(3 + rng() % 30);
          codes.insert(codes.end(), {0, n});
          for (int j = 0; j < n + (n & 1); ++j) codes.push_back(std::uint8_t(rng() % 10));
          break;
        }
        case 3: codes.push_back(std::uint8_t(rng())); break;  // anything at all
        default: codes.insert(codes.end(), {std::uint8_t(1 + rng() % 60), std::uint8_t(rng() % 10)}); break;
      }
    }
    if (rng() % 4 == 0 && !codes.empty()) codes.resize(rng() % codes.size());  // cut anywhere
    Canvas got(tw, th, stride), want(tw, th, stride);
    Decode(codes, mw, mh, got);
    Model(codes, mw, mh, want);
    ASSERT_EQ(got.mem, want.mem) << "seed " << seed << " (QPX_TEST_SEED), iteration " << iter << ", movie " << mw
                                 << "x" << mh << ", target " << tw << "x" << th;
    ASSERT_TRUE(got.guardsIntact()) << "seed " << seed << ", iteration " << iter;
  }
}

}  // namespace
