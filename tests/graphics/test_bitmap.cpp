// Bitmap blocks: width codes, line indexes, unscaled and scaled draws,
// aggregates, pixel by pixel against expected rasters.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "grafqv9m.h"

namespace {

// A target of w x h pixels filled with `fill`.
HClass<QPXBitmap> Canvas(sdword w, sdword h, byte fill = 0xEE) {
  HClass<QPXBitmap> b = QPXBitmap::Create(w, h);
  // The default fill 0xEE is the value Rows prints as '.', so pixels a draw left alone stand out
  // in the expected rasters.
  std::memset(b->pixels(), fill, std::size_t(w) * std::size_t(h));
  return b;
}

// A bitmap from rows of digits ('0'-'9', 'a'-'f' as hex).
HClass<QPXBitmap> FromRows(const std::vector<std::string>& rows) {
  // The width comes from the first row alone, so each row must have that length and there must be
  // at least one row.
  const sdword w = sdword(rows[0].size()), h = sdword(rows.size());
  HClass<QPXBitmap> b = QPXBitmap::Create(w, h);
  for (sdword y = 0; y < h; ++y)
    for (sdword x = 0; x < w; ++x)
      b->pixels()[y * w + x] = byte(std::stoi(std::string(1, rows[y][x]), nullptr, 16));
  return b;
}

// The target as rows of hex digits, '.' for the fill value 0xEE.
std::vector<std::string> Rows(HClass<QPXBitmap> b) {
  std::vector<std::string> out;
  for (sdword y = 0; y < b->height; ++y) {
    std::string r;
    for (sdword x = 0; x < b->width; ++x) {
      const byte p = b->pixels()[y * b->width + x];
      // The fill test comes first, since 0xEE would otherwise print as 'e'. Only the low four bits
      // are shown: 0x13 and 3 both print '3'.
      r += p == 0xEE ? '.' : "0123456789abcdef"[p & 15];
    }
    out.push_back(r);
  }
  return out;
}

// Ends a test bitmap. The attachment goes first because its handle is stored in the bitmap's own
// block. The caller's handle is then emptied, so a second call returns at once.
void Free(HClass<QPXBitmap>& b) {
  if (!b.ptr()) return;
  b->releaseAttachment();
  HAny<void>(b.handle).release();
  b = HClass<QPXBitmap>();
}

void PushRegion(HClass<QPXBitmap> b, sdword l, sdword t, sdword r, sdword bot, sdword ox = 0,
                sdword oy = 0) {
  // Right and bottom are exclusive: 1, 1, 5, 4 admits columns 1 to 4 and rows 1 to 3.
  pushClipRgn(AsBitmap(b), QPXClipRgn{l, t, r, bot, ox, oy, QPX_NULL_HANDLE});
}

// A bitmap ends through its handle with whatever it has attached: nothing,
// a clip stack, a palette, a line-index table. Both views end the same way.
TEST(BitmapHandles, DestroyReleasesTheAttachmentWithTheBitmap) {
  const auto live = [] { return QPXMem::MallocCount - QPXMem::FreeCount; };
  // The order matters: each index is compared with kind() below, so nothing is 0, a clip stack 1,
  // a palette 2 and line indexes 3.
  const std::function<void(HClass<QPXBitmap>)> attach[] = {
      [](HClass<QPXBitmap>) {},
      [](HClass<QPXBitmap> b) {
        PushRegion(b, 0, 0, 4, 4);
        PushRegion(b, 1, 1, 3, 3);
      },
      [](HClass<QPXBitmap> b) {
        HSimple<byte> palette;
        ASSERT_TRUE(palette.resize(768));
        b->attachment = palette.handle;
        // The handle alone does not say what is attached; the kind has to be set with it.
        b->setKind(Bitmap::kPalette);
      },
      [](HClass<QPXBitmap> b) { b->createLineIndexes(); },
  };
  for (std::size_t kind = 0; kind < std::size(attach); ++kind) {
    for (bool as_bitmap : {false, true}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << (as_bitmap ? " Bitmap" : " QPXBitmap"));
      // Counted before the bitmap exists, so equality at the end requires both its block and
      // everything attached to be freed.
      const sdword before = live();
      HClass<QPXBitmap> b = FromRows({"1234", "5678", "9abc", "def0"});
      attach[kind](b);
      EXPECT_EQ(b->kind(), kind);
      if (as_bitmap) {
        HClass<Bitmap> view = AsBitmap(b);
        view.destroy();
        EXPECT_EQ(view.handle, QPX_NULL_HANDLE);
      } else {
        b.destroy();
        EXPECT_EQ(b.handle, QPX_NULL_HANDLE);
      }
      EXPECT_EQ(live(), before);
    }
  }
}

