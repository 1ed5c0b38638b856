// Palettes, gamma, shade tables, shaded drawing and fades, through the MCGA
// driver on the virtual card.
#include "graf_test_util.h"

#include <chrono>

#include "platform/clock/clock.h"

namespace {

using gt::Bytes;

class Palettes : public ::testing::Test {
 protected:
  void SetUp() override {
    gt::UseCard("standard");
    gt::MountDefaults();
    ASSERT_EQ(QPXVideo::init("mcga.drv", nullptr, nullptr), sbyte(0xFF));
  }
  void TearDown() override {
    QPXVideo::SetGammaCorrection(1.0f);
    QPXVideo::deinit();
    if (QPXUFSLib::Lib.isValid()) QPXUFSLib::Lib.destroy();
  }
  gt::TempDir dir_;
};

TEST_F(Palettes, FileValuesBecomeSixBitsScaledByGamma) {
  Bytes file(768, 0);
  file[0] = 255;
  file[1] = 100;
  file[2] = 3;
  gt::WriteFile("g.pal", file);  // not in the image: read from disk
  struct Case {
    float gamma;
    byte v255, v100;
  } cases[] = {{1.0f, 63, 25}, {1.5f, 63, 37}, {0.5f, 31, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gamma);
    QPXVideo::gamma = c.gamma;
    ASSERT_EQ(QPXVideo::loadPalette("g.pal", 3), sbyte(0xFF));
    EXPECT_EQ(QPXVideo::palettes[3][0], c.v255);
    EXPECT_EQ(QPXVideo::palettes[3][1], c.v100);
    EXPECT_EQ(QPXVideo::palettes[3][2], 0);
  }
  QPXVideo::gamma = 1.0f;
  const Bytes before(QPXVideo::palettes[3], QPXVideo::palettes[3] + 768);
  EXPECT_EQ(QPXVideo::loadPalette("g.pal", 16), 0);
  EXPECT_EQ(QPXVideo::loadPalette("g.pal", -1), 0);
  gt::WriteFile("short.pal", Bytes(700, 4));
  EXPECT_EQ(QPXVideo::loadPalette("short.pal", 4), 0);
  EXPECT_EQ(QPXVideo::loadPalette("missing.pal", 4), 0);
  EXPECT_EQ(Bytes(QPXVideo::palettes[3], QPXVideo::palettes[3] + 768), before);
}

TEST_F(Palettes, GammaChangeReloadsTheRememberedPaletteAndSendsIt) {
  // Slot 0 came from standard.pal in the image: entry 1 is (1, 254, 4).
  EXPECT_STREQ(QPXVideo::paletteName, "standard.pal");
  QPXVideo::SetGammaCorrection(1.5f);
  EXPECT_EQ(QPXVideo::palettes[0][4], 63);  // 254 >> 2 = 63, limited
  EXPECT_EQ(QPXVideo::palettes[0][5], 1);   // 4 >> 2 = 1 * 1.5
  EXPECT_EQ(QPXVideo::palettes[0][40 * 3], 15);  // 40 >> 2 = 10, * 1.5
  std::uint8_t dac[768];
  qpx::pc::video::GetDac(dac);
  EXPECT_EQ(dac[40 * 3], 15);

  // A name longer than 31 characters is not remembered: the next gamma
  // change re-sends slot 0 without reloading anything.
  const std::string long_name(40, 'p');
  gt::WriteFile(long_name, gt::RampPalette());
  ASSERT_EQ(QPXVideo::loadPalette(long_name.c_str(), 0), sbyte(0xFF));
  EXPECT_STREQ(QPXVideo::paletteName, "");
  QPXVideo::palettes[0][0] = 17;
  QPXVideo::SetGammaCorrection(1.0f);
  qpx::pc::video::GetDac(dac);
  EXPECT_EQ(dac[0], 17);
}

TEST_F(Palettes, ShadeTablesAreNamedAfterThePaletteInItsDirectory) {
  std::filesystem::create_directory("sub");
  gt::WriteFile("sub/my.pal", gt::RampPalette());
  gt::WriteFile("sub/my.DRK", Bytes(16384, 11));
  EXPECT_EQ(QPXVideo::loadPaletteShades("sub/my.pal"), 0);  // no light table
  EXPECT_EQ(QPXVideo::shadeDark[0], 11);                   // the dark one stays read
  gt::WriteFile("sub/my.LHT", Bytes(16384, 12));
  EXPECT_EQ(QPXVideo::loadPaletteShades("sub/my.pal"), sbyte(0xFF));
  EXPECT_EQ(QPXVideo::shadeLight[16383], 12);
  gt::WriteFile("sub/short.DRK", Bytes(16383, 1));
  gt::WriteFile("sub/short.LHT", Bytes(16384, 1));
  EXPECT_EQ(QPXVideo::loadPaletteShades("sub/short.x.pal"), 0);
}

TEST_F(Palettes, ShadeValuesIndexTheTablesColourMajor) {
  for (int i = 0; i < 16384; ++i) {
    QPXVideo::shadeDark[i] = byte(i);
    QPXVideo::shadeLight[i] = byte(i >> 6);
  }
  QPXVideo::shadeDark[640] = 201;
  QPXVideo::shadeLight[642] = 202;
  QPXVideo::shadeLight[640] = 203;
  EXPECT_EQ(QPXShade(10, 1), 201);
  EXPECT_EQ(QPXShade(10, -2), 202);
  EXPECT_EQ(QPXShade(10, 0), 203);

  clrScreen(10);
  QPXClipRgn* r = getScreenClipRgn();
  *r = QPXClipRgn{2, 2, 6, 6, 0, 0, r->next};
  QPXVideo::putShadedBar(-1, -1, 3, 3, 1);  // covers columns/rows 2..3 only
  EXPECT_EQ(videoMemory[2 * 320 + 2], 201);
  EXPECT_EQ(videoMemory[3 * 320 + 3], 201);
  EXPECT_EQ(videoMemory[1 * 320 + 1], 10);
  EXPECT_EQ(videoMemory[4 * 320 + 4], 10);
  QPXVideo::putShadedBar(0, 0, 0, 3, 1);
  EXPECT_EQ(videoMemory[4 * 320 + 4], 10);

  clrScreen(10);
  HClass<Bitmap> b = AsBitmap(QPXBitmap::Create(2, 1));
  b->pixels()[0] = 0;
  b->pixels()[1] = byte(-2);
  QPXVideo::putShadedImage(0, 0, b);
  EXPECT_EQ(videoMemory[2 * 320 + 2], 10);   // 0 leaves the pixel
  EXPECT_EQ(videoMemory[2 * 320 + 3], 202);
  HAny<void>(b.handle).release();
}

std::vector<Bytes> g_steps;
int g_calls = 0;
int RecordStep(int) {
  ++g_calls;
  std::uint8_t dac[768];
  qpx::pc::video::GetDac(dac);
  g_steps.emplace_back(dac, dac + 768);
  return 0;
}

TEST_F(Palettes, FadesStepDownAndUpAndKeepTheHardwareCopyRight) {
  HSimple<unsigned char> pal;
  pal.resize(768);
  for (int i = 0; i < 768; ++i) pal[i] = byte(i % 64);
  ::setPalette(0, 256, pal.ptr());
  const Bytes target(pal.ptr(), pal.ptr() + 768);

  g_steps.clear();
  g_calls = 0;
  QPXVideo::FadeOut(64, pal, RecordStep);
  EXPECT_EQ(g_calls, 63);
  ASSERT_EQ(g_steps.size(), 63u);
  // The callback of step i sees step i - 1 on the card.
  for (int i = 1; i < 63; ++i) {
    Bytes want(768);
    for (int k = 0; k < 768; ++k) want[k] = byte(std::max(int(target[k]) - (i - 1), 0));
    ASSERT_EQ(g_steps[i], want) << "step " << i - 1;
  }
  std::uint8_t dac[768];
  qpx::pc::video::GetDac(dac);
  EXPECT_EQ(Bytes(dac, dac + 768), Bytes(768, 0));
  byte hw[768];
  getPalette(hw);
  EXPECT_EQ(Bytes(hw, hw + 768), target);  // the fade leaves the copy alone

  g_steps.clear();
  g_calls = 0;
  std::memset(videoMemory, 5, 64000);
  QPXVideo::FadeIn(64, pal, RecordStep);
  EXPECT_EQ(g_calls, 63);
  EXPECT_EQ(g_steps[0], Bytes(768, 0));  // shown black first
  EXPECT_EQ(gt::Display(0, 4), Bytes(4, 5));  // the frame was refreshed
  Bytes last(768);
  for (int k = 0; k < 768; ++k) last[k] = byte(std::max(int(target[k]) - 2, 0));
  EXPECT_EQ(g_steps[62], last);  // step s = 2 before the last callback
  qpx::pc::video::GetDac(dac);
  EXPECT_EQ(Bytes(dac, dac + 768), target);
  getPalette(hw);
  EXPECT_EQ(Bytes(hw, hw + 768), target);

  g_calls = 0;
  QPXVideo::FadeOut(64, HSimple<unsigned char>(), RecordStep);  // empty: nothing
  EXPECT_EQ(g_calls, 0);
  pal.release();
}

// Fades wait on the counter, which reads the platform's clock: under the
// virtual clock three seconds out and three in pass on the counter at once.
TEST_F(Palettes, FadesWaitOnTheVirtualClock) {
  ASSERT_TRUE(qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual));
  HSimple<unsigned char> pal;
  pal.resize(768);
  for (int i = 0; i < 768; ++i) pal[i] = byte(i % 64);
  std::int64_t f = 0, t0 = 0, t1 = 0;
  qpx::pc::QueryPerformanceFrequency(&f);
  const auto wall0 = std::chrono::steady_clock::now();
  qpx::pc::QueryPerformanceCounter(&t0);
  g_calls = 0;
  QPXVideo::FadeOut(3000, pal, RecordStep);
  QPXVideo::FadeIn(3000, pal, RecordStep);
  qpx::pc::QueryPerformanceCounter(&t1);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  pal.release();
  qpx::pc::clock::Select(qpx::pc::clock::Mode::kReal);
  EXPECT_EQ(g_calls, 126);
  // 63 steps of 3000 / 64 ms each way.
  const double counted = double(t1 - t0) / double(f);
  EXPECT_GE(counted, 2 * 63 * 0.046);
  EXPECT_LT(counted, 6.05);
  // The spin on the retrace bit is what costs wall time; a sanitizer makes
  // each port read several times dearer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LT(wall, 5.0);
#else
  EXPECT_LT(wall, 1.0);
#endif
}

}  // namespace
