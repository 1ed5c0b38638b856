// Polygons on the 64 x 32 test screen: span tables recorded by hand, both
// windings, clipping at every edge of the region, the Gouraud dithers, and
// random polygons (corners anywhere in the 32-bit range) that must never
// touch a byte outside the clip region.
#include <climits>
#include <random>

#include "graf_test_util.h"

namespace {

constexpr int kW = 64, kH = 32;

struct Corner {
  sdword x, y;
};
using Screen = std::vector<byte>;

// A Poly block of any number of corners.
class PolyBlock {
 public:
  explicit PolyBlock(const std::vector<Corner>& c) : words_(1 + 2 * c.size()) {
    words_[0] = sdword(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) {
      words_[1 + 2 * i] = c[i].x;
      words_[2 + 2 * i] = c[i].y;
    }
  }
  Poly* get() { return reinterpret_cast<Poly*>(words_.data()); }

 private:
  std::vector<sdword> words_;
};

std::vector<Corner> Reversed(std::vector<Corner> c) {
  std::reverse(c.begin(), c.end());
  return c;
}

class PolyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gt::UseCard("standard");
    initGraphicsData();
    ASSERT_EQ(setGraphicsDriver("tbig.drv"), sbyte(0xFF));
    clrScreen(0);
    clip_ = getScreenClipRgn();
    defaultColor = 7;
  }
  void TearDown() override { deinitGraphics(); }
  void Window(sdword l, sdword t, sdword r, sdword b, sdword ox = 0, sdword oy = 0) {
    *clip_ = QPXClipRgn{l, t, r, b, ox, oy, clip_->next};
  }
  Screen Snap() const { return Screen(videoMemory, videoMemory + kW * kH); }
  // The screen with colour 7 on columns [x0, x1] and rows [y0, y1].
  static Screen Rect(int x0, int y0, int x1, int y1) {
    Screen s(kW * kH, 0);
    for (int y = std::max(y0, 0); y <= std::min(y1, kH - 1); ++y) {
      for (int x = std::max(x0, 0); x <= std::min(x1, kW - 1); ++x) s[y * kW + x] = 7;
    }
    return s;
  }
  static Point* Spans() { return polyBuffer.ptr(); }
  static Point* Colours() { return gouraudBuffer.ptr(); }

  QPXClipRgn* clip_ = nullptr;
};

const std::vector<Corner> kSquareCw = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
const std::vector<Corner> kSquareCcw = {{0, 0}, {0, 10}, {10, 10}, {10, 0}};

enum class Via { kScan, kPutCw, kPutCcw };

void Draw(Via via, const std::vector<Corner>& c) {
  PolyBlock p(c);
  switch (via) {
    case Via::kScan:
      scanPoly(p.get());
      fillPoly();
      break;
    case Via::kPutCw:
      putPolyClockwise(p.get());
      break;
    case Via::kPutCcw:
      putPolyCounterClockwise(p.get());
      break;
  }
}

TEST_F(PolyTest, SquaresThroughEachRoutineAndWinding) {
  struct Case {
    const char* name;
    Via via;
    std::vector<Corner> corners;
    Screen expect;
    bool wrong_direction;
  } cases[] = {
      {"scan cw: bottom row and right column left out", Via::kScan, kSquareCw, Rect(0, 0, 9, 9),
       false},
      {"scan ccw: ends exchanged", Via::kScan, kSquareCcw, Rect(0, 0, 9, 9), false},
      {"put cw: both included", Via::kPutCw, kSquareCw, Rect(0, 0, 10, 10), false},
      {"put ccw", Via::kPutCcw, kSquareCcw, Rect(0, 0, 10, 10), false},
      {"ccw given to put cw", Via::kPutCw, kSquareCcw, Screen(kW * kH, 0), true},
      {"cw given to put ccw", Via::kPutCcw, kSquareCw, Screen(kW * kH, 0), true},
      {"above the top: rows cut", Via::kPutCw, {{5, -5}, {15, -5}, {15, 5}, {5, 5}},
       Rect(5, 0, 15, 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clrScreen(0);
    testing::internal::CaptureStdout();
    Draw(c.via, c.corners);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.wrong_direction ? "Wrong Direction.\n" : "");
    EXPECT_TRUE(Snap() == c.expect);
  }
}

TEST_F(PolyTest, ClippedScanIsRebasedToTheRegion) {
  PolyBlock p({{5, -5}, {15, -5}, {15, 5}, {5, 5}});
  clipPolyClockwise(p.get());
  EXPECT_EQ(polyMinY, 0);
  EXPECT_EQ(polyMaxY, 5);
  EXPECT_EQ(polyHeight, 6);
  EXPECT_EQ(polyStartIndex, 0);
  EXPECT_EQ(polyStopIndex, 5);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Spans()[i].x, 5);
    EXPECT_EQ(Spans()[i].y, 16);
  }
}

