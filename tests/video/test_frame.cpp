// The picture the card sends to the monitor: display memory through the DAC
// in mode 13h and the VBE modes (written through the bank window), blanking,
// and the text mode.
#include <cmath>

#include "video_test_util.h"

namespace {

using namespace vt;
namespace video = qpx::pc::video;

// Runs during static initialization, before main and so before any test, and overwrites a value
// already in the environment; the comma operator only gives the constant something to hold.
const bool kHeadless = (setenv("QPX_DISPLAY", "none", 1), true);

// The 8-bit level nearest to a 6-bit DAC level.
std::uint8_t Expand(std::uint8_t v6) { return std::uint8_t(std::lround(v6 * 255.0 / 63.0)); }

// A DAC where every entry differs: red = i & 63, green = i >> 2, blue = 63 - (i & 63).
void LoadRampDac(const DosBuffer& buf) {
  std::uint8_t table[768];
  for (int i = 0; i < 256; ++i) {
    // Red keeps the low six bits of the index and green the high six, so no two entries match:
    // index 69 becomes 5, 17, 58.
    table[i * 3] = std::uint8_t(i & 63);
    table[i * 3 + 1] = std::uint8_t(i >> 2);
    table[i * 3 + 2] = std::uint8_t(63 - (i & 63));
  }
  qpx::pc::CopyToConventional(buf.ptr(), table, sizeof table);
  Int10(0x1012, 0, 256, 0, buf.segment(), 0);
}

// Every pixel of the frame shows the DAC colour of its index.
void ExpectPicture(const video::Frame& f, int width, int height,
                   std::uint8_t (*index_at)(int x, int y)) {
  // A failed ASSERT leaves only this helper, not the calling test; the size check keeps the pixel
  // reads below within the buffer.
  ASSERT_EQ(f.width, width);
  ASSERT_EQ(f.height, height);
  ASSERT_EQ(f.rgb.size(), std::size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int i = index_at(x, y);
      const std::uint8_t* px = &f.rgb[(std::size_t(y) * width + x) * 3];
      const std::uint8_t want[3] = {Expand(std::uint8_t(i & 63)), Expand(std::uint8_t(i >> 2)),
                                    Expand(std::uint8_t(63 - (i & 63)))};
      if (std::memcmp(px, want, 3) != 0) {
        ADD_FAILURE() << "pixel " << x << "," << y << " index " << i << ": got " << int(px[0])
                      << "," << int(px[1]) << "," << int(px[2]);
        // One wrong pixel is enough: a bad palette would otherwise report up to 307200 failures.
        return;
      }
    }
  }
}

class Frames : public ::testing::Test {
 protected:
  void SetUp() override { UseCard("standard"); }
  void TearDown() override { unsetenv("QPX_CARD"); }
  DosBuffer buf_{64};
};

// The cast wraps modulo 256: the last pixel, 319 + 3 * 199 = 916, has index 148.
std::uint8_t Mode13Pattern(int x, int y) { return std::uint8_t(x + 3 * y); }

TEST_F(Frames, Mode13hShowsDisplayMemoryThroughTheDac) {
  Int10(0x0013);
  // Loaded after the mode set, because setting a mode loads the default palette.
  LoadRampDac(buf_);
  Int10(0x1001, 0x0500);
  std::vector<std::uint8_t> pixels(320 * 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x) pixels[y * 320 + x] = Mode13Pattern(x, y);
  qpx::pc::CopyToConventional(qpx::pc::RealPtr(0xA000, 0), pixels.data(), pixels.size());

  video::Frame f;
  video::RenderFrame(&f);
  EXPECT_TRUE(f.graphics);
  EXPECT_EQ(f.mode, 0x13);
  // Pixel height over width on a 4:3 screen: (3 / 200) / (4 / 320) = 1.2.
  EXPECT_DOUBLE_EQ(f.pixel_aspect, 1.2);
  ExpectPicture(f, 320, 200, Mode13Pattern);
  // 6-bit values spread over the full 8-bit range, and the border follows the DAC.
  EXPECT_EQ(Expand(63), 255);
  // The border was set to index 5 above, which the ramp maps to 5, 5 >> 2 = 1 and 63 - 5 = 58.
  const std::uint8_t border[3] = {Expand(5), Expand(1), Expand(58)};
  EXPECT_EQ(std::memcmp(f.border, border, 3), 0);
}

// The y >> 3 term separates rows that x ^ y alone would repeat after the cast: at x = 0, row 0
// gives 0 and row 256 gives 32.
std::uint8_t VesaPattern(int x, int y) { return std::uint8_t((x ^ y) + (y >> 3)); }

