// qpxfnt: a TrueType, OpenType or BDF font rendered by FreeType at a pixel
// size into the engine's font file: glyph count (signed 32-bit LE), the
// 256-byte character map, then each glyph as an engine bitmap (20-byte
// header, pixels). Glyph pixels are shade steps: 0 transparent, 1..N from
// faint to full coverage, drawn as colour + step - 1.
//
// Codes 32-126 are ASCII; 128-255 follow code page 437 (the IBM PC's).
// Every glyph is a cell as wide as its advance and as tall as the line
// (ascender + descender), so that a string drawn from one top edge shares
// a baseline.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "colour.h"

using namespace qpxtool;

namespace {

const char kUsage[] =
    "usage: qpxfnt FONT(.ttf|.otf|.bdf) --size PIXELS -o OUT.fnt [--steps N]\n"
    "\n"
    "Renders codes 32-255 (ASCII, then code page 437) at the pixel size (the\n"
    "em for outline fonts, the nearest strike for bitmap fonts). Anti-aliasing\n"
    "is quantised into N shade steps (1-64, default 4). Characters the font\n"
    "lacks get no glyph, except the space. The file is written whole or not\n"
    "at all.\n"
    "\n"
    "example:\n"
    "  qpxfnt /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf --size 11 -o game.fnt\n";

// Indexed by code - 128, so the order is the mapping: code 130 takes the third entry, 0x00E9, and
// code 255 the last, 0x00A0. Adding or dropping an entry would shift every character after it.
const unsigned kCp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Prints the message and hands back the status, so that main can report and leave in one return.
int Fail(const std::string& message) {
  std::fprintf(stderr, "qpxfnt: %s\n", message.c_str());
  return qpx::tool::kFailed;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "qpxfnt: %s\n(qpxfnt --help tells how to use it)\n", message.c_str());
  return qpx::tool::kUsage;
}

// The exponent of a power of two: 8 gives 3. Other positive widths, such as 11, give 0, as does 1.
// The bit test comes after the test for 0, which has no set bit to count.
std::uint16_t WidthCode(std::int32_t w) {
  if (w == 0) return 31;
  if (w < 0 || (w & (w - 1))) return 0;
  return std::uint16_t(__builtin_ctz(std::uint32_t(w)));
}

