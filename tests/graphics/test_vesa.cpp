// The VESA driver on every card model of the virtual card, loaded as the
// video core loads it (by device file name) but driven directly, so that
// each test sees a freshly loaded driver and the card's own counters.
#include "graf_test_util.h"

namespace {

using gt::Bytes;
namespace video = qpx::pc::video;

struct Clip {
  std::int32_t left, top, right, bottom, originX, originY;
  std::uint16_t next;
};

class Vesa {
 public:
  explicit Vesa(const char* card) {
    gt::UseCard(card);
    lib_ = qpx::pc::LoadLibraryA("V400QV9M.DRV");
    EXPECT_GE(lib_, 32u);
    hook = Get<signed char (*)(Clip*, std::uint8_t**)>("hookDevice");
    setVideoMode = Get<signed char (*)(unsigned)>("setVideoMode");
    setTextMode = Get<signed char (*)(unsigned)>("setTextMode");
    refresh = Get<void (*)()>("refresh");
    setPalette = Get<void (*)(std::uint16_t, std::uint16_t, const std::uint8_t*)>("setPalette");
    enableLowerBar = Get<void (*)()>("enableLowerBar");
    disableLowerBar = Get<void (*)()>("disableLowerBar");
    shake = Get<void (*)(int)>("shake");
    Clip c{0, 0, 0, 0, 0, 0, 0xFFFF};
    hook(&c, &memory);
    width = c.right;
    height = c.bottom;
  }
  ~Vesa() { qpx::pc::FreeLibrary(lib_); }

  template <class F> F Get(const char* name) {
    return reinterpret_cast<F>(qpx::pc::GetProcAddress(lib_, name));
  }
  // Back-buffer row r holds r % 200 + 1, so a row seen on the display tells
  // where it came from.
  void FillRows() {
    for (int r = 0; r < 400; ++r) std::memset(&back[r * 640], r % 200 + 1, 640);
  }

  Bytes back = Bytes(256000, 0);
  std::uint8_t* memory = back.data();
  int width = 0, height = 0;
  signed char (*hook)(Clip*, std::uint8_t**);
  signed char (*setVideoMode)(unsigned);
  signed char (*setTextMode)(unsigned);
  void (*refresh)();
  void (*setPalette)(std::uint16_t, std::uint16_t, const std::uint8_t*);
  void (*enableLowerBar)();
  void (*disableLowerBar)();
  void (*shake)(int);

