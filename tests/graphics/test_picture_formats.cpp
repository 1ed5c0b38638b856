// Pictures as paint programs write them, through the asset tools: each
// format written by ImageMagick (ILBM by netpbm, which ImageMagick cannot
// read), by SDL's own writers, or forged here for what no tool writes
// (RLE4, top-down rows); made into a palette by qpxpal, a bitmap by qpxbmp
// encode, decoded back to PNG and compared pixel by pixel with the outside
// decoder. Then index keeping for 8-bit pictures, and damaged files.
#include <SDL.h>
#include <SDL_image.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "graf_test_util.h"
#include "zlib.h"

namespace {

namespace fs = std::filesystem;
using gt::Bytes;

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

Bytes Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string Slurp(const std::string& p) {
  const Bytes b = Read(p);
  return std::string(b.begin(), b.end());
}

// Exit status of a shell command under a time limit (a hang fails).
int Sh(const std::string& cmd) {
  const int rc = std::system(("timeout 20 sh -c '" + cmd + "' 2>>stderr.txt").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A tool's exit status; its standard error in `err`.
int Tool(const std::string& tool, const std::string& args, std::string* err = nullptr) {
  fs::remove("stderr.txt");
  const int rc = Sh((BinDir() / tool).string() + " " + args + " >/dev/null");
  if (err) *err = Slurp("stderr.txt");
  return rc;
}

struct Rgba {
  int w = 0, h = 0;
  Bytes px;  // w * h * 4
};

// What an outside decoder makes of a file: `decode` prints it in a format
// ImageMagick reads ("-" for ImageMagick itself). ImageMagick keeps a TGA's
// row order as orientation data, which -auto-orient applies.
Rgba Oracle(const std::string& path, const std::string& decode = "") {
  Rgba out;
  const std::string src = decode.empty() ? "\"" + path + "\"" : "-";
  const std::string pipe = decode.empty() ? "" : decode + " \"" + path + "\" 2>/dev/null | ";
  FILE* p = popen((pipe + "identify -format \"%w %h\" " + src + " 2>/dev/null").c_str(), "r");
  if (!p || std::fscanf(p, "%d %d", &out.w, &out.h) != 2) out.w = out.h = 0;
  if (p) pclose(p);
  if (out.w <= 0 || out.h <= 0) return Rgba();
  p = popen((pipe + "convert " + src + " -auto-orient -depth 8 rgba:- 2>/dev/null").c_str(), "r");
  if (!p) return Rgba();
  out.px.resize(std::size_t(out.w) * std::size_t(out.h) * 4);
  const std::size_t got = std::fread(out.px.data(), 1, out.px.size(), p);
  pclose(p);
  if (got != out.px.size()) return Rgba();
  return out;
}

// The test picture: 23 x 13 (odd widths pad rows and split bytes), with
// `colours` colours and, if asked, fully transparent pixels.
const int kW = 23, kH = 13;
int IndexAt(int x, int y, int colours) { return (x / 3 + y * 2 + x * y) % colours; }
std::array<std::uint8_t, 3> ColourOf(int i) {
  return {std::uint8_t(i * 53 + 7), std::uint8_t(i * 97 + 30), std::uint8_t(250 - i * 6)};
}
bool ClearAt(int x, int y) { return (x + 2 * y) % 7 == 0; }

// As PPM, or PAM with alpha: ImageMagick and netpbm both read them.
void WriteSource(const std::string& name, int colours, bool alpha) {
  std::string s = alpha ? "P7\nWIDTH 23\nHEIGHT 13\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                        : "P6\n23 13\n255\n";
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const auto c = ColourOf(IndexAt(x, y, colours));
      s.append(reinterpret_cast<const char*>(c.data()), 3);
      if (alpha) s.push_back(ClearAt(x, y) ? '\0' : '\xFF');
    }
  std::ofstream(name, std::ios::binary) << s;
}

// A 4-bit RLE BMP of the 12-colour picture: each row opens with four pixels
// in absolute mode, then runs of one index.
Bytes MakeRle4() {
  Bytes body;
  for (int y = kH - 1; y >= 0; --y) {
    body.insert(body.end(), {0, 4});
    body.push_back(std::uint8_t(IndexAt(0, y, 12) << 4 | IndexAt(1, y, 12)));
    body.push_back(std::uint8_t(IndexAt(2, y, 12) << 4 | IndexAt(3, y, 12)));
    for (int x = 4; x < kW;) {
      int n = 1;
      while (x + n < kW && IndexAt(x + n, y, 12) == IndexAt(x, y, 12)) ++n;
      body.push_back(std::uint8_t(n));
      body.push_back(std::uint8_t(IndexAt(x, y, 12) * 17));
      x += n;
    }
    body.insert(body.end(), {0, 0});
  }
  body.insert(body.end(), {0, 1});
  Bytes b;
  auto le32 = [&](std::uint32_t v) { gt::Put32(b, std::int32_t(v)); };
  auto le16 = [&](int v) { b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8)); };
  const std::uint32_t offset = 14 + 40 + 16 * 4;
  b.insert(b.end(), {'B', 'M'});
  le32(offset + std::uint32_t(body.size())), le32(0), le32(offset);
  le32(40), le32(kW), le32(kH), le16(1), le16(4), le32(2), le32(std::uint32_t(body.size()));
  le32(2835), le32(2835), le32(16), le32(0);
  for (int i = 0; i < 16; ++i) {
    const auto c = ColourOf(i);
    b.insert(b.end(), {c[2], c[1], c[0], 0});
  }
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The same BMP with its rows stored top-down (negative height).
Bytes TopDown(Bytes b) {
  const std::uint32_t offset = b[10] | b[11] << 8 | b[12] << 16 | std::uint32_t(b[13]) << 24;
  const int bits = b[28];
  const std::size_t stride = (std::size_t(kW) * std::size_t(bits) / 8 + 3) & ~std::size_t(3);
  Bytes rows(b.begin() + offset, b.end());
  for (int y = 0; y < kH; ++y)
    std::copy_n(rows.begin() + std::ptrdiff_t(std::size_t(kH - 1 - y) * stride), stride,
                b.begin() + std::ptrdiff_t(offset + std::size_t(y) * stride));
  const std::uint32_t h = std::uint32_t(-kH);
  for (int i = 0; i < 4; ++i) b[22 + std::size_t(i)] = std::uint8_t(h >> (8 * i));
  return b;
}

// Through both tools and back; compared with the outside decoder. Pixels it
// sees as transparent must be transparent (index 0); the others keep their
// colour exactly (the palette holds every colour of the picture). A direct
// colour picture also has no opaque pixel at index 0.
void RoundTrip(const std::string& file, const std::string& decode, bool direct) {
  SCOPED_TRACE(file);
  const Rgba want = Oracle(file, decode);
  ASSERT_EQ(want.w, kW) << "the outside decoder did not read it";
  std::string err;
  ASSERT_EQ(Tool("qpxpal", "image " + file + " -o own.pal", &err), 0) << err;
  ASSERT_EQ(Tool("qpxbmp", "encode " + file + " -p own.pal -o pic.bin", &err), 0) << err;
  ASSERT_EQ(Tool("qpxbmp", "decode pic.bin -p own.pal -o back.png", &err), 0) << err;
  const Rgba got = Oracle("back.png");
  ASSERT_EQ(got.w, kW);
  ASSERT_EQ(got.h, kH);
  int wrongColour = 0, wrongClear = 0;
  for (std::size_t i = 0; i < got.px.size(); i += 4) {
    const bool clear = want.px[i + 3] < 128;
    if (clear || direct) wrongClear += clear != (got.px[i + 3] == 0);
    if (!clear)
      for (int c = 0; c < 3; ++c) wrongColour += got.px[i + std::size_t(c)] != want.px[i + std::size_t(c)];
  }
  EXPECT_EQ(wrongColour, 0);
  EXPECT_EQ(wrongClear, 0);
}

struct Case {
  const char* file;
  std::function<bool()> make;
  bool direct;               // not 8-bit: colours matched, entry 0 unused
  const char* decode = "";   // outside decoder other than ImageMagick
};

std::function<bool()> Magick(const char* source, const std::string& args, const char* file) {
  return [=] { return Sh(std::string("convert ") + source + " " + args + " " + file) == 0; };
}

class Formats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(BinDir() / "qpxpal") || !fs::exists(BinDir() / "qpxbmp"))
      GTEST_SKIP() << "the tools are not built";
    if (std::system("convert -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ImageMagick";
    WriteSource("c2.ppm", 2, false);
    WriteSource("c12.ppm", 12, false);
    WriteSource("c40.ppm", 40, false);
    WriteSource("c40a.pam", 40, true);
  }
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      ASSERT_TRUE(c.make()) << c.file << ": could not be written";
      RoundTrip(c.file, c.decode, c.direct);
    }
  }
  gt::TempDir dir_;
};

