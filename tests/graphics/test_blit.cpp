// Scaled, mirrored, turned, shaded and rotated bitmaps and the perspective
// fills, on the 64 x 32 test screen.
#include <algorithm>
#include <map>
#include <random>

#include "Mathqv9m.h"
#include "graf_test_util.h"

namespace {

using gt::Bytes;
constexpr int kW = 64, kH = 32;

class Blit : public ::testing::Test {
 protected:
  void SetUp() override {
    gt::UseCard("standard");
    initGraphicsData();
    ASSERT_EQ(setGraphicsDriver("tbig.drv"), sbyte(0xFF));
    clrScreen(0);
    clip_ = getScreenClipRgn();
    QPXVideo::initStat();
  }
  void TearDown() override {
    for (HClass<Bitmap>& b : bitmaps_) HAny<void>(b.handle).release();
    polyMinY = 0, polyStartIndex = 0, polyStopIndex = -1;
    QPXVideo::shadeDark = QPXVideo::shadeLight = nullptr;
    deinitGraphics();
  }
  void Window(int l, int t, int r, int b, int ox = 0, int oy = 0) {
    *clip_ = QPXClipRgn{l, t, r, b, ox, oy, clip_->next};
  }
  byte At(int x, int y) const { return videoMemory[y * kW + x]; }
  Bytes Screen() const { return Bytes(videoMemory, videoMemory + kW * kH); }
  // A w x h bitmap whose pixel (c, r) is 1 + c + 16 r: every one distinct
  // and opaque, so a draw shows exactly which source pixel went where.
  HClass<Bitmap> Numbered(int w, int h, int hx = 0, int hy = 0) {
    Bytes p;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) p.push_back(byte(1 + c + 16 * r));
    return Make(w, h, p, hx, hy);
  }
  HClass<Bitmap> Make(int w, int h, const Bytes& pixels, int hx = 0, int hy = 0) {
    HClass<Bitmap> b = AsBitmap(QPXBitmap::Create(w, h));
    EXPECT_TRUE(b.isValid());
    if (!pixels.empty()) std::memcpy(b->pixels(), pixels.data(), pixels.size());
    b->hotX = hx;
    b->hotY = hy;
    bitmaps_.push_back(b);
    return b;
  }
  // Shade tables of the test's own (a bring-up without QPXVideo::init has none).
  void ShadeTables(byte (*dark)(dword), byte (*light)(dword)) {
    for (dword i = 0; i < QPXVideo::kShadeTableSize; ++i) dark_[i] = dark(i), light_[i] = light(i);
    QPXVideo::shadeDark = dark_;
    QPXVideo::shadeLight = light_;
  }
  static byte Num(int c, int r) { return byte(1 + c + 16 * r); }
  // The screen must hold exactly `want` at the listed places and 0 elsewhere.
  struct Px {
    int x, y;
    byte v;
  };
  void ExpectOnly(const std::vector<Px>& want) const {
    Bytes expect(kW * kH, 0);
    for (const Px& p : want) expect[p.y * kW + p.x] = p.v;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        ASSERT_EQ(int(At(x, y)), int(expect[y * kW + x])) << "at " << x << "," << y;
  }
  QPXVideoStatistics Stat() const {
    QPXVideoStatistics s;
    QPXVideo::getStat(&s);
    return s;
  }

  QPXClipRgn* clip_ = nullptr;
  std::vector<HClass<Bitmap>> bitmaps_;
  byte dark_[QPXVideo::kShadeTableSize], light_[QPXVideo::kShadeTableSize];
};

std::vector<int> Runs(std::initializer_list<int> runs) {
  std::vector<int> v;
  int src = 0;
  for (int n : runs) {
    v.insert(v.end(), n, src);
    ++src;
  }
  return v;
}

