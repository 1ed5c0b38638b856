// The video core: binding drivers (the test drivers of fake_driver.cpp and
// the real ones), the screen bitmap, preloads, bring-up and shut-down.
#include "graf_test_util.h"

namespace {

using gt::Bytes;

std::string Bind(const char* name, sbyte* result) {
  testing::internal::CaptureStdout();
  *result = setGraphicsDriver(name);
  return testing::internal::GetCapturedStdout();
}

class VideoCore : public ::testing::Test {
 protected:
  void SetUp() override {
    gt::UseCard("standard");
    initGraphicsData();
  }
  void TearDown() override {
    deinitGraphics();
    QPXVideo::deinit();
  }
};

TEST_F(VideoCore, BindReportsMissingEntryPointsAndDrivers) {
  struct Case {
    const char* driver;
    const char* starts;  // the whole output, or its beginning
    bool exact;
  } cases[] = {
      {"tnoh.drv", "Could not load HookFunction.\n", true},
      {"tnor.drv",
       "Could not link a required graphics service: 'refresh()'.\n"
       "Graphic Driver initialization failed.\nVideo Mem: ",
       false},
      {"tnom.drv", "Unable to initialize the correct video mode.", true},
      {"nosuch.drv", "Cannot find graphics driver: 'nosuch.drv'\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    sbyte ok = 1;
    const std::string out = Bind(c.driver, &ok);
    EXPECT_EQ(ok, 0);
    if (c.exact) {
      EXPECT_EQ(out, c.starts);
    } else {
      EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
      EXPECT_EQ(out.back(), '\n');
    }
    // A failed bind leaves no driver behind: the next one binds.
    EXPECT_EQ(switchGraphicsDriver("tsml.drv"), sbyte(0xFF));
    deinitGraphics();
  }
}

TEST_F(VideoCore, DriverWithoutOptionalEntriesBindsWithDefaults) {
  sbyte ok = 0;
  EXPECT_EQ(Bind("tbar.drv", &ok), "");
  ASSERT_EQ(ok, sbyte(0xFF));
  EXPECT_EQ(scrWidth, 16);
  EXPECT_EQ(scrHeight, 8);
  EXPECT_EQ(QPXVideoWinEvent(1, 2, 3, 4), 0);
  QPXVideo::Shake(5);  // does nothing
  enableLowerBar();
  disableLowerBar();
  // The exported setPalette keeps the hardware copy at first * 3.
  ::setPalette(0, 256, Bytes(768, 0).data());
  Bytes colours(48, 33);
  ::setPalette(16, 16, colours.data());
  byte hw[768];
  getPalette(hw);
  EXPECT_EQ(hw[47], 0);
  EXPECT_EQ(hw[48], 33);
  EXPECT_EQ(hw[95], 33);
  EXPECT_EQ(hw[96], 0);
  ::setPalette(250, 16, Bytes(48, 1).data());  // past the end: cut, no overrun
  getPalette(hw);
  EXPECT_EQ(hw[767], 1);
}

TEST_F(VideoCore, ScreenBitmapFollowsTheDriverAndGrowsOnly) {
  ASSERT_EQ(setGraphicsDriver("tbig.drv"), sbyte(0xFF));
  const word block = QPXBitmap::Screen.handle;
  byte* big = videoMemory;
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(QPXBitmap::Screen->width, 64);
  EXPECT_EQ(QPXBitmap::Screen->widthCode(), 6);
  QPXClipRgn* r = getScreenClipRgn();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->right, 64);
  EXPECT_EQ(r->bottom, 32);
  EXPECT_EQ(r->next, QPX_NULL_HANDLE);  // one region: the switch popped the old one

  ASSERT_EQ(switchGraphicsDriver("tsml.drv"), sbyte(0xFF));
  EXPECT_EQ(QPXBitmap::Screen.handle, block);
  EXPECT_EQ(videoMemory, big);  // the block is reused
  EXPECT_EQ(QPXBitmap::Screen->width, 16);
  EXPECT_EQ(QPXBitmap::Screen->height, 8);
  r = getScreenClipRgn();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->right, 16);
  EXPECT_EQ(r->next, QPX_NULL_HANDLE);