// For a power of two the code is its exponent, as 256 = 2^8 gives 8. Other widths, such as 3 and
// 320, give 0, which width 1 also has as 2^0. Width 0 gives 31.
TEST(BitmapCreate, WidthCodesAndHeader) {
  struct {
    sdword w;
    word code;
  } cases[] = {{1, 0}, {2, 1}, {256, 8}, {320, 0}, {0, 31}, {3, 0}, {1024, 10}};
  for (auto c : cases) {
    HClass<QPXBitmap> b = QPXBitmap::Create(c.w, 2);
    ASSERT_TRUE(b.ptr()) << c.w;
    EXPECT_EQ(b->widthCode(), c.code) << c.w;
    EXPECT_EQ(b->kind(), 0);
    EXPECT_EQ(b->attachment, QPX_NULL_HANDLE);
    EXPECT_EQ(b->hotX, 0);
    EXPECT_EQ(b->width, c.w);
    EXPECT_EQ(b->height, 2);
    // The block needs 20 bytes of header plus the pixels, 660 for 320 x 2. It may be larger, hence
    // the comparison with >=.
    EXPECT_EQ(QPXMem::GetPtrSize(b.ptr()) >= dword(c.w * 2 + 20), true);
    Free(b);
  }
}

TEST(BitmapCreate, ReusesTheHandleKeepingContents) {
  HClass<QPXBitmap> b = FromRows({"1234"});
  b->hotX = 7;
  b->createLineIndexes();
  HClass<QPXBitmap> again = QPXBitmap::Create(2, 3, b);
  EXPECT_EQ(again.handle, b.handle);
  EXPECT_EQ(again->width, 2);
  EXPECT_EQ(again->height, 3);
  EXPECT_EQ(again->hotX, 0);
  EXPECT_EQ(again->widthCode(), 1);
  EXPECT_EQ(again->kind(), 0);  // dropped, not released: the caller owns the old table
  EXPECT_EQ(again->pixels()[0], 1);
  // The bytes stay in sequence while the shape changes: 1 2 3 4 was one row of four and is now two
  // rows of two, so index 3 is column 1 of row 1. Indexes 4 and 5 lie past the old pixels and are
  // not checked.
  EXPECT_EQ(again->pixels()[3], 4);
  Free(again);
}

TEST(BitmapCreate, RefusesSizesNoBlockCanHold) {
  // Besides negative sides, these reach the limits of 32-bit sizes: 0x40000000 x 2 is 2^31, 65536
  // x 65536 is 2^32 and would wrap to 0, and 0x7FFFFFFF x 1 fits a signed value only until the
  // header is added.
  const sdword cases[][2] = {{-1, 4}, {4, -1}, {0x40000000, 2}, {65536, 65536}, {0x7FFFFFFF, 1}};
  for (auto& c : cases) EXPECT_FALSE(QPXBitmap::Create(c[0], c[1]).isValid()) << c[0] << "x" << c[1];
}

