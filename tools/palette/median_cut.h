// Median cut over a colour histogram, shared by the asset tools.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "colour.h"

namespace qpxtool {

// Reduces a weighted colour histogram to at most `want` representative colours. The boxes are
// index ranges that together cover the one `colours` array without overlap, so a split sorts just
// its own range and cuts it in two. When splitting ends, each range is averaged, weighted by `n`.
struct Count {
  std::uint32_t rgb;
  std::uint64_t n;
};

// Median cut: split the box with the widest channel at its weighted median
// until there are `want` boxes; each box gives its weighted mean.
inline std::vector<Rgb> MedianCut(std::vector<Count> colours, int want) {
  struct Box {
    std::size_t begin, end;
  };
  auto channel = [](std::uint32_t rgb, int c) { return int((rgb >> (16 - 8 * c)) & 255); };
  std::vector<Box> boxes{{0, colours.size()}};
  while (int(boxes.size()) < want) {
    int best = -1, bestRange = 0, bestChannel = 0;
    for (int i = 0; i < int(boxes.size()); ++i) {
      if (boxes[i].end - boxes[i].begin < 2) continue;
      for (int c = 0; c < 3; ++c) {
        int lo = 255, hi = 0;
        for (std::size_t k = boxes[i].begin; k < boxes[i].end; ++k) {
          lo = std::min(lo, channel(colours[k].rgb, c));
          hi = std::max(hi, channel(colours[k].rgb, c));
        }
        // The strict comparison keeps the earliest box and channel on a tie, and a box of
        // identical colours is never chosen.
        if (hi - lo > bestRange) best = i, bestRange = hi - lo, bestChannel = c;
      }
    }
    if (best < 0) break;
    // A copy, because boxes[best] is overwritten before b.end is used.
    Box b = boxes[best];
    std::sort(colours.begin() + std::ptrdiff_t(b.begin), colours.begin() + std::ptrdiff_t(b.end),
              [&](const Count& x, const Count& y) {
                return channel(x.rgb, bestChannel) < channel(y.rgb, bestChannel);
              });
    std::uint64_t total = 0, acc = 0;
    for (std::size_t k = b.begin; k < b.end; ++k) total += colours[k].n;
    std::size_t mid = b.begin + 1;
    // Stopping before the last colour leaves both halves non-empty: counts 1, 1, 8 are cut before
    // the third.
    for (std::size_t k = b.begin; k < b.end - 1; ++k) {
      acc += colours[k].n;
      mid = k + 1;
      if (acc * 2 >= total) break;
    }
    boxes[best] = {b.begin, mid};
    boxes.push_back({mid, b.end});
  }
  std::vector<Rgb> out;
  for (const Box& b : boxes) {
    double r = 0, g = 0, bl = 0, n = 0;
    for (std::size_t k = b.begin; k < b.end; ++k) {
      const double w = double(colours[k].n);
      r += w * channel(colours[k].rgb, 0), g += w * channel(colours[k].rgb, 1);
      bl += w * channel(colours[k].rgb, 2), n += w;
    }
    // Each box needs a non-zero total here, so an empty histogram must not be passed in.
    out.push_back({r / n, g / n, bl / n});
  }
  return out;
}

}  // namespace qpxtool
