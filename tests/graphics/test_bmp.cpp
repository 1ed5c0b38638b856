// Image files: Windows BMP 3.0 files written by ImageMagick, compared pixel
// by pixel with ImageMagick's own decoding; refused and forged files; the
// engine format; choosing the loader by name and type.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graf_test_util.h"
#include "grafqv9m.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

// The fallback climbs two folders from this source, tests/graphics to tests, then adds data/bmp. A
// relative path here resolves against the starting directory, so callers are plain TESTs; a
// TempDir test has already moved elsewhere.
std::string Fixture(const char* name) {
  // QPX_TEST_DATA, else the data folder beside this source.
  const char* d = std::getenv("QPX_TEST_DATA");
  const std::string data = d ? d : (fs::path(__FILE__).parent_path().parent_path() / "data").string();
  return data + "/bmp/" + name;
}

// Works in a fresh temporary directory and leaves it removed.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/qpx_bmp_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Step out first, so that the process is not left standing in a directory that remove_all
    // deletes.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void Write(const std::string& name, const Bytes& b) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the loader opens the file. An existing file is replaced, which lets the tests reuse
    // one name for case after case.
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                std::streamsize(b.size()));
  }
  static Bytes Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  fs::path old_, dir_;
};

// Least significant byte first: Put32(b, 10, 1078) stores 0x36, 0x04, 0, 0. The buffer must
// already reach at + 3, as nothing here grows it.
void Put32(Bytes& b, std::size_t at, dword v) {
  for (int i = 0; i < 4; ++i) b[at + i] = byte(v >> (8 * i));
}
void Put16(Bytes& b, std::size_t at, word v) {
  b[at] = byte(v);
  b[at + 1] = byte(v >> 8);
}

// The defaults describe a file the BMP loader accepts, so a test that changes one field knows
// which field caused the outcome. The header fields are written as given; changing infoSize, for
// example, does not move the table.
struct BmpSpec {
  sdword w = 3, h = 2;
  word planes = 1, bits = 8;
  dword compression = 0, infoSize = 40, clrUsed = 0;
  int entries = 256;
  dword offset = 0;  // 0: right after the table and the gap
  int gap = 0;       // bytes between the table and the rows
};

// A BMP with pixel (x, y) = x + 10 * y + 1 and colour i = (i, 2i, 3i).
Bytes MakeBmp(const BmpSpec& s) {
  // Rows in the file are padded to a multiple of four bytes: widths 3, 4 and 5 give strides 4, 4
  // and 8.
  const std::size_t stride = (std::size_t(s.w) + 3) & ~std::size_t(3);
  // 14 bytes of file header, 40 of info header, then four bytes per colour; with 256 entries the
  // rows start at 1078. Fields not set below stay zero.
  Bytes b(54 + std::size_t(s.entries) * 4 + std::size_t(s.gap));
  b[0] = 'B', b[1] = 'M';
  // No row has been appended yet, so the current size is where the rows will start. An explicit
  // offset changes this field and leaves the rows where they are.
  Put32(b, 10, s.offset ? s.offset : dword(b.size()));
  Put32(b, 14, s.infoSize);
  Put32(b, 18, dword(s.w));
  Put32(b, 22, dword(s.h));
  Put16(b, 26, s.planes);
  Put16(b, 28, s.bits);
  Put32(b, 30, s.compression);
  Put32(b, 46, s.clrUsed);
  for (int i = 0; i < s.entries; ++i) {
    // A table entry is stored blue, green, red, unused, and the values wrap at 256: entry 100
    // becomes 44, 200, 100, 0.
    b[54 + i * 4] = byte(3 * i), b[55 + i * 4] = byte(2 * i), b[56 + i * 4] = byte(i);
  }
  // The filler, like the 0xCC row padding below, lies outside the small pixel values used by the
  // tests, so a loader that starts a row at the wrong byte shows up in the comparison.
  for (int i = 0; i < s.gap; ++i) b[54 + std::size_t(s.entries) * 4 + std::size_t(i)] = 0xEE;
  for (sdword y = s.h - 1; y >= 0; --y) {
    for (sdword x = 0; x < s.w; ++x) b.push_back(byte(x + 10 * y + 1));
    for (std::size_t p = std::size_t(s.w); p < stride; ++p) b.push_back(0xCC);
  }
  // The total size is known once the rows are in, so this field is filled last.
  Put32(b, 2, dword(b.size()));
  return b;
}

