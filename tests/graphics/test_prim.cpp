// Drawing primitives on a small screen (the 64 x 32 test driver), checked
// pixel by pixel against what the clip region allows.
#include <algorithm>
#include <set>

#include "graf_test_util.h"

namespace {

using gt::Bytes;
using Pixels = std::set<std::pair<int, int>>;

class Prim : public ::testing::Test {
 protected:
  void SetUp() override {
    gt::UseCard("standard");
    initGraphicsData();
    ASSERT_EQ(setGraphicsDriver("tbig.drv"), sbyte(0xFF));
    clrScreen(0);
    clip_ = getScreenClipRgn();
  }
  void TearDown() override {
    for (HClass<Bitmap>& b : bitmaps_) HAny<void>(b.handle).release();
    deinitGraphics();
  }
  // Window of columns [l, r) and rows [t, b) with origin (ox, oy).
  void Window(int l, int t, int r, int b, int ox = 0, int oy = 0) {
    *clip_ = QPXClipRgn{l, t, r, b, ox, oy, clip_->next};
  }
  byte At(int x, int y) const { return videoMemory[y * 64 + x]; }
  // The set pixels, as (x, y).
  Pixels Set() const {
    Pixels s;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 64; ++x) {
        if (At(x, y)) s.insert({x, y});
      }
    }
    return s;
  }
  HClass<Bitmap> MakeBitmap(int w, int h, const Bytes& pixels, int hx = 0, int hy = 0) {
    HClass<Bitmap> b = AsBitmap(QPXBitmap::Create(w, h));
    std::memcpy(b->pixels(), pixels.data(), pixels.size());
    b->hotX = hx;
    b->hotY = hy;
    bitmaps_.push_back(b);
    return b;
  }

  QPXClipRgn* clip_ = nullptr;
  std::vector<HClass<Bitmap>> bitmaps_;
};

TEST_F(Prim, SpansAreCutAtEveryEdgeNotShifted) {
  Window(10, 5, 20, 15);  // caller (0, 0) is column 10, row 5
  struct Case {
    int x, y, n;
    bool vertical;
    int first, last;  // covered columns (horizontal) or rows (vertical), -1: none
  } cases[] = {
      {-3, 0, 5, false, 10, 11},   // starts left of the window: shortened
      {8, 0, 5, false, 18, 19},    // runs past the right edge
      {0, -1, 5, false, -1, -1},   // row above
      {0, 10, 5, false, -1, -1},   // row below (bottom is exclusive)
      {0, 0, 0, false, -1, -1},    // length 0
      {0, 0, -4, false, -1, -1},   // negative length
      {-100, 3, 1000, false, 10, 19},
      {0, -2, 5, true, 5, 7},
      {9, 8, 5, true, 13, 14},
      {10, 0, 5, true, -1, -1},    // column = right: outside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.n << (c.vertical ? " v" : " h"));
    clrScreen(0);
    if (c.vertical) {
      putVLine(c.x, c.y, c.n, 5);
    } else {
      putHLine(c.x, c.y, c.n, 5);
    }
    Pixels want;
    for (int i = c.first; c.first >= 0 && i <= c.last; ++i) {
      want.insert(c.vertical ? std::make_pair(c.x + 10, i) : std::make_pair(i, c.y + 5));
    }
    EXPECT_EQ(Set(), want);
  }
}

TEST_F(Prim, SpansOfEveryLengthCoverExactlyTheirPixels) {
  // Short rows are stored several bytes at a time, the last store
  // overlapping the one before: every length and a few start columns.
  for (int x : {0, 1, 3, 7, 13}) {
    for (int n = 0; n <= 64; ++n) {
      SCOPED_TRACE(testing::Message() << x << " " << n);
      clrScreen(0);
      putHLine(x, 3, n, 7);
      Pixels want;
      for (int i = x; i < std::min(x + n, 64); ++i) want.insert({i, 3});
      ASSERT_EQ(Set(), want);
    }
  }
}

TEST_F(Prim, OriginTranslatesAndPixelsOutsideAreNeitherWrittenNorRead) {
  Window(4, 2, 12, 6, 10, 1);
  putPixel(0, 0, 9);  // column 4 + 10, outside the window: nothing
  EXPECT_TRUE(Set().empty());
  Window(4, 2, 30, 6, 10, 1);
  putPixel(0, 0, 9);
  EXPECT_EQ(At(14, 3), 9);
  EXPECT_EQ(getPixel(0, 0), 9);
  videoMemory[0] = 3;
  EXPECT_EQ(getPixel(-14, -3), 0);  // column 0 is outside the window
  clrScreen(2);  // ignores the window
  EXPECT_EQ(Set().size(), 64u * 32u);
}