// Coverage 0-255 of pixel (x, y) of a rendered glyph.
int Coverage(const FT_Bitmap& b, int x, int y) {
  // Rows are found by pitch, not width, since FreeType may pad them.
  const unsigned char* row = b.buffer + std::ptrdiff_t(y) * b.pitch;
  switch (b.pixel_mode) {
    case FT_PIXEL_MODE_MONO:
      // Eight pixels to a byte, leftmost in the highest bit: x = 10 is byte 1, mask 0x20.
      return (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    case FT_PIXEL_MODE_GRAY:
      // Grey values run from 0 to num_grays - 1 and are stretched to 0-255; with 256 levels they
      // stay as they are. The test avoids a division by zero.
      return b.num_grays > 1 ? row[x] * 255 / (b.num_grays - 1) : 0;
    default:
      return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looked for ahead of the parsing, so that help is given even when other arguments are wrong.
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(qpx::tool::kExitStatusHelp, stdout);
      return qpx::tool::kDone;
    }
  if (args.empty()) return std::fputs(kUsage, stderr), qpx::tool::kUsage;
  std::string in, out;
  long size = 0, steps = 4;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Takes the argument after the option and moves i past it. Refuses a missing value, trailing
    // characters ("11px") and numbers out of range; an empty argument reads as 0, which both
    // callers' lower limit of 1 refuses.
    auto number = [&](long& v, long lo, long hi) {
      if (i + 1 >= args.size()) return false;
      char* end = nullptr;
      v = std::strtol(args[++i].c_str(), &end, 10);
      return end && !*end && v >= lo && v <= hi;
    };
    if (args[i] == "-o" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == "--size") {
      if (!number(size, 1, 255)) return Usage("--size wants a pixel size of 1 to 255");
    } else if (args[i] == "--steps") {
      if (!number(steps, 1, 64)) return Usage("--steps wants 1 to 64");
    } else if (!args[i].empty() && args[i][0] == '-') {
      return Usage("unknown option " + args[i]);
    } else if (in.empty()) {
      in = args[i];
    } else {
      return Usage("unexpected argument " + args[i]);
    }
  }
  if (in.empty()) return Usage("no font file");
  if (out.empty()) return Usage("no output file (-o)");
  // 0 can only mean that the option was not given, as the parser accepts nothing below 1.
  if (size == 0) return Usage("no pixel size (--size)");

  // FreeType says only that it cannot read a font; say why first.
  if (std::FILE* probe = std::fopen(in.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    return Fail("cannot open " + qpx::tool::Problem(in, errno));
  }
  FT_Library ft;
  if (FT_Init_FreeType(&ft)) return Fail("FreeType does not start");
  FT_Face face;
  if (FT_New_Face(ft, in.c_str(), 0, &face)) return Fail(in + ": not a font FreeType can read");
  if (FT_IS_SCALABLE(face)) {
    // A width of 0 tells FreeType to use the same size as the height.
    if (FT_Set_Pixel_Sizes(face, 0, FT_UInt(size))) return Fail(in + ": cannot scale to that size");
  } else if (face->num_fixed_sizes > 0) {
    // The comparison is strict, so the earlier strike wins a tie: for size 11, with strikes of 10
    // and then 12, 10 is kept.
    int best = 0;
    for (int i = 1; i < face->num_fixed_sizes; ++i)
      if (std::abs(face->available_sizes[i].height - size) <
          std::abs(face->available_sizes[best].height - size))
        best = i;
    if (FT_Select_Size(face, best)) return Fail(in + ": cannot select a strike");
  } else {
    return Fail(in + ": has neither outlines nor strikes");
  }
  // Metrics are in 1/64 pixel. The descender is normally negative, so subtracting it adds the part
  // below the baseline: 11 and -3 make a height of 14.
  const int ascender = int(face->size->metrics.ascender >> 6);
  const int height = std::max(1, ascender - int(face->size->metrics.descender >> 6));

  // 0 in the map means no glyph, which is why glyph numbers start at 1.
  std::vector<std::uint8_t> map(256, 0), glyphs;
  int count = 0;
  for (int code = 32; code < 256; ++code) {
    if (code == 127) continue;
    const unsigned uni = code < 128 ? unsigned(code) : kCp437[code - 128];
    const FT_UInt index = FT_Get_Char_Index(face, uni);
    if (index == 0 && code != 32) continue;
    // A glyph that fails to load is skipped before count grows, so its code stays 0 in the map and
    // the numbering has no gaps.
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER)) continue;
    const FT_GlyphSlot g = face->glyph;
    // Rounded to the nearest pixel: an advance of 416/64 (6.5) gives 7. A zero advance still gets
    // a cell one pixel wide.
    const int width = std::max(1, int((g->advance.x + 32) >> 6));
    std::vector<std::uint8_t> cell(std::size_t(width) * std::size_t(height), 0);
    for (int y = 0; y < int(g->bitmap.rows); ++y) {
      // bitmap_top counts up from the baseline, cell rows count down from the top: with ascender
      // 11 and top 8 the glyph starts in row 3. Ink outside the cell is clipped here and below.
      const int ty = ascender - g->bitmap_top + y;
      if (ty < 0 || ty >= height) continue;
      for (int x = 0; x < int(g->bitmap.width); ++x) {
        const int tx = g->bitmap_left + x;
        if (tx < 0 || tx >= width) continue;
        // Rounds to the nearest step: with 4 steps, coverage 31 gives 0, 32 gives 1, 128 gives 2
        // and 255 gives 4.
        const int step = (Coverage(g->bitmap, x, y) * int(steps) + 127) / 255;
        cell[std::size_t(ty) * std::size_t(width) + std::size_t(tx)] = std::uint8_t(step);
      }
    }
    // The fields add up to the 20-byte header: four 32-bit values, then two of 16 bits, low byte
    // first. The pixels follow with no padding, so a 7 x 14 glyph takes 118 bytes.
    PutLE32(glyphs, std::uint32_t(width));
    PutLE32(glyphs, std::uint32_t(height));
    PutLE32(glyphs, 0), PutLE32(glyphs, 0);
    const std::uint16_t wc = WidthCode(width);
    glyphs.push_back(std::uint8_t(wc)), glyphs.push_back(std::uint8_t(wc >> 8));
    glyphs.push_back(0xFF), glyphs.push_back(0xFF);
    glyphs.insert(glyphs.end(), cell.begin(), cell.end());
    // At most 223 codes get here, so the number fits a byte.
    map[std::size_t(code)] = std::uint8_t(++count);
  }
  FT_Done_Face(face);
  FT_Done_FreeType(ft);
  if (count == 0) return Fail(in + ": none of the codes 32-255 has a glyph");

  std::vector<std::uint8_t> file;
  // The count is known only after the loop, hence the separate glyph buffer. The first glyph
  // starts at byte 260, after the count and the map.
  PutLE32(file, std::uint32_t(count));
  file.insert(file.end(), map.begin(), map.end());
  file.insert(file.end(), glyphs.begin(), glyphs.end());
  std::string error;
  if (!WriteFile(out, file.data(), file.size(), error)) return Fail(error);
  return qpx::tool::kDone;
}