// An engine bitmap file.
Bytes MakeEngine(sdword w, sdword h, sdword hx = 0, sdword hy = 0, std::size_t pixels = ~0ull) {
  Bytes b(20);
  Put32(b, 0, dword(w));
  Put32(b, 4, dword(h));
  Put32(b, 8, dword(hx));
  Put32(b, 12, dword(hy));
  Put16(b, 16, 0x1234);  // flags and attachment: ignored
  Put16(b, 18, 0x5678);
  // The default stands for a complete file of w * h pixels. Tests with forged sizes must pass a
  // count, or this function would itself try to build billions of bytes.
  if (pixels == ~0ull) pixels = std::size_t(w) * std::size_t(h);
  for (std::size_t i = 0; i < pixels; ++i) b.push_back(byte(i * 7 + 1));
  return b;
}

void Free(HClass<QPXBitmap>& b) {
  if (!b.ptr()) return;
  // The attachment's handle is stored inside the bitmap, so it has to be released while the bitmap
  // still exists. Clearing the variable afterwards makes a second Free return at the test above.
  b->releaseAttachment();
  HAny<void>(b.handle).release();
  b = HClass<QPXBitmap>();
}

// Loads from a disk file with the file form of Load, returning what the
// loader printed.
HClass<QPXBitmap> LoadFile(const std::string& path, byte type, std::string* printed = nullptr,
                           sdword* allocations = nullptr) {
  QPXDiskFile f;
  EXPECT_TRUE(f.open(path.c_str(), QPX_FILE_READ)) << path;
  // Capturing starts after the open and the counter is read right around Load, so both results
  // describe the loader alone. Google Test allows one stdout capture at a time, so callers must
  // not have one running.
  testing::internal::CaptureStdout();
  const sdword before = QPXMem::MallocCount;
  HClass<QPXBitmap> b = QPXBitmap::Load(f, type);
  if (allocations) *allocations = QPXMem::MallocCount - before;
  const std::string out = testing::internal::GetCapturedStdout();
  if (printed) *printed = out;
  f.close();
  return b;
}

// ImageMagick's decoding as 8-bit RGB triples; empty when it is not there.
Bytes MagickRgb(const std::string& path, int& w, int& h) {
  w = h = 0;
  const std::string size = "identify -format '%w %h' '" + path + "' 2>/dev/null";
  FILE* p = popen(size.c_str(), "r");
  if (!p) return {};
  // A missing tool still gives a valid pipe, because popen starts a shell; it shows up here as
  // output without two numbers.
  if (std::fscanf(p, "%d %d", &w, &h) != 2) w = h = 0;
  pclose(p);
  if (w <= 0 || h <= 0) return {};
  // The rgb:- output is bare samples with no header, so a complete decoding is exactly w * h * 3
  // bytes, and a shorter read counts as no decoding.
  const std::string cmd = "convert '" + path + "' -depth 8 rgb:- 2>/dev/null";
  p = popen(cmd.c_str(), "r");
  if (!p) return {};
  Bytes rgb(std::size_t(w) * std::size_t(h) * 3);
  const std::size_t got = std::fread(rgb.data(), 1, rgb.size(), p);
  pclose(p);
  if (got != rgb.size()) return {};
  return rgb;
}