TEST(BitmapLineIndexes, LeadingAndTrailingCounts) {
  HClass<QPXBitmap> b = FromRows({"0050", "7000", "0000", "1001", "0110"});
  b->createLineIndexes();
  ASSERT_EQ(b->kind(), Bitmap::kLineIndexes);
  auto* t = static_cast<const QPXLineIndex*>(QPXMemHandles::GetPtr(b->attachment));
  ASSERT_NE(t, nullptr);
  // Pairs of leading and trailing zeros. A blank row counts wholly as trailing, {0, 4}, and zeros
  // between drawn pixels, as in "1001", are not counted.
  const word expect[][2] = {{2, 1}, {0, 3}, {0, 4}, {0, 0}, {1, 1}};
  for (int r = 0; r < 5; ++r) {
    EXPECT_EQ(t[r].leading, expect[r][0]) << r;
    EXPECT_EQ(t[r].trailing, expect[r][1]) << r;
  }
  // A second call replaces the table; a clip stack is popped away first.
  PushRegion(b, 0, 0, 4, 5);
  PushRegion(b, 1, 1, 2, 2);
  // A bitmap has one kind of attachment at a time, so pushing a region displaced the line indexes.
  EXPECT_EQ(b->kind(), Bitmap::kClipStack);
  b->createLineIndexes();
  EXPECT_EQ(b->kind(), Bitmap::kLineIndexes);
  Free(b);
}

TEST(BitmapPut, OpaqueAndTransparentWithHotSpot) {
  HClass<QPXBitmap> img = FromRows({"120", "034"});
  img->hotX = 1;
  img->hotY = 1;
  HClass<QPXBitmap> t = Canvas(5, 4);
  // The hot spot, image pixel (1, 1), lands on (2, 2), so the top-left corner is at (1, 1). Mode 0
  // writes the zeros; mode 1 below leaves the target showing through them.
  img->put({2, 2}, 0, AsBitmap(t));
  EXPECT_EQ(Rows(t), (std::vector<std::string>{".....", ".120.", ".034.", "....."}));
  std::memset(t->pixels(), 0xEE, 20);
  img->put({2, 2}, 1, AsBitmap(t));
  EXPECT_EQ(Rows(t), (std::vector<std::string>{".....", ".12..", "..34.", "....."}));
  Free(img);
  Free(t);
}

TEST(BitmapPut, ClippedAtEveryEdgeOfTheRegion) {
  // Region columns 1..4, rows 1..3 of a 6 x 5 target, origin (1, 0).
  HClass<QPXBitmap> img = FromRows({"123", "456", "789"});
  struct {
    sdword x, y;
    std::vector<std::string> rows;
  } cases[] = {
      {-2, 0, {"......", ".3....", ".6....", ".9....", "......"}},   // left
      {-2, -1, {"......", ".6....", ".9....", "......", "......"}},  // top-left corner
      {2, 2, {"......", "......", "......", "...12.", "......"}},    // bottom and right
      {1, -2, {"......", "..789.", "......", "......", "......"}},   // top
      {4, 0, {"......", "......", "......", "......", "......"}},    // right of it
      {-5, 0, {"......", "......", "......", "......", "......"}},   // left of it
  };
  for (auto& c : cases) {
    HClass<QPXBitmap> t = Canvas(6, 5);
    PushRegion(t, 1, 1, 5, 4, 1, 0);
    // The region's left edge and its origin are both added to x. For c.x = -2 that is -3 + 1 + 1 =
    // -1: image columns 0 and 1 fall left of the region, and the '3' of column 2 appears at target
    // column 1.
    img->put({c.x - 1, c.y}, 0, AsBitmap(t));  // lands at (c.x + 1, c.y + 1)
    EXPECT_EQ(Rows(t), c.rows) << c.x << "," << c.y;
    Free(t);
  }
  Free(img);
}

TEST(BitmapPut, ForgedRegionStaysInsideTheTarget) {
  HClass<QPXBitmap> img = Canvas(8, 8, 3);
  HClass<QPXBitmap> t = QPXBitmap::Create(4, 4);
  std::memset(t->pixels(), 0, 16);
  // The region reaches far outside the 4 x 4 target, so clipping to it alone would write before
  // and after the pixels. The draw must also be cut to the bitmap's own size.
  PushRegion(t, -100, -100, 1000, 1000, 0, 0);
  img->put({100 - 2, 100 - 2}, 0, AsBitmap(t));  // lands at (-2, -2)
  EXPECT_EQ(Rows(t), (std::vector<std::string>{"3333", "3333", "3333", "3333"}));
  Free(img);
  Free(t);
}

