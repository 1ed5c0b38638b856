// The whole road of a picture: an ImageMagick-written BMP, a palette made
// from its colours by qpxpal, the engine bitmap qpxbmp makes on it, the
// bring-up from the default assets the build packs, the bitmap loaded by
// name and drawn, refreshed through the MCGA driver, and the RGB frame the
// card sends to the monitor, compared with ImageMagick's own decoding.
#include <cstdio>
#include <fstream>

#include "graf_test_util.h"

namespace {

namespace fs = std::filesystem;
using gt::Bytes;

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string Fixture(const char* name) {
  const char* d = std::getenv("QPX_TEST_DATA");
  const std::string data = d ? d : (fs::path(__FILE__).parent_path().parent_path() / "data").string();
  return data + "/bmp/" + name;
}

// ImageMagick's decoding as RGB triples; empty without ImageMagick.
Bytes MagickRgb(const std::string& path) {
  const std::string cmd = "convert '" + path + "' -depth 8 rgb:- 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  Bytes out;
  std::uint8_t buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.insert(out.end(), buf, buf + n);
  return pclose(p) == 0 ? out : Bytes();
}

std::uint8_t Expand6(std::uint8_t v) { return std::uint8_t((v * 255 + 31) / 63); }

TEST(BitmapRoad, FromImageFileToThePresentedFrame) {
  const fs::path assets = BinDir().parent_path() / "assets";
  if (!fs::exists(assets / "system.ufs") || !fs::exists(BinDir() / "qpxbmp"))
    GTEST_SKIP() << "the tools and default assets are not built";
  const std::string bmp = Fixture("w5_pad3.bmp");
  const Bytes want = MagickRgb(bmp);
  if (want.size() != 5 * 5 * 3) GTEST_SKIP() << "ImageMagick is not installed";

  gt::TempDir dir;
  gt::UseCard("standard");
  fs::copy_file(assets / "system.ufs", "system.ufs");
  const std::string tools = BinDir().string();
  ASSERT_EQ(std::system((tools + "/qpxpal image " + bmp + " -o own.pal").c_str()), 0);
  ASSERT_EQ(std::system((tools + "/qpxbmp encode " + bmp + " -p own.pal -o pic.bin --hotspot 1,2")
                            .c_str()),
            0);

  auto* lib = new QPXUFSLib;
  ASSERT_TRUE(lib->open("system.ufs"));
  QPXUFSLib::Lib = HClass<QPXUFSLib>::adopt(lib);
  // The palette from disk (the image has none of that name), the font from
  // the image's /CDDATA/SYSTEM.
  ASSERT_EQ(QPXVideo::init("mcga.drv", "own.pal", nullptr), sbyte(0xFF));

  HClass<QPXBitmap> pic = QPXBitmap::Load("pic.bin", nullptr, 0);
  ASSERT_TRUE(pic.ptr());
  pic->put({11, 22}, 0, AsBitmap(QPXBitmap::Screen));
  QPXFont::put(100, 100, "A", 1);  // the default font draws too
  refresh();

  qpx::pc::video::Frame frame;
  qpx::pc::video::RenderFrame(&frame);
  ASSERT_EQ(frame.width, 320);
  ASSERT_EQ(frame.height, 200);
  int wrong = 0;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 3; ++c) {
        const std::size_t at = (std::size_t(20 + y) * 320 + std::size_t(10 + x)) * 3 + std::size_t(c);
        wrong += frame.rgb[at] != Expand6(want[std::size_t(y * 5 + x) * 3 + std::size_t(c)] >> 2);
      }
  EXPECT_EQ(wrong, 0);
  // Just outside the picture: the cleared screen's colour, untouched.
  std::ifstream in("own.pal", std::ios::binary);
  const Bytes pal((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(pal.size(), 768u);
  for (auto [x, y] : {std::pair{9, 20}, {15, 20}, {10, 19}, {10, 25}}) {
    const byte v = videoMemory[y * 320 + x];
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(frame.rgb[(std::size_t(y) * 320 + std::size_t(x)) * 3 + std::size_t(c)],
                Expand6(pal[v * 3 + std::size_t(c)] >> 2))
          << x << "," << y;
    EXPECT_EQ(v, videoMemory[0]) << x << "," << y;
  }
  bool lettered = false;
  for (int y = 100; y < 116; ++y)
    for (int x = 100; x < 110; ++x) lettered |= frame.rgb[(std::size_t(y) * 320 + std::size_t(x)) * 3 + 1] != 0;
  EXPECT_TRUE(lettered);

  HAny<void>(pic.handle).release();
  QPXVideo::deinit();
  QPXUFSLib::Lib.destroy();
}

}  // namespace