TEST_F(Blit, ZoomPicksRowsAndColumnsByTheSourceStep) {
  HClass<Bitmap> b = Numbered(8, 4);
  struct Case {
    const char* name;
    unsigned scale;
    std::vector<int> cols, rows;  // source column / row of each screen column / row
  } cases[] = {
      {"0.5x", 0x20000, {0, 2, 4, 6}, {0, 2}},
      {"1x", 0x10000, Runs({1, 1, 1, 1, 1, 1, 1, 1}), Runs({1, 1, 1, 1})},
      {"2x", 0x8000, Runs({2, 2, 2, 2, 2, 2, 2, 2}), Runs({2, 2, 2, 2})},
      // 0x10000 / 3.7 = 17712: column k starts at the first j with j * 17712 >= k * 65536.
      {"3.7x", 17712, Runs({4, 4, 4, 3, 4, 4, 3, 4}), Runs({4, 4, 4, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clrScreen(0);
    bmpZoomImage(2, 1, b, c.scale);
    std::vector<Px> want;
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      for (std::size_t j = 0; j < c.cols.size(); ++j)
        want.push_back({2 + int(j), 1 + int(i), Num(c.cols[j], c.rows[i])});
    ExpectOnly(want);
  }
}

TEST_F(Blit, ZoomAnchorsTheScaledHotSpotAndClipsWithoutShifting) {
  // Hot spot (10, 5) at half size: drawn from 5 and 2.5 (truncated to 2)
  // screen pixels before the point. The origin moves (100, 100) to (40, 20).
  Window(0, 0, kW, kH, -60, -80);
  HClass<Bitmap> b = Numbered(16, 8, 10, 5);
  bmpZoomImage(100, 100, b, 0x20000);
  std::vector<Px> want;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 8; ++c) want.push_back({35 + c, 18 + r, Num(2 * c, 2 * r)});
  ExpectOnly(want);

  // The same draw through a window that cuts two columns and a row on each
  // side: the rest stays where it was.
  clrScreen(0);
  Window(37, 19, 41, 21, -97, -99);
  bmpZoomImage(100, 100, b, 0x20000);
  std::vector<Px> cut;
  for (const Px& p : want)
    if (p.x >= 37 && p.x < 41 && p.y >= 19 && p.y < 21) cut.push_back(p);
  ExpectOnly(cut);
}

TEST_F(Blit, FlipsMirrorsAndTurnsArePermutationsOfTheSource) {
  const int w = 4, h = 3;
  // Hot spot (1, 2) and the point (20, 10): every variant puts the source's
  // hot-spot pixel... where its own rule says, checked pixel for pixel.
  HClass<Bitmap> b = Numbered(w, h, 1, 2);
  const int x = 20, y = 10;
  struct Case {
    const char* name;
    std::function<void()> draw;
    std::function<Px(int c, int r)> where;  // screen place of source (c, r)
  } cases[] = {
      // Flipped: the hot spot counts from the bottom, rows reversed.
      {"flip", [&] { bmpZoomFlipImage(x, y, b, 0x10000); },
       [&](int c, int r) { return Px{x - 1 + c, y + (2 - h + 1) + (h - 1 - r), 0}; }},
      {"inv", [&] { bmpZoomInvImage(x, y, b, 0x10000); },
       [&](int c, int r) { return Px{x + (1 - w + 1) + (w - 1 - c), y - 2 + r, 0}; }},
      {"invflip", [&] { bmpZoomInvFlipImage(x, y, b, 0x10000); },
       [&](int c, int r) { return Px{x + (1 - w + 1) + (w - 1 - c), y + (2 - h + 1) + (h - 1 - r), 0}; }},
      {"scale16", [&] { bmpZoomImageScale(x, y, b, 16); },
       [&](int c, int r) { return Px{x - 1 + c, y - 2 + r, 0}; }},
      // Clockwise: source (c, r) at (X0 - r, Y0 + c), X0 = x + hy, Y0 = y - hx.
      {"rot90", [&] { bmpZoomImageScaleRot90(x, y, b, 16); },
       [&](int c, int r) { return Px{x + 2 - r, y - 1 + c, 0}; }},
      {"rot180", [&] { bmpZoomImageScaleRot180(x, y, b, 16); },
       [&](int c, int r) { return Px{x + 1 - c, y + 2 - r, 0}; }},
      {"rot270", [&] { bmpZoomImageScaleRot270(x, y, b, 16); },
       [&](int c, int r) { return Px{x - 2 + r, y + 1 - c, 0}; }},
      // Corner anchored, hot spot ignored.
      {"maprot90", [&] { bmpZoomImageScaleMapRot90(x, y, b, 16); },
       [&](int c, int r) { return Px{x + h - 1 - r, y + c, 0}; }},
      {"maprot180", [&] { bmpZoomImageScaleMapRot180(x, y, b, 16); },
       [&](int c, int r) { return Px{x + w - 1 - c, y + h - 1 - r, 0}; }},
      {"maprot270", [&] { bmpZoomImageScaleMapRot270(x, y, b, 16); },
       [&](int c, int r) { return Px{x + r, y + w - 1 - c, 0}; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clrScreen(0);
    k.draw();
    std::vector<Px> want;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        Px p = k.where(c, r);
        p.v = Num(c, r);
        want.push_back(p);
      }
    ExpectOnly(want);
  }
  // The turned hot spot lands on the point.
  for (auto turn : {bmpZoomImageScaleRot90, bmpZoomImageScaleRot180, bmpZoomImageScaleRot270}) {
    clrScreen(0);
    turn(x, y, b, 16);
    EXPECT_EQ(At(x, y), Num(1, 2));
  }
}

TEST_F(Blit, QuarterTurnOfAFourByTwoImageAndScaledTurns) {
  HClass<Bitmap> b = Numbered(4, 2);
  bmpZoomImageScaleRot90(10, 5, b, 16);
  // Two columns by four rows, source row 0 in the rightmost column.
  std::vector<Px> want;
  for (int c = 0; c < 4; ++c) {
    want.push_back({10, 5 + c, Num(c, 0)});
    want.push_back({9, 5 + c, Num(c, 1)});
  }
  ExpectOnly(want);
  // Doubled (shift 15): every source pixel becomes a 2 x 2 block.
  clrScreen(0);
  bmpZoomImageScaleMapRot90(10, 5, b, 15);
  std::vector<Px> big;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 2; ++r)
      for (int d = 0; d < 4; ++d) big.push_back({10 + 2 * (1 - r) + d % 2, 5 + 2 * c + d / 2, Num(c, r)});
  ExpectOnly(big);
}

TEST_F(Blit, ShiftFormMatchesTheSixteenSixteenForm) {
  HClass<Bitmap> b = Numbered(6, 5, 2, 4);
  for (int s : {14, 15, 17, 18}) {
    SCOPED_TRACE(s);
    clrScreen(0);
    bmpZoomImage(30, 12, b, unsigned(1) << s);
    const Bytes want = Screen();
    clrScreen(0);
    bmpZoomImageScale(30, 12, b, byte(s | 0x40));  // only the low five bits count
    EXPECT_EQ(Screen(), want);
    clrScreen(0);
    bmpZoomImageScaleMap(30, 12, b, byte(s));
    EXPECT_EQ(Screen(), want);
  }
}

TEST_F(Blit, TransparentSourceAndShadedVariants) {
  ShadeTables([](dword i) { return byte(i * 7 + 1); }, [](dword i) { return byte(i * 13 + 5); });
  // Colour 0 is never written by the copying and shading variants.
  HClass<Bitmap> b = Make(2, 1, {0, 9});
  clrScreen(3);
  bmpZoomImage(0, 0, b, 0x8000);
  EXPECT_EQ(At(0, 0), 3);
  EXPECT_EQ(At(1, 0), 3);
  EXPECT_EQ(At(2, 0), 9);
  // Colour c at level l: dark[c * 64 + l - 1] for l > 0, light[c * 64 - l] else.
  for (sbyte level : {sbyte(5), sbyte(0), sbyte(-7), sbyte(127), sbyte(-128)}) {
    SCOPED_TRACE(int(level));
    clrScreen(3);
    bmpZoomImageShadeScaleRot180(1, 0, b, 16, level);
    // The last colour row of the tables is cut at their end, not read past.
    const long i = level > 0 ? 9 * 64 + level - 1 : 9 * 64 - level;
    EXPECT_EQ(At(0, 0), level > 0 ? QPXVideo::shadeDark[i] : QPXVideo::shadeLight[i]);
    EXPECT_EQ(At(1, 0), 3);
  }
  HClass<Bitmap> top = Make(1, 1, {255});
  bmpZoomImageShadeScale(5, 5, top, 16, 127);
  EXPECT_EQ(At(5, 5), QPXVideo::shadeDark[QPXVideo::kShadeTableSize - 1]);
  // The shaded zoom reads the screen pixel: value v darkens by v - 1,
  // negative values lighten.
  HClass<Bitmap> s = Make(3, 1, {2, 0, byte(-4)});
  clrScreen(20);
  bmpZoomShadedImage(0, 0, s, 0x10000);
  EXPECT_EQ(At(0, 0), QPXVideo::shadeDark[20 * 64 + 1]);
  EXPECT_EQ(At(1, 0), 20);
  EXPECT_EQ(At(2, 0), QPXVideo::shadeLight[20 * 64 + 4]);
}

TEST_F(Blit, RotationByQuarterTurnsEqualsTheTurnedDraws) {
  HClass<Bitmap> b = Numbered(5, 3, 2, 1);
  struct Case {
    sdword angle;
    std::function<void()> same;
  } cases[] = {
      {0, [&] { putImage(30, 15, b, 0); }},
      {16384, [&] { bmpZoomImageScaleRot270(30, 15, b, 16); }},  // counter-clockwise
      {32768, [&] { bmpZoomImageScaleRot180(30, 15, b, 16); }},
      {49152, [&] { bmpZoomImageScaleRot90(30, 15, b, 16); }},
      {-16384, [&] { bmpZoomImageScaleRot90(30, 15, b, 16); }},
      {65536, [&] { putImage(30, 15, b, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    clrScreen(0);
    c.same();
    const Bytes want = Screen();
    clrScreen(0);
    bmpRotImage(30, 15, b, c.angle, 0x10000);
    EXPECT_EQ(Screen(), want);
  }
  // A quarter turn puts the pixel right of the hot spot above it.
  clrScreen(0);
  bmpRotImage(30, 15, b, 16384, 0x10000);
  EXPECT_EQ(At(30, 15), Num(2, 1));
  EXPECT_EQ(At(30, 14), Num(3, 1));
  // Half size at angle 0 keeps every other pixel.
  HClass<Bitmap> big = Numbered(8, 8, 4, 4);
  clrScreen(0);
  bmpRotImage(30, 15, big, 0, 0x20000);
  EXPECT_EQ(At(30, 15), Num(4, 4));
  EXPECT_EQ(At(31, 15), Num(6, 4));
  EXPECT_EQ(At(28, 13), Num(0, 0));
  EXPECT_EQ(At(32, 15), 0);
}

TEST_F(Blit, RotationAtAnyAngleReadsThePixelItsInverseMappingNames) {
  // Every drawn pixel must be the source pixel at (u >> 10, v >> 10) of the
  // inverse mapping, and about the image's area must be drawn.
  HClass<Bitmap> b = Numbered(7, 5, 3, 2);
  for (sdword angle : {5461, 12345, 40000, -3000, 65535}) {
    for (unsigned scale : {0x10000u, 0xC000u, 0x18000u}) {
      SCOPED_TRACE(testing::Message() << angle << " " << scale);
      clrScreen(0);
      bmpRotImage(30, 15, b, angle, scale);
      const long long co = iCos(angle), si = iSin(angle);
      const long long du = (co * scale) >> 26, dv = (si * scale) >> 26;
      int drawn = 0;
      for (int Y = 0; Y < kH; ++Y)
        for (int X = 0; X < kW; ++X) {
          if (!At(X, Y)) continue;
          ++drawn;
          const long long u = 3 * 1024 + du * (X - 30) - dv * (Y - 15);
          const long long v = 2 * 1024 + dv * (X - 30) + du * (Y - 15);
          ASSERT_EQ(At(X, Y), Num(int(u >> 10), int(v >> 10))) << X << "," << Y;
        }
      const double area = 35.0 * 65536.0 / scale * 65536.0 / scale;
      EXPECT_GT(drawn, 0.6 * area);
      EXPECT_LT(drawn, 1.4 * area);
    }
  }
}

// The clipped scan of a clockwise polygon, walked row by row the plain way
// (Bresenham per edge, later edges overwriting shared rows), for a region
// of the whole screen at origin 0: the spans [l, r) per screen row.
std::map<int, std::pair<int, int>> PlainSpans(const long long (*v)[2]) {
  int top = 3, bot = 3;
  for (int i = 3; i >= 0; --i) {
    if (v[i][1] < v[top][1]) top = i;
    if (v[i][1] > v[bot][1]) bot = i;
  }
  std::map<int, long long> side[2];
  auto walk = [&](long long x1, long long y1, long long x2, long long y2, int s) {
    if (x1 == x2) {
      for (long long y = y1; y <= y2; ++y) side[s][int(y)] = x1;
      return;
    }
    if (y1 == y2) return;
    const long long ax = 2 * std::llabs(x2 - x1), ay = 2 * std::llabs(y2 - y1);
    const bool first = (s == 1 && x2 > x1) || (s == 0 && x2 < x1);
    long long x = first ? x1 : x2, y = first ? y1 : y2;
    const long long ex = first ? x2 : x1, ey = first ? y2 : y1;
    const long long sx = ex > x ? 1 : -1, sy = ey > y ? 1 : -1;
    long long e = ax - ay / 2;
    for (;;) {
      side[s][int(y)] = x;
      if (y == ey) break;
      while (e >= 0) x += sx, e -= ay;
      e += ax;
      y += sy;
    }
  };
  for (int s = 1; s >= 0; --s)
    for (int i = top; i != bot;) {
      const int j = (i + (s ? 1 : 3)) % 4;
      walk(v[i][0], v[i][1], v[j][0], v[j][1], s);
      i = j;
    }
  std::map<int, std::pair<int, int>> out;
  for (int y = int(v[top][1]); y <= v[bot][1]; ++y) {
    if (y < 0 || y >= kH || !side[0].count(y) || !side[1].count(y)) continue;
    out[y] = {int(std::clamp<long long>(side[0][y], 0, kW)), int(std::clamp<long long>(side[1][y] + 1, 0, kW))};
  }
  return out;
}

TEST_F(Blit, RotationCoversExactlyTheScannedPolygon) {
  // A pixel is drawn exactly when it lies in the polygon's scanned spans,
  // its inverse mapping falls inside the bitmap and the source pixel there
  // is not 0. The small opaque bitmap gives rows of a few pixels; the wide
  // ones with holes give rows long enough for the loops that draw many
  // pixels at once, and their last partial group, the last one drawn whole
  // on the screen at every scale.
  struct Source {
    int w, h, hx, hy;
  };
  for (const Source src : {Source{9, 6, 4, 3}, Source{45, 23, 20, 11}, Source{24, 12, 12, 6}}) {
    Bytes pixels;
    for (int r = 0; r < src.h; ++r)
      for (int c = 0; c < src.w; ++c)
        pixels.push_back(src.w < 16 || (c * 7 + r * 3) % 5 ? byte(1 + (c + 16 * r) % 255) : 0);
    HClass<Bitmap> b = Make(src.w, src.h, pixels, src.hx, src.hy);
    for (sdword angle : {0, 3000, 5461, 9000, 16384, 20000, 30000, 47000, 60000}) {
      for (unsigned scale : {0x10000u, 0x9000u, 0x14000u}) {
        SCOPED_TRACE(testing::Message() << src.w << " " << angle << " " << scale);
        clrScreen(0);
        const int x = 32, y = 16;
        bmpRotImage(x, y, b, angle, scale);
        const long long co = iCos(angle), si = iSin(angle), sc = scale;
        const long long corner[4][2] = {{-src.hx, -src.hy},
                                        {src.w - src.hx, -src.hy},
                                        {src.w - src.hx, src.h - src.hy},
                                        {-src.hx, src.h - src.hy}};
        long long v[4][2];
        for (int i = 0; i < 4; ++i) {
          const long long px = corner[i][0], py = corner[i][1];
          v[i][0] = x + (((((px * co) >> 3) + ((py * si) >> 3)) / sc + 1) >> 1);
          v[i][1] = y + (((((py * co) >> 3) - ((px * si) >> 3)) / sc + 1) >> 1);
        }
        const auto spans = PlainSpans(v);
        const long long du = (co * sc) >> 26, dv = (si * sc) >> 26;
        for (int Y = 0; Y < kH; ++Y)
          for (int X = 0; X < kW; ++X) {
            const long long u = src.hx * 1024 + du * (X - x) - dv * (Y - y);
            const long long w = src.hy * 1024 + dv * (X - x) + du * (Y - y);
            auto it = spans.find(Y);
            const bool in = it != spans.end() && X >= it->second.first && X < it->second.second &&
                            u >= 0 && (u >> 10) < src.w && w >= 0 && (w >> 10) < src.h;
            const int want = in ? pixels[std::size_t((w >> 10) * src.w + (u >> 10))] : 0;
            ASSERT_EQ(int(At(X, Y)), want) << X << "," << Y;
          }
      }
    }
  }
}

TEST_F(Blit, StatisticsCountersAdvanceAsDocumented) {
  HClass<Bitmap> b = Numbered(8, 4);     // width code 3
  HClass<Bitmap> odd = Numbered(6, 4);   // width code 0
  struct Case {
    const char* name;
    std::function<void()> draw;
    QPXVideoStatistics want;  // zoomBlits, zoomRows, rotBlits, rotSteps, scaleBlits, scaleRows, -, fill
  } cases[] = {
      {"zoom 1:1 is a plain put", [&] { bmpZoomImage(0, 0, b, 0x10000); }, {}},
      {"zoom 2x", [&] { bmpZoomImage(0, 0, b, 0x8000); }, {1, 8, 0, 0, 0, 0, 0, 0}},
      // Cut at the top and the left: two more.
      {"zoom cut", [&] { bmpZoomImage(-1, -1, b, 0x8000); }, {1, 2 + 7, 0, 0, 0, 0, 0, 0}},
      {"zoom rejected", [&] { bmpZoomImage(kW, 0, b, 0x8000); }, {}},
      // The mirrored one also counts its right cut.
      {"inv cut right", [&] { bmpZoomInvImage(kW - 3 + 7, 0, b, 0x10000); }, {1, 1 + 4, 0, 0, 0, 0, 0, 0}},
      {"scale power of two", [&] { bmpZoomImageScale(0, 0, b, 15); }, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"scale odd width", [&] { bmpZoomImageScale(0, 0, odd, 15); }, {0, 0, 0, 0, 1, 8, 0, 0}},
      {"scale 1:1 shortcut", [&] { bmpZoomImageScale(0, 0, odd, 16); }, {}},
      {"scale rejected still counts", [&] { bmpZoomImageScale(kW, 0, odd, 15); }, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"turn odd width", [&] { bmpZoomImageScaleRot90(10, 0, odd, 16); }, {0, 0, 0, 0, 1, 6, 0, 0}},
      {"empty handle", [&] { bmpZoomImageScale(0, 0, HClass<Bitmap>(), 15); }, {}},
      // 2 per call, 2 per scanned row (3 rows + the bottom one).
      {"rotate", [&] { bmpRotImage(10, 10, b, 0, 0x10000); }, {0, 0, 1, 2 + 2 * 5, 0, 0, 0, 0}},
      // ... and 1 per pixel inside the source when the width code is 0.
      {"rotate odd", [&] { bmpRotImage(10, 10, odd, 0, 0x10000); }, {0, 0, 1, 2 + 2 * 5 + 24, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPXVideo::initStat();
    c.draw();
    const QPXVideoStatistics s = Stat();
    EXPECT_EQ(s.zoomBlits, c.want.zoomBlits);
    EXPECT_EQ(s.zoomRows, c.want.zoomRows);
    EXPECT_EQ(s.rotateBlits, c.want.rotateBlits);
    EXPECT_EQ(s.rotateSteps, c.want.rotateSteps);
    EXPECT_EQ(s.scaleBlits, c.want.scaleBlits);
    EXPECT_EQ(s.scaleRows, c.want.scaleRows);
    EXPECT_EQ(s.unused, 0u);
    EXPECT_EQ(s.fillSteps, c.want.fillSteps);
  }
}

// Spans straight into the span buffer, the way a caller's scan leaves them.
void SetSpans(sdword first, const std::vector<std::pair<sdword, sdword>>& spans) {
  auto* p = reinterpret_cast<sdword*>(QPXMemHandles::GetPtr(polyBuffer.handle));
  for (std::size_t i = 0; i < spans.size(); ++i) {
    p[2 * i] = spans[i].first;
    p[2 * i + 1] = spans[i].second;
  }
  polyMinY = first;
  polyStartIndex = 0;
  polyStopIndex = sdword(spans.size()) - 1;
}

TEST_F(Blit, FloorFillOnATinyView) {
  // 64 x 64 texture, texel (c, r) = (c + 3 r) & 0xFF (0 included).
  Bytes tex(4096);
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 64; ++c) tex[r * 64 + c] = byte(c + 3 * r);
  HClass<Bitmap> t = Make(64, 64, tex);
  auto T = [](int c, int r) { return byte(c + 3 * r); };
  clrScreen(200);
  // Horizon at (10, 5); rows 3 to 8, columns 10 to 20 inclusive. Angle 0,
  // view (0, 1, 0): u = 65536 / d, v = 256 (X - 10) / d.
  SetSpans(3, {{10, 20}, {10, 20}, {10, 20}, {10, 20}, {10, 20}, {10, 20}});
  const sdword view[3] = {0, 1, 0};
  bmpFloorFill(10, 5, view, t, 0);
  for (int X = 10; X <= 20; ++X) {
    SCOPED_TRACE(X);
    EXPECT_EQ(At(X, 5), 200);                 // the horizon row is skipped
    EXPECT_EQ(At(X, 6), T(0, (X - 10) / 4));   // d = 1
    EXPECT_EQ(At(X, 7), T(32, (X - 10) / 8));  // d = 2: u = 32768
    // d = -1 and -2: v runs backwards from 0, wrapping to row 63.
    EXPECT_EQ(At(X, 4), T(0, X == 10 ? 0 : (64 - (X - 10 + 3) / 4) % 64));
    EXPECT_EQ(At(X, 3), T(32, X == 10 ? 0 : (64 - (X - 10 + 7) / 8) % 64));
  }
  EXPECT_EQ(At(9, 6), 200);
  EXPECT_EQ(At(21, 6), 200);
  // Spans reaching outside the region are cut to it; rows outside are skipped.
  clrScreen(200);
  Window(12, 4, 15, 7);
  SetSpans(-5, std::vector<std::pair<sdword, sdword>>(40, {-100, 1000}));
  bmpFloorFill(-2, 1, view, t, 0);  // horizon row 5 in screen terms
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      if (x < 12 || x >= 15 || y < 4 || y >= 7 || y == 5) {
        ASSERT_EQ(At(x, y), 200) << x << "," << y;
      }
  EXPECT_EQ(At(12, 6), T(0, 0));
  // A texture smaller than 64 x 64 is refused.
  clrScreen(200);
  Window(0, 0, kW, kH);
  SetSpans(6, {{10, 20}});
  bmpFloorFill(10, 5, view, Numbered(16, 16), 0);
  EXPECT_EQ(At(10, 6), 200);
}

TEST_F(Blit, FloorFillRowsOfEveryLengthFollowThePixelRule) {
  // Rows 1 to 64 texels long (the loops that draw many texels at once and
  // their last partial group), above and below the horizon, at angles of
  // every quadrant, against the texel rule evaluated one pixel at a time.
  Bytes tex(4096);
  std::mt19937 rng(7);
  for (byte& b : tex) b = byte(rng());
  HClass<Bitmap> t = Make(64, 64, tex);
  const sdword view[3] = {1000, 3000, 500};
  for (sdword angle : {0, 5000, 23000, 40000, 61000}) {
    SCOPED_TRACE(angle);
    clrScreen(0);
    std::vector<std::pair<sdword, sdword>> spans;
    for (int r = 0; r < kH; ++r) {
      const int len = 1 + (r * 2 + angle) % 64;
      const int xl = (r * 5) % (kW - len + 1);
      spans.push_back({xl, xl + len - 1});
    }
    SetSpans(0, spans);
    const int X0 = 30, Y0 = 11;
    bmpFloorFill(X0, Y0, view, t, angle);
    const long long co = iCos(angle), si = iSin(angle);
    auto m = [](long long a, long long b) { return (a * b) >> 12; };
    const long long ua = m(-si, view[0]) + m(co, view[2]), va = m(co, view[0]) - m(-si, view[2]);
    const long long A = m(co, view[1]) << zoomFactor, B = -(m(-si, view[1]) << zoomFactor);
    for (int R = 0; R < kH; ++R) {
      const long long d = R - Y0;
      for (int X = 0; X < kW; ++X) {
        const bool in = d != 0 && X >= spans[R].first && X <= spans[R].second;
        if (!in) {
          ASSERT_EQ(At(X, R), 0) << X << "," << R;
          continue;
        }
        const long long su = m(-si, view[1]) / d, sv = m(co, view[1]) / d;
        const long long u = (spans[R].first - X0) * su + A / d + ua + (X - spans[R].first) * su;
        const long long v = (spans[R].first - X0) * sv + B / d + va + (X - spans[R].first) * sv;
        ASSERT_EQ(At(X, R), tex[((u & 0xFC00) >> 10) + ((v & 0xFC00) >> 4)]) << X << "," << R;
      }
    }
  }
}

TEST_F(Blit, SideFillOnATinyView) {
  HClass<Bitmap> t = Numbered(16, 16);  // (c, r) = 1 + c + 16 r
  t->pixels()[16 * 3 + 5] = 0;          // one transparent texel
  clrScreen(200);
  // Horizon (10, 2), view (4, 0, 0), angle 0: column D = col - 10 gets
  // texture column (2^14 / D) >> 6 and row step 256 / D (8.8), so texture row
  // ((256 / D) (R - 2)) >> 8. D = 0 is skipped.
  SetSpans(9, std::vector<std::pair<sdword, sdword>>(5, {0, 11}));
  const sdword view[3] = {4, 0, 0};
  bmpSideFill(10, 2, view, t, 0, 6);
  for (int R = 0; R < 11; ++R) {
    SCOPED_TRACE(R);
    // D = -1: column -256 & 15 = 0, row 2 - R.
    EXPECT_EQ(At(9, R), R <= 2 ? Num(0, 2 - R) : 200);
    EXPECT_EQ(At(10, R), 200);
    // D = 1: column 0, row R - 2 below the limit 6.
    EXPECT_EQ(At(11, R), R >= 2 && R < 8 ? Num(0, R - 2) : 200);
    // D = 2: row (R - 2) / 2.
    EXPECT_EQ(At(12, R), R >= 2 ? Num(0, (R - 2) / 2) : 200);
  }
  // D = 3: column 85 & 15 = 5, row step 85: rows 2-5 read row 0, 6-8 row 1,
  // 9 and 10 row 2, ... and the transparent texel (5, 3) is not drawn.
  EXPECT_EQ(At(13, 5), Num(5, 0));
  EXPECT_EQ(At(13, 6), Num(5, 1));
  EXPECT_EQ(At(13, 10), Num(5, 2));
  EXPECT_EQ(At(13, 11), 200);  // the bottom row is exclusive
  // 2 per call, 3 per column with a texture column (four of five).
  EXPECT_EQ(Stat().fillSteps, 2u + 3 * 4);
}

// Random draws of every kind with random arguments into a window; the
// bytes around it are guards that must never change.
TEST_F(Blit, RandomDrawsNeverWriteOutsideTheRegion) {
  ShadeTables([](dword i) { return byte(i); }, [](dword i) { return byte(~i); });
  std::mt19937 rng(1234);
  auto R = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<HClass<Bitmap>> pool;
  for (int w : {1, 2, 3, 5, 8, 16, 64})
    for (int h : {1, 2, 7, 64}) {
      Bytes p(std::size_t(w) * h);
      for (byte& v : p) v = byte(R(0, 3) ? R(1, 255) : 0);
      pool.push_back(Make(w, h, p, R(-70, 70), R(-70, 70)));
    }
  pool.push_back(Make(0, 5, {}));
  pool.push_back(Make(5, 0, {}));
  pool.push_back(HClass<Bitmap>());
  const unsigned scales[] = {0, 1, 2, 0x100, 0x4000, 0x8000, 0xFFFF, 0x10000, 0x10001, 0x20000,
                             0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  const sdword angles[] = {0, 1, 16383, 16384, 16385, 32767, 32768, 32769, 49151, 49152, 49153, 65535, 65536, -1,
                           -16384, 0x7FFFFFFF, -0x7FFFFFFF - 1};
  constexpr byte kGuard = 0xEE;
  for (int iter = 0; iter < 4000; ++iter) {
    const int l = R(0, 20), t = R(0, 10), r = l + R(0, 30), b = t + R(0, 15);
    std::memset(videoMemory, kGuard, kW * kH);
    Window(l, t, r, b, R(-80, 80), R(-40, 40));
    HClass<Bitmap> bm = pool[std::size_t(R(0, int(pool.size()) - 1))];
    const sdword x = R(0, 9) ? R(-100, 100) : (R(0, 1) ? 0x7FFFFFFF : -0x7FFFFFFF - 1);
    const sdword y = R(0, 9) ? R(-100, 100) : (R(0, 1) ? 0x3FFFFFFF : -0x3FFFFFFF);
    const unsigned scale = R(0, 2) ? scales[R(0, 12)] : unsigned(rng());
    const byte shift = byte(R(0, 255));
    const sbyte level = sbyte(R(-128, 127));
    const sdword angle = R(0, 1) ? angles[R(0, 16)] : sdword(rng());
    sdword view[3] = {R(-1000, 1000), R(-1000, 1000), R(-1000, 1000)};
    if (R(0, 4) == 0) view[R(0, 2)] = sdword(rng());
    switch (R(0, 17)) {
      case 0: bmpZoomImage(x, y, bm, scale); break;
      case 1: bmpZoomFlipImage(x, y, bm, scale); break;
      case 2: bmpZoomInvImage(x, y, bm, scale); break;
      case 3: bmpZoomInvFlipImage(x, y, bm, scale); break;
      case 4: bmpZoomShadedImage(x, y, bm, scale); break;
      case 5: bmpZoomImageScale(x, y, bm, shift); break;
      case 6: bmpZoomImageScaleRot90(x, y, bm, shift); break;
      case 7: bmpZoomImageScaleRot180(x, y, bm, shift); break;
      case 8: bmpZoomImageScaleRot270(x, y, bm, shift); break;
      case 9: bmpZoomImageScaleMapRot90(x, y, bm, shift); break;
      case 10: bmpZoomImageScaleMapRot180(x, y, bm, shift); break;
      case 11: bmpZoomImageScaleMapRot270(x, y, bm, shift); break;
      case 12: bmpZoomImageShadeScale(x, y, bm, shift, level); break;
      case 13: bmpZoomImageShadeScaleRot90(x, y, bm, shift, level); break;
      case 14: bmpZoomImageShadeScaleRot270(x, y, bm, shift, level); break;
      case 15: bmpRotImage(x, y, bm, angle, scale); break;
      default: {
        std::vector<std::pair<sdword, sdword>> spans(std::size_t(R(1, 40)));
        for (auto& s : spans) s = {R(-100, 100), R(-100, 100)};
        SetSpans(R(-50, 80), spans);
        if (R(0, 3) == 0) polyStartIndex = R(-900, 900), polyStopIndex = R(-900, 900);
        zoomFactor = byte(R(0, 3) ? 8 : R(0, 255));
        if (R(0, 1))
          bmpFloorFill(R(-50, 50), R(-50, 50), view, bm, angle);
        else
          bmpSideFill(R(-50, 50), R(-50, 50), view, bm, angle, R(-5, 100));
        zoomFactor = 8;
      }
    }
    const int cl = std::max(l, 0), ct = std::max(t, 0), cr = std::min(r, kW), cb = std::min(b, kH);
    for (int yy = 0; yy < kH; ++yy)
      for (int xx = 0; xx < kW; ++xx)
        if (xx < cl || xx >= cr || yy < ct || yy >= cb) {
          ASSERT_EQ(At(xx, yy), kGuard) << "iteration " << iter << " at " << xx << "," << yy;
        }
  }
}

}  // namespace