TEST_F(Prim, BarsAndXorFiguresClipAndCombine) {
  Window(2, 2, 10, 10);
  putBar(-1, -1, 4, 3, 7);
  Pixels want;
  for (int y = 2; y < 4; ++y) {
    for (int x = 2; x < 5; ++x) want.insert({x, y});
  }
  EXPECT_EQ(Set(), want);
  putBar(0, 0, 0, 5, 1);
  putBar(0, 0, 5, -1, 1);
  EXPECT_EQ(Set(), want);

  putXorBar(1, 0, 4, 1, 7);  // clears (3..4, 2), sets (5..6, 2)
  EXPECT_EQ(At(3, 2), 0);
  EXPECT_EQ(At(2, 2), 7);
  EXPECT_EQ(At(5, 2), 7);
  putXorRectangle(1, 0, 4, 1, 7);  // height 1: the top edge only, undoes it
  EXPECT_EQ(Set(), want);
  putXorHLine(0, 0, 2, 1);
  putXorVLine(0, 0, 2, 1);
  EXPECT_EQ(At(2, 2), 7);  // XORed twice
  EXPECT_EQ(At(3, 2), 6);
  EXPECT_EQ(At(2, 3), 6);
}

TEST_F(Prim, RectangleOutlines) {
  struct Case {
    int x, y, w, h;
    std::vector<std::pair<int, int>> pixels;
  } cases[] = {
      {10, 0, -4, 1, {{6, 0}, {7, 0}, {8, 0}, {9, 0}}},
      {3, 3, 1, 5, {{3, 3}, {3, 7}, {3, 4}, {3, 5}, {3, 6}}},  // top, bottom, left only
      {3, 3, 2, 2, {{3, 3}, {4, 3}, {3, 4}, {4, 4}}},
      {5, 5, 3, -3, {{5, 2}, {6, 2}, {7, 2}, {5, 4}, {6, 4}, {7, 4}, {5, 3}, {7, 3}}},
      {3, 3, 0, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.w << "," << c.h);
    clrScreen(0);
    putRectangle(c.x, c.y, c.w, c.h, 4);
    EXPECT_EQ(Set(), Pixels(c.pixels.begin(), c.pixels.end()));
  }
}

TEST_F(Prim, BoxStylesDrawFaceThenEdges) {
  auto rows = [&](int w, int h) {
    std::vector<std::string> r;
    for (int y = 0; y < h; ++y) {
      std::string s;
      for (int x = 0; x < w; ++x) {
        const byte p = At(x, y);
        s += p == kBoxFace ? 'f' : p == kBoxLight ? 'L' : p == kBoxDark ? 'd' : '.';
      }
      r.push_back(s);
    }
    return r;
  };
  putBox(0, 0, 4, 3, 0);
  EXPECT_EQ(rows(4, 3), (std::vector<std::string>{"LLLd", "Lffd", "dddd"}));
  clrScreen(0);
  putBox(0, 0, 4, 3, 1);
  EXPECT_EQ(rows(4, 3), (std::vector<std::string>{"dddd", "dffL", "dLLL"}));
  clrScreen(0);
  putBox(0, 0, 5, 5, 2);
  EXPECT_EQ(rows(5, 5), (std::vector<std::string>{"LLLLd", "LLLdd", "LLfdd", "Ldddd", "ddddd"}));
  clrScreen(0);
  putBox(0, 0, 3, 3, 3);
  EXPECT_EQ(rows(4, 4), (std::vector<std::string>{"ddd.", "dff.", "dff.", "...."}));
  clrScreen(0);
  putBox(0, 0, 2, 2, 0);  // no face
  EXPECT_EQ(rows(2, 2), (std::vector<std::string>{"Ld", "dd"}));
  clrScreen(0);
  putBox(0, 0, 5, 5, 4);
  EXPECT_TRUE(Set().empty());
}

// Plain Bresenham with the error terms of the whole line, for comparison.
Pixels Reference(int x0, int y0, int x1, int y1) {
  Pixels s;
  const int dx = x1 - x0, dy = y1 - y0, adx = std::abs(dx), ady = std::abs(dy);
  const int sx = dx > 0 ? 1 : -1, sy = dy > 0 ? 1 : -1;
  int x = x0, y = y0;
  if (2 * ady < 2 * adx) {
    for (int e = 2 * ady - adx;; e += 2 * ady, x += sx) {
      s.insert({x, y});
      if (x == x1) break;
      if (e >= 0) y += sy, e -= 2 * adx;
    }
  } else {
    for (int e = 2 * adx - ady;; e += 2 * adx, y += sy) {
      s.insert({x, y});
      if (y == y1) break;
      if (e >= 0) x += sx, e -= 2 * ady;
    }
  }
  return s;
}

TEST_F(Prim, LinesInEveryOctantIncludeBothEnds) {
  const int cx = 30, cy = 15;
  const std::pair<int, int> ends[] = {{40, 18}, {40, 12}, {20, 18}, {20, 12},
                                      {33, 28}, {27, 28}, {33, 2},  {27, 2},
                                      {40, 25}, {20, 5},  {30, 25}, {45, 15}};
  for (auto [x1, y1] : ends) {
    SCOPED_TRACE(testing::Message() << x1 << "," << y1);
    clrScreen(0);
    putLine(cx, cy, x1, y1, 3);
    EXPECT_EQ(Set(), Reference(cx, cy, x1, y1));
  }
  clrScreen(0);
  putLine(5, 5, 5, 5, 3);
  EXPECT_EQ(Set(), (Pixels{{5, 5}}));
}