TEST_F(PolyTest, EdgeWalkersRecordTheHandWalkedRows) {
  polyStartIndex = 0;
  polyStopIndex = 10;
  struct Case {
    sdword x1, y1, x2, y2;
    byte side;
    std::vector<sdword> xs;  // rows 0, 1, ...
  } cases[] = {
      {0, 0, 3, 2, 1, {0, 2, 3}},
      {0, 0, 3, 2, 0, {0, 1, 3}},
      {2, 0, 6, 3, 1, {2, 3, 5, 6}},
      {2, 0, 0, 3, 0, {2, 1, 1, 0}},
      {4, 0, 4, 2, 0, {4, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2
                                    << " side " << int(c.side));
    for (int i = 0; i < 12; ++i) Spans()[i] = Point{-99, -99};
    scanSide(c.x1, c.y1, c.x2, c.y2, c.side);
    for (std::size_t i = 0; i < c.xs.size(); ++i) {
      EXPECT_EQ(c.side ? Spans()[i].y : Spans()[i].x, c.xs[i]) << "row " << i;
    }
    EXPECT_EQ(Spans()[c.xs.size()].x, -99);
  }
  // Only rows in [polyStartIndex, polyStopIndex], at row - polyStartIndex.
  for (int i = 0; i < 12; ++i) Spans()[i] = Point{-99, -99};
  polyStartIndex = 1;
  polyStopIndex = 2;
  scanSide(2, 0, 6, 3, 1);
  EXPECT_EQ(Spans()[0].y, 3);
  EXPECT_EQ(Spans()[1].y, 5);
  EXPECT_EQ(Spans()[2].y, -99);
  // Horizontal edges, upward vertical ones and an unset window: nothing.
  polyStartIndex = 0;
  polyStopIndex = 10;
  scanSide(0, 4, 9, 4, 0);
  scanSide(3, 5, 3, 1, 0);
  polyStopIndex = -1;
  scanSide(0, 0, 5, 5, 0);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Spans()[i].x, -99);
}

TEST_F(PolyTest, GouraudWalkerStepsColourOnEveryRow) {
  polyStartIndex = 0;
  polyStopIndex = 10;
  // Strict error test: (0,0)-(3,2) gives 0, 1, 3 on the right, 0, 2, 3 on
  // the left, where scanSide gives 0, 2, 3 and 0, 1, 3.
  scanSideGouraud(0, 0, 0, 3, 2, 0x20000, 1);
  scanSideGouraud(0, 0, 0, 3, 2, 0x20000, 0);
  const sdword right[] = {0, 1, 3}, left[] = {0, 2, 3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Spans()[i].y, right[i]) << i;
    EXPECT_EQ(Spans()[i].x, left[i]) << i;
    EXPECT_EQ(Colours()[i].x, i * 0x10000) << i;
    EXPECT_EQ(Colours()[i].y, i * 0x10000) << i;
  }
  // Vertical: rows cut off above the window still advance the colour.
  polyStartIndex = 2;
  scanSideGouraud(5, 1, 100, 5, 4, 400, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Spans()[i].x, 5);
    EXPECT_EQ(Colours()[i].x, 200 + 100 * i);
  }
  // A one-row vertical edge records the halved sum, shifted arithmetically.
  polyStartIndex = 0;
  scanSideGouraud(7, 0, -3, 7, 0, 0, 1);
  EXPECT_EQ(Spans()[0].y, 7);
  EXPECT_EQ(Colours()[0].y, -2);
}