 private:
  std::uintptr_t lib_ = 0;
};

TEST(VesaDriver, EntryPointsAreThoseOfTheVideoCoreWithoutWinEvent) {
  Vesa v("standard");
  EXPECT_EQ(v.width, 640);
  EXPECT_EQ(v.height, 400);
  EXPECT_EQ(v.Get<void*>("winEvent"), nullptr);
}

// Every card model: the mode chosen, the bank step seen through the window
// position, the picture, and the window switches of one unshaken frame.
struct CardCase {
  const char* card;
  std::uint16_t mode;
  std::uint32_t last_window;  // position after a frame: 3 x bank step
};

class VesaCards : public ::testing::TestWithParam<CardCase> {};

TEST_P(VesaCards, ShowsTheBackBufferWithAtMostFourWindowSwitches) {
  const CardCase& c = GetParam();
  Vesa v(c.card);
  ASSERT_EQ(v.setVideoMode(0), 1);
  EXPECT_EQ(video::CurrentMode(), c.mode);
  v.FillRows();
  video::ResetCounters();
  v.refresh();
  EXPECT_LE(video::GetCounters().window_switches, 4u);
  EXPECT_EQ(video::WindowPosition(), c.last_window);
  EXPECT_EQ(gt::Display(0, 256000), v.back);
  video::ResetCounters();
  v.refresh();
  EXPECT_LE(video::GetCounters().window_switches, 4u);
  EXPECT_EQ(v.setTextMode(0), 1);
  EXPECT_EQ(video::CurrentMode(), 0x03);
}

INSTANTIATE_TEST_SUITE_P(Models, VesaCards,
                         ::testing::Values(CardCase{"standard", 0x100, 3},
                                           CardCase{"only101", 0x101, 3},
                                           CardCase{"gran4k", 0x100, 48}),
                         [](const auto& info) { return std::string(info.param.card); });

TEST(VesaDriver, FourKilobyteGranularityStepsSixteenPositionsPerBank) {
  Vesa v("gran4k");
  ASSERT_EQ(v.setVideoMode(0), 1);
  v.back.assign(256000, 0);
  v.back[65536] = 0xAB;  // first byte of the second 64 KB: position 16, offset 0
  v.refresh();
  EXPECT_EQ(gt::Display(65535, 2), (Bytes{0, 0xAB}));
}

TEST(VesaDriver, RefusesCardsItCannotDriveAndSaysWhatItFound) {
  struct Refusal {
    const char* card;
    const char* message;
  } cases[] = {
      {"gran1k",
       "QPX VESA driver is not compatible with this video card\n\tPixels/Line: 640, Page Size: "
       "1kb\n\nFailed to install QPX VESA driver\n"},
      {"pitch1024",
       "QPX VESA driver is not compatible with this video card\n\tPixels/Line: 1024, Page Size: "
       "64kb\n\nFailed to install QPX VESA driver\n"},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.card);
    Vesa v(r.card);
    testing::internal::CaptureStdout();
    EXPECT_EQ(v.setVideoMode(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.message);
    EXPECT_EQ(video::CurrentMode(), 0x03);
    EXPECT_FALSE(video::Blanked());
    // The probe does not run again; the driver stays refused.
    testing::internal::CaptureStdout();
    EXPECT_EQ(v.setVideoMode(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to install QPX VESA driver\n");
  }
}

TEST(VesaDriver, LowerBarShowsThePictureOrTheDarkColour) {
  Vesa v("only101");
  ASSERT_EQ(v.setVideoMode(0), 1);
  const Bytes picture = gt::Display(256000, 51200);
  EXPECT_GT(std::count_if(picture.begin(), picture.end(), [](auto p) { return p != 0; }), 0);
  // Dark colour 7: entry 7 is the only black one.
  std::uint8_t pal[768];
  std::memset(pal, 40, sizeof pal);
  std::memset(pal + 21, 0, 3);
  v.setPalette(0, 256, pal);
  EXPECT_EQ(video::BorderColour(), 7);
  v.disableLowerBar();
  EXPECT_EQ(gt::Display(256000, 51200), Bytes(51200, 7));
  v.enableLowerBar();
  EXPECT_EQ(gt::Display(256000, 51200), picture);
  // refresh never touches the bar.
  v.disableLowerBar();
  v.refresh();
  EXPECT_EQ(gt::Display(256000, 51200), Bytes(51200, 7));
}

TEST(VesaDriver, ShakeSwingsThePictureOneLineLessEachRefresh) {
  Vesa v("standard");
  ASSERT_EQ(v.setVideoMode(0), 1);
  v.FillRows();
  v.shake(8);
  const int expected[] = {8, -7, 6, -5, 4, -3, 2, -1, 0, 0};
  for (int s : expected) {
    SCOPED_TRACE(s);
    video::ResetCounters();
    v.refresh();
    const Bytes shown = gt::Display(0, 256000);
    const int m = 640 * std::abs(s);
    if (s >= 0) {
      EXPECT_EQ(Bytes(shown.begin(), shown.begin() + m), Bytes(m, 0));
      EXPECT_TRUE(std::equal(shown.begin() + m, shown.end(), v.back.begin()));
    } else {
      EXPECT_TRUE(std::equal(shown.begin(), shown.end() - m, v.back.begin() + m));
      EXPECT_EQ(Bytes(shown.end() - m, shown.end()), Bytes(m, 0));
    }
    if (s == 0) {
      EXPECT_LE(video::GetCounters().window_switches, 4u);
    }
  }
}

TEST(VesaDriver, ShakeIsLimitedTo400Lines) {
  Vesa v("standard");
  ASSERT_EQ(v.setVideoMode(0), 1);
  v.FillRows();
  v.shake(500);
  v.refresh();
  EXPECT_EQ(gt::Display(0, 256000), Bytes(256000, 0));
  v.refresh();  // -399: only back-buffer row 399 shows, at the top
  EXPECT_EQ(gt::Display(0, 640), Bytes(640, 399 % 200 + 1));
  EXPECT_EQ(gt::Display(640, 640), Bytes(640, 0));
}

// Sees every INT 10h call before the card does: the sizes of the DAC runs.
struct Int10Spy {
  static inline qpx::pc::InterruptHandler previous = nullptr;
  static inline void* previous_context = nullptr;
  static inline std::vector<unsigned> counts;
  static void Handler(qpx::pc::RealModeRegs& r, void*) {
    if ((r.eax & 0xFFFF) == 0x1012) {
      counts.push_back(r.ecx & 0xFFFF);
    }
    previous(r, previous_context);
  }
  Int10Spy() {
    counts.clear();
    previous = qpx::pc::SetInterruptHandler(0x10, Handler, nullptr, &previous_context);
  }
  ~Int10Spy() { qpx::pc::SetInterruptHandler(0x10, previous, previous_context); }
};

TEST(VesaDriver, PaletteGoesInRetraceRunsOfSixtyFourAndPicksTheDarkColour) {
  Vesa v("standard");
  ASSERT_EQ(v.setVideoMode(0), 1);
  Bytes colours(300, 20);
  video::ResetCounters();
  {
    Int10Spy spy;
    v.setPalette(10, 100, colours.data());
    EXPECT_EQ(Int10Spy::counts, (std::vector<unsigned>{64, 36}));
  }
  EXPECT_EQ(video::GetCounters().dac_block_loads, 2u);
  EXPECT_EQ(video::GetCounters().dac_entries, 100u);
  std::uint8_t dac[768];
  video::GetDac(dac);
  EXPECT_EQ(dac[10 * 3], 20);
  EXPECT_EQ(dac[109 * 3 + 2], 20);
  EXPECT_EQ(video::BorderColour(), 255);  // a partial palette: 255

  Bytes full(768, 30);
  std::memset(&full[0], 0, 3);
  std::memset(&full[30], 0, 3);  // entries 0 and 10 both black: the lower wins
  v.setPalette(0, 256, full.data());
  EXPECT_EQ(video::BorderColour(), 0);
  // The dark colour clears the back buffer at the next mode switch.
  v.back.assign(256000, 9);
  ASSERT_EQ(v.setVideoMode(0), 1);
  EXPECT_EQ(v.back, Bytes(256000, 0));
}

TEST(VesaDriver, WithoutTheExtenderNothingReachesTheCard) {
  setenv("QPX_DEBUGGER", "1", 1);
  {
    Vesa v("standard");
    EXPECT_EQ(v.width, 640);
    EXPECT_EQ(v.height, 400);
    video::ResetCounters();
    EXPECT_EQ(v.setVideoMode(0), 1);
    v.refresh();
    Bytes pal(768, 1);
    v.setPalette(0, 256, pal.data());
    const auto counters = video::GetCounters();
    EXPECT_EQ(counters.mode_sets, 0u);
    EXPECT_EQ(counters.dac_block_loads, 0u);
    EXPECT_EQ(video::CurrentMode(), 0x03);
  }
  unsetenv("QPX_DEBUGGER");
  qpx::pc::ReloadSettings();
}

}  // namespace
