// Bitmap fonts: a character map onto glyph bitmaps whose pixels are shade
// steps (0 transparent, v >= 1 drawn as colour + v - 1), a growable table of
// loaded fonts and a current font used by all drawing and measuring.
//
// Font file: glyph count (signed 32, little-endian, 0 to 256), the 256-byte
// character map (glyph number 1..n per code, 0 none), then the glyphs in
// the engine bitmap format, glyph 1 first.
//
// Main thread only.
#pragma once
#include <cstddef>

#include "export.h"
#include "mem/file.h"
#include "mem/handles.h"
#include "mem/types.h"

struct Bitmap;

// One loaded font: a 1,284-byte block.
struct Fonts {
  static constexpr int kMaxGlyphs = 256;
  sdword count;            // glyphs n, at most 256
  byte map[256];           // code -> glyph number (1..n), 0 = none
  dword glyphs[256];       // glyph g's bitmap handle in the low half of entry g - 1

  HClass<Bitmap> glyph(byte code) const {
    const byte g = map[code];
    return g ? HClass<Bitmap>(word(glyphs[g - 1])) : HClass<Bitmap>();
  }
  // Ending a font through its handle (HClass::destroy) releases its glyphs
  // and takes it out of the font table (and out of currentFont).
  GRAFQV9M_API static void releaseOwned(word self);
};
static_assert(sizeof(Fonts) == 1284 && offsetof(Fonts, glyphs) == 260);

class GRAFQV9M_API QPXFont {
 public:
  // Format flags of putFormat / putFormatEx.
  static constexpr byte kAlignMask = 3;
  static constexpr byte kCentre = 1;
  static constexpr byte kRight = 2;
  static constexpr byte kFrame = 4;
  static constexpr byte kBackground = 8;
  static constexpr byte kLower = 16;
  static constexpr byte kShadowDownRight = 32;
  static constexpr byte kShadowUpLeft = 64;

  // Slot index (0 or more), -1 on failure. By name: the library image only.
  static int load(const char* name, const char* directory);
  static int load(HClass<QPXFile> file);
  static void unload(int slot);
  static void unloadAll();
  static int findFree();
  static void setFont(int slot);
  static int getFont();

  // Draws s with its top-left corner at (x, y); a line feed starts the next
  // line below the tallest glyph of s. Colour: a glyph pixel of shade step
  // v (1 faintest) is drawn as colour + v - 1, so a font of N steps uses
  // colour .. colour + N - 1 (the default font has 4; see
  // graf/palette_layout.h for colours that fit).
  static void put(sdword x, sdword y, const char* s, byte colour);
  static void putFormat(sdword x, sdword y, const char* s, byte colour, byte flags);
  static void putFormatEx(sdword x, sdword y, const char* s, byte flags, byte colour, byte shadow,
                          int font);
  static sdword getWidth(const char* s);
  static sdword getHeight(const char* s);
  static const char* countVisibleChars(const char* s, sdword& count, sdword width);
  static const char* countVisibleWords(const char* s, sdword& count, sdword width);

  // The table: nFonts 32-bit slots, each a font handle (0xFFFF: empty) in
  // its low half.
  static HSimple<dword> fonts;
  static sdword nFonts;
  static HClass<Fonts> currentFont;
};
