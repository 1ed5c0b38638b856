// Conventional memory: DOS's paragraph allocator and the selector-0x34 copies.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "extender/extender.h"

using namespace qpx::pc;

namespace {

constexpr std::uint16_t kArenaMcb = 0x0800;  // the first MCB; blocks start past it
constexpr std::uint16_t kArenaEnd = 0xA000;  // the video window

std::uint32_t LargestFree() {
  std::uint16_t seg = 0;
  std::uint32_t largest = 0;
  EXPECT_EQ(DosAllocate(0xFFFF, &seg, &largest), kDosErrInsufficientMemory);
  return largest;
}

std::uint16_t Alloc(std::uint32_t paragraphs) {
  std::uint16_t seg = 0;
  std::uint32_t largest = 0;
  EXPECT_EQ(DosAllocate(paragraphs, &seg, &largest), 0) << paragraphs;
  return seg;
}

// Devices of the virtual PC may hold blocks from load on (the video card
// keeps its VBE info there), so tests measure against what is free at their
// start, and must give back all they take.
class DosArena : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = LargestFree(); }
  void TearDown() override { EXPECT_EQ(LargestFree(), baseline_) << "blocks leaked or not merged"; }
  std::uint32_t baseline_ = 0;
};

TEST_F(DosArena, AllocatesFirstFitUntilFullThenReportsLargest) {
  std::vector<std::uint16_t> blocks;
  std::uint16_t seg = 0;
  std::uint32_t largest = 0;
  while (DosAllocate(0x1000, &seg, &largest) == 0) blocks.push_back(seg);
  // Each block costs its size plus one paragraph for its MCB.
  ASSERT_EQ(blocks.size(), baseline_ / 0x1001);
  EXPECT_GT(blocks.front(), kArenaMcb);
  EXPECT_EQ(blocks.front() + baseline_, kArenaEnd) << "the free arena ends at 9FFF";
  for (std::size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], blocks[i - 1] + 0x1001);
  EXPECT_EQ(largest, baseline_ - blocks.size() * 0x1001);

  // The rest fits exactly; then nothing is left at all.
  const std::uint16_t last = Alloc(largest);
  EXPECT_EQ(DosAllocate(1, &seg, &largest), kDosErrInsufficientMemory);
  EXPECT_EQ(largest, 0u);

  EXPECT_EQ(DosFree(last), 0);
  for (std::uint16_t b : blocks) EXPECT_EQ(DosFree(b), 0);
}

TEST_F(DosArena, FreeMergesNeighboursSoTheirSpaceIsReusedAsOne) {
  const std::uint16_t a = Alloc(0x100), b = Alloc(0x100), c = Alloc(0x100);
  ASSERT_EQ(b, a + 0x101);

  ASSERT_EQ(DosFree(b), 0);
  EXPECT_EQ(Alloc(0x100), b) << "first fit takes the hole";
  ASSERT_EQ(DosFree(b), 0);
  ASSERT_EQ(DosFree(a), 0);  // a joins b behind it: 0x100 + MCB + 0x100
  EXPECT_EQ(Alloc(0x201), a);
  ASSERT_EQ(DosFree(a), 0);

  ASSERT_EQ(DosFree(c), 0);  // c joins the hole before it and the free rest after it
}

TEST_F(DosArena, FreeOfSomethingNotAnAllocatedBlockIsError9) {
  const std::uint16_t a = Alloc(0x10);
  for (std::uint16_t bad : {std::uint16_t(0), std::uint16_t(a + 1), kArenaMcb, kArenaEnd,
                            std::uint16_t(0xFFFF)})
    EXPECT_EQ(DosFree(bad), kDosErrInvalidBlock) << std::hex << bad;
  ASSERT_EQ(DosFree(a), 0);
  EXPECT_EQ(DosFree(a), kDosErrInvalidBlock) << "double free";
  EXPECT_EQ(DosFree(std::uint16_t(a + 0x20)), kDosErrInvalidBlock) << "inside free memory";
}

TEST_F(DosArena, OverwrittenControlBlockIsReportedNotFollowed) {
  const std::uint16_t a = Alloc(0x10);
  std::array<std::uint8_t, 16> mcb;
  CopyFromConventional(mcb.data(), RealPtr(a - 1, 0), mcb.size());
  EXPECT_TRUE(mcb[0] == 'M' || mcb[0] == 'Z');
  FillConventional(RealPtr(a - 1, 0), 0xAA, mcb.size());  // a program ran past the block before

  std::uint16_t seg = 0;
  std::uint32_t largest = 0;
  EXPECT_EQ(DosAllocate(1, &seg, &largest), kDosErrArenaTrashed);
  EXPECT_EQ(DosFree(a), kDosErrArenaTrashed);

  CopyToConventional(RealPtr(a - 1, 0), mcb.data(), mcb.size());
  EXPECT_EQ(DosFree(a), 0);
}

// A block of conventional memory that a test owns.
class Scratch {
 public:
  Scratch() {
    std::uint32_t largest = 0;
    EXPECT_EQ(DosAllocate(0x40, &seg_, &largest), 0);
  }
  ~Scratch() { DosFree(seg_); }
  std::uint32_t at(std::uint16_t paragraph, std::uint16_t offset = 0) const {
    return RealPtr(std::uint16_t(seg_ + paragraph), offset);
  }

 private:
  std::uint16_t seg_ = 0;
};