// Nothing is compared: returning from the calls is the test. The first two have an empty target,
// the last an empty source.
TEST(BitmapPut, EmptyHandlesDrawNothing) {
  HClass<QPXBitmap> img = FromRows({"1"});
  img->put({0, 0}, 0, HClass<Bitmap>());
  img->zoom({0, 0}, 0x8000, HClass<Bitmap>());
  QPXBitmap::PutAggregate(0, 0, 0, 1, HClass<Bitmap>(), 0);
  Free(img);
}

// The scale is the source step per target pixel in 16.16 fixed point, so larger values shrink.
// 0x18000 is 1.5: positions 0, 1.5 and 3 read columns 0, 1 and 3, giving "124", and the next, 4.5,
// is past the edge.
TEST(BitmapZoom, HalfDoubleAndOneToOne) {
  HClass<QPXBitmap> img = FromRows({"1234", "5678", "9abc", "def1"});
  struct {
    dword scale;
    std::vector<std::string> rows;
  } cases[] = {
      {0x20000, {"13....", "9b....", "......", "......", "......", "......"}},
      {0x8000, {"112233", "112233", "556677", "556677", "99aabb", "99aabb"}},
      {0x10000, {"1234..", "5678..", "9abc..", "def1..", "......", "......"}},
      {0x18000, {"124...", "568...", "de1...", "......", "......", "......"}},
  };
  for (auto& c : cases) {
    HClass<QPXBitmap> t = Canvas(6, 6);
    img->zoom({0, 0}, c.scale, AsBitmap(t));
    EXPECT_EQ(Rows(t), c.rows) << std::hex << c.scale;
    Free(t);
  }
  Free(img);
}

TEST(BitmapZoom, SixtyFourWideAtHalfCoversThirtyTwoColumns) {
  HClass<QPXBitmap> img = Canvas(64, 2, 5);
  HClass<QPXBitmap> t = Canvas(80, 2);
  img->zoom({3, 0}, 0x20000, AsBitmap(t));
  const std::string row = Rows(t)[0];
  EXPECT_EQ(row.find('5'), 3u);
  // 64 source columns at step 2 make 32, from 3 to 34. The two rows shrink to one, so row 1 keeps
  // the fill.
  EXPECT_EQ(row.rfind('5'), 34u);
  EXPECT_EQ(Rows(t)[1], std::string(80, '.'));
  Free(img);
  Free(t);
}

TEST(BitmapZoom, ClippedStartAndHotSpotScaled) {
  HClass<QPXBitmap> img = FromRows({"1234", "5678", "9abc", "def1"});
  img->hotX = 2;
  img->hotY = 2;
  HClass<QPXBitmap> t = Canvas(6, 6);
  PushRegion(t, 1, 1, 5, 5);
  // Double size; the hot spot becomes (4, 4) target pixels: start (-3, -3)
  // in region coordinates, i.e. column -2: sources from 3 half-pixels in.
  img->zoom({1, 1}, 0x8000, AsBitmap(t));
  // The first visible column, 1, is three target pixels past the start at -2, so reading begins at
  // source 1.5. The steps 1.5, 2, 2.5, 3 pick columns 1, 2, 2, 3, hence "6778"; the rows follow
  // the same sequence.
  EXPECT_EQ(Rows(t), (std::vector<std::string>{"......", ".6778.", ".abbc.", ".abbc.", ".eff1.",
                                               "......"}));
  Free(t);
  Free(img);
}

TEST(BitmapZoom, LineIndexesDrawTheSame) {
  HClass<QPXBitmap> img = FromRows({"00120", "00000", "30004", "05600"});
  for (dword scale : {0x8000u, 0xC000u, 0x18000u, 0x20000u}) {
    HClass<QPXBitmap> plain = Canvas(12, 10), indexed = Canvas(12, 10);
    // Drops the table made in the previous pass, so that the plain draw really runs without one.
    img->releaseAttachment();
    img->zoom({1, 1}, scale, AsBitmap(plain));
    img->createLineIndexes();
    img->zoom({1, 1}, scale, AsBitmap(indexed));
    EXPECT_EQ(Rows(plain), Rows(indexed)) << std::hex << scale;
    Free(plain);
    Free(indexed);
  }
  Free(img);
}

