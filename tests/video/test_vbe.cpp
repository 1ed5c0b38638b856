// The video BIOS and VBE services of the virtual card, read back the way a
// driver reads them: registers, and structures in conventional memory.
#include <chrono>

#include "video_test_util.h"
#include "platform/clock/clock.h"

namespace {

using namespace vt;
namespace video = qpx::pc::video;

// Namespace-scope initialisation runs setenv before any test body, and the final argument 1
// replaces a value inherited from the shell. The comma expression exists only to give the constant
// a value.
const bool kHeadless = (setenv("QPX_DISPLAY", "none", 1), true);

// googletest builds a new fixture for each test, so buf_ is not shared between tests. Unsetting
// QPX_CARD afterwards keeps one test's card model from leaking into the next.
class Card : public ::testing::Test {
 protected:
  void SetUp() override { UseCard("standard"); }
  void TearDown() override { unsetenv("QPX_CARD"); }
  DosBuffer buf_;
};

// Follows the far pointer at offset 14 of the info block, so a successful 4F00h call must have
// filled buf first. The list ends at the word FFFFh; the size check stops after 17 entries, so a
// list without its terminator shows up as a mismatch instead of an endless loop.
std::vector<std::uint16_t> ModeList(const DosBuffer& buf) {
  const auto info = buf.Read(256);
  const std::uint32_t list = U32(&info[14]);
  std::vector<std::uint16_t> modes;
  for (std::uint16_t off = 0;; off += 2) {
    std::uint8_t w[2];
    qpx::pc::CopyFromConventional(w, list + off, 2);
    if (U16(w) == 0xFFFF || modes.size() > 16) break;
    modes.push_back(U16(w));
  }
  return modes;
}

TEST_F(Card, ControllerInfoWritesTheVbeInfoBlockAndNoMore) {
  // CCh marks the whole buffer so that a byte the card left alone can be told from one it set to
  // zero.
  buf_.Fill(0xCC, 512);
  const auto r = Int10(0x4F00, 0, 0, 0, buf_.segment(), 0);
  ASSERT_EQ(Ax(r), 0x004F);
  const auto info = buf_.Read(512);
  EXPECT_EQ(std::string(info.begin(), info.begin() + 4), "VESA");
  EXPECT_EQ(U16(&info[4]), 0x0200);
  EXPECT_EQ(U16(&info[18]), video::kVideoMemorySize >> 16);  // 64 KB units
  char oem[32];
  qpx::pc::StringFromConventional(oem, sizeof oem, U32(&info[6]));
  EXPECT_STRNE(oem, "");
  EXPECT_EQ(ModeList(buf_), (std::vector<std::uint16_t>{0x100, 0x101}));
  // A VBE 1.x caller's buffer is 256 bytes: nothing past it is touched.
  for (std::size_t i = 256; i < 512; ++i) ASSERT_EQ(info[i], 0xCC) << i;
  // The mode list lives in memory the card reserved, not in the caller's buffer.
  const std::uint32_t list = qpx::pc::Linear(U32(&info[14]));
  // Different segment:offset pairs can name the same byte, so the overlap check compares linear
  // addresses.
  const std::uint32_t base = qpx::pc::Linear(buf_.ptr());
  EXPECT_TRUE(list < base || list >= base + 512);
}

TEST_F(Card, ControllerInfoFillsTheVbe2BlockWhenAskedFor) {
  buf_.Fill(0xCC, 512);
  // The caller asks for the larger block by placing "VBE2" in the buffer before the call; the card
  // must overwrite it with "VESA".
  qpx::pc::CopyToConventional(buf_.ptr(), "VBE2", 4);
  ASSERT_EQ(Ax(Int10(0x4F00, 0, 0, 0, buf_.segment(), 0)), 0x004F);
  const auto info = buf_.Read(512);
  EXPECT_EQ(std::string(info.begin(), info.begin() + 4), "VESA");
  // Zeros here, over the CCh fill, prove that the upper 256 bytes were written this time.
  for (std::size_t i = 256; i < 512; ++i) ASSERT_EQ(info[i], 0) << i;
}

struct ModelCase {
  const char* model;
  std::vector<std::uint16_t> modes;
  std::uint16_t granularity_kb;
  std::uint16_t bytes_per_line;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.model; }

// Card already derives from testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would add a second Test base.
class CardModels : public Card, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(CardModels, ListModesAndDescribeEachOne) {
  const ModelCase& c = GetParam();
  // Replaces the "standard" card that SetUp has just selected.
  UseCard(c.model);
  EXPECT_STREQ(video::CardModel(), c.model);
  ASSERT_EQ(Ax(Int10(0x4F00, 0, 0, 0, buf_.segment(), 0)), 0x004F);
  EXPECT_EQ(ModeList(buf_), c.modes);
  for (std::uint16_t mode : {0x100, 0x101}) {
    SCOPED_TRACE(mode);
    const bool listed = std::find(c.modes.begin(), c.modes.end(), mode) != c.modes.end();
    // The nonzero DI of 16 checks that the card honours the offset as well as the segment; the
    // block is read back from the same place.
    const auto r = Int10(0x4F01, 0, mode, 0, buf_.segment(), 16);
    // "only101" takes this path for mode 100h: the function exists (AL=4Fh) but the call fails
    // (AH=01h).
    if (!listed) {
      EXPECT_EQ(Ax(r), 0x014F);
      continue;
    }
    ASSERT_EQ(Ax(r), 0x004F);
    const auto mi = buf_.Read(256, 16);
    EXPECT_EQ(U16(&mi[0]) & 0x19, 0x19);  // supported, colour, graphics
    EXPECT_EQ(mi[2] & 0x07, 0x07);        // window A exists, readable, writable
    EXPECT_EQ(U16(&mi[4]), c.granularity_kb);
    EXPECT_EQ(U16(&mi[6]), 64);
    EXPECT_EQ(U16(&mi[8]), 0xA000);
    // The line pitch is separate from the width: "pitch1024" steps 1024 bytes per line while still
    // showing 640 pixels.
    EXPECT_EQ(U16(&mi[16]), c.bytes_per_line);
    EXPECT_EQ(U16(&mi[18]), 640);
    EXPECT_EQ(U16(&mi[20]), mode == 0x100 ? 400 : 480);
    EXPECT_EQ(mi[25], 8);  // bits per pixel
    EXPECT_EQ(mi[27], 4);  // packed pixel
  }
}

// The model string becomes part of the test name, so each must be unique and hold only characters
// googletest accepts there.
INSTANTIATE_TEST_SUITE_P(
    Video, CardModels,
    ::testing::Values(ModelCase{"standard", {0x100, 0x101}, 64, 640},
                      ModelCase{"only101", {0x101}, 64, 640},
                      ModelCase{"gran4k", {0x100, 0x101}, 4, 640},
                      ModelCase{"gran1k", {0x100, 0x101}, 1, 640},
                      ModelCase{"pitch1024", {0x100, 0x101}, 64, 1024}),
    [](const auto& info) { return std::string(info.param.model); });

TEST_F(Card, VbeModeSetClearsDisplayMemoryUnlessBit15) {
  ASSERT_EQ(Ax(Int10(0x4F02, 0x101)), 0x004F);
  EXPECT_EQ(video::CurrentMode(), 0x101);
  EXPECT_EQ(std::uint16_t(Int10(0x4F03).ebx), 0x101);
  const std::uint8_t mark[4] = {1, 2, 3, 4};
  // The window is at position 0 after the mode set, so A000:0100 is display memory offset 100h,
  // where the reads below look.
  qpx::pc::CopyToConventional(qpx::pc::RealPtr(0xA000, 0x100), mark, 4);

  std::uint8_t back[4];
  // 8100h is mode 100h with bit 15 set. The mark must survive, and the current mode is reported
  // without the flag.
  ASSERT_EQ(Ax(Int10(0x4F02, 0x8100)), 0x004F);
  video::ReadVideoMemory(0x100, back, 4);
  EXPECT_EQ(std::memcmp(back, mark, 4), 0);
  EXPECT_EQ(video::CurrentMode(), 0x100);

  ASSERT_EQ(Ax(Int10(0x4F02, 0x101)), 0x004F);
  video::ReadVideoMemory(0x100, back, 4);
  EXPECT_EQ(back[0] | back[1] | back[2] | back[3], 0);
  // One for each 4F02h call above, including the one that kept memory; the 4F03h query adds
  // nothing.
  EXPECT_EQ(video::GetCounters().mode_sets, 3u);
}

TEST_F(Card, BiosModeSetAndGetMode) {
  Int10(0x0013);
  EXPECT_EQ(video::CurrentMode(), 0x13);
  auto r = Int10(0x0F00);
  EXPECT_EQ(r.eax & 0xFF, 0x13u);
  EXPECT_EQ((r.eax >> 8) & 0xFF, 40u);
  qpx::pc::FillConventional(qpx::pc::RealPtr(0xA000, 0), 9, 1);

  Int10(0x0093);  // bit 7: keep display memory, and 0Fh reports it
  EXPECT_EQ(Int10(0x0F00).eax & 0xFF, 0x93u);
  std::uint8_t kept = 0;
  video::ReadVideoMemory(0, &kept, 1);
  EXPECT_EQ(kept, 9);

  // 4000 bytes are 80 x 25 cells of two bytes. Filling them with 41h first means the blanks found
  // later must come from the mode set; offset 3998 is the last cell, (24 x 80 + 79) x 2.
  qpx::pc::FillConventional(qpx::pc::RealPtr(0xB800, 0), 0x41, 4000);
  Int10(0x0003);
  r = Int10(0x0F00);
  EXPECT_EQ(r.eax & 0xFFFF, 0x5003u);  // 80 columns, mode 3
  std::uint8_t cell[2];
  qpx::pc::CopyFromConventional(cell, qpx::pc::RealPtr(0xB800, 3998), 2);
  EXPECT_EQ(cell[0], 0x20);  // cleared to blanks on grey
  EXPECT_EQ(cell[1], 0x07);

  Int10(0x0012);  // a mode this card lacks changes nothing
  EXPECT_EQ(video::CurrentMode(), 0x03);
}

// Failures come back as VBE reports them: AL=4Fh when the function exists,
// AH=01h failed, AH=03h not valid in the current mode.
TEST_F(Card, VbeFailures) {
  struct Case {
    const char* what;
    std::uint16_t mode;  // set first with 4F02h (0x03 = text)
    std::uint16_t ax, bx, cx, dx;
    std::uint16_t expected_ax;
  } cases[] = {
      {"info for an unlisted mode", 0x03, 0x4F01, 0, 0x103, 0, 0x014F},
      {"set an unlisted mode", 0x03, 0x4F02, 0x103, 0, 0, 0x014F},
      {"linear frame buffer", 0x03, 0x4F02, 0x4101, 0, 0, 0x014F},
      {"window outside a VBE mode", 0x13, 0x4F05, 0, 0, 0, 0x034F},
      {"window B", 0x101, 0x4F05, 0x0001, 0, 0, 0x014F},
      {"window past display memory", 0x101, 0x4F05, 0, 0, 32, 0x014F},
      {"no such function", 0x03, 0x4F06, 0, 0, 0, 0x0100},
  };
  // Each row sets its starting mode, then makes one call that must fail without changing the mode
  // or counting a window switch. In the rows, 4101h is mode 101h with bit 14, the linear frame
  // buffer request, and position 32 at 64 KB granularity would start the window at 2 MB.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Ax(Int10(0x4F02, c.mode)), 0x004F);
    // Comes after the mode set so that only the failing call can affect the counters.
    video::ResetCounters();
    EXPECT_EQ(Ax(Int10(c.ax, c.bx, c.cx, c.dx, buf_.segment(), 0)), c.expected_ax);
    EXPECT_EQ(video::CurrentMode(), c.mode);
    EXPECT_EQ(video::GetCounters().window_switches, 0u);
  }
}