TEST(BmpImageMagick, PixelsAndPaletteMatchItsDecoding) {
  for (const char* name : {"pal256_16x16.bmp", "w3_pad1.bmp", "w4_nopad.bmp", "w5_pad3.bmp"}) {
    const std::string path = Fixture(name);
    int w, h;
    const Bytes rgb = MagickRgb(path, w, h);
    // The skip leaves the whole test, not just this file's turn in the loop.
    if (rgb.empty()) GTEST_SKIP() << "ImageMagick (convert, identify) is not installed";
    std::string printed;
    HClass<QPXBitmap> b = LoadFile(path, QPXBitmap::kTypeWinBmp, &printed);
    ASSERT_TRUE(b.ptr()) << name;
    EXPECT_EQ(printed, "");
    ASSERT_EQ(b->width, w);
    ASSERT_EQ(b->height, h);
    ASSERT_EQ(b->kind(), Bitmap::kPalette);
    const auto* pal = static_cast<const byte*>(QPXMemHandles::GetPtr(b->attachment));
    ASSERT_NE(pal, nullptr);
    // Mismatches are counted and reported once per file; a 16 x 16 image has 768 samples that
    // could each fail.
    int wrong = 0;
    for (int i = 0; i < w * h; ++i) {
      const byte idx = b->pixels()[i];
      // Colours are compared, not indices: the palette holds three bytes per entry in red, green,
      // blue order, the same order as ImageMagick's triples.
      for (int c = 0; c < 3; ++c) wrong += pal[idx * 3 + c] != rgb[std::size_t(i) * 3 + c];
    }
    EXPECT_EQ(wrong, 0) << name;
    Free(b);
  }
}

TEST(BmpRefused, MessagesAndNothingAllocated) {
  struct {
    const char* file;
    const char* message;
  } cases[] = {
      {"bpp4.bmp", "ERROR: unsupported color depth\n"},
      {"rgb24.bmp", "ERROR: unsupported color depth\n"},
      {"rle8.bmp", "ERROR: unsupported compression method\n"},
      {"os2.bmp", "Error: unsupported info header\n"},
      {"v5.bmp", "Error: unknown info header\n"},
  };
  for (auto& c : cases) {
    std::string printed;
    // Starting at -1 makes the check for 0 fail unless LoadFile really stored a count.
    sdword allocations = -1;
    HClass<QPXBitmap> b = LoadFile(Fixture(c.file), QPXBitmap::kTypeWinBmp, &printed, &allocations);
    EXPECT_FALSE(b.isValid()) << c.file;
    EXPECT_EQ(b.handle, QPX_NULL_HANDLE);
    EXPECT_EQ(printed, c.message) << c.file;
    EXPECT_EQ(allocations, 0) << c.file;
  }
}