// A step of zero would never advance through the source, so it has to be refused before any
// drawing.
TEST(BitmapZoom, ScaleZeroDrawsNothing) {
  HClass<QPXBitmap> img = FromRows({"12"});
  HClass<QPXBitmap> t = Canvas(3, 1);
  img->zoom({0, 0}, 0, AsBitmap(t));
  EXPECT_EQ(Rows(t)[0], "...");
  Free(img);
  Free(t);
}

// The aggregate calls take no target and draw on the static QPXBitmap::Screen. Each test therefore
// gets a 40 x 20 canvas there, with a region covering all of it.
class ScreenFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = QPXBitmap::Screen;
    QPXBitmap::Screen = Canvas(40, 20);
    PushRegion(QPXBitmap::Screen, 0, 0, 40, 20);
  }
  void TearDown() override {
    // Must come before the restore: Free acts on whatever Screen holds and empties it, so the
    // reverse order would end the saved screen.
    Free(QPXBitmap::Screen);
    QPXBitmap::Screen = saved_;
  }
  HClass<QPXBitmap> saved_;
};

TEST_F(ScreenFixture, PutAggregateDrawsTheThirdFrameOfAStrip) {
  // Frames of 32 x 16, frame k filled with k + 1, one transparent pixel each.
  HClass<QPXBitmap> strip = QPXBitmap::Create(32, 16 * 4);
  for (int k = 0; k < 4; ++k) std::memset(strip->pixels() + k * 512, k + 1, 512);
  strip->pixels()[2 * 512] = 0;
  // The band is given as a byte offset and a height: 2 * 32 * 16 = 1024 skips two frames of 512
  // bytes. It fills rows 2 to 17 from column 4, where the frame's zero leaves a gap in row 2.
  QPXBitmap::PutAggregate(4, 2, 2 * 32 * 16, 16, AsBitmap(strip), 1);
  auto rows = Rows(QPXBitmap::Screen);
  EXPECT_EQ(rows[1], std::string(40, '.'));
  EXPECT_EQ(rows[2], "....." + std::string(31, '3') + "....");
  EXPECT_EQ(rows[17], "...." + std::string(32, '3') + "....");
  EXPECT_EQ(rows[18], std::string(40, '.'));
  // Opaque: the 0 is drawn. A band past the pixels draws only what exists.
  QPXBitmap::PutAggregate(4, 2, 2 * 32 * 16, 16, AsBitmap(strip), 0);
  EXPECT_EQ(QPXBitmap::Screen->pixels()[2 * 40 + 4], 0);
  // The offset is 2016 of the strip's 2048 bytes, which leaves 32 pixels, one row, though 16 rows
  // are asked for.
  QPXBitmap::PutAggregate(0, 0, 3 * 32 * 16 + 15 * 32, 16, AsBitmap(strip), 0);
  rows = Rows(QPXBitmap::Screen);
  EXPECT_EQ(rows[0].substr(0, 33), std::string(32, '4') + ".");
  EXPECT_EQ(rows[1].substr(0, 4), "....");
  HAny<void>(strip.handle).release();
}

TEST_F(ScreenFixture, PutAggregateScaleZoomsTheBand) {
  HClass<QPXBitmap> strip = FromRows({"11", "11", "23", "45"});
  strip->hotX = 1;
  // Offset 4 skips two rows of two pixels, leaving "23" and "45". At step 0.5 they become 4 x 4,
  // and hot spot 1 becomes 2 target pixels, so the draw starts at column 3 - 2 = 1 and ends with
  // row 3.
  QPXBitmap::PutAggregateScale(3, 0, 4, 2, AsBitmap(strip), 0x8000);
  auto rows = Rows(QPXBitmap::Screen);
  EXPECT_EQ(rows[0].substr(0, 6), ".2233.");
  EXPECT_EQ(rows[3].substr(0, 6), ".4455.");
  EXPECT_EQ(rows[4].substr(0, 6), "......");
  Free(strip);
}

}  // namespace