TEST_F(Formats, Png) {
  Run({{"rgb.png", Magick("c40.ppm", "-depth 8", "PNG24:rgb.png"), true},
       {"rgba.png", Magick("c40a.pam", "-depth 8", "PNG32:rgba.png"), true},
       {"pal.png", Magick("c40.ppm", "-type palette", "PNG8:pal.png"), false},
       {"palclear.png", Magick("c40a.pam", "", "PNG8:palclear.png"), false},
       {"pal4.png", Magick("c12.ppm", "-type palette -depth 4", "PNG8:pal4.png"), false},
       {"grey.png", Magick("c40.ppm", "-colorspace gray -depth 8", "grey.png"), false}});
}

TEST_F(Formats, BmpOfEveryCommonForm) {
  Run({{"b1.bmp", Magick("c2.ppm", "-type palette", "BMP3:b1.bmp"), false},
       {"b4.bmp", Magick("c12.ppm", "-type palette", "BMP3:b4.bmp"), false},
       {"b8.bmp", Magick("c40.ppm", "-type palette -compress None", "BMP3:b8.bmp"), false},
       {"rle8.bmp", Magick("c40.ppm", "-type palette -compress RLE", "BMP3:rle8.bmp"), false},
       {"rle4.bmp", [] { return gt::WriteFile("rle4.bmp", MakeRle4()), true; }, false},
       {"os2.bmp", Magick("c40.ppm", "-type palette -compress None", "BMP2:os2.bmp"), false},
       {"v5.bmp", Magick("c40.ppm", "-type palette -compress None", "BMP:v5.bmp"), false},
       {"v5rle.bmp", Magick("c40.ppm", "-type palette -compress RLE", "BMP:v5rle.bmp"), false},
       {"b16.bmp", Magick("c40.ppm", "-type truecolor -define bmp:subtype=RGB565", "b16.bmp"), true},
       {"b24.bmp", Magick("c40.ppm", "-type truecolor", "BMP3:b24.bmp"), true},
       {"b32.bmp", Magick("c40a.pam", "", "BMP:b32.bmp"), true},
       {"down.bmp",
        [] {
          if (Sh("convert c40.ppm -type truecolor BMP3:up.bmp") != 0) return false;
          gt::WriteFile("down.bmp", TopDown(Read("up.bmp")));
          return true;
        },
        true}});
}

