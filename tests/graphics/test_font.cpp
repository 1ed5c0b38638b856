// Fonts: loading into the table, measuring, line breaking and drawing into
// a small screen.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "grafqv9m.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

void Put32(Bytes& b, dword v) {
  for (int i = 0; i < 4; ++i) b.push_back(byte(v >> (8 * i)));
}

struct Glyph {
  sdword w, h;
  byte value;  // every pixel
};

// A font file: map entries (code, glyph number) and the glyphs.
Bytes MakeFont(sdword count, const std::vector<std::pair<int, int>>& map,
               const std::vector<Glyph>& glyphs) {
  Bytes b;
  Put32(b, dword(count));
  Bytes m(256, 0);
  for (auto [code, g] : map) m[std::size_t(code)] = byte(g);
  b.insert(b.end(), m.begin(), m.end());
  for (const Glyph& g : glyphs) {
    Put32(b, dword(g.w));
    Put32(b, dword(g.h));
    Put32(b, 0), Put32(b, 0), Put32(b, 0xFFFF0000u);
    b.insert(b.end(), std::size_t(g.w) * std::size_t(g.h), g.value);
  }
  return b;
}

// A, B and code 200 have glyphs; 'Z' maps past the glyph count.
Bytes StandardFont(byte value = 1) {
  return MakeFont(3, {{'A', 1}, {'B', 2}, {200, 3}, {'Z', 9}},
                  {{3, 5, value}, {4, 7, byte(value + 1)}, {2, 2, value}});
}

