// An 8-bit RLE (BI_RLE8) frame encoder for the movie tool: runs of three or
// more equal pixels as runs, other stretches of three or more as absolute
// copies, and, given the previous frame, stretches that did not change as
// moves (0, 2, dx, dy) that leave them to the previous picture. Rows are
// written bottom-up, as the decoder reads them.
#pragma once
#include <cstdint>
#include <vector>

namespace qpxtool {

class Rle8Encoder {
 public:
  // pixels: w x h, top row first; prev: the previous frame or null.
  static std::vector<std::uint8_t> Encode(const std::uint8_t* pixels, const std::uint8_t* prev, int w, int h) {
    Rle8Encoder e(w, h);
    for (int r = h - 1; r >= 0; --r) e.row(r, pixels + std::size_t(r) * w, prev ? prev + std::size_t(r) * w : nullptr);
    e.out_.push_back(0);
    e.out_.push_back(1);
    return std::move(e.out_);
  }

 private:
  // Unchanged stretches shorter than this are cheaper to write again.
  static constexpr int kMinSkip = 4;

  Rle8Encoder(int w, int h) : w_(w), r_(h - 1) {}

  void row(int r, const std::uint8_t* cur, const std::uint8_t* prev) {
    int x = 0;
    while (x < w_) {
      if (prev) {
        int u = x;
        while (u < w_ && cur[u] == prev[u]) ++u;
        if (u == w_) return;  // the rest of the row stays
        if (u - x >= kMinSkip || (x == 0 && u > 0)) {
          x = u;
          continue;
        }
      }
      // The changed stretch: up to the next unchanged one worth skipping.
      int end = x;
      if (prev) {
        while (end < w_) {
          if (cur[end] == prev[end]) {
            int u = end;
            while (u < w_ && cur[u] == prev[u]) ++u;
            if (u == w_ || u - end >= kMinSkip) break;
            end = u;
          } else {
            ++end;
          }
        }
      } else {
        end = w_;
      }
      moveTo(r, x);
      span(cur, x, end);
      c_ = end;
      x = end;
    }
  }

  // Moves the decoder's position from (r_, c_) to (r, x), r <= r_.
  void moveTo(int r, int x) {
    if (r != r_ && x < c_) {  // a move cannot go left: end the line first
      out_.push_back(0);
      out_.push_back(0);
      --r_;
      c_ = 0;
    }
    int dx = x - c_, dy = r_ - r;
    while (dx > 0 || dy > 0) {
      const int mx = dx > 255 ? 255 : dx, my = dy > 255 ? 255 : dy;
      out_.insert(out_.end(), {0, 2, std::uint8_t(mx), std::uint8_t(my)});
      dx -= mx, dy -= my;
    }
    r_ = r, c_ = x;
  }

  void span(const std::uint8_t* p, int x, int end) {
    while (x < end) {
      int run = 1;
      while (x + run < end && run < 255 && p[x + run] == p[x]) ++run;
      if (run >= 3) {
        out_.push_back(std::uint8_t(run));
        out_.push_back(p[x]);
        x += run;
        continue;
      }
      // Literal bytes until a run of three starts.
      int lit = 0;
      while (x + lit < end && lit < 255) {
        const int at = x + lit;
        if (at + 2 < end && p[at] == p[at + 1] && p[at] == p[at + 2]) break;
        ++lit;
      }
      if (lit >= 3) {
        out_.push_back(0);
        out_.push_back(std::uint8_t(lit));
        out_.insert(out_.end(), p + x, p + x + lit);
        if (lit & 1) out_.push_back(0);
      } else {
        for (int i = 0; i < lit; ++i) {
          out_.push_back(1);
          out_.push_back(p[x + i]);
        }
      }
      x += lit;
    }
  }

  int w_;
  int r_, c_ = 0;
  std::vector<std::uint8_t> out_;
};

}  // namespace qpxtool
