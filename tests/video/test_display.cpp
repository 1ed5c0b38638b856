// The display: choosing a presenter, when the card is sampled, and the PNG
// snapshots (decoded back with libpng).
#include <chrono>
#include <thread>

#include "platform/host/display.h"
#include "video_test_util.h"

namespace {

using namespace vt;
namespace video = qpx::pc::video;
namespace host = qpx::pc::host;
using Clock = std::chrono::steady_clock;

void UseDisplay(const char* name) {
  host::StopDisplay();
  setenv("QPX_DISPLAY", name, 1);
  qpx::pc::ReloadSettings();
}

std::uint8_t Pattern(int x, int y) { return std::uint8_t((x / 40) + 8 * (y / 50)); }

// Mode 13h with a picture of 32 blocks in the first 32 default colours.
void DrawKnownPicture() {
  Int10(0x0013);
  std::vector<std::uint8_t> pixels(320 * 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x) pixels[y * 320 + x] = Pattern(x, y);
  qpx::pc::CopyToConventional(qpx::pc::RealPtr(0xA000, 0), pixels.data(), pixels.size());
}

bool WaitFor(auto condition, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

class Display : public ::testing::Test {
 protected:
  void SetUp() override {
    UseCard("standard");
    setenv("QPX_SCREENSHOT_DIR", dir_.path().c_str(), 1);
    qpx::pc::ReloadSettings();
  }
  void TearDown() override {
    host::StopDisplay();
    unsetenv("QPX_SCREENSHOT_DIR");
    unsetenv("QPX_CARD");
  }
  TempDir dir_;
};

TEST_F(Display, TableEndsWithNoneAndNamesChooseAPresenter) {
  std::size_t n = 0;
  const host::PresenterEntry* table = host::Presenters(&n);
  ASSERT_GE(n, 1u);
  EXPECT_STREQ(table[n - 1].name, "none");
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NE(table[i].description, nullptr);
    EXPECT_NE(table[i].create, nullptr);
    EXPECT_NE(table[i].is_default, nullptr);
  }
  UseDisplay("none");
  EXPECT_FALSE(host::StartDisplay());
  EXPECT_STREQ(host::DisplayName(), "none");
  UseDisplay("no-such-display");
  EXPECT_FALSE(host::StartDisplay());
  EXPECT_STREQ(host::DisplayName(), "none");
  if (!host::PngSupported()) GTEST_SKIP() << "PNG support not built in";
  UseDisplay("png");
  EXPECT_TRUE(host::StartDisplay());
  EXPECT_STREQ(host::DisplayName(), "png");
}

TEST_F(Display, SnapshotsAreNumberedPngsOfThePicture) {
  if (!host::PngSupported()) GTEST_SKIP() << "PNG support not built in";
  UseDisplay("none");
  DrawKnownPicture();
  EXPECT_FALSE(host::SaveSnapshot(nullptr));  // "none": no pictures anywhere
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  UseDisplay("png");
  ASSERT_TRUE(host::StartDisplay());
  std::string first, second;
  ASSERT_TRUE(host::SaveSnapshot(&first));
  ASSERT_TRUE(host::SaveSnapshot(&second));
  EXPECT_EQ(first, dir_.path() + "/qpx-00001.png");
  EXPECT_EQ(second, dir_.path() + "/qpx-00002.png");
#if defined(QPX_TEST_HAVE_PNG)
  Image png;
  ASSERT_TRUE(ReadPng(first, &png));
  video::Frame f;
  video::RenderFrame(&f);
  ASSERT_EQ(png.width, 320);
  ASSERT_EQ(png.height, 200);
  EXPECT_TRUE(png.rgb == f.rgb);
  // And the frame is the picture drawn: block (x/40, y/50) in default colour.
  std::uint8_t dac[768];
  video::GetDac(dac);
  for (int y = 25; y < 200; y += 50) {
    for (int x = 20; x < 320; x += 40) {
      const std::uint8_t* want = dac + Pattern(x, y) * 3;
      const std::uint8_t* got = &png.rgb[(y * 320 + x) * 3];
      EXPECT_EQ(got[0], std::uint8_t((want[0] * 255 + 31) / 63)) << x << "," << y;
      EXPECT_EQ(got[2], std::uint8_t((want[2] * 255 + 31) / 63)) << x << "," << y;
    }
  }
#endif
  setenv("QPX_SCREENSHOT_DIR", (dir_.path() + "/missing").c_str(), 1);
  EXPECT_FALSE(host::SaveSnapshot(nullptr));
}

// Present() samples at once, but not more than 70 times a second; the display
// thread catches up on what was skipped and samples by itself when nobody
// presents, and only when the card changed.
TEST_F(Display, SamplingFollowsPresentAndTheCard) {
  if (!host::PngSupported()) GTEST_SKIP() << "PNG support not built in";
  UseDisplay("png");
  DrawKnownPicture();
  ASSERT_TRUE(host::StartDisplay());
  ASSERT_TRUE(WaitFor([] { return host::FramesShown() > 0; }, std::chrono::milliseconds(2000)));
  // Settled: the display thread leaves an unchanged card alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::uint64_t before = host::FramesShown();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host::FramesShown(), before);

  const auto start = Clock::now();
  for (int i = 0; i < 200; ++i) {
    qpx::pc::FillConventional(qpx::pc::RealPtr(0xA000, 0), std::uint8_t(i), 64);
    video::Present();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const std::uint64_t burst = host::FramesShown() - before;
  EXPECT_LE(burst, std::uint64_t(ms / 14 + 3)) << "in " << ms << " ms";
  // The last frame is not lost: the thread samples it on its next tick.
  const std::uint64_t after_burst = host::FramesShown();
  EXPECT_TRUE(WaitFor([&] { return host::FramesShown() > after_burst; }, std::chrono::milliseconds(500)));

  // A program that never presents is still shown once it changes the card.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  before = host::FramesShown();
  qpx::pc::FillConventional(qpx::pc::RealPtr(0xA000, 0), 77, 64);
  EXPECT_TRUE(WaitFor([&] { return host::FramesShown() > before; }, std::chrono::milliseconds(500)));
}

// The "png" presenter's exit snapshot is the last graphics picture, even
// though the program went back to text mode before it ended.
TEST_F(Display, PngPresenterWritesTheLastGraphicsPictureAtExit) {
  if (!host::PngSupported()) GTEST_SKIP() << "PNG support not built in";
  UseDisplay("png");  // stops any display thread before the fork
  EXPECT_EXIT(
      {
        host::StartDisplay();
        DrawKnownPicture();
        video::Present();
        Int10(0x0003);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
#if defined(QPX_TEST_HAVE_PNG)
  Image png;
  ASSERT_TRUE(ReadPng(dir_.path() + "/qpx-00001.png", &png));
  DrawKnownPicture();
  video::Frame f;
  video::RenderFrame(&f);
  EXPECT_EQ(png.width, 320);
  EXPECT_EQ(png.height, 200);
  EXPECT_TRUE(png.rgb == f.rgb);
#endif
}

}  // namespace
