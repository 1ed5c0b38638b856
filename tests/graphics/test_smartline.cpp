// Smart lines on the 64 x 32 test screen: the pixels of putLine, saved in
// drawing order and given back byte for byte, also where the region cuts.
#include <sstream>

#include "graf_test_util.h"

namespace {

// Draws lines through QPXSmartLine and compares all 64 x 32 bytes of video memory before, during
// and after. The fixture paints a known pattern, which draw saves under the line and erase puts
// back; putLine serves as the reference for which pixels a line covers. Both line objects share
// that screen, so overlapping lines must be erased last drawn first. printOn exposes the saved
// bytes.
constexpr int kW = 64, kH = 32;
using Screen = std::vector<byte>;

class SmartLine : public ::testing::Test {
 protected:
  void SetUp() override {
    gt::UseCard("standard");
    initGraphicsData();
    ASSERT_EQ(setGraphicsDriver("tbig.drv"), sbyte(0xFF));
    clip_ = getScreenClipRgn();
    Paint();
  }
  void TearDown() override {
    line_.free();
    other_.free();
    deinitGraphics();
  }
  // Replaces the current region but keeps its link to the next one. r and b are exclusive, and
  // (ox, oy) is added to caller coordinates.
  void Window(sdword l, sdword t, sdword r, sdword b, sdword ox = 0, sdword oy = 0) {
    *clip_ = QPXClipRgn{l, t, r, b, ox, oy, clip_->next};
  }
  // A picture with no two neighbours alike, so a pixel put back in the
  // wrong place shows.
  static void Paint() {
    // One row down adds 64 * 7 + 3 = 451, which is 195 as a byte; one column right adds 7.
    for (int i = 0; i < kW * kH; ++i) videoMemory[i] = byte(i * 7 + i / kW * 3 + 1);
  }
  static Screen Snap() { return Screen(videoMemory, videoMemory + kW * kH); }
  static std::string Print(const QPXSmartLine& l) {
    std::ostringstream os;
    l.printOn(os);
    return os.str();
  }