TEST_F(PolyTest, GouraudWalkerOnSteepAndLongStraightEdges) {
  polyStartIndex = 0;
  polyStopIndex = 10;
  // Steep (at most one x step a row), strict test: (0,0)-(2,4) gives
  // 0, 0, 1, 1, 2 where scanSide's test gives 0, 1, 1, 2, 2.
  scanSideGouraud(0, 0, 0, 2, 4, 0x40000, 1);
  const sdword steep[] = {0, 0, 1, 1, 2};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Spans()[i].y, steep[i]) << i;
    EXPECT_EQ(Colours()[i].y, i * 0x10000) << i;
  }
  // Straight down over 14 window rows, both sides: every row in the window
  // gets the end and its colour, the other end of each row and the rows
  // past the window keep what they held.
  polyStartIndex = 3;
  polyStopIndex = 16;
  for (byte side : {0, 1}) {
    SCOPED_TRACE(int(side));
    for (int i = 0; i < 20; ++i) Spans()[i] = Colours()[i] = Point{-99, -98};
    scanSideGouraud(9, 1, 0x1000, 9, 30, 0x1000 + 29 * 0x123, side);
    for (int i = 0; i < 20; ++i) {
      const Point &p = Spans()[i], &c = Colours()[i];
      const bool rec = i < 14;
      EXPECT_EQ(side ? p.y : p.x, rec ? 9 : (side ? -98 : -99)) << i;
      EXPECT_EQ(side ? c.y : c.x, rec ? 0x1000 + (i + 2) * 0x123 : (side ? -98 : -99)) << i;
      EXPECT_EQ(side ? p.x : p.y, side ? -99 : -98) << i;
      EXPECT_EQ(side ? c.x : c.y, side ? -99 : -98) << i;
    }
  }
}

TEST_F(PolyTest, SmallTriangleSpanTables) {
  const std::vector<Corner> tri = {{2, 0}, {6, 3}, {0, 3}};
  for (const auto& corners : {tri, Reversed(tri)}) {
    PolyBlock p(corners);
    scanPoly(p.get());
    ASSERT_EQ(polyHeight, 3);
    const Point scan[] = {{2, 2}, {1, 3}, {1, 5}};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Spans()[i].x, scan[i].x) << i;
      EXPECT_EQ(Spans()[i].y, scan[i].y) << i;
    }
  }
  PolyBlock cw(tri);
  Window(0, 0, kW, kH, 3, 1);
  clipPolyClockwise(cw.get());
  ASSERT_EQ(polyHeight, 4);
  EXPECT_EQ(polyMinY, 1);
  const Point clipped[] = {{5, 6}, {4, 7}, {4, 9}, {3, 10}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Spans()[i].x, clipped[i].x) << i;
    EXPECT_EQ(Spans()[i].y, clipped[i].y) << i;
  }
}

// A convex polygon of n corners around (cx, cy), clockwise on the screen.
std::vector<Corner> RandomConvex(std::mt19937& rng, int cx, int cy, int radius) {
  std::uniform_real_distribution<double> angle(0, 2 * M_PI);
  const int n = 3 + int(rng() % 6);
  std::vector<double> a(n);
  for (double& v : a) v = angle(rng);
  std::sort(a.begin(), a.end());
  std::vector<Corner> c;
  for (double v : a) {
    const Corner k{sdword(std::lround(cx + radius * std::cos(v))),
                   sdword(std::lround(cy + radius * std::sin(v)))};
    if (c.empty() || k.x != c.back().x || k.y != c.back().y) c.push_back(k);
  }
  return c;
}