struct WindowCase {
  const char* model;
  std::uint32_t granularity;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.model; }

class Windows : public Card, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(Windows, PositionsLandAtPositionTimesGranularity) {
  UseCard(GetParam().model);
  const std::uint32_t g = GetParam().granularity;
  ASSERT_EQ(Ax(Int10(0x4F02, 0x101)), 0x004F);
  video::ResetCounters();
  // The last two positions start at 64 KB and 256 KB for either granularity: 1 and 4 on
  // "standard", 16 and 64 on "gran4k".
  const std::uint16_t positions[] = {1, 3, std::uint16_t(65536 / g), std::uint16_t(4 * 65536 / g)};
  for (std::uint16_t p : positions) {
    SCOPED_TRACE(p);
    ASSERT_EQ(Ax(Int10(0x4F05, 0x0000, 0, p)), 0x004F);
    const auto got = Int10(0x4F05, 0x0100);
    EXPECT_EQ(Ax(got), 0x004F);
    EXPECT_EQ(std::uint16_t(got.edx), p);
    EXPECT_EQ(video::WindowPosition(), p);
    const std::uint8_t v = std::uint8_t(p);
    qpx::pc::CopyToConventional(qpx::pc::RealPtr(0xA000, 0xFFFF), &v, 1);  // the window's last byte
    qpx::pc::CopyToConventional(qpx::pc::RealPtr(0xA000, 0x0010), &v, 1);
    std::uint8_t at[2];
    // Reads display memory directly, bypassing the window, to prove where the write landed:
    // position 3 at 4096-byte granularity puts window offset 10h at 12288 + 16 = 12304.
    video::ReadVideoMemory(p * g + 0x10, &at[0], 1);
    video::ReadVideoMemory(p * g + 0xFFFF, &at[1], 1);
    EXPECT_EQ(at[0], std::uint8_t(p));
    EXPECT_EQ(at[1], std::uint8_t(p));
    std::uint8_t back = 0;
    qpx::pc::CopyFromConventional(&back, qpx::pc::RealPtr(0xA000, 0x0010), 1);
    EXPECT_EQ(back, std::uint8_t(p));
  }
  // Only "set" calls count, one each, whether or not the position moved.
  Int10(0x4F05, 0x0000, 0, 3);
  // Four sets in the loop and the one just above make five; the BH=01h position queries are not
  // counted.
  EXPECT_EQ(video::GetCounters().window_switches, 5u);
  // A mode set puts the window back at the start.
  ASSERT_EQ(Ax(Int10(0x4F02, 0x8101)), 0x004F);
  // Holds even though 8101h asks for display memory to be kept.
  EXPECT_EQ(video::WindowPosition(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Video, Windows,
                         ::testing::Values(WindowCase{"standard", 65536},
                                           WindowCase{"gran4k", 4096}),
                         [](const auto& info) { return std::string(info.param.model); });

TEST_F(Card, DacBlockLoadTakesSixBitsAndWrapsAt256) {
  const std::uint8_t table[] = {63, 0, 32, 0xFF, 0x41, 0x80, 1, 2, 3};
  qpx::pc::CopyToConventional(buf_.ptr(), table, sizeof table);
  video::ResetCounters();
  // BX is the first entry, CX the number of entries and ES:DX the table of red, green, blue
  // triples.
  Int10(0x1012, 10, 3, 0, buf_.segment(), 0);
  std::uint8_t dac[768];
  video::GetDac(dac);
  // Only the low six bits of each byte are kept: FFh becomes 3Fh, 41h becomes 01h and 80h becomes
  // 00h. Entry 10 starts at byte 30 of the DAC copy.
  const std::uint8_t expected[] = {63, 0, 32, 0x3F, 0x01, 0x00, 1, 2, 3};
  EXPECT_EQ(std::memcmp(dac + 30, expected, 9), 0);

  // DX=3 skips the first triple, so entry 255 receives the second and entry 0 the third.
  Int10(0x1012, 255, 2, 3, buf_.segment(), 0);  // entries 255 and then 0
  video::GetDac(dac);
  EXPECT_EQ(std::memcmp(dac + 765, expected + 3, 3), 0);
  EXPECT_EQ(std::memcmp(dac + 0, expected + 6, 3), 0);
  const auto counters = video::GetCounters();
  EXPECT_EQ(counters.dac_block_loads, 2u);
  EXPECT_EQ(counters.dac_entries, 5u);
}

TEST_F(Card, DacPortsAutoIncrement) {
  qpx::pc::OutPort(0x3C8, 200);
  // Three writes to 3C9h fill one entry, then the index moves on. Six bytes fill entries 200 and
  // 201, which is why 3C8h reads 202 afterwards.
  for (std::uint8_t v : {1, 2, 3, 0x7F, 5, 6}) qpx::pc::OutPort(0x3C9, v);
  std::uint8_t dac[768];
  video::GetDac(dac);
  const std::uint8_t expected[] = {1, 2, 3, 0x3F, 5, 6};
  EXPECT_EQ(std::memcmp(dac + 600, expected, 6), 0);
  EXPECT_EQ(qpx::pc::InPort(0x3C8), 202);
  // 3C7h selects the entry to read, and its three components then come back in turn from 3C9h.
  qpx::pc::OutPort(0x3C7, 201);
  for (std::uint8_t v : {0x3F, 5, 6}) EXPECT_EQ(qpx::pc::InPort(0x3C9), v);
}

TEST_F(Card, BorderAndBlanking) {
  Int10(0x1001, 0x2A00);
  EXPECT_EQ(video::BorderColour(), 0x2A);
  // BL=36h selects screen control, with AL=1 for off and AL=0 for on. AL=12h on return says the
  // function is supported.
  auto r = Int10(0x1201, 0x0036);
  EXPECT_EQ(r.eax & 0xFF, 0x12u);
  EXPECT_TRUE(video::Blanked());
  r = Int10(0x1200, 0x0036);
  EXPECT_EQ(r.eax & 0xFF, 0x12u);
  EXPECT_FALSE(video::Blanked());
  // A mode set turns the screen on and the overscan back to 0.
  Int10(0x1201, 0x0036);
  // The screen is blanked and the border is still 2Ah at this point, so the mode set has both to
  // undo.
  Int10(0x0013);
  EXPECT_FALSE(video::Blanked());
  EXPECT_EQ(video::BorderColour(), 0);
}

TEST_F(Card, RetraceFollowsA70HzClock) {
  // On the virtual clock every read of 3DAh moves time on by one step, so the
  // count of frames seen does not depend on how busy the machine is.
  namespace clk = qpx::pc::clock;
  ASSERT_TRUE(clk::Select(clk::Mode::kVirtual));
  const std::int64_t start = clk::NowNs();
  int samples = 0, in_retrace = 0, rises = 0;
  // Taking the starting level from the port keeps a retrace already under way from counting as a
  // rise.
  bool last = (qpx::pc::InPort(0x3DA) & 0x08) != 0;
  // The port reads in the body are what advance the clock, so the loop ends only because they are
  // there.
  while (clk::NowNs() - start < 60'000'000) {
    const std::uint8_t s = qpx::pc::InPort(0x3DA);
    const bool retrace = (s & 0x08) != 0;
    if (retrace) {
      ++in_retrace;
      EXPECT_TRUE(s & 0x01) << "display is disabled during the vertical retrace";
    }
    if (retrace && !last) ++rises;
    last = retrace;
    ++samples;
  }
  // 60 ms hold four frames of 14.3 ms, each with about 1.4 ms of retrace.
  EXPECT_GE(rises, 3);
  EXPECT_LE(rises, 5);
  // The expected share is about 1.4 / 14.3, or 0.1; the wide bounds allow for the sampling step
  // and for where in a frame the run begins.
  const double share = double(in_retrace) / samples;
  EXPECT_GT(share, 0.03);
  EXPECT_LT(share, 0.25);
  // The clock choice outlives the fixture, so it is put back for later tests. The checks in
  // between are non-fatal, so a failed one still reaches this line.
  clk::Select(clk::Mode::kReal);
}

}  // namespace