TEST_F(Formats, PcxIlbmGifTga) {
  const bool netpbm = std::system("command -v ppmtoilbm ilbmtoppm ppmtopcx pcxtoppm >/dev/null") == 0;
  std::vector<Case> cases = {
      {"rgb.pcx", Magick("c40.ppm", "", "PCX:rgb.pcx"), true},
      {"pal.pcx", Magick("c40.ppm", "-type palette", "PCX:pal.pcx"), false},
      {"pal.gif", Magick("c40.ppm", "", "GIF:pal.gif"), false},
      {"clear.gif", Magick("c40a.pam", "", "GIF:clear.gif"), false},
      {"rgb.tga", Magick("c40.ppm", "-type truecolor -orient TopLeft", "TGA:rgb.tga"), true},
      {"rle.tga", Magick("c40.ppm", "-type truecolor -compress RLE", "TGA:rle.tga"), true},
      {"pal.tga", Magick("c40.ppm", "-type palette", "TGA:pal.tga"), false},
      {"rgba.tga", Magick("c40a.pam", "", "TGA:rgba.tga"), true}};
  // ImageMagick reads no ILBM: netpbm writes it and judges it. netpbm also
  // writes the 16-colour bit-plane PCX of EGA paint programs, and 1-bit PCX
  // (whose header palette ImageMagick ignores for black and white).
  if (netpbm) {
    cases.push_back({"planes.pcx", [] { return Sh("ppmtopcx -planes 4 c12.ppm > planes.pcx") == 0; }, false});
    cases.push_back({"mono.pcx", [] { return Sh("ppmtopcx c2.ppm > mono.pcx") == 0; }, false, "pcxtoppm"});
    cases.push_back({"p6.iff", [] { return Sh("ppmtoilbm -maxplanes 8 c40.ppm > p6.iff") == 0; }, false,
                     "ilbmtoppm"});
    cases.push_back({"p4.iff", [] { return Sh("ppmtoilbm c12.ppm > p4.iff") == 0; }, false, "ilbmtoppm"});
    cases.push_back({"rgb.iff", [] { return Sh("ppmtoilbm -24force c40.ppm > rgb.iff") == 0; }, true,
                     "ilbmtoppm"});
  } else {
    ADD_FAILURE() << "netpbm is not installed: ILBM and bit-plane PCX untested";
  }
  Run(cases);
}