TEST_F(TempDir, BmpForgedHeaders) {
  struct Case {
    const char* what;
    BmpSpec spec;
    const char* message;
  };
  // Each case starts from the loadable default and changes one field, so the message can have one
  // cause.
  auto with = [](auto f) {
    BmpSpec s;
    f(s);
    return s;
  };
  const Case cases[] = {
      {"two planes", with([](BmpSpec& s) { s.planes = 2; }), "ERROR: unsupported plane depth\n"},
      {"16 bits", with([](BmpSpec& s) { s.bits = 16; }), "ERROR: unsupported color depth\n"},
      {"bitfields", with([](BmpSpec& s) { s.compression = 3; }), "ERROR: unsupported compression method\n"},
      {"header 64", with([](BmpSpec& s) { s.infoSize = 64; }), "Error: unknown info header\n"},
      {"header 0", with([](BmpSpec& s) { s.infoSize = 0; }), "Error: unknown info header\n"},
  };
  for (auto& c : cases) {
    Write("f.bmp", MakeBmp(c.spec));
    std::string printed;
    sdword allocations = -1;
    EXPECT_FALSE(LoadFile("f.bmp", 2, &printed, &allocations).isValid()) << c.what;
    EXPECT_EQ(printed, c.message) << c.what;
    EXPECT_EQ(allocations, 0) << c.what;
  }
  // Sizes: the header claims more than the file holds, or than any block
  // may; negative heights (top-down rows) are refused. Silent, nothing
  // allocated.
  const sdword sizes[][2] = {{-3, 2},         {3, -2},          {sdword(0x80000000u), 1},
                             {1, sdword(0x80000000u)}, {0x7FFFFFFF, 1}, {65536, 65536},
                             {0x10000, 0x10001}, {100, 100}, {0, 0x7FFFFFFF}};
  // The file has 1086 bytes, so 100 x 100 is simply too big. Others aim at 32-bit arithmetic:
  // 65536 x 65536 wraps to 0, 0x10000 x 0x10001 wraps to 65536, and rounding width 0x7FFFFFFF up
  // to a multiple of four overflows. Width 0 needs no pixel bytes at all, so comparing with the
  // file size would not catch its height.
  for (auto& sz : sizes) {
    Bytes b = MakeBmp(BmpSpec{});
    // The sizes are patched in afterwards because MakeBmp would otherwise build rows to match
    // them.
    Put32(b, 18, dword(sz[0]));
    Put32(b, 22, dword(sz[1]));
    Write("f.bmp", b);
    std::string printed;
    sdword allocations = -1;
    EXPECT_FALSE(LoadFile("f.bmp", 2, &printed, &allocations).isValid()) << sz[0] << "x" << sz[1];
    EXPECT_EQ(printed, "");
    EXPECT_EQ(allocations, 0) << sz[0] << "x" << sz[1];
  }
  // Fifteen bytes cover the 14-byte file header, so the swapped signature is reported, whereas a
  // file that is merely cut short fails silently.
  Write("f.bmp", {'M', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  std::string printed;
  EXPECT_FALSE(LoadFile("f.bmp", 2, &printed).isValid());
  EXPECT_EQ(printed, "ERROR: not a Windows Bitmap file\n");
}

TEST_F(TempDir, BmpEveryTruncationGivesAnEmptyHandle) {
  const Bytes whole = MakeBmp(BmpSpec{5, 3});
  // The whole file is 1078 + 3 * 8 = 1102 bytes. The last three prefixes lack nothing but padding
  // of the final row and are still refused.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    Write("t.bmp", Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(n)));
    std::string printed;
    EXPECT_FALSE(LoadFile("t.bmp", 2, &printed).isValid()) << n;
    EXPECT_EQ(printed, "") << n;
  }
  // The uncut file must load, which shows that the refusals above came from the cutting.
  Write("t.bmp", whole);
  HClass<QPXBitmap> b = LoadFile("t.bmp", 2);
  ASSERT_TRUE(b.ptr());
  Free(b);
}

TEST_F(TempDir, BmpRowsBottomUpPaddingAndColourTable) {
  // Widths 3 (one padding byte), 4 (none), 5 (three); the colour count of
  // the info header does not shorten the 256-entry table.
  for (sdword w : {3, 4, 5}) {
    BmpSpec s{w, 3};
    s.clrUsed = 2;
    Write("p.bmp", MakeBmp(s));
    HClass<QPXBitmap> b = LoadFile("p.bmp", 2);
    ASSERT_TRUE(b.ptr()) << w;
    // In memory the rows run top down and without padding, so the index uses w, not the file's
    // stride: at width 5 a row takes 8 bytes in the file and 5 here.
    for (sdword y = 0; y < 3; ++y)
      for (sdword x = 0; x < w; ++x) EXPECT_EQ(b->pixels()[y * w + x], x + 10 * y + 1) << w;
    const auto* pal = static_cast<const byte*>(QPXMemHandles::GetPtr(b->attachment));
    EXPECT_EQ(pal[200 * 3], 200);
    EXPECT_EQ(pal[200 * 3 + 1], 144);  // 400 mod 256
    EXPECT_EQ(pal[200 * 3 + 2], 88);   // 600 mod 256
    Free(b);
  }
}

TEST_F(TempDir, BmpShortTableWhenThePixelOffsetSaysSo) {
  // Writers that store only the colours used put the rows right after them.
  BmpSpec s{4, 2};
  // The rows now start at 54 + 12 * 4 = 102 and the file ends at 110. Reading 256 entries
  // regardless would take the pixels for colours and run out of file. The last pixel, 14, names an
  // entry beyond the stored table.
  s.entries = 12;
  s.clrUsed = 12;
  Write("s.bmp", MakeBmp(s));
  HClass<QPXBitmap> b = LoadFile("s.bmp", 2);
  ASSERT_TRUE(b.ptr());
  EXPECT_EQ(b->pixels()[0], 1);
  EXPECT_EQ(b->pixels()[7], 14);
  const auto* pal = static_cast<const byte*>(QPXMemHandles::GetPtr(b->attachment));
  // Entry 11 is the last one stored; the rest of the 256-entry palette must read as zero.
  EXPECT_EQ(pal[11 * 3], 11);
  EXPECT_EQ(pal[12 * 3], 0);
  EXPECT_EQ(pal[255 * 3 + 2], 0);
  Free(b);
}

TEST_F(TempDir, BmpRowsStartAtThePixelOffset) {
  // Rows after a gap or after a table longer than 256 entries are read from
  // the file header's pixel offset, as ImageMagick reads them; the palette
  // is the table's first 256 entries. An offset short of the 256-entry
  // table's end that names no shorter table (0, or inside an entry) leaves
  // the rows right after the table, as before.
  struct Case {
    const char* what;
    int entries, gap;
    dword offset;  // 0: where the rows are
  } cases[] = {{"gap of 20 bytes", 256, 20, 0}, {"300-entry table", 300, 0, 0},
               {"300 entries and a gap of 3", 300, 3, 0}, {"as laid out by the format", 256, 0, 0},
               {"offset 0", 256, 0, 0xFFFFFFFFu}, {"offset inside an entry", 256, 0, 54 + 1023}};
  for (const Case& c : cases) {
    BmpSpec s{5, 3};
    s.entries = c.entries;
    s.gap = c.gap;
    Bytes file = MakeBmp(s);
    // Zero in the case table already means "leave the field alone", so 0xFFFFFFFF stands for
    // writing a real 0.
    if (c.offset) Put32(file, 10, c.offset == 0xFFFFFFFFu ? 0 : c.offset);
    Write("g.bmp", file);
    std::string printed;
    HClass<QPXBitmap> b = LoadFile("g.bmp", 2, &printed);
    ASSERT_TRUE(b.ptr()) << c.what;
    EXPECT_EQ(printed, "") << c.what;
    for (sdword y = 0; y < 3; ++y)
      for (sdword x = 0; x < 5; ++x) EXPECT_EQ(b->pixels()[y * 5 + x], x + 10 * y + 1) << c.what;
    const auto* pal = static_cast<const byte*>(QPXMemHandles::GetPtr(b->attachment));
    EXPECT_EQ(pal[255 * 3 + 2], byte(3 * 255)) << c.what;
    int w, h;
    // Cases with a patched offset are not compared with ImageMagick. For the others a missing
    // ImageMagick is a failure here, not a skip.
    const Bytes rgb = c.offset ? Bytes() : MagickRgb("g.bmp", w, h);
    EXPECT_TRUE(c.offset || !rgb.empty()) << c.what << ": ImageMagick did not decode it";
    if (!rgb.empty()) {
      ASSERT_EQ(w * h, 15) << c.what;
      for (int i = 0; i < 15; ++i)
        for (int k = 0; k < 3; ++k)
          EXPECT_EQ(pal[b->pixels()[i] * 3 + k], rgb[std::size_t(i) * 3 + std::size_t(k)]) << c.what;
    }
    Free(b);
  }
  // An offset past the end of the file, or one that leaves too few bytes for
  // the rows: refused, silently, nothing allocated.
  BmpSpec s{5, 3};
  s.gap = 20;
  const Bytes good = MakeBmp(s);
  // The three rows need 24 bytes and start at size - 24, so size - 23 is one byte too far. With
  // 0xFFFFFFFF, adding 24 in 32 bits would wrap to 23 and look as if it fitted.
  for (dword offset : {dword(good.size() + 1), dword(good.size()), dword(good.size() - 23),
                       0xFFFFFFFFu}) {
    Bytes b = good;
    Put32(b, 10, offset);
    Write("o.bmp", b);
    std::string printed;
    sdword allocations = -1;
    EXPECT_FALSE(LoadFile("o.bmp", 2, &printed, &allocations).isValid()) << offset;
    EXPECT_EQ(printed, "") << offset;
    EXPECT_EQ(allocations, 0) << offset;
  }
}

TEST_F(TempDir, EngineFormatHeaderAndForgedSizes) {
  Write("e.bin", MakeEngine(3, 2, -4, 5));
  HClass<QPXBitmap> b = LoadFile("e.bin", 1);
  ASSERT_TRUE(b.ptr());
  EXPECT_EQ(b->width, 3);
  EXPECT_EQ(b->height, 2);
  EXPECT_EQ(b->hotX, -4);
  EXPECT_EQ(b->hotY, 5);
  // The file carries nonzero flags and attachment words, so these zero results show that neither
  // was taken over from it.
  EXPECT_EQ(b->kind(), 0);
  EXPECT_EQ(b->attachment, QPX_NULL_HANDLE);
  // Width 3 gives code 0, like the width of 6 in test_blit.cpp, where 8 gives 3. The empty bitmap
  // below has a code of its own, 31.
  EXPECT_EQ(b->widthCode(), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b->pixels()[i], byte(i * 7 + 1));
  Free(b);

  Write("z.bin", MakeEngine(0, 0));
  b = LoadFile("z.bin", 1);
  ASSERT_TRUE(b.ptr());
  EXPECT_EQ(b->widthCode(), 31);
  Free(b);

  const sdword sizes[][2] = {{-1, 1}, {1, -1}, {sdword(0x80000000u), 1}, {65536, 65537},
                             {0x7FFFFFFF, 0x7FFFFFFF}, {1000, 1000},
                             // no pixels, but a height that would size a line-index table
                             {0, 0x40000000}, {0x40000000, 0}};
  for (auto& sz : sizes) {
    // Just 16 pixels follow the header. In 32 bits 0x7FFFFFFF squared wraps to 1, which those 16
    // bytes would satisfy, so the product has to be checked in a wider type or by its factors.
    Write("f.bin", MakeEngine(sz[0], sz[1], 0, 0, 16));
    sdword allocations = -1;
    EXPECT_FALSE(LoadFile("f.bin", 1, nullptr, &allocations).isValid()) << sz[0] << "x" << sz[1];
    EXPECT_EQ(allocations, 0);
  }
  const Bytes whole = MakeEngine(4, 4);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    Write("t.bin", Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(n)));
    EXPECT_FALSE(LoadFile("t.bin", 1).isValid()) << n;
  }
}

