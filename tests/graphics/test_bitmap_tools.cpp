// The asset tools (qpxpal, qpxbmp, qpxfnt) and the default assets the build
// makes with them, read back through the library's own loaders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "grafqv9m.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

// Tools and tests share the build's bin directory; assets sit beside it.
fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string Fixture(const char* name) {
  // QPX_TEST_DATA, else the data folder beside this source.
  const char* d = std::getenv("QPX_TEST_DATA");
  const std::string data = d ? d : (fs::path(__FILE__).parent_path().parent_path() / "data").string();
  return data + "/bmp/" + name;
}

Bytes Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Exit status of a tool run, its standard error in `err`, its standard
// output in `out`.
int RunTool(const std::string& tool, const std::string& args, std::string* err = nullptr,
            std::string* out = nullptr) {
  const std::string cmd = (BinDir() / tool).string() + " " + args + " 2>stderr.txt >stdout.txt";
  const int rc = std::system(cmd.c_str());
  const Bytes e = Read("stderr.txt"), o = Read("stdout.txt");
  if (err) err->assign(e.begin(), e.end());
  if (out) out->assign(o.begin(), o.end());
  fs::remove("stderr.txt");
  fs::remove("stdout.txt");
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"qpxpal", "qpxbmp", "qpxfnt"})
      if (!fs::exists(BinDir() / t)) GTEST_SKIP() << t << " is not built";
    old_ = fs::current_path();
    char tmpl[] = "/tmp/qpx_tools_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
};