// SDL's own writers: SDL_SaveBMP and IMG_SavePNG, from 8-bit and direct
// colour surfaces.
SDL_Surface* MakeSurface(bool indexed, bool alpha) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(
      0, kW, kH, 32, indexed ? SDL_PIXELFORMAT_INDEX8 : alpha ? SDL_PIXELFORMAT_RGBA32 : SDL_PIXELFORMAT_RGB24);
  if (!s) return nullptr;
  if (indexed) {
    SDL_Color pal[40];
    for (int i = 0; i < 40; ++i) {
      const auto c = ColourOf(i);
      pal[i] = {c[0], c[1], c[2], 255};
    }
    SDL_SetPaletteColors(s->format->palette, pal, 0, 40);
  }
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      auto* p = static_cast<std::uint8_t*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
      const int i = IndexAt(x, y, 40);
      const auto c = ColourOf(i);
      if (indexed) {
        *p = std::uint8_t(alpha && ClearAt(x, y) ? 39 : i);
      } else {
        p[0] = c[0], p[1] = c[1], p[2] = c[2];
        if (alpha) p[3] = ClearAt(x, y) ? 0 : 255;
      }
    }
  if (indexed && alpha) SDL_SetColorKey(s, SDL_TRUE, 39);
  return s;
}

TEST_F(Formats, WrittenBySdl) {
  struct {
    const char* file;
    bool indexed, alpha;
  } writes[] = {{"sdl8.bmp", true, false}, {"sdl24.bmp", false, false}, {"sdl32.bmp", false, true},
                {"sdl8.png", true, false}, {"sdlkey.png", true, true}, {"sdlrgba.png", false, true}};
  for (auto& w : writes) {
    SDL_Surface* s = MakeSurface(w.indexed, w.alpha);
    ASSERT_NE(s, nullptr) << SDL_GetError();
    const bool png = std::string(w.file).ends_with(".png");
    const int rc = png ? IMG_SavePNG(s, w.file) : SDL_SaveBMP(s, w.file);
    SDL_FreeSurface(s);
    ASSERT_EQ(rc, 0) << w.file << ": " << SDL_GetError();
    RoundTrip(w.file, "", !w.indexed);
  }
}

// --- 8-bit pictures keep their indices ---------------------------------------

class Indices : public Formats {
 protected:
  // The engine bitmap qpxbmp wrote: its pixel indices.
  static Bytes Pixels(const std::string& file) {
    const Bytes b = Read(file);
    return b.size() > 20 ? Bytes(b.begin() + 20, b.end()) : Bytes();
  }
};

// A 16 x 2 palette PNG of 16 entries: row 0 indices 0-15, row 1 15-0;
// entry `clear` fully transparent (tRNS), entry 7 the colour of entry 3.
// (IMG_SavePNG drops a colour key.)
Bytes PalettePng(int clear) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const Bytes& data) {
    Bytes c(type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    const std::uint32_t n = std::uint32_t(data.size()), crc = std::uint32_t(crc32(0, c.data(), uInt(c.size())));
    for (int i = 3; i >= 0; --i) png.push_back(std::uint8_t(n >> (8 * i)));
    png.insert(png.end(), c.begin(), c.end());
    for (int i = 3; i >= 0; --i) png.push_back(std::uint8_t(crc >> (8 * i)));
  };
  chunk("IHDR", {0, 0, 0, 16, 0, 0, 0, 2, 8, 3, 0, 0, 0});
  Bytes plte, trns(std::size_t(clear + 1), 255);
  for (int i = 0; i < 16; ++i) {
    const auto c = ColourOf(i == 7 ? 3 : i);
    plte.insert(plte.end(), c.begin(), c.end());
  }
  trns[std::size_t(clear)] = 0;
  chunk("PLTE", plte);
  chunk("tRNS", trns);
  Bytes raw;
  for (int y = 0; y < 2; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < 16; ++x) raw.push_back(std::uint8_t(y ? 15 - x : x));
  }
  Bytes z(compressBound(uLong(raw.size())));
  uLongf zn = uLongf(z.size());
  compress(z.data(), &zn, raw.data(), uLong(raw.size()));
  z.resize(zn);
  chunk("IDAT", z);
  chunk("IEND", {});
  return png;
}