  QPXClipRgn* clip_ = nullptr;
  QPXSmartLine line_, other_;
};

TEST_F(SmartLine, DrawsPutLinesPixelsAndEraseGivesThemBack) {
  struct Case {
    const char* name;
    sdword l, t, r, b, ox, oy;  // region
    sdword x0, y0, x1, y1;
  } cases[] = {
      {"short slope", 0, 0, kW, kH, 0, 0, 10, 10, 13, 11},
      {"vertical, upward", 0, 0, kW, kH, 0, 0, 5, 20, 5, 10},
      {"horizontal, leftward", 0, 0, kW, kH, 0, 0, 40, 3, 2, 3},
      {"steep", 0, 0, kW, kH, 0, 0, 30, 0, 20, 31},
      {"through the left edge", 10, 0, kW, kH, 0, 0, -20, 2, 30, 25},
      {"through the right edge", 0, 0, 40, kH, 0, 0, 10, 2, 90, 20},
      {"through the top edge", 0, 8, kW, kH, 0, -8, 5, -9, 30, 20},
      {"through the bottom edge", 0, 0, kW, 20, 0, 0, 60, 0, 0, 40},
      {"across all of a window", 12, 6, 50, 25, -3, 2, -100, -40, 120, 70},
      {"vertical cut top and bottom", 0, 4, kW, 20, 0, 0, 7, -50, 7, 50},
      {"horizontal cut both sides", 5, 0, 30, kH, 0, 0, -9, 9, 99, 9},
      {"longer than the screen is wide", 0, 0, kW, kH, 0, 0, -200, 1, 200, 30},
      {"wholly outside", 0, 0, 20, 20, 0, 0, 30, 25, 60, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window(c.l, c.t, c.r, c.b, c.ox, c.oy);
    Paint();
    const Screen before = Snap();
    putLine(c.x0, c.y0, c.x1, c.y1, 0);
    const Screen want = Snap();
    // putLine has overwritten the pattern, so it is painted again; otherwise draw would save
    // colour 0 instead of the picture.
    Paint();
    line_.draw(c.x0, c.y0, c.x1, c.y1, 0);
    // Set even for the case wholly outside, so it records the call and not that a pixel was put.
    EXPECT_EQ(line_.drawn, 0xFF);
    ASSERT_TRUE(Snap() == want);
    line_.erase();
    EXPECT_EQ(line_.drawn, 0);
    ASSERT_TRUE(Snap() == before);
  }
}

TEST_F(SmartLine, SavesInDrawingOrder) {
  // (10,10)-(13,11): 4 pixels; vertical (5,20)-(5,10): from row 10 down.
  line_.draw(10, 10, 13, 11, 0);
  std::ostringstream want;
  want << std::hex;
  // The expected bytes are read from the screen, so the line must be off it first. They are e5 ec
  // b6 bd.
  line_.erase();
  const int pts[][2] = {{10, 10}, {11, 10}, {12, 11}, {13, 11}};
  for (auto& p : pts) want << unsigned(videoMemory[p[1] * kW + p[0]]) << " ";
  line_.draw(10, 10, 13, 11, 0);
  EXPECT_EQ(Print(line_), "QPXSmartLine from: [ 10, 10 ], to: [ 13, 11 ], line: [ " + want.str() + "]");
  line_.erase();

  other_.draw(5, 20, 5, 10, 9);
  std::ostringstream v;
  v << std::hex;
  // The line is still drawn here, so the bytes under it come from the formula in Paint and must
  // change with it.
  for (int y = 10; y <= 20; ++y) v << unsigned(byte(((y * kW + 5) * 7 + y * 3 + 1))) << " ";
  EXPECT_EQ(Print(other_), "QPXSmartLine from: [ 5, 20 ], to: [ 5, 10 ], line: [ " + v.str() + "]");
  // The stream is back in decimal.
  std::ostringstream os;
  other_.printOn(os);
  // Were hex still set, 17 would print as 11.
  os << 17;
  EXPECT_EQ(os.str().substr(os.str().size() - 3), "]17");
}

TEST_F(SmartLine, BufferSizeAndReuse) {
  // Spans 1001 columns, but the block holds just the 64 that fit on the screen.
  line_.draw(-500, 3, 500, 4, 1);
  ASSERT_NE(line_.buffer, QPX_NULL_HANDLE);
  EXPECT_EQ(QPXMem::GetPtrSize(QPXMemHandles::GetPtr(line_.buffer)), dword(kW));
  line_.erase();
  const word h = line_.buffer;
  line_.draw(1, 1, 4, 4, 1);  // needs fewer bytes: the same block
  EXPECT_EQ(line_.buffer, h);
  line_.erase();
}

TEST_F(SmartLine, EraseOrderAndRepeats) {
  const Screen before = Snap();
  line_.draw(0, 0, 40, 30, 1);
  other_.draw(0, 30, 40, 0, 2);  // crosses the first
  other_.erase();
  line_.erase();
  EXPECT_TRUE(Snap() == before);
  line_.erase();  // already erased: changes nothing
  EXPECT_TRUE(Snap() == before);

  line_.draw(0, 0, 40, 30, 1);
  other_.draw(0, 30, 40, 0, 2);
  line_.erase();
  // At (20, 15) other_ saved colour 1, not the painted 250, so 1 stays behind.
  other_.erase();  // puts back the first line's pixel where they cross
  EXPECT_FALSE(Snap() == before);
}

TEST_F(SmartLine, FreeKeepsThePointsAndEmptiesTheList) {
  line_.draw(1, 2, 3, 4, 5);
  line_.free();
  EXPECT_EQ(line_.buffer, QPX_NULL_HANDLE);
  EXPECT_EQ(line_.drawn, 0);
  EXPECT_EQ(Print(line_), "QPXSmartLine from: [ 1, 2 ], to: [ 3, 4 ], line: [ ]");
  // free does not restore the picture: the line's pixels remain, and erase has no bytes left to
  // put back.
  const Screen drawn = Snap();
  line_.erase();  // nothing to give back
  EXPECT_TRUE(Snap() == drawn);
  line_.free();  // twice is harmless
}

}  // namespace