TEST_F(PolyTest, BothWindingsClipToTheSamePixels) {
  std::mt19937 rng(7);
  for (int k = 0; k < 300; ++k) {
    const auto cw = RandomConvex(rng, 10 + int(rng() % 44), 5 + int(rng() % 22), 2 + int(rng() % 20));
    SCOPED_TRACE(k);
    clrScreen(0);
    Draw(Via::kPutCw, cw);
    const Screen a = Snap();
    clrScreen(0);
    Draw(Via::kPutCcw, Reversed(cw));
    ASSERT_TRUE(Snap() == a);
  }
  // scanPoly accepts either winding, but walks the left chain of a
  // counter-clockwise polygon as a right side: the same pixels only where
  // the sides are vertical, as for the squares above.
}

TEST_F(PolyTest, ClippingAtEachEdgeOfTheRegion) {
  // A 20 x 20 square at caller (10, 6) under regions that cut it on each
  // side: what is drawn is the region's part of the uncut square.
  struct Case {
    const char* name;
    sdword l, t, r, b, ox, oy;
    int x0, y0, x1, y1;  // expected bitmap rectangle, x0 > x1: nothing
  } cases[] = {
      {"whole", 0, 0, kW, kH, 0, 0, 10, 6, 30, 26},
      {"left", 15, 0, kW, kH, -15, 0, 15, 6, 30, 26},
      {"right", 0, 0, 20, kH, 0, 0, 10, 6, 19, 26},
      {"top", 0, 10, kW, kH, 0, -10, 10, 10, 30, 26},
      {"bottom", 0, 0, kW, 12, 0, 0, 10, 6, 30, 11},
      {"all four", 14, 9, 22, 13, -14, -9, 14, 9, 21, 12},
      {"shifted by the origin", 0, 0, kW, kH, 20, 3, 30, 9, 50, 29},
      {"wholly right of it", 0, 0, 8, kH, 0, 0, 1, 0, 0, 0},
      {"wholly left of it", 40, 0, kW, kH, -40, 0, 1, 0, 0, 0},
      {"wholly above it", 0, 28, kW, kH, 0, -28, 1, 0, 0, 0},
      {"wholly below it", 0, 0, kW, 5, 0, 0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clrScreen(0);
    Window(c.l, c.t, c.r, c.b, c.ox, c.oy);
    testing::internal::CaptureStdout();
    Draw(Via::kPutCw, {{10, 6}, {30, 6}, {30, 26}, {10, 26}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(Snap() == (c.x0 > c.x1 ? Screen(kW * kH, 0) : Rect(c.x0, c.y0, c.x1, c.y1)));
  }
  // Above or below: the empty result.
  Window(0, 0, kW, 5);
  PolyBlock p({{0, 10}, {5, 10}, {5, 20}});
  clipPolyClockwise(p.get());
  EXPECT_EQ(polyHeight, 0);
  EXPECT_EQ(polyStopIndex, -1);
}

TEST_F(PolyTest, ARegionCutsRandomPolygonsLikeAMask) {
  // Same translation, region cut to a window: the pixels are the uncut
  // drawing's inside the window, for rows and edges cut anywhere.
  std::mt19937 rng(11);
  for (int k = 0; k < 400; ++k) {
    SCOPED_TRACE(k);
    const auto cw = RandomConvex(rng, int(rng() % 64), int(rng() % 32), 2 + int(rng() % 40));
    const sdword l = sdword(rng() % 40), t = sdword(rng() % 20);
    const sdword r = l + 1 + sdword(rng() % (kW - l)), b = t + 1 + sdword(rng() % (kH - t));
    const sdword ox = sdword(rng() % 9) - 4, oy = sdword(rng() % 9) - 4;
    Window(0, 0, kW, kH, l + ox, t + oy);
    clrScreen(0);
    Draw(Via::kPutCw, cw);
    Screen full = Snap();
    Window(l, t, r, b, ox, oy);
    clrScreen(0);
    Draw(Via::kPutCw, cw);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        if (x < l || x >= r || y < t || y >= b) full[y * kW + x] = 0;
      }
    }
    ASSERT_TRUE(Snap() == full);
  }
}

TEST_F(PolyTest, GouraudDithersOnAShortRamp) {
  // Rows 3 and 4, columns 5 to 12, gl = gr = one half, defaultColor 40: c
  // starts at 0x10000 and falls by 0x1000 a pixel.
  defaultColor = 40;
  polyMinY = 3;
  polyHeight = 2;
  for (int i = 0; i < 2; ++i) {
    Spans()[i] = Point{5, 13};
    Colours()[i] = Point{0x8000, 0x8000};
  }
  const std::vector<byte> plain[2] = {{41, 40, 41, 40, 41, 40, 41, 40},
                                      {41, 41, 40, 41, 40, 41, 40, 41}};
  const std::vector<byte> enh[2] = {{41, 41, 40, 40, 40, 41, 40, 40},
                                    {41, 40, 41, 40, 41, 40, 41, 40}};
  for (bool enhanced : {false, true}) {
    SCOPED_TRACE(enhanced ? "enhanced" : "two-level");
    clrScreen(0);
    enhanced ? fillPolyGouraudEnh() : fillPolyGouraud();
    for (int i = 0; i < 2; ++i) {
      const byte* row = videoMemory + (3 + i) * kW;
      EXPECT_EQ(std::vector<byte>(row + 5, row + 13), (enhanced ? enh : plain)[i]) << "row " << i;
      EXPECT_EQ(row[4], 0);
      EXPECT_EQ(row[13], 0);
    }
  }
  // A rising ramp over 4 pixels: c = 0x8000, 0x12000, 0x1C000, 0x26000
  // (steps of (0x30000 - 0x8000) / 4), wrapping through the byte for a base
  // of 254; only the first and third have bit 15, on even offsets.
  defaultColor = 254;
  polyHeight = 1;
  Spans()[0] = Point{0, 4};
  Colours()[0] = Point{0, 3 << 16};
  clrScreen(0);
  fillPolyGouraud();
  const byte* row = videoMemory + 3 * kW;
  EXPECT_EQ(std::vector<byte>(row, row + 4), (std::vector<byte>{254, 255, 255, 0}));
}

// The Gouraud pixel as the fills define it, one pixel at a time.
byte GouraudPixel(bool enhanced, int i, int row, int x, int l, sdword c, byte base) {
  const unsigned o = unsigned(row * kW + x);
  const int b15 = (c >> 15) & 1, b13 = (c >> 13) & 1, i0 = i & 1;
  int d;
  if (!enhanced) {
    d = b15 && ((o ^ unsigned(i)) & 1) ? 1 : 0;
  } else {
    const int a = int((o ^ unsigned(l)) & 1);
    d = a == 0 && i0 == 0 ? 0 : a == 1 && i0 == 0 ? b15 - (1 - b13) : a == 0 ? (b15 | b13) : 0;
  }
  return byte(base + (c >> 16) + d);
}

TEST_F(PolyTest, GouraudRowsOfEveryLengthMatchThePixelRule) {
  std::mt19937 rng(5);
  for (bool enhanced : {false, true}) {
    SCOPED_TRACE(enhanced ? "enhanced" : "two-level");
    for (int w = 1; w <= 60; ++w) {
      SCOPED_TRACE(w);
      defaultColor = byte(rng());
      polyMinY = int(rng() % 20);
      polyHeight = 4;
      for (int i = 0; i < 4; ++i) {
        const int l = int(rng() % 3);
        Spans()[i] = Point{l, l + w};
        Colours()[i] = Point{sdword(rng() % 0x400000) - 0x200000, sdword(rng() % 0x400000) - 0x200000};
      }
      clrScreen(0);
      enhanced ? fillPolyGouraudEnh() : fillPolyGouraud();
      for (int i = 0; i < 4; ++i) {
        const int l = Spans()[i].x, r = Spans()[i].y, row = polyMinY + i;
        sdword c = Colours()[i].x + 0x8000;
        const sdword step = (Colours()[i].y - c) / (r - l);
        for (int x = l; x < r; ++x, c += step) {
          ASSERT_EQ(videoMemory[row * kW + x], GouraudPixel(enhanced, i, row, x, l, c, defaultColor))
              << "row " << i << " x " << x;
        }
      }
    }
  }
}

TEST_F(PolyTest, GouraudRowsCutByTheRegionKeepTheirColoursAndDither) {
  // Columns cut on the left start with the colour and dither parity they
  // have uncut.
  defaultColor = 10;
  for (bool enhanced : {false, true}) {
    SCOPED_TRACE(enhanced ? "enhanced" : "two-level");
    Window(0, 0, kW, kH);
    polyMinY = 2;
    polyHeight = 3;
    for (int i = 0; i < 3; ++i) {
      Spans()[i] = Point{1 + i, 50 + i};
      Colours()[i] = Point{-0x30000 + i * 0x1234, 0x70000 - i * 0x777};
    }
    clrScreen(0);
    enhanced ? fillPolyGouraudEnh() : fillPolyGouraud();
    Screen full = Snap();
    for (int i = 0; i < kW * kH; ++i) {
      if (i % kW < 13 || i % kW >= 40) full[i] = 0;
    }
    std::memset(videoMemory, 0, kW * kH);
    Window(13, 0, 40, kH);
    enhanced ? fillPolyGouraudEnh() : fillPolyGouraud();
    EXPECT_TRUE(Snap() == full);
  }
}

TEST_F(PolyTest, OutOfContractArgumentsAreClamped) {
  // Reversed Gouraud rows are skipped; the rows after them still draw.
  polyMinY = 0;
  polyHeight = 2;
  Spans()[0] = Point{10, 2};
  Spans()[1] = Point{2, 4};
  Colours()[0] = Colours()[1] = Point{-0x8000, 0};  // c = 0 throughout
  fillPolyGouraud();
  fillPolyGouraudEnh();
  EXPECT_TRUE(Snap() == [] {
    Screen s(kW * kH, 0);
    s[kW + 2] = s[kW + 3] = 7;
    return s;
  }());
  // scanPoly of a polygon far larger than the screen and taller than the
  // buffers: the first 768 rows are recorded, the fill covers the region
  // exactly and stops there.
  clrScreen(0);
  Window(3, 2, 60, 30);
  const sdword g = 1 << 30;
  PolyBlock huge({{-g, -5}, {g, -5}, {g, g}, {-g, g}});
  scanPoly(huge.get());
  EXPECT_EQ(polyStopIndex, g + 5);
  fillPoly();
  EXPECT_TRUE(Snap() == Rect(3, 2, 59, 29));
  // Taller than 32 bits can count: the row counts saturate, and the rows
  // recorded lie far above the screen.
  clrScreen(0);
  PolyBlock tallest({{-g, INT_MIN}, {g, INT_MIN}, {g, INT_MAX}, {-g, INT_MAX}});
  scanPoly(tallest.get());
  EXPECT_EQ(polyStopIndex, INT_MAX);
  EXPECT_EQ(polyHeight, INT_MAX);
  fillPoly();
  EXPECT_TRUE(Snap() == Screen(kW * kH, 0));
  Window(3, 2, 60, 30);
  // A fill told of more rows than the buffers hold.
  clrScreen(0);
  polyMinY = 0;
  polyHeight = INT_MAX;
  for (int i = 0; i < kPolyRows; ++i) Spans()[i] = Point{-100, 100};
  fillPoly();
  EXPECT_TRUE(Snap() == Rect(3, 2, 59, 29));
}

TEST_F(PolyTest, DegeneratePolygonsDrawOnlyTheirEdges) {
  struct Case {
    const char* name;
    std::vector<Corner> corners;
    Screen scan, put;  // scanPoly + fillPoly, putPolyClockwise
  } cases[] = {
      {"one row", {{2, 4}, {9, 4}, {5, 4}}, Screen(kW * kH, 0), Screen(kW * kH, 0)},
      {"one point", {{6, 6}}, Screen(kW * kH, 0), Screen(kW * kH, 0)},
      {"vertical line", {{6, 1}, {6, 5}}, Screen(kW * kH, 0), Rect(6, 1, 6, 5)},
      {"collinear", {{2, 2}, {4, 4}, {8, 8}}, Screen(kW * kH, 0),
       [] {
         Screen s(kW * kH, 0);
         for (int i = 2; i <= 8; ++i) s[i * kW + i] = 7;
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stale spans from an earlier polygon must not come back.
    for (int i = 0; i < kPolyRows; ++i) Spans()[i] = Point{0, 50};
    clrScreen(0);
    Draw(Via::kScan, c.corners);
    EXPECT_TRUE(Snap() == c.scan);
    for (int i = 0; i < kPolyRows; ++i) Spans()[i] = Point{0, 50};
    clrScreen(0);
    Draw(Via::kPutCw, c.corners);
    EXPECT_TRUE(Snap() == c.put);
  }
}

TEST_F(PolyTest, RandomPolygonsNeverTouchAGuardByte) {
  constexpr byte kGuard = 0xA5;
  std::mt19937 rng(1234);
  auto coord = [&](int span) -> sdword {
    switch (rng() % 6) {
      case 0:
        return sdword(rng());  // anywhere in 32 bits
      case 1:
        return (rng() & 1) ? INT_MAX : INT_MIN;
      case 2:
        return (rng() & 1 ? 1 : -1) * sdword((1 << 30) + int(rng() % 3) - 1);
      default:
        return sdword(rng() % (3 * span)) - span;
    }
  };
  for (int k = 0; k < 4000; ++k) {
    const sdword l = sdword(rng() % 20), t = sdword(rng() % 10);
    const sdword r = l + sdword(rng() % (kW - l)), b = t + sdword(rng() % (kH - t));
    Window(l, t, r, b, sdword(rng() % 41) - 20, sdword(rng() % 41) - 20);
    std::memset(videoMemory, kGuard, kW * kH);
    std::vector<Corner> c(1 + rng() % 7);
    for (Corner& v : c) v = Corner{coord(kW), coord(kH)};
    PolyBlock p(c);
    defaultColor = byte(rng() % 0xA5);
    testing::internal::CaptureStdout();
    switch (rng() % 5) {
      case 0:
        scanPoly(p.get());
        fillPoly();
        break;
      case 1:
        putPolyClockwise(p.get());
        break;
      case 2:
        putPolyCounterClockwise(p.get());
        break;
      default: {  // the caller's own walk with whatever globals it set
        polyMinY = coord(kH);
        polyHeight = rng() % 3 ? sdword(rng() % 1000) : coord(kH);
        polyStartIndex = coord(kH);
        polyStopIndex = rng() % 2 ? sdword(std::min<long long>(polyStartIndex + 0LL + rng() % 2000, INT_MAX))
                                  : coord(kH);
        for (std::size_t i = 0; i < c.size(); ++i) {
          const Corner &a = c[i], &z = c[(i + 1) % c.size()];
          scanSideGouraud(a.x, a.y, sdword(rng()), z.x, z.y, sdword(rng()), byte(i & 1));
        }
        rng() % 2 ? fillPolyGouraud() : fillPolyGouraudEnh();
        fillPoly();
      }
    }
    testing::internal::GetCapturedStdout();
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        if (x >= l && x < r && y >= t && y < b) continue;
        ASSERT_EQ(videoMemory[y * kW + x], kGuard) << "k " << k << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