TEST_F(TempDir, TypeFromTheNameAndFallbacks) {
  // The two formats get different widths, 2 and 5, so the loaded width tells which file was read.
  const Bytes bmp = MakeBmp(BmpSpec{2, 2}), engine = MakeEngine(5, 1);
  fs::create_directory("sub");
  Write("a.bmp", bmp);
  Write("b.BmP", bmp);
  Write("c.pic", engine);
  Write("noext", engine);
  Write("base.part.bmp", engine);  // the piece between the dots is compared
  Write("sub/d.bmp", bmp);
  struct {
    const char* name;
    const char* dir;
    sdword width;
  } cases[] = {{"a.bmp", nullptr, 2}, {"b.BmP", nullptr, 2}, {"c.pic", nullptr, 5},
               {"noext", nullptr, 5}, {"base.part.bmp", nullptr, 5}, {"d.bmp", "sub/", 2},
               {"a.bmp", "nowhere/", 2}};
  // The last case names a folder that does not exist; the file is then found in the current
  // directory.
  for (auto& c : cases) {
    testing::internal::CaptureStdout();
    HClass<QPXBitmap> b = QPXBitmap::Load(c.name, c.dir, 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(b.ptr()) << c.name;
    EXPECT_EQ(b->width, c.width) << c.name;
    EXPECT_EQ(printed, "") << c.name;  // the right loader was chosen first
    Free(b);
  }
  EXPECT_FALSE(QPXBitmap::Load("missing.bmp", nullptr, 0).isValid());
}

TEST_F(TempDir, LoadByNameReadsTheLibraryImageFirst) {
  // The two copies of "pic" differ in width, 6 in the library image and 3 on disk, so the width
  // reveals the source.
  gt::MountSystemFiles({{"a.bmp", MakeBmp(BmpSpec{2, 2})}, {"pic", MakeEngine(6, 1)}});
  Write("pic", MakeEngine(3, 1));      // same name on disk: the image wins
  Write("disk.bmp", MakeBmp(BmpSpec{4, 1}));  // only on disk
  struct {
    const char* name;
    sdword width;
    byte kind;
  } cases[] = {{"a.bmp", 2, Bitmap::kPalette}, {"pic", 6, 0}, {"disk.bmp", 4, Bitmap::kPalette}};
  for (auto& c : cases) {
    HClass<QPXBitmap> b = QPXBitmap::Load(c.name, "/CDDATA/SYSTEM", 0);
    ASSERT_TRUE(b.ptr()) << c.name;
    EXPECT_EQ(b->width, c.width) << c.name;
    EXPECT_EQ(b->kind(), c.kind) << c.name;
    Free(b);
  }
  // Lib is shared by the whole process, so the mounted image must go before another test loads by
  // name.
  QPXUFSLib::Lib.destroy();
}

TEST_F(TempDir, AnyOtherTypeTriesBmpThenRewindsForTheEngineFormat) {
  // Three leading bytes separate "back to where Load began" from "back to the start of the file":
  // a rewind to 0 would read the width as 0x02090909 and not 2.
  Bytes file = {9, 9, 9};
  const Bytes engine = MakeEngine(2, 3, 1, 1);
  file.insert(file.end(), engine.begin(), engine.end());
  Write("m.dat", file);
  QPXDiskFile f;
  ASSERT_TRUE(f.open("m.dat", QPX_FILE_READ));
  byte skip[3];
  ASSERT_EQ(f.read(skip, 1, 3), 3u);
  testing::internal::CaptureStdout();
  HClass<QPXBitmap> b = QPXBitmap::Load(f, 7);
  // This message is the evidence that the BMP loader ran first; the engine loader then succeeds on
  // the same open file.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: not a Windows Bitmap file\n");
  ASSERT_TRUE(b.ptr());
  EXPECT_EQ(b->width, 2);
  EXPECT_EQ(b->height, 3);
  EXPECT_EQ(b->pixels()[5], byte(5 * 7 + 1));
  Free(b);
  f.close();
  // A BMP under type 0 in the file form is read as a BMP.
  Write("a.bmp", MakeBmp(BmpSpec{}));
  b = LoadFile("a.bmp", 0);
  ASSERT_TRUE(b.ptr());
  // A palette proves which loader accepted the file, since engine files load with kind 0.
  EXPECT_EQ(b->kind(), Bitmap::kPalette);
  Free(b);
}

}  // namespace