TEST_F(Tools, HelpUsageErrorsAndExitStatus) {
  std::string err, out;
  for (const char* t : {"qpxpal", "qpxbmp", "qpxfnt"}) {
    EXPECT_EQ(RunTool(t, "--help", &err, &out), 0) << t;
    EXPECT_NE(out.find("Exit status: 0 done, 1 failed"), std::string::npos) << t << out;
    EXPECT_EQ(RunTool(t, ""), 2) << t;
    EXPECT_EQ(RunTool(t, "--bogus x", &err), 2) << t;
    EXPECT_NE(err.find(std::string(t) + ": "), std::string::npos) << t << err;
  }
  EXPECT_EQ(RunTool("qpxpal", "shades missing.pal", &err), 1);
  EXPECT_NE(err.find("cannot open palette missing.pal: No such file"), std::string::npos) << err;
  std::ofstream("short.pal").write("abc", 3);
  EXPECT_EQ(RunTool("qpxpal", "shades short.pal", &err), 1);
  EXPECT_NE(err.find("3 bytes, not 768"), std::string::npos) << err;
  EXPECT_EQ(RunTool("qpxpal", "ramps", &err), 2);
  EXPECT_EQ(RunTool("qpxpal", "image -o x.pal"), 2);
  ASSERT_EQ(RunTool("qpxpal", "ramps -o p.pal", &err, &out), 0);
  EXPECT_EQ(out, "");  // no start-up report of the memory manager
  EXPECT_EQ(err, "");
  // A palette is exactly 768 bytes: a picture is not one.
  EXPECT_EQ(RunTool("qpxbmp", "encode " + Fixture("pal256_16x16.bmp") + " -p " + Fixture("pal256_16x16.bmp") +
                                  " -o x.bin", &err), 1);
  EXPECT_NE(err.find("longer than 768 bytes"), std::string::npos) << err;
  EXPECT_EQ(RunTool("qpxbmp", "encode missing.png -p p.pal -o x.bin", &err), 1);
  EXPECT_NE(err.find("cannot open missing.png"), std::string::npos) << err;
  EXPECT_EQ(RunTool("qpxbmp", "encode p.pal -p p.pal -o x.bin", &err), 1);
  EXPECT_NE(err.find("p.pal: not a picture of a known format"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists("x.bin"));
  EXPECT_EQ(RunTool("qpxbmp", "encode p.pal -p p.pal -o x.bin --hotspot 3", &err), 2);
  EXPECT_EQ(RunTool("qpxbmp", "decode p.pal -p p.pal", &err), 2);
  EXPECT_EQ(RunTool("qpxfnt", "missing.ttf --size 12 -o f.fnt", &err), 1);
  EXPECT_EQ(err, "qpxfnt: cannot open missing.ttf: No such file or directory\n");
  EXPECT_EQ(RunTool("qpxfnt", "p.pal --size 12 -o f.fnt", &err), 1);
  EXPECT_NE(err.find("not a font"), std::string::npos) << err;
  EXPECT_EQ(RunTool("qpxfnt", "p.pal --size 0 -o f.fnt"), 2);
  // Nothing written anywhere by the failures, not even scratch files.
  std::vector<std::string> here;
  for (const auto& e : fs::directory_iterator(".")) here.push_back(e.path().filename().string());
  std::sort(here.begin(), here.end());
  EXPECT_EQ(here, (std::vector<std::string>{"p.pal", "short.pal"}));
}

// Decoding an engine bitmap is not a failed BMP read: nothing on the
// standard error, nothing on the standard output, the PNG in place.
TEST_F(Tools, DecodeSaysNothingWhenItWorks) {
  ASSERT_EQ(RunTool("qpxpal", "ramps -o p.pal"), 0);
  std::string err, out;
  ASSERT_EQ(RunTool("qpxbmp", "encode " + Fixture("pal256_16x16.bmp") + " -p p.pal -o b.bin", &err), 0) << err;
  ASSERT_EQ(RunTool("qpxbmp", "decode b.bin -p p.pal -o b.png", &err, &out), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
  const Bytes png = Read("b.png");
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  // A BMP decodes through the BMP reader, with the same silence.
  ASSERT_EQ(RunTool("qpxbmp", "decode " + Fixture("pal256_16x16.bmp") + " -p p.pal -o c.png", &err), 0) << err;
  EXPECT_EQ(err, "");
  // A cut bitmap: the reason, and the old PNG stays.
  const Bytes bin = Read("b.bin");
  std::ofstream("cut.bin", std::ios::binary).write(reinterpret_cast<const char*>(bin.data()), 30);
  EXPECT_EQ(RunTool("qpxbmp", "decode cut.bin -p p.pal -o b.png", &err), 1);
  EXPECT_NE(err.find("qpxbmp: cut.bin: "), std::string::npos) << err;
  EXPECT_EQ(Read("b.png"), png);
}

TEST_F(Tools, ShadeTablesFollowTheirPalette) {
  ASSERT_EQ(RunTool("qpxpal", "ramps -o dir.x.pal --shades"), 0);
  const Bytes pal = Read("dir.x.pal"), dark = Read("dir.DRK"), light = Read("dir.LHT");
  ASSERT_EQ(pal.size(), 768u);
  ASSERT_EQ(dark.size(), 16384u);
  ASSERT_EQ(light.size(), 16384u);
  // 0-31: black to white; 8, 24, 31 are the bevel colours.
  EXPECT_EQ(pal[0], 0);
  EXPECT_EQ(pal[31 * 3], 255);
  EXPECT_LT(pal[8 * 3], pal[24 * 3]);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(light[c * 64], c);            // light level 0: the colour itself
    EXPECT_EQ(dark[c * 64 + 63], 0) << c;   // darkest: black
    EXPECT_EQ(light[c * 64 + 63], 31) << c;  // lightest: white
  }
  // White darkened by half is the middle grey of the ramp.
  const int half = dark[31 * 64 + 31];
  EXPECT_TRUE(half == 15 || half == 16) << half;
}

TEST_F(Tools, BitmapRoundTripOnTheImagesOwnColours) {
  // An 8-bit picture gives its own palette and keeps its indices.
  const std::string bmp = Fixture("w4_nopad.bmp");
  ASSERT_EQ(RunTool("qpxpal", "image " + bmp + " -o own.pal"), 0);
  ASSERT_EQ(RunTool("qpxbmp", "encode " + bmp + " -p own.pal -o img.bin --hotspot 2,-3"), 0);
  QPXDiskFile f;
  ASSERT_TRUE(f.open("img.bin", QPX_FILE_READ));
  HClass<QPXBitmap> mine = QPXBitmap::LoadQPXBitmap(f);
  f.close();
  ASSERT_TRUE(f.open(bmp.c_str(), QPX_FILE_READ));
  HClass<QPXBitmap> theirs = QPXBitmap::LoadWinBmp30(f);
  f.close();
  ASSERT_TRUE(mine.ptr() && theirs.ptr());
  EXPECT_EQ(mine->hotX, 2);
  EXPECT_EQ(mine->hotY, -3);
  ASSERT_EQ(mine->width, theirs->width);
  ASSERT_EQ(mine->height, theirs->height);
  const Bytes own = Read("own.pal");
  const auto* ref = static_cast<const byte*>(QPXMemHandles::GetPtr(theirs->attachment));
  for (sdword i = 0; i < mine->width * mine->height; ++i) {
    const byte a = mine->pixels()[i], b = theirs->pixels()[i];
    EXPECT_EQ(a, b) << i;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(own[a * 3 + c], ref[b * 3 + c]) << i;
  }
  theirs->releaseAttachment();
  HAny<void>(theirs.handle).release();
  HAny<void>(mine.handle).release();

  // Back to PNG, then again to an engine bitmap: the same indices.
  ASSERT_EQ(RunTool("qpxbmp", "decode img.bin -p own.pal -o back.png"), 0);
  ASSERT_EQ(RunTool("qpxbmp", "encode back.png -p own.pal -o again.bin --hotspot 2,-3"), 0);
  EXPECT_EQ(Read("img.bin"), Read("again.bin"));
  // Dithering changes pixels but keeps the file's shape.
  ASSERT_EQ(RunTool("qpxbmp", "encode back.png -p own.pal -o dith.bin --dither"), 0);
  EXPECT_EQ(Read("dith.bin").size(), Read("img.bin").size());
}

TEST_F(Tools, TransparentPixelsBecomeIndexZero) {
  if (std::system("convert -size 3x1 xc:red -alpha set -channel A -fx 'i==1?0:1' +channel "
                  "-define png:color-type=6 t.png 2>/dev/null") != 0)
    GTEST_SKIP() << "ImageMagick is not installed";
  ASSERT_EQ(RunTool("qpxpal", "ramps -o p.pal"), 0);
  ASSERT_EQ(RunTool("qpxbmp", "encode t.png -p p.pal -o t.bin"), 0);
  const Bytes b = Read("t.bin");
  ASSERT_EQ(b.size(), 23u);
  EXPECT_NE(b[20], 0);
  EXPECT_EQ(b[21], 0);
  EXPECT_EQ(b[22], b[20]);
}

TEST(DefaultAssets, PaletteShadesAndFontLoad) {
  const fs::path dir = BinDir().parent_path() / "assets";
  if (!fs::exists(dir / "standard.fnt")) GTEST_SKIP() << "the default assets are not built";
  EXPECT_EQ(fs::file_size(dir / "standard.pal"), 768u);
  EXPECT_EQ(fs::file_size(dir / "standard.DRK"), 16384u);
  EXPECT_EQ(fs::file_size(dir / "standard.LHT"), 16384u);
  // The layout games name colours by.
  {
    std::ifstream in(dir / "standard.pal", std::ios::binary);
    std::vector<unsigned char> pal((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(pal.size(), 768u);
    const auto rgb = [&](byte i) { return std::vector<int>{pal[i * 3], pal[i * 3 + 1], pal[i * 3 + 2]}; };
    EXPECT_EQ(rgb(QPXPalette::kBlack), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(rgb(QPXPalette::kWhite), (std::vector<int>{255, 255, 255}));
    using P = QPXPalette::Ramp;
    for (auto [ramp, strongest] : {std::pair{P::kRed, 0}, {P::kGreen, 1}, {P::kBlue, 2}}) {
      const std::vector<int> hue = rgb(QPXRamp(ramp, 10));
      for (int c = 0; c < 3; ++c) {
        if (c != strongest) {
          EXPECT_GT(hue[strongest], hue[c] + 100) << int(ramp);
        }
      }
      // Dark to light along every ramp.
      EXPECT_LT(rgb(QPXRamp(ramp, 0))[strongest], hue[strongest]);
      EXPECT_GT(rgb(QPXRamp(ramp, 15))[(strongest + 1) % 3], hue[(strongest + 1) % 3]);
    }
  }
  auto* disk = new QPXDiskFile;
  ASSERT_TRUE(disk->open((dir / "standard.fnt").c_str(), QPX_FILE_READ));
  HClass<QPXFile> file = HClass<QPXFile>::adopt(disk);
  const int slot = QPXFont::load(file);
  disk->close();
  file.destroy();
  ASSERT_GE(slot, 0);
  QPXFont::setFont(slot);
  const Fonts* f = QPXFont::currentFont.ptr();
  EXPECT_GT(f->count, 150);
  EXPECT_LE(f->count, 224);
  for (int c : {int('A'), int('g'), int(' '), int('~'), 0x80, 0xE1, 0xC4}) EXPECT_NE(f->map[c], 0) << c;
  EXPECT_EQ(f->map[10], 0);
  EXPECT_EQ(f->map[127], 0);
  const sdword h = QPXFont::getHeight("Ag");
  EXPECT_GE(h, 10);
  EXPECT_LE(h, 16);
  EXPECT_GT(QPXFont::getWidth("WWW"), QPXFont::getWidth("iii"));
  // Shade steps 1-4 only; full coverage somewhere in 'H'.
  const Bitmap* g = f->glyph('H').ptr();
  int top = 0;
  for (sdword i = 0; i < g->width * g->height; ++i) {
    EXPECT_LE(g->pixels()[i], 4);
    top = std::max<int>(top, g->pixels()[i]);
  }
  EXPECT_EQ(top, 4);
  QPXFont::unloadAll();

  // The same font through the library image the build packs.
  auto* lib = new QPXUFSLib;
  ASSERT_TRUE(lib->open((dir / "system.ufs").c_str()));
  const HClass<QPXUFSLib> saved = QPXUFSLib::Lib;
  QPXUFSLib::Lib = HClass<QPXUFSLib>::adopt(lib);
  EXPECT_EQ(QPXFont::load("standard.fnt", "/CDDATA/SYSTEM"), 0);
  EXPECT_EQ(QPXFont::load("nothing.fnt", "/CDDATA/SYSTEM"), -1);
  QPXFont::unloadAll();
  QPXUFSLib::Lib.destroy();
  QPXUFSLib::Lib = saved;
}

}  // namespace