TEST_F(Indices, TransparentColourTradesPlacesWithIndexZero) {
  // Transparent entry 5; entries 3 and 7 alike, which a nearest-colour match
  // would merge.
  gt::WriteFile("key5.png", PalettePng(5));

  std::string err;
  ASSERT_EQ(Tool("qpxpal", "image key5.png -o own.pal", &err), 0) << err;
  const Bytes own = Read("own.pal");
  ASSERT_EQ(own.size(), 768u);
  for (int i = 1; i < 16; ++i) {
    const auto c = ColourOf(i == 5 ? 0 : i == 7 ? 3 : i);  // entry 5 now holds colour 0
    for (int k = 0; k < 3; ++k) EXPECT_EQ(own[std::size_t(i * 3 + k)], c[std::size_t(k)]) << i;
  }
  for (std::size_t i = 16 * 3; i < 768; ++i) EXPECT_EQ(own[i], 0) << i;  // unused: black

  ASSERT_EQ(Tool("qpxbmp", "encode key5.png -p own.pal -o k.bin --dither", &err), 0) << err;
  auto engineIndex = [](int v) { return v == 5 ? 0 : v == 0 ? 5 : v; };
  const Bytes px = Pixels("k.bin");
  ASSERT_EQ(px.size(), 32u);
  for (int x = 0; x < 16; ++x) {
    EXPECT_EQ(px[std::size_t(x)], engineIndex(x)) << x;
    EXPECT_EQ(px[std::size_t(16 + x)], engineIndex(15 - x)) << x;
  }
}

TEST_F(Indices, KeptWhenTheColoursUsedMatchTheTargetPalette) {
  // An 8-bit BMP with its 256-entry table: the indices are the engine
  // loader's own, on its own palette and on a palette that differs only in
  // entries the picture does not use.
  ASSERT_EQ(Sh("convert c40.ppm -type palette -compress None BMP3:pic.bmp"), 0);
  QPXDiskFile f;
  ASSERT_TRUE(f.open("pic.bmp", QPX_FILE_READ));
  HClass<QPXBitmap> ref = QPXBitmap::LoadWinBmp30(f);
  f.close();
  ASSERT_TRUE(ref.ptr()) << "ImageMagick did not write an 8-bit BMP";
  const Bytes want(ref->pixels(), ref->pixels() + kW * kH);
  Bytes pal(static_cast<const std::uint8_t*>(QPXMemHandles::GetPtr(ref->attachment)),
            static_cast<const std::uint8_t*>(QPXMemHandles::GetPtr(ref->attachment)) + 768);
  ref->releaseAttachment();
  HAny<void>(ref.handle).release();
  bool used[256] = {};
  for (std::uint8_t v : want) used[v] = true;

  std::string err;
  ASSERT_EQ(Tool("qpxpal", "image pic.bmp -o own.pal", &err), 0) << err;
  EXPECT_EQ(Read("own.pal"), pal);
  ASSERT_EQ(Tool("qpxbmp", "encode pic.bmp -p own.pal -o a.bin", &err), 0) << err;
  EXPECT_EQ(Pixels("a.bin"), want);

  Bytes other = pal;
  for (int i = 0; i < 256; ++i)
    if (!used[i]) other[std::size_t(i) * 3] ^= 0x55;
  gt::WriteFile("other.pal", other);
  ASSERT_EQ(Tool("qpxbmp", "encode pic.bmp -p other.pal -o b.bin", &err), 0) << err;
  EXPECT_EQ(Pixels("b.bin"), want);

  // One used colour differs: colours are matched, index 0 is not taken.
  int firstUsed = 1;
  while (!used[firstUsed]) ++firstUsed;
  other = pal;
  other[std::size_t(firstUsed) * 3] ^= 1;
  gt::WriteFile("near.pal", other);
  ASSERT_EQ(Tool("qpxbmp", "encode pic.bmp -p near.pal -o c.bin", &err), 0) << err;
  const Bytes c = Pixels("c.bin");
  ASSERT_EQ(c.size(), want.size());
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_NE(c[i], 0) << i;
}