struct BankCase {
  const char* model;
  std::uint32_t granularity;
  std::uint32_t pitch;
};
// GoogleTest finds this by argument-dependent lookup and prints the model name instead of the raw
// bytes of the struct.
void PrintTo(const BankCase& c, std::ostream* os) { *os << c.model; }

// Frames already brings in ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BankedFrames : public Frames, public ::testing::WithParamInterface<BankCase> {};

TEST_P(BankedFrames, Mode101ShowsWhatWentThroughTheWindow) {
  const BankCase& c = GetParam();
  // Replaces the card chosen in SetUp, and has to come before the mode set that depends on it.
  UseCard(c.model);
  ASSERT_EQ(Ax(Int10(0x4F02, 0x101)), 0x004F);
  LoadRampDac(buf_);
  std::vector<std::uint8_t> memory(c.pitch * 480, 0xEE);  // bytes past 640 are not shown
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) memory[y * c.pitch + x] = VesaPattern(x, y);
  // Window positions count in granularity units: byte 65536 is position 1 at 65536 but position 16
  // at 4096. Even the smallest picture, 307200 bytes, needs several positions.
  BankedWrite(0, memory.data(), memory.size(), c.granularity);

  video::Frame f;
  video::RenderFrame(&f);
  EXPECT_EQ(f.mode, 0x101);
  EXPECT_DOUBLE_EQ(f.pixel_aspect, 1.0);
  ExpectPicture(f, 640, 480, VesaPattern);
}

INSTANTIATE_TEST_SUITE_P(Video, BankedFrames,
                         ::testing::Values(BankCase{"standard", 65536, 640},
                                           BankCase{"gran4k", 4096, 640},
                                           BankCase{"pitch1024", 65536, 1024}),
                         [](const auto& info) { return std::string(info.param.model); });

TEST_F(Frames, BlankedScreenIsBlack) {
  ASSERT_EQ(Ax(Int10(0x4F02, 0x100)), 0x004F);
  LoadRampDac(buf_);
  // Index 7 is not black in the ramp, so the zero border below must come from blanking.
  Int10(0x1001, 0x0700);
  qpx::pc::FillConventional(qpx::pc::RealPtr(0xA000, 0), 200, 0x10000);
  Int10(0x1201, 0x0036);
  video::Frame f;
  video::RenderFrame(&f);
  ASSERT_EQ(f.width, 640);
  ASSERT_EQ(f.height, 400);
  EXPECT_DOUBLE_EQ(f.pixel_aspect, 1.2);
  EXPECT_TRUE(std::all_of(f.rgb.begin(), f.rgb.end(), [](std::uint8_t v) { return v == 0; }));
  EXPECT_EQ(f.border[0] | f.border[1] | f.border[2], 0);
  Int10(0x1200, 0x0036);
  video::RenderFrame(&f);
  // Display memory and DAC survive blanking: index 200 has red 200 & 63 = 8, which expands to 32.
  EXPECT_EQ(f.rgb[0], Expand(200 & 63));
}

TEST_F(Frames, TextModeDrawsTheCellsOfB800) {
  Int10(0x0003);
  // "A" yellow on blue in the top left cell; the next cell stays a blank.
  const std::uint8_t cells[] = {'A', 0x1E, ' ', 0x07, 'A', 0x1E};
  qpx::pc::CopyToConventional(qpx::pc::RealPtr(0xB800, 0), cells, sizeof cells);
  video::Frame f;
  video::RenderFrame(&f);
  ASSERT_EQ(f.width, 640);
  ASSERT_EQ(f.height, 400);
  EXPECT_FALSE(f.graphics);
  EXPECT_DOUBLE_EQ(f.pixel_aspect, 1.2);
  auto px = [&](int x, int y) {
    const std::uint8_t* p = &f.rgb[(std::size_t(y) * 640 + x) * 3];
    return std::uint32_t(p[0] << 16 | p[1] << 8 | p[2]);
  };
  const std::uint32_t yellow = 0xFFFF55, blue = 0x0000AA;
  int ink = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 8; ++x) {
      const std::uint32_t c = px(x, y);
      ASSERT_TRUE(c == yellow || c == blue) << x << "," << y << " " << std::hex << c;
      ink += c == yellow;
      // The third cell starts at x = 16 and holds the same character and attribute as the first.
      EXPECT_EQ(c, px(x + 16, y)) << "same character, same cell picture";
      EXPECT_EQ(px(x + 8, y), 0u) << "a blank is background only";
    }
  }
  // Of the cell's 128 pixels, loose bounds avoid tying the test to one font, yet reject an empty,
  // solid or inverted glyph.
  EXPECT_GT(ink, 10);
  EXPECT_LT(ink, 64);
}

}  // namespace