class FontTest : public ::testing::Test {
 protected:
  static constexpr sdword kW = 40, kH = 30;
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/qpx_font_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    saved_ = QPXBitmap::Screen;
    QPXBitmap::Screen = QPXBitmap::Create(kW, kH);
    std::memset(QPXBitmap::Screen->pixels(), 0, kW * kH);
    pushClipRgn(AsBitmap(QPXBitmap::Screen), QPXClipRgn{0, 0, kW, kH, 0, 0, QPX_NULL_HANDLE});
  }
  void TearDown() override {
    QPXFont::unloadAll();
    QPXBitmap::Screen->releaseAttachment();
    HAny<void>(QPXBitmap::Screen.handle).release();
    QPXBitmap::Screen = saved_;
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static int Load(const Bytes& content) {
    std::ofstream("f.fnt", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    auto* disk = new QPXDiskFile;
    if (!disk->open("f.fnt", QPX_FILE_READ)) return -2;
    HClass<QPXFile> file = HClass<QPXFile>::adopt(disk);
    const int slot = QPXFont::load(file);
    disk->close();
    file.destroy();
    return slot;
  }
  static byte At(sdword x, sdword y) { return QPXBitmap::Screen->pixels()[y * kW + x]; }
  // Bounding box of the pixels equal to v: x0, y0, x1, y1 (inclusive).
  static std::vector<sdword> Box(byte v) {
    std::vector<sdword> b{kW, kH, -1, -1};
    for (sdword y = 0; y < kH; ++y)
      for (sdword x = 0; x < kW; ++x)
        if (At(x, y) == v)
          b = {std::min(b[0], x), std::min(b[1], y), std::max(b[2], x), std::max(b[3], y)};
    return b;
  }
  fs::path old_, dir_;
  HClass<QPXBitmap> saved_;
};

// A font ended through its handle takes its glyphs with it and leaves the
// table; the table's own unloading then finds nothing left to free.
TEST_F(FontTest, DestroyThroughTheHandleReleasesTheGlyphsAndLeavesTheTable) {
  const sdword before = QPXMem::MallocCount - QPXMem::FreeCount;
  ASSERT_EQ(Load(StandardFont()), 0);
  ASSERT_EQ(Load(StandardFont()), 1);
  QPXFont::setFont(1);
  const word second = QPXFont::currentFont.handle;
  QPXFont::currentFont.destroy();
  EXPECT_EQ(QPXFont::currentFont.handle, QPX_NULL_HANDLE);
  EXPECT_EQ(QPXFont::fonts[1] & 0xFFFF, QPX_NULL_HANDLE);
  EXPECT_EQ(QPXFont::getFont(), -1);
  HClass<Fonts> reuse = HClass<Fonts>::make();  // takes the freed handle number
  EXPECT_EQ(reuse.handle, second);
  QPXFont::unloadAll();  // frees font 0, and never the block that took the number
  EXPECT_TRUE(reuse.isSet());
  reuse.destroy();
  EXPECT_EQ(QPXMem::MallocCount - QPXMem::FreeCount, before);
}

TEST_F(FontTest, MeasuresLinesTabsAndHighCodes) {
  ASSERT_EQ(Load(StandardFont()), 0);
  QPXFont::setFont(0);
  EXPECT_EQ(QPXFont::getFont(), 0);
  EXPECT_EQ(QPXFont::getWidth("AB\nABA"), 10);
  EXPECT_EQ(QPXFont::getWidth("ABA\nAB"), 10);
  EXPECT_EQ(QPXFont::getHeight("A\nA\nB"), 7);
  EXPECT_EQ(QPXFont::getHeight("xy"), 0);
  EXPECT_EQ(QPXFont::getWidth("\t"), 9);
  EXPECT_EQ(QPXFont::getWidth(" "), 3);
  EXPECT_EQ(QPXFont::getWidth("A\xC8"), 5);  // code 200 has its glyph
  EXPECT_EQ(QPXFont::getHeight("\xC8"), 2);
  EXPECT_EQ(QPXFont::getWidth("Z"), 3);      // glyph number past the count: none
  EXPECT_EQ(QPXFont::getWidth(nullptr), 0);
}

TEST_F(FontTest, PutStartsTheNextLineBelowTheTallestGlyph) {
  ASSERT_EQ(Load(StandardFont()), 0);
  QPXFont::setFont(0);
  QPXFont::put(2, 1, "A\nB", 100);
  EXPECT_EQ(Box(100), (std::vector<sdword>{2, 1, 4, 5}));
  EXPECT_EQ(Box(101), (std::vector<sdword>{2, 9, 5, 15}));  // y + 7 + 1
  QPXFont::put(20, 0, "\t \xC8", 50);
  EXPECT_EQ(Box(50), (std::vector<sdword>{32, 0, 33, 1}));  // 9 + 3 pixels on
  QPXFont::put(0, 0, nullptr, 7);
}

TEST_F(FontTest, LineBreaking) {
  ASSERT_EQ(Load(StandardFont()), 0);
  QPXFont::setFont(0);
  // Characters without glyphs advance 3: "ab cd ef" ends at 3, 6, 9, ...
  struct {
    bool words;
    const char* s;
    sdword width;
    sdword n;
    int rest;  // offset of the rest, -1 for null
  } cases[] = {
      {true, "ab cd ef", 20, 5, 6},    // ends inside the third word
      {true, "abcdef", 10, 3, 3},      // one word: breaks inside it
      {true, "ab cd", 7, 2, 3},        // the exceeding character is a space
      {true, " abcd", 10, 3, 3},       // a leading space is no break
      {true, "ab\ncd", 100, 2, 3},     // line feed
      {true, "ab", 100, 2, -1},        // terminating zero
      {false, "abc\ndef", 1000, 3, 4},
      {false, "abcdef", 10, 3, 3},
      {false, "ab", 6, 2, -1},
      {false, "AB", 6, 1, 1},          // glyph widths 3 and 4
  };
  for (auto& c : cases) {
    sdword n = -1;
    const char* rest = c.words ? QPXFont::countVisibleWords(c.s, n, c.width)
                               : QPXFont::countVisibleChars(c.s, n, c.width);
    EXPECT_EQ(n, c.n) << c.s << " " << c.width;
    EXPECT_EQ(rest ? int(rest - c.s) : -1, c.rest) << c.s << " " << c.width;
  }
  sdword n = 5;
  EXPECT_EQ(QPXFont::countVisibleWords(nullptr, n, 10), nullptr);
  EXPECT_EQ(n, 0);
}

TEST_F(FontTest, FormatAlignmentBarFrameAndShadow) {
  ASSERT_EQ(Load(StandardFont()), 0);
  QPXFont::setFont(0);
  QPXFont::putFormat(10, 10, "A", 100, 1);  // W 3, H 5: x - 1, y - 2
  EXPECT_EQ(Box(100), (std::vector<sdword>{9, 8, 11, 12}));
  QPXFont::putFormat(30, 20, "A", 110, 2);  // right edge at x
  EXPECT_EQ(Box(110), (std::vector<sdword>{28, 20, 30, 24}));

  std::memset(QPXBitmap::Screen->pixels(), 0, kW * kH);
  // Bar and frame over (x - 2, y - 2), (W + 1) + 3 by (H + 1) + 4; shadow
  // one pixel down-right.
  QPXFont::putFormatEx(5, 5, "A", 8 | 4 | 32, 60, 70, -1);
  EXPECT_EQ(Box(60), (std::vector<sdword>{3, 3, 9, 12}));   // frame and letter
  EXPECT_EQ(Box(70), (std::vector<sdword>{6, 6, 8, 10}));   // shadow, partly covered
  EXPECT_EQ(At(4, 4), 1);                                    // the bar inside the frame
  EXPECT_EQ(At(5, 5), 60);
  EXPECT_EQ(At(8, 10), 70);
  // Height 16 less 2, up-left shadow.
  std::memset(QPXBitmap::Screen->pixels(), 0, kW * kH);
  QPXFont::putFormatEx(5, 5, "A", 4 | 16 | 64, 60, 70, -1);
  EXPECT_EQ(Box(60), (std::vector<sdword>{3, 3, 9, 10}));
  EXPECT_EQ(At(4, 4), 70);
}

TEST_F(FontTest, PutFormatExWithASlotLeavesTheCurrentFont) {
  ASSERT_EQ(Load(StandardFont(1)), 0);
  ASSERT_EQ(Load(StandardFont(1)), 1);
  ASSERT_EQ(Load(StandardFont(3)), 2);
  QPXFont::setFont(0);
  QPXFont::putFormatEx(0, 0, "A", 0, 100, 1, 2);
  EXPECT_EQ(At(0, 0), 102);
  EXPECT_EQ(QPXFont::getFont(), 0);
}

TEST_F(FontTest, UnloadAndSlotReuse) {
  ASSERT_EQ(Load(StandardFont()), 0);
  ASSERT_EQ(Load(StandardFont()), 1);
  ASSERT_EQ(Load(StandardFont()), 2);
  QPXFont::setFont(2);
  QPXFont::unload(1);
  EXPECT_EQ(QPXFont::getFont(), 0);
  EXPECT_EQ(QPXFont::nFonts, 3);
  EXPECT_EQ(QPXFont::findFree(), 1);
  QPXFont::unload(2);  // the last slot: the table shrinks
  EXPECT_EQ(QPXFont::nFonts, 2);
  QPXFont::unload(0);
  EXPECT_EQ(QPXFont::getFont(), -1);
  EXPECT_FALSE(QPXFont::currentFont.isValid());
  EXPECT_EQ(Load(StandardFont()), 0);
  QPXFont::unload(7);
  QPXFont::unloadAll();
  EXPECT_EQ(QPXFont::nFonts, 0);
  EXPECT_FALSE(QPXFont::fonts.isValid());
}

TEST_F(FontTest, RefusedFilesLeaveAnEmptySlot) {
  Bytes truncated = StandardFont();
  truncated.resize(100);
  for (const Bytes& b : {MakeFont(257, {}, {}), MakeFont(-1, {}, {}), MakeFont(0x7FFFFFFF, {}, {}),
                         truncated}) {
    EXPECT_EQ(Load(b), -1);
    EXPECT_FALSE(QPXMemHandles::IsValid(word(QPXFont::fonts[0])));
  }
  EXPECT_EQ(QPXFont::load(HClass<QPXFile>()), -1);
  EXPECT_EQ(Load(MakeFont(0, {{'A', 1}}, {})), 0);  // no glyphs: a valid, empty font
  QPXFont::setFont(0);
  EXPECT_EQ(QPXFont::getWidth("A"), 3);
}

TEST_F(FontTest, UnreadableGlyphIsAnEngineError) {
  // Glyph 2 claims more pixels than the file holds.
  Bytes b = MakeFont(2, {{'A', 1}, {'B', 2}}, {{3, 5, 1}});
  Put32(b, 4), Put32(b, 1000);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Load(b);
      },
      testing::ExitedWithCode(1), "unable to load font entry 1\\.");
}

}  // namespace