TEST_F(Prim, ClippedLinesStayInsideTheWindow) {
  Window(10, 5, 30, 20);
  putLine(-20, 0, -5, 10, 3);  // both ends left of the window
  EXPECT_TRUE(Set().empty());
  // Lines through the window in all directions, with end points outside.
  const int lines[][4] = {{-15, -10, 40, 30}, {40, 30, -15, -10}, {-5, 20, 25, -8},
                          {7, -9, 12, 30},    {-30, 3, 60, 9},    {25, -3, -4, 18}};
  for (const auto& l : lines) {
    SCOPED_TRACE(testing::Message() << l[0] << "," << l[1] << " " << l[2] << "," << l[3]);
    clrScreen(0);
    putLine(l[0], l[1], l[2], l[3], 3);
    const auto s = Set();
    EXPECT_FALSE(s.empty());
    for (auto [x, y] : s) {
      EXPECT_TRUE(x >= 10 && x < 30 && y >= 5 && y < 20) << x << "," << y;
    }
  }
  // A line with one end inside runs from that end to the edge.
  clrScreen(0);
  putLine(5, 5, 50, 5 + 45 / 3, 3);
  auto s = Set();
  EXPECT_TRUE(s.count({15, 10}));
  EXPECT_TRUE(s.count({29, 14}) || s.count({29, 15}));
}

TEST_F(Prim, LineToMovesThePen) {
  defaultColor = 6;
  currentXPos = 0;
  currentYPos = 0;
  putLineTo(10, 20);
  EXPECT_EQ(currentXPos, 10);
  EXPECT_EQ(currentYPos, 20);
  clrScreen(0);
  putLineTo(10, 25);
  EXPECT_EQ(Set(), Reference(10, 20, 10, 25));
  EXPECT_EQ(At(10, 20), 6);
  putLineTo(-100, -100);  // outside the screen: nothing, the pen moves anyway
  EXPECT_EQ(currentXPos, -100);
}

TEST_F(Prim, ImagesTransparentOrOpaqueClippedAtTheHotSpot) {
  const Bytes pix = {1, 0, 2, 0, 3, 0};  // 3 x 2
  HClass<Bitmap> b = MakeBitmap(3, 2, pix, 1, 1);
  videoMemory[1] = 9;
  putImage(1, 1, b, 0);  // hot spot (1, 1): top-left at (0, 0)
  EXPECT_EQ(Bytes(videoMemory, videoMemory + 3), (Bytes{1, 9, 2}));
  EXPECT_EQ(Bytes(videoMemory + 64, videoMemory + 67), (Bytes{0, 3, 0}));
  putImage(1, 1, b, kPutOpaque);
  EXPECT_EQ(Bytes(videoMemory, videoMemory + 3), (Bytes{1, 0, 2}));
  // Clipped at the left edge of a window: the source follows the offset.
  clrScreen(0);
  Window(10, 0, 64, 32);
  putImage(-1, 1, b, kPutOpaque);  // top-left at caller (-2, 0)
  EXPECT_EQ(At(10, 0), 2);
  EXPECT_EQ(At(10, 1), 0);
  EXPECT_EQ(At(9, 0), 0);
  putImage(0, 0, HClass<Bitmap>(), 0);  // empty handle: nothing
  // putLetter: no hot spot, shades from the colour.
  HClass<Bitmap> g = MakeBitmap(3, 1, {1, 0, 3}, 5, 5);
  clrScreen(0);
  putLetter(0, 0, g, 100);
  EXPECT_EQ(At(10, 0), 100);
  EXPECT_EQ(At(11, 0), 0);
  EXPECT_EQ(At(12, 0), 102);
}

TEST_F(Prim, GetImageCopiesTheClippedRectangleAndReusesEqualBlocks) {
  for (int i = 0; i < 64 * 32; ++i) videoMemory[i] = byte(i % 64 + 1);
  HClass<Bitmap> b = AsBitmap(QPXBitmap::Create(20, 10));
  bitmaps_.push_back(b);
  std::memset(b->pixels(), 0xEE, 200);
  HClass<Bitmap> got = getImage(-5, 0, 10, 20, b);  // 10 x 20: same size, reused
  EXPECT_EQ(got.handle, b.handle);
  EXPECT_EQ(got->width, 10);
  EXPECT_EQ(got->height, 20);
  EXPECT_EQ(got->pixels()[0], 0xEE);  // outside the screen: kept
  EXPECT_EQ(got->pixels()[5], 1);     // column 0
  EXPECT_EQ(got->pixels()[19 * 10 + 9], 5);
  // A different size releases the block and makes a new one.
  HClass<Bitmap> other = getImage(60, 30, 8, 8, got);
  bitmaps_.back() = other;
  EXPECT_EQ(other->width, 8);
  EXPECT_EQ(other->widthCode(), 3);
  EXPECT_EQ(other->pixels()[0], 61);
  EXPECT_EQ(other->pixels()[1 * 8 + 3], 64);
}

}  // namespace
