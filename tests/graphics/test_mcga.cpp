// The MCGA driver: mode 13h on the virtual card, the whole road from a
// bitmap in the back buffer to the RGB picture the card shows.
#include "graf_test_util.h"

namespace {

using gt::Bytes;
namespace video = qpx::pc::video;

class Mcga : public ::testing::Test {
 protected:
  // The card is chosen and the default files mounted before init, which gets no driver name here;
  // the first test then expects mode 0x13.
  void SetUp() override {
    gt::UseCard("standard");
    gt::MountDefaults();
    ASSERT_EQ(QPXVideo::init(nullptr, nullptr, nullptr), sbyte(0xFF));
  }
  void TearDown() override {
    QPXVideo::deinit();
    if (QPXUFSLib::Lib.isValid()) QPXUFSLib::Lib.destroy();
  }
  gt::TempDir dir_;
};

TEST_F(Mcga, ABitmapReachesTheShownPictureThroughThePalette) {
  EXPECT_EQ(video::CurrentMode(), 0x13);
  Bytes colours(768, 0);
  // Entries are three bytes, red first, with 63 as full intensity; it comes out as 255 in the RGB
  // frame.
  colours[5 * 3] = 63;      // entry 5 red
  colours[6 * 3 + 2] = 63;  // entry 6 blue
  ::setPalette(0, 256, colours.data());
  clrScreen(0);
  HClass<Bitmap> b = AsBitmap(QPXBitmap::Create(2, 1));
  b->pixels()[0] = 5;
  b->pixels()[1] = 6;
  // Two pixels at x 318 fill the last two columns of the bottom row, so an offset error would show
  // at the frame's very end.
  putImage(318, 199, b, kPutOpaque);
  refresh();
  video::Frame f;
  video::RenderFrame(&f);
  ASSERT_EQ(f.width, 320);
  ASSERT_EQ(f.height, 200);
  // 200 lines times 1.2 is 240, which gives 320 columns a 4:3 picture.
  EXPECT_DOUBLE_EQ(f.pixel_aspect, 1.2);
  const std::size_t at = (199 * 320 + 318) * 3;
  EXPECT_EQ(Bytes(f.rgb.begin() + at, f.rgb.begin() + at + 6), (Bytes{255, 0, 0, 0, 0, 255}));
  EXPECT_EQ(Bytes(f.rgb.begin(), f.rgb.begin() + 3), (Bytes{0, 0, 0}));
  HAny<void>(b.handle).release();
}

TEST_F(Mcga, ShakeAndTheDarkColourBehaveAsOnTheVesaDriver) {
  // Row r holds r + 1, so a displayed value tells which row it came from.
  for (int r = 0; r < 200; ++r) std::memset(videoMemory + r * 320, r + 1, 320);
  Bytes colours(768, 20);
  // Entry 9 becomes the only black one among equal greys, hence the expected border colour.
  std::memset(&colours[9 * 3], 0, 3);
  ::setPalette(0, 256, colours.data());
  EXPECT_EQ(video::BorderColour(), 9);
  QPXVideo::Shake(3);
  refresh();  // down 3 lines, gap in the dark colour
  EXPECT_EQ(gt::Display(0, 320), Bytes(320, 9));
  EXPECT_EQ(gt::Display(3 * 320, 320), Bytes(320, 1));
  // Row 0 now shows source row 2, value 3, and the gap moves to the bottom.
  refresh();  // up 2
  EXPECT_EQ(gt::Display(0, 320), Bytes(320, 3));
  EXPECT_EQ(gt::Display(199 * 320, 320), Bytes(320, 9));
  // After two more refreshes the picture must be back in place, identical to videoMemory.
  refresh();
  refresh();
  EXPECT_EQ(gt::Display(0, 64000), Bytes(videoMemory, videoMemory + 64000));
  EXPECT_EQ(QPXVideoWinEvent(0, 0, 0, 0), 0);
  EXPECT_EQ(setTextMode(0), 1);
  EXPECT_EQ(video::CurrentMode(), 0x03);
}

}  // namespace