  ASSERT_EQ(switchGraphicsDriver("v400.drv"), sbyte(0xFF));
  EXPECT_EQ(QPXBitmap::Screen->width, 640);
  EXPECT_EQ(QPXBitmap::Screen->height, 400);
  EXPECT_EQ(qpx::pc::video::CurrentMode(), 0x100);
}

TEST_F(VideoCore, FourPreloadsFitAndAPreloadedDriverOutlivesASwitch) {
  for (const char* d : {"tsml.drv", "tbig.drv", "tbar.drv", "tnom.drv"}) {
    EXPECT_EQ(preloadGraphicsDriver(d), sbyte(0xFF)) << d;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(preloadGraphicsDriver("tnor.drv"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Could not add graphics driver: 'TNORQV9M.DRV'\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(QPXVideo::preload("nothere.drv"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Could not find graphics driver: 'NOTHQV9M.DRV'\n");

  // The bound driver comes from its slot; switching away keeps it loaded,
  // so its state (the refresh count) survives. The count is read through
  // a load of our own that is dropped again, so that only the slot keeps
  // the library loaded.
  auto refreshes = [] {
    const std::uintptr_t lib = qpx::pc::LoadLibraryA("TSMLQV9M.DRV");
    auto count = reinterpret_cast<int (*)()>(qpx::pc::GetProcAddress(lib, "fakeRefreshes"));
    const int n = count ? count() : -1;
    qpx::pc::FreeLibrary(lib);
    return n;
  };
  const int before = refreshes();
  ASSERT_EQ(setGraphicsDriver("tsml.drv"), sbyte(0xFF));
  refresh();
  ASSERT_EQ(switchGraphicsDriver("tbig.drv"), sbyte(0xFF));
  ASSERT_EQ(switchGraphicsDriver("tsml.drv"), sbyte(0xFF));
  EXPECT_EQ(refreshes(), before + 1);
  // A preloaded driver that fails its bind stays in its slot.
  sbyte ok = 1;
  EXPECT_EQ(Bind("tnom.drv", &ok), "Unable to initialize the correct video mode.");
}

class VideoInit : public ::testing::Test {
 protected:
  void SetUp() override {
    gt::UseCard("standard");
    gt::MountDefaults();
  }
  void TearDown() override {
    QPXVideo::deinit();
    if (QPXUFSLib::Lib.isValid()) QPXUFSLib::Lib.destroy();
  }
  gt::TempDir dir_;
};

TEST_F(VideoInit, DefaultsBringUpTheMcgaScreen) {
  ASSERT_EQ(QPXVideo::init(nullptr, nullptr, nullptr), sbyte(0xFF));
  EXPECT_EQ(QPXVideo::graphOn, sbyte(0xFF));
  EXPECT_EQ(qpx::pc::video::CurrentMode(), 0x13);
  EXPECT_EQ(scrWidth, 320);
  EXPECT_EQ(scrHeight, 200);
  EXPECT_EQ(Bytes(videoMemory, videoMemory + 64000), Bytes(64000, 1));
  EXPECT_EQ(gt::Display(0, 64000), Bytes(64000, 1));  // refreshed
  EXPECT_EQ(QPXVideo::lineOff[scrHeight], 64000);
  EXPECT_EQ(QPXVideo::lineOff[7], 7 * 320);
  EXPECT_EQ(QPXVideo::maxVideoMemory, videoMemory + 63999);
  // Palette slot 0 went to the card through the wrapper: entry 1 is (1, 254, 4) / 4.
  std::uint8_t dac[768];
  qpx::pc::video::GetDac(dac);
  EXPECT_EQ(dac[3], 0);
  EXPECT_EQ(dac[4], 63);
  EXPECT_EQ(dac[5], 1);
  byte hw[768];
  getPalette(hw);
  EXPECT_EQ(Bytes(hw, hw + 768), Bytes(dac, dac + 768));
  EXPECT_EQ(QPXVideo::shadeDark[64 * 10], 5);
  ASSERT_TRUE(QPXFont::currentFont.isSet());
  EXPECT_EQ(QPXFont::currentFont->count, 1);

  // change(-1, -1, -1) re-sends slot 0 and recomputes lineOff, nothing else.
  const char* keep = QPXVideo::kLeaveAsIs;
  QPXVideo::lineOff[scrHeight] = 0;
  QPXVideo::palettes[0][3] = 9;
  videoMemory[0] = 77;
  EXPECT_EQ(QPXVideo::change(keep, keep, keep), sbyte(0xFF));
  EXPECT_EQ(QPXVideo::lineOff[scrHeight], 64000);
  getPalette(hw);
  EXPECT_EQ(hw[3], 9);
  EXPECT_EQ(videoMemory[0], 77);  // neither cleared nor refreshed

  // Change to the VESA driver: the screen grows, lineOff follows.
  EXPECT_EQ(QPXVideo::change("v400.drv", keep, keep), sbyte(0xFF));
  EXPECT_EQ(scrWidth, 640);
  EXPECT_EQ(QPXVideo::lineOff[400], 256000);

  QPXVideo::deinit();
  EXPECT_EQ(QPXVideo::graphOn, 0);
  EXPECT_EQ(videoMemory, nullptr);
  EXPECT_EQ(QPXVideo::lineOff, nullptr);
  EXPECT_EQ(QPXVideo::shadeDark, nullptr);
  EXPECT_FALSE(QPXFont::currentFont.isSet());
  EXPECT_EQ(qpx::pc::video::CurrentMode(), 0x03);
  QPXVideo::deinit();  // a second time: nothing
}

TEST_F(VideoInit, MissingPaletteOrFontFailsInit) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(QPXVideo::init("tsml.drv", "none.pal", nullptr), 0);
  EXPECT_EQ(QPXVideo::graphOn, 0);
  QPXVideo::deinit();  // after a failed init: nothing
  EXPECT_NE(videoMemory, nullptr);
  EXPECT_EQ(QPXVideo::init("tsml.drv", nullptr, "none.fnt"), 0);
  testing::internal::GetCapturedStdout();
  // A given palette needs no shade tables.
  gt::MountSystemFiles({{"only.pal", gt::RampPalette()}, {"standard.fnt", gt::TinyFont()}});
  EXPECT_EQ(QPXVideo::init("tsml.drv", "only.pal", nullptr), sbyte(0xFF));
  // The configured palette does.
  QPXVideo::deinit();
  gt::MountSystemFiles({{"standard.pal", gt::RampPalette()}, {"standard.fnt", gt::TinyFont()}});
  EXPECT_EQ(QPXVideo::init("tsml.drv", nullptr, nullptr), 0);
  deinitGraphics();
}

TEST_F(VideoInit, ExitingWithGraphicsOnLeavesTextModeCleanly) {
  EXPECT_EXIT(
      {
        if (QPXVideo::init("v400.drv", nullptr, nullptr) != sbyte(0xFF)) std::exit(2);
        std::exit(qpx::pc::video::CurrentMode() == 0x100 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(VideoInit, StatisticsStartAtZero) {
  ASSERT_EQ(QPXVideo::init("tsml.drv", nullptr, nullptr), sbyte(0xFF));
  QPXVideo::statistics.fillSteps = 5;
  QPXVideoStatistics s{};
  QPXVideo::getStat(&s);
  EXPECT_EQ(s.fillSteps, 5u);
  QPXVideo::initStat();
  QPXVideo::getStat(&s);
  EXPECT_EQ(s.fillSteps, 0u);
  EXPECT_FLOAT_EQ(QPXVideo::gamma, 1.0f);
}

}  // namespace
