// qpxpal: palettes (768 bytes, red, green, blue 0-255 per entry) and their
// dark and light shade tables (256 colours x 64 levels, colour-major).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "colour.h"
#include "grafqv9m.h"
#include "median_cut.h"
#include "picture.h"

using namespace qpxtool;

namespace {

// Builds a 256-colour palette, from fixed ramps or from a picture, and derives two lookup tables
// that map a colour index and a level to the nearest palette entry. main checks the whole command
// line before reading or writing files, gets the palette from Ramps, FromImage or an existing
// file, and hands it to Shades together with the path that names the tables. Steps that can fail
// return false with a message in `error`, which main turns into an exit status through Fail.
const char kUsage[] =
    "usage: qpxpal ramps -o OUT.pal [--shades]\n"
    "       qpxpal image PICTURE -o OUT.pal [--shades]\n"
    "       qpxpal shades PALETTE.pal\n"
    "\n"
    "ramps   the built-in 256-colour set: 0-31 a grey ramp from black to white,\n"
    "        then 14 ramps of 16 shades (red, orange, yellow, lime, green, spring,\n"
    "        cyan, azure, blue, violet, magenta, rose, brown, skin), dark to light\n"
    "image   an 8-bit picture's own palette, entry for entry; the colours of\n"
    "        any other picture, reduced to 255 by median cut, with entry 0 black\n"
    "        (index 0 is the transparent colour of bitmaps)\n"
    "shades  writes NAME.DRK and NAME.LHT beside the palette: for colour c and\n"
    "        level k the entry nearest (in CIELAB) to c darkened by (k + 1) / 64,\n"
    "        resp. lightened towards white by k / 64 (level 0 is c itself)\n"
    "--shades  also write the shade tables of the new palette\n"
    "\n"
    "examples:\n"
    "  qpxpal ramps -o game.pal --shades      game.pal, game.DRK and game.LHT\n"
    "  qpxpal image title.png -o title.pal    the colours of a picture\n"
    "\n"
    "Files are written whole or not at all.\n"
    "\n" QPX_PICTURE_FORMATS;

int Fail(const std::string& message) {
  qpx::tool::Say(message);
  return qpx::tool::kFailed;
}

int Usage(const std::string& message) {
  qpx::tool::Say(message + "\n(qpxpal --help tells how to use it)");
  return qpx::tool::kUsage;
}

int Help() {
  std::fputs(kUsage, qpx::tool::Out());
  std::fputs(qpx::tool::kExitStatusHelp, qpx::tool::Out());
  return qpx::tool::kDone;
}

// The layout is graf/palette_layout.h's, which games name colours by.
Palette Ramps() {
  using namespace QPXPalette;
  Palette p{};
  for (int i = 0; i < kGreySteps; ++i) {
    // Adding half the divisor rounds to nearest. With 32 steps, i = 1 gives 270 / 31 = 8 and i =
    // 31 gives 7920 / 31 = 255, so the ramp reaches white.
    const int v = (i * 255 + (kGreySteps - 1) / 2) / (kGreySteps - 1);
    const int at = QPXGrey(i) * 3;
    p[at] = p[at + 1] = p[at + 2] = std::uint8_t(v);
  }
  const double hues[kRampCount][3] = {{255, 40, 30},  {255, 140, 20}, {255, 230, 40}, {160, 240, 30},
                                      {40, 200, 50},  {30, 230, 150}, {30, 220, 240}, {40, 140, 255},
                                      {50, 60, 255},  {150, 60, 255}, {240, 50, 230}, {255, 80, 140},
                                      {170, 100, 50}, {240, 180, 140}};
  for (int r = 0; r < kRampCount; ++r) {
    for (int s = 0; s < kRampSteps; ++s) {
      // Dark (an eighth of the hue) up to the hue between steps 10 and 11,
      // then towards white.
      const double t = s / double(kRampSteps - 1);
      for (int c = 0; c < 3; ++c) {
        double v;
        // Both branches give the plain hue at t = 0.7, so the ramp has no jump. With 16 steps a
        // channel of 40 starts at 4.8, stored as 5, and ends at 40 + 215 * 0.75 = 201.25, stored
        // as 201.
        if (t <= 0.7) {
          v = hues[r][c] * (0.12 + 0.88 * t / 0.7);
        } else {
          v = hues[r][c] + (255 - hues[r][c]) * (t - 0.7) / 0.3 * 0.75;
        }
        p[QPXRamp(Ramp(r), s) * 3 + c] = std::uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
  return p;
}

bool FromImage(const std::string& path, Palette& p, std::string& error) {
  Picture img;
  if (!ReadPicture(path, img, error)) return false;
  // Its own palette keeps an 8-bit picture's indices valid.
  if (img.indexed) {
    std::copy(img.palette.begin(), img.palette.end(), p.begin());
    return true;
  }
  std::map<std::uint32_t, std::uint64_t> seen;
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    if (img.rgba[i + 3] < 128) continue;  // transparent: entry 0
    // Packed as 0xRRGGBB, the layout MedianCut takes apart. The map merges equal colours into one
    // count and hands them over in ascending order, whatever the pixel order.
    ++seen[std::uint32_t(img.rgba[i]) << 16 | std::uint32_t(img.rgba[i + 1]) << 8 | img.rgba[i + 2]];
  }
  std::vector<Count> colours;
  for (auto [rgb, n] : seen) colours.push_back({rgb, n});
  p.fill(0);
  // A fully transparent picture yields an all-black palette; MedianCut would have nothing to
  // average.
  if (colours.empty()) return true;
  // 255 leaves room for entry 0, hence i + 1 below. A picture with fewer distinct colours gets one
  // entry for each, and the remaining entries stay black from the fill.
  const std::vector<Rgb> chosen = MedianCut(colours, 255);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    p[(i + 1) * 3] = std::uint8_t(std::lround(chosen[i].r));
    p[(i + 1) * 3 + 1] = std::uint8_t(std::lround(chosen[i].g));
    p[(i + 1) * 3 + 2] = std::uint8_t(std::lround(chosen[i].b));
  }
  return true;
}

// NAME.ext -> NAME.DRK: everything from the first "." of the file-name part.
std::string ShadeName(const std::string& palette, const char* ext) {
  // A dot in a directory name must not count, so the search starts after the last separator:
  // a.b/game.v2.pal gives a.b/game.DRK. Without a dot, substr takes the whole name.
  const std::size_t slash = palette.find_last_of("/\\:");
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = palette.find('.', base);
  return palette.substr(0, dot) + "." + ext;
}

// Both tables are indexed c * 64 + k, which makes 256 * 64 = 16384 bytes each. The path serves
// only to name the output and for messages; the colours come from `p`.
bool Shades(const std::string& path, const Palette& p, std::string& error) {
  const Matcher match(p, 0);
  std::vector<std::uint8_t> dark(16384), light(16384);
  for (int c = 0; c < 256; ++c) {
    const Rgb rgb{double(p[c * 3]), double(p[c * 3 + 1]), double(p[c * 3 + 2])};
    for (int k = 0; k < 64; ++k) {
      // Runs from 63/64 at level 0 down to 0 at level 63, so the last dark level is matched
      // against pure black, and even level 0 goes through the matcher.
      const double f = (63 - k) / 64.0;
      dark[std::size_t(c * 64 + k)] = std::uint8_t(match.nearest({rgb.r * f, rgb.g * f, rgb.b * f}));
      const double t = k / 64.0;
      // Level 0 bypasses the matcher, which could pick another entry holding an equal colour.
      // Level 63 stops at 63/64 of the way to white.
      light[std::size_t(c * 64 + k)] =
          k == 0 ? std::uint8_t(c)
                 : std::uint8_t(match.nearest({rgb.r + (255 - rgb.r) * t, rgb.g + (255 - rgb.g) * t,
                                               rgb.b + (255 - rgb.b) * t}));
    }
  }
  // Both tables or neither: each is complete before either replaces a file.
  qpx::tool::OutputFile drk, lht;
  const std::string drk_name = ShadeName(path, "DRK"), lht_name = ShadeName(path, "LHT");
  if (!drk.open(drk_name, &error) || !lht.open(lht_name, &error)) return false;
  if (std::fwrite(dark.data(), 1, dark.size(), drk.stream()) != dark.size() ||
      std::fwrite(light.data(), 1, light.size(), lht.stream()) != light.size()) {
    error = "cannot write the shade tables of " + qpx::tool::Problem(path, errno);
    return false;
  }
  return drk.commit(&error) && lht.commit(&error);
}

}  // namespace

int main(int argc, char** argv) {
  qpx::tool::StartEngineConsole("qpxpal");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return std::fputs(kUsage, stderr), qpx::tool::kUsage;
  if (args[0] == "--help" || args[0] == "-h") return Help();
  const std::string cmd = args[0];
  std::string out, input;
  bool shades = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // An -o without a value fails this test and ends up as an unknown option below.
    if (args[i] == "-o" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == "--shades") {
      shades = true;
    } else if (args[i] == "--help" || args[i] == "-h") {
      return Help();
    } else if (!args[i].empty() && args[i][0] == '-') {
      return Usage("unknown option " + args[i]);
    } else if (input.empty()) {
      input = args[i];
    } else {
      return Usage("unexpected argument " + args[i]);
    }
  }
  std::string error;
  Palette p{};
  if (cmd == "shades") {
    if (input.empty()) return Usage("shades needs a palette file");
    if (!ReadPalette(input, p, error) || !Shades(input, p, error)) return Fail(error);
    return qpx::tool::kDone;
  }
  if (cmd == "ramps") {
    if (!input.empty()) return Usage("ramps takes no input");
  } else if (cmd == "image") {
    if (input.empty()) return Usage("image needs a picture");
  } else {
    return Usage("unknown command " + cmd);
  }
  if (out.empty()) return Usage("no output file (-o)");
  if (cmd == "ramps") {
    p = Ramps();
  } else if (!FromImage(input, p, error)) {
    return Fail(error);
  }
  // The palette goes first: if the tables then fail, the new palette stays on disk and the exit
  // status still reports failure.
  if (!WriteFile(out, p.data(), p.size(), error)) return Fail(error);
  if (shades && !Shades(out, p, error)) return Fail(error);
  return qpx::tool::kDone;
}