TEST(ConventionalCopies, CopyFillAndOverlappingMove) {
  Scratch scratch;
  const std::uint32_t p = scratch.at(0, 0x0010);
  CopyToConventional(p, "ABCDEFGH", 8);
  CopyWithinConventional(p + 2, p, 6);  // overlapping, forwards
  char out[9] = {};
  CopyFromConventional(out, p, 8);
  EXPECT_STREQ(out, "ABABCDEF");

  // Another segment:offset form of the same linear address sees the same bytes.
  CopyFromConventional(out, scratch.at(1), 8);
  EXPECT_STREQ(out, "ABABCDEF");

  FillConventional(p + 1, '-', 3);
  CopyFromConventional(out, p, 8);
  EXPECT_STREQ(out, "A---CDEF");
}

TEST(ConventionalCopies, StringOperations) {
  Scratch scratch;
  const std::uint32_t p = scratch.at(0);
  FillConventional(p, 'x', 32);
  StringToConventional(p, "MSCD001");
  EXPECT_EQ(StringLengthConventional(p), 7u);
  char buf[16];
  StringFromConventional(buf, sizeof buf, p);
  EXPECT_STREQ(buf, "MSCD001");
  char small[4];
  StringFromConventional(small, sizeof small, p);
  EXPECT_STREQ(small, "MSC") << "cut to the buffer and terminated";
}

TEST(ConventionalCopies, RangesAreCutAtTheEndOfTheMegabyte) {
  Scratch scratch;
  // FFFF:000C is linear 0xFFFFC: four bytes below the end.
  const std::uint32_t tail = RealPtr(0xFFFF, 0x000C);
  CopyToConventional(tail, "12345678", 8);
  std::array<char, 8> out;
  out.fill('.');
  CopyFromConventional(out.data(), tail, out.size());
  EXPECT_EQ(std::string(out.data(), 8), "1234....") << "only what lies inside is copied";

  FillConventional(tail, 'z', 1000);
  EXPECT_EQ(StringLengthConventional(tail), 4u) << "no terminator before the end";
  char buf[16];
  StringFromConventional(buf, sizeof buf, tail);
  EXPECT_STREQ(buf, "zzzz");
  StringToConventional(tail, "too long for the end");

  // Past the end (FFFF:0010 is 0x100000, as with A20 on) nothing happens.
  out.fill('.');
  CopyToConventional(RealPtr(0xFFFF, 0x0010), "X", 1);
  CopyFromConventional(out.data(), RealPtr(0xFFFF, 0x0010), out.size());
  EXPECT_EQ(std::string(out.data(), 8), "........");
  EXPECT_EQ(StringLengthConventional(RealPtr(0xFFFF, 0xFFFF)), 0u);

  // A move whose source or destination runs past the end is cut by the shorter.
  CopyToConventional(scratch.at(0), "abcdefgh", 8);
  CopyWithinConventional(tail, scratch.at(0), 8);
  CopyWithinConventional(scratch.at(1), tail, 8);
  out.fill('.');
  CopyFromConventional(out.data(), scratch.at(1), 8);
  EXPECT_EQ(std::string(out.data(), 4), "abcd");
}

// A card that records what reaches it.
struct FakeCard : VideoWindow {
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(0x10000, 0);
  std::vector<std::string> calls;
  void Read(std::uint32_t off, void* dst, std::size_t n) override {
    calls.push_back("R" + std::to_string(off) + "," + std::to_string(n));
    std::memcpy(dst, &mem[off], n);
  }
  void Write(std::uint32_t off, const void* src, std::size_t n) override {
    calls.push_back("W" + std::to_string(off) + "," + std::to_string(n));
    std::memcpy(&mem[off], src, n);
  }
  void Fill(std::uint32_t off, std::uint8_t v, std::size_t n) override {
    calls.push_back("F" + std::to_string(off) + "," + std::to_string(n));
    std::memset(&mem[off], v, n);
  }
};

TEST(ConventionalCopies, TheA000WindowGoesToTheRegisteredCard) {
  Scratch scratch;
  FakeCard card;
  VideoWindow* const installed = GetVideoWindow();  // the real card, put back at the end
  SetVideoWindow(&card);
  EXPECT_EQ(GetVideoWindow(), &card);
  // 9FFF:0000 is 0x9FFF0: 16 bytes of RAM, then the window.
  CopyToConventional(RealPtr(0x9FFF, 0), "0123456789abcdefWINDOW", 22);
  EXPECT_EQ(card.calls, std::vector<std::string>{"W0,6"});
  EXPECT_EQ(std::memcmp(card.mem.data(), "WINDOW", 6), 0);

  // The window's end: 8 bytes to the card at 0xFFF8, 8 to RAM at 0xB0000.
  card.calls.clear();
  FillConventional(RealPtr(0xAFFF, 0x0008), 0x5A, 16);
  EXPECT_EQ(card.calls, std::vector<std::string>{"F65528,8"});

  // A move out of the window into RAM and a string read from the card.
  card.calls.clear();
  CopyWithinConventional(scratch.at(0), RealPtr(0xA000, 0), 6);
  char buf[8] = {};
  CopyFromConventional(buf, scratch.at(0), 6);
  EXPECT_STREQ(buf, "WINDOW");
  card.mem[6] = 0;
  StringFromConventional(buf, sizeof buf, RealPtr(0xA000, 0));
  EXPECT_STREQ(buf, "WINDOW");
  EXPECT_EQ(StringLengthConventional(RealPtr(0xA000, 0)), 6u);

  // Without a card the range is plain memory, and the card sees nothing.
  SetVideoWindow(nullptr);
  card.calls.clear();
  CopyToConventional(RealPtr(0xA000, 0), "ram", 4);
  CopyFromConventional(buf, RealPtr(0xA000, 0), 4);
  EXPECT_STREQ(buf, "ram");
  EXPECT_TRUE(card.calls.empty());
  EXPECT_EQ(card.mem[0], 'W');
  SetVideoWindow(installed);
}

}  // namespace
