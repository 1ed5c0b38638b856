// qpxbmp: pictures to the engine's bitmap format on a given palette, and
// engine bitmaps (or 8-bit BMPs) back to PNG for looking at.
//
// Engine bitmap file: width, height, hot spot x, hot spot y (signed 32-bit
// little-endian each), flags and attachment (16 bits each, written as the
// width code and 0xFFFF, ignored by the loader), then width x height
// palette indices, row 0 first.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "colour.h"
#include "grafqv9m.h"
#include "image.h"
#include "picture.h"

using namespace qpxtool;

namespace {

// Converts a picture to an engine bitmap on a given palette, or a bitmap back to a PNG. main
// checks the arguments and reads the palette, then hands over to Encode or Decode, whose result
// becomes the exit status. Encode builds the whole file in memory before it writes; Decode loads
// through the engine, whose console main has started by then. Failures of the work return through
// Fail, command-line mistakes through Usage.
const char kUsage[] =
    "usage: qpxbmp encode PICTURE -p PALETTE.pal -o OUT [--dither] [--hotspot X,Y]\n"
    "       qpxbmp decode BITMAP -p PALETTE.pal -o OUT.png\n"
    "\n"
    "encode  an 8-bit picture whose colours are the palette's entries of the same\n"
    "        indices keeps its indices as they are. Otherwise every pixel maps onto\n"
    "        the palette's nearest colour (CIELAB) among entries 1-255; pixels with\n"
    "        alpha below 128 become 0, the transparent index. --dither adds an 8x8\n"
    "        ordered (Bayer) dither before matching. --hotspot stores the point\n"
    "        subtracted from every draw position.\n"
    "decode  an engine bitmap (or an 8-bit BMP) to PNG; index 0 is transparent\n"
    "\n"
    "examples:\n"
    "  qpxbmp encode star.png -p game.pal -o star.spr --hotspot 16,16\n"
    "  qpxbmp decode star.spr -p game.pal -o check.png\n"
    "\n"
    "The palette is a file of exactly 768 bytes (qpxpal makes them). Files are\n"
    "written whole or not at all.\n"
    "\n" QPX_PICTURE_FORMATS;

int Fail(const std::string& message) {
  qpx::tool::Say(message);
  return qpx::tool::kFailed;
}

int Usage(const std::string& message) {
  qpx::tool::Say(message + "\n(qpxbmp --help tells how to use it)");
  return qpx::tool::kUsage;
}

// Holds each value from 0 to 63 once, so the offsets Encode derives from it cancel out over a full
// 8x8 tile.
const int kBayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26},
                          {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
                          {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
                          {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};

// The exponent of a power-of-two width: 64 gives 6. Width 1 gives 0, and so does a width that is
// negative or no power of two, such as 48. Zero is answered first because __builtin_ctz is
// undefined for it.
std::uint16_t WidthCode(std::int32_t w) {
  if (w == 0) return 31;
  if (w < 0 || (w & (w - 1))) return 0;
  return std::uint16_t(__builtin_ctz(std::uint32_t(w)));
}

int Encode(const std::string& in, const Palette& pal, const std::string& out, bool dither,
           std::int32_t hx, std::int32_t hy) {
  Picture img;
  std::string error;
  if (!ReadPicture(in, img, error)) return Fail(error);
  // Only the colours of indices the picture uses are compared, and index 0 is left out as
  // transparent. When they fit, the indices are copied unchanged and dither has no effect.
  const bool keep = IndicesFit(img, pal.data());
  // Matching starts at entry 1, so an opaque pixel cannot turn into the transparent index.
  const Matcher match(pal, 1);
  // The dither spreads by about one palette step: 32 levels per channel.
  const double amplitude = 32.0;
  std::vector<std::uint8_t> file;
  PutLE32(file, std::uint32_t(img.w));
  PutLE32(file, std::uint32_t(img.h));
  PutLE32(file, std::uint32_t(hx));
  PutLE32(file, std::uint32_t(hy));
  const std::uint16_t code = WidthCode(img.w);
  // Low byte first, like the 32-bit fields before it.
  file.push_back(std::uint8_t(code)), file.push_back(std::uint8_t(code >> 8));
  file.push_back(0xFF), file.push_back(0xFF);
  if (keep) {
    file.insert(file.end(), img.index.begin(), img.index.end());
  } else {
    for (int y = 0; y < img.h; ++y) {
      for (int x = 0; x < img.w; ++x) {
        const std::uint8_t* p = &img.rgba[(std::size_t(y) * std::size_t(img.w) + std::size_t(x)) * 4];
        if (p[3] < 128) {
          file.push_back(0);
          continue;
        }
        // The half step centres the offsets on zero: cell 0 gives -15.75 and cell 63 gives +15.75.
        // One offset serves all three channels, and the position in the picture alone selects it,
        // so equal input gives equal output.
        const double d = dither ? ((kBayer[y & 7][x & 7] + 0.5) / 64.0 - 0.5) * amplitude : 0.0;
        // Keeps the shifted channel in range: 250 + 15.75 becomes 255.
        auto ch = [&](int c) { return std::min(255.0, std::max(0.0, p[c] + d)); };
        file.push_back(std::uint8_t(match.nearest({ch(0), ch(1), ch(2)})));
      }
    }
  }
  if (!WriteFile(out, file.data(), file.size(), error)) return Fail(error);
  return qpx::tool::kDone;
}

int Decode(const std::string& in, const Palette& pal, const std::string& out) {
  // The format by the file's first bytes, so that an engine bitmap is never
  // offered to the BMP reader (which would say it is not a BMP).
  std::uint8_t sig[2] = {};
  if (std::FILE* probe = std::fopen(in.c_str(), "rb")) {
    const std::size_t n = std::fread(sig, 1, 2, probe);
    std::fclose(probe);
    if (n < 2) return Fail(in + ": too short for a bitmap");
  } else {
    return Fail("cannot open " + qpx::tool::Problem(in, errno));
  }
  const bool bmp = sig[0] == 'B' && sig[1] == 'M';
  QPXDiskFile f;
  if (!f.open(in.c_str(), QPX_FILE_READ)) return Fail("cannot open " + in);
  HClass<QPXBitmap> b = QPXBitmap::Load(f, bmp ? QPXBitmap::kTypeWinBmp : QPXBitmap::kTypeEngine);
  f.close();
  if (!b.ptr()) {
    // Taking the report puts the engine's reason into this one message and keeps it from being
    // printed again when the console is flushed at exit. The fixed texts serve when the engine
    // gave no reason.
    const std::string why = qpx::tool::TakeEngineReport();
    return Fail(in + ": " + (!why.empty() ? why : bmp ? "not an 8-bit uncompressed Windows BMP 3.0 file"
                                                       : "not a bitmap (truncated, or sizes the file cannot hold)"));
  }
  Image img;
  img.w = b->width, img.h = b->height;
  if (img.w <= 0 || img.h <= 0) {
    // From here on b is released by hand before each return, after its sizes or pixels were last
    // read.
    b.destroy();
    return Fail(in + ": the bitmap has no pixels");
  }
  img.rgba.resize(std::size_t(img.w) * std::size_t(img.h) * 4);
  for (std::size_t i = 0; i < std::size_t(img.w) * std::size_t(img.h); ++i) {
    // Each palette entry is three bytes, so index 5 reads bytes 15 to 17 and index 255 ends at
    // byte 767. Index 0 keeps its colour but gets alpha 0.
    const std::uint8_t v = b->pixels()[i];
    img.rgba[i * 4] = pal[v * 3], img.rgba[i * 4 + 1] = pal[v * 3 + 1];
    img.rgba[i * 4 + 2] = pal[v * 3 + 2], img.rgba[i * 4 + 3] = v ? 255 : 0;
  }
  b.destroy();
  std::string error;
  // The PNG writer opens the name it is given by itself, so it gets the temporary one; the rename
  // onto out follows only if it succeeds.
  const bool written = qpx::tool::WriteBeside(
      out, [&](const std::string& temp, std::string* e) { return WritePng(temp, img, *e); }, &error);
  if (!written) return Fail(error);
  return qpx::tool::kDone;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any engine call, so that the engine's prints go to the standard error and Out()
  // stays free for the tool's own text.
  qpx::tool::StartEngineConsole("qpxbmp");
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looks through all arguments before any is parsed, so help is shown even when the rest of the
  // line is wrong.
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, qpx::tool::Out());
      std::fputs(qpx::tool::kExitStatusHelp, qpx::tool::Out());
      return qpx::tool::kDone;
    }
  if (args.empty()) return std::fputs(kUsage, stderr), qpx::tool::kUsage;
  if (args[0] != "encode" && args[0] != "decode") return Usage("unknown command " + args[0]);
  std::string in, out, palette;
  bool dither = false;
  long hx = 0, hy = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // An option with a value matches only if another argument follows; a trailing -o falls through
    // to the unknown option message.
    if (args[i] == "-o" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == "-p" && i + 1 < args.size()) {
      palette = args[++i];
    } else if (args[i] == "--dither") {
      dither = true;
    } else if (args[i] == "--hotspot" && i + 1 < args.size()) {
      char* end = nullptr;
      const std::string v = args[++i];
      hx = std::strtol(v.c_str(), &end, 10);
      if (!end || *end != ',') return Usage("--hotspot wants X,Y");
      const char* ys = end + 1;
      hy = std::strtol(ys, &end, 10);
      // No digits after the comma, as in "16,", leave end at ys; trailing text, as in "16,16x",
      // leaves *end nonzero.
      if (end == ys || *end) return Usage("--hotspot wants X,Y");
    } else if (!args[i].empty() && args[i][0] == '-') {
      return Usage("unknown option " + args[i]);
    } else if (in.empty()) {
      in = args[i];
    } else {
      return Usage("unexpected argument " + args[i]);
    }
  }
  if (in.empty()) return Usage("no input file");
  if (out.empty()) return Usage("no output file (-o)");
  if (palette.empty()) return Usage("no palette (-p)");
  Palette pal;
  std::string error;
  if (!ReadPalette(palette, pal, error)) return Fail(error);
  if (args[0] == "encode") return Encode(in, pal, out, dither, std::int32_t(hx), std::int32_t(hy));
  return Decode(in, pal, out);
}