// --- Damaged files -----------------------------------------------------------

TEST_F(Formats, DamagedFilesAreRefusedWithAMessage) {
  // Good files of each format, cut short, and with a header that claims a
  // size no file of theirs holds (which would have the decoder allocate
  // gigabytes; -2: found in the file). An ILBM header
  // of 255 bit planes made SDL2_image write past its buffers.
  struct File {
    const char* name;
    const char* make;
    int sizeAt, planesAt = -1;
  } files[] = {{"f.png", "convert c40.ppm PNG24:f.png", 16},
               {"f.bmp", "convert c40.ppm -type palette -compress RLE BMP3:f.bmp", 18},
               {"f.pcx", "convert c40.ppm PCX:f.pcx", 8},
               {"f8.pcx", "convert c40.ppm -type palette PCX:f8.pcx", 8},
               {"f.gif", "convert c40a.pam GIF:f.gif", -2},
               {"f.tga", "convert c40.ppm -orient TopLeft TGA:f.tga", 12},
               {"fr.tga", "convert c40.ppm -compress RLE TGA:fr.tga", 12},
               {"f.iff", "ppmtoilbm -maxplanes 8 c40.ppm > f.iff", 20, 28}};
  std::string err;
  for (const File& file : files) {
    const std::string name = file.name;
    ASSERT_EQ(Sh(file.make), 0) << name;
    const Bytes whole = Read(name);
    ASSERT_GT(whole.size(), 200u) << name;
    ASSERT_EQ(Tool("qpxpal", "image " + name + " -o ok.pal", &err), 0) << name << ": " << err;
    struct Damage {
      std::string what;
      Bytes bytes;
    };
    std::vector<Damage> damages;
    for (std::size_t cut : {std::size_t(20), whole.size() / 3, whole.size() * 3 / 4})
      damages.push_back({"cut to " + std::to_string(cut), Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut))});
    int sizeAt = file.sizeAt;
    if (sizeAt == -2) {  // a GIF's first image descriptor: width and height
      std::size_t at = 13 + (whole[10] & 0x80 ? 3u << ((whole[10] & 7) + 1) : 0);
      while (at < whole.size() && whole[at] == 0x21) {  // extensions: label, sub-blocks
        for (at += 2; at < whole.size() && whole[at]; at += whole[at] + 1u) {
        }
        ++at;
      }
      ASSERT_EQ(whole[at], 0x2C) << name;
      sizeAt = int(at + 5);
      ASSERT_LT(at + 9, whole.size()) << name;
    }
    if (sizeAt >= 0) {
      Bytes huge = whole;
      for (int i = 0; i < 4; ++i) huge[std::size_t(sizeAt + i)] = i == 3 && name.ends_with(".bmp") ? 0x7F : 0xFF;
      damages.push_back({"huge size", huge});
    }
    if (file.planesAt >= 0) {
      Bytes planes = whole;
      ASSERT_EQ(planes[std::size_t(file.planesAt)], 6) << name;
      planes[std::size_t(file.planesAt)] = 0xFF;
      damages.push_back({"255 planes", planes});
    }
    for (const Damage& d : damages) {
      const std::string bad = "bad" + fs::path(name).extension().string();
      gt::WriteFile(bad, d.bytes);
      fs::remove("out.pal");
      fs::remove("out.bin");
      SCOPED_TRACE(name + " " + d.what);
      EXPECT_EQ(Tool("qpxpal", "image " + bad + " -o out.pal", &err), 1);
      EXPECT_NE(err.find("qpxpal: " + bad + ": "), std::string::npos) << err;
      EXPECT_EQ(Tool("qpxbmp", "encode " + bad + " -p ok.pal -o out.bin", &err), 1);
      EXPECT_NE(err.find("qpxbmp: " + bad + ": "), std::string::npos) << err;
      EXPECT_FALSE(fs::exists("out.pal"));
      EXPECT_FALSE(fs::exists("out.bin"));
    }
  }
  // Found by fuzzing: a "TGA" of colour-map type 10 and 65535 x 53666
  // pixels, which SDL2_image's reader took and crashed on.
  gt::WriteFile("odd.tga", {0x01, 0x0a, 0x01, 0xff, 0x85, 0x00, 0x00, 0x00, 0x01, 0x00, 0x67, 0x00, 0xff, 0xff,
                            0xa2, 0xd1, 0x08, 0x00, 0x00, 0xff, 0x40, 0x00, 0xff, 0x40, 0x00, 0xff, 0xff, 0x1f,
                            0xff, 0xff, 0x03});
  EXPECT_EQ(Tool("qpxpal", "image odd.tga -o out.pal", &err), 1);
  EXPECT_NE(err.find("odd.tga: not a picture of a known format"), std::string::npos) << err;
  // Found by fuzzing: PCX headers whose corners are the wrong way round, or
  // whose rows are longer than 32,767 bytes (SDL2_image then asked for a
  // negative amount of memory).
  const Bytes pcx = Read("f8.pcx");
  Bytes corners = pcx, rows = pcx;
  corners[7] = 0xB7;  // the top row far below the bottom one
  rows[66] = 0x09, rows[67] = 0x80;
  for (const auto& [bad, bytes, why] :
       {std::tuple{"corners.pcx", corners, "its corners are the wrong way round"},
        std::tuple{"rows.pcx", rows, "its rows are longer than the format allows"}}) {
    gt::WriteFile(bad, bytes);
    EXPECT_EQ(Tool("qpxpal", std::string("image ") + bad + " -o out.pal", &err), 1) << bad;
    EXPECT_NE(err.find(why), std::string::npos) << err;
  }
  // A GIF whose first code after the clear names a table entry never made
  // (SDL2_image's decoder follows such links into memory it never set).
  gt::WriteFile("codes.gif", {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
                              0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 2, 0x74, 0x01, 0, 0x3B});
  EXPECT_EQ(Tool("qpxpal", "image codes.gif -o out.pal", &err), 1);
  EXPECT_NE(err.find("codes.gif: damaged GIF file (its compressed pixels are not valid)"), std::string::npos)
      << err;
  // Found by fuzzing: an LZW code size of 1, on which SDL2_image crashes.
  gt::WriteFile("size1.gif", {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
                              0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 1, 1, 0x32, 0, 0x3B});
  EXPECT_EQ(Tool("qpxbmp", "encode size1.gif -p ok.pal -o out.bin", &err), 1);
  EXPECT_NE(err.find("size1.gif: damaged GIF file"), std::string::npos) << err;
  // Not a picture at all, a directory, a file that is not there.
  std::ofstream("notes.txt") << "a text, not a picture\n";
  EXPECT_EQ(Tool("qpxpal", "image notes.txt -o out.pal", &err), 1);
  EXPECT_NE(err.find("notes.txt: not a picture of a known format"), std::string::npos) << err;
  fs::create_directory("sub");
  EXPECT_EQ(Tool("qpxbmp", "encode sub -p ok.pal -o out.bin", &err), 1);
  EXPECT_NE(err.find("sub is a directory"), std::string::npos) << err;
  EXPECT_EQ(Tool("qpxpal", "image none.png -o out.pal", &err), 1);
  EXPECT_NE(err.find("cannot open none.png"), std::string::npos) << err;
}

TEST_F(Formats, HelpListsTheFormats) {
  for (const char* t : {"qpxpal", "qpxbmp"}) {
    fs::remove("help.txt");
    ASSERT_EQ(Sh((BinDir() / t).string() + " --help > help.txt"), 0) << t;
    const std::string help = Slurp("help.txt");
    for (const char* f : {"PNG", "BMP", "RLE4", "RLE8", "OS/2", "V4/V5", "top-down", "PCX", "ILBM/LBM",
                          "GIF", "TGA"})
      EXPECT_NE(help.find(f), std::string::npos) << t << " --help lacks " << f;
  }
}

}  // namespace
