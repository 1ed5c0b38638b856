// The colour layout of the standard palette: "standard.pal", which
// `qpxpal ramps` makes and the build packs into system.ufs. Game code names
// colours through these instead of bare indexes.
//
//   0 - 31     grey ramp, black (0) to white (31); 0 is also the transparent
//              index of bitmaps, and init clears the screen to 1
//   32 - 255   14 ramps of 16 shades each, dark (step 0) to light (step 15),
//              the pure hue between steps 10 and 11
//
// Fonts draw a glyph pixel of shade step v as colour + v - 1 (see
// QPXFont::put): the default font has 4 steps, so text drawn with colour
// c uses c to c + 3, and c + 3 is its solid colour. Pick c at most 12 steps
// into a ramp (QPXRamp(kBlue, 12) ends on the ramp's lightest shade) or 28
// into the greys (QPXGrey(28): white text).
#pragma once
#include "mem/types.h"

namespace QPXPalette {

constexpr byte kGreyFirst = 0;
constexpr int kGreySteps = 32;
constexpr byte kBlack = 0;
constexpr byte kWhite = 31;

constexpr byte kRampFirst = 32;
constexpr int kRampSteps = 16;
constexpr int kRampCount = 14;
// The ramps in palette order.
enum Ramp : byte {
  kRed,
  kOrange,
  kYellow,
  kLime,
  kGreen,
  kSpring,
  kCyan,
  kAzure,
  kBlue,
  kViolet,
  kMagenta,
  kRose,
  kBrown,
  kSkin,
};

}  // namespace QPXPalette

// Step 0 (black) to 31 (white) of the grey ramp.
constexpr byte QPXGrey(int step) { return byte(QPXPalette::kGreyFirst + step); }
// Step 0 (darkest) to 15 (lightest) of a colour ramp.
constexpr byte QPXRamp(QPXPalette::Ramp ramp, int step) {
  return byte(QPXPalette::kRampFirst + int(ramp) * QPXPalette::kRampSteps + step);
}
static_assert(QPXRamp(QPXPalette::kSkin, 15) == 255);
