// The title screen: the name, a star turning and breathing, the high-score
// table, and the way in. Space, Enter or a click starts a round; Escape (or
// closing the window) quits.
#include <cstdio>
#include <cstring>

#include <Mathqv9m.h>

#include "comet.h"

namespace comet {
namespace {

bool faded_in = false;

// The palette as it is now, in a managed block, as the fades want it.
HSimple<unsigned char> PaletteCopy() {
  HSimple<unsigned char> p;
  if (p.resizeCount(QPXVideo::kPaletteBytes))
    std::memcpy(p.ptr(), QPXVideo::palettes[0], QPXVideo::kPaletteBytes);
  return p;
}

void DrawTitle(Art& art, const scores::Entry (&table)[scores::kEntries], long t) {
  const sdword w = scrWidth, h = scrHeight;
  const sdword horizon = h * 3 / 5;
  DrawSky(horizon, t);
  putBar(0, horizon, w, h - horizon, byte(kViolet + 2));
  for (int i = 0; i < 8; ++i) putHLine(0, horizon + (h - horizon) * i * i / 64, w, byte(kViolet + 5));

  const int big = art.bigFont >= 0 ? art.bigFont : QPXFont::getFont();
  QPXFont::putFormatEx(w / 2, h / 8, "C O M E T", QPXFont::kCentre | QPXFont::kShadowDownRight,
                       byte(kYellow + 11), byte(kGrey + 2), big);
  // The star: turning at the left, breathing at the right.
  bmpRotImage(w / 6, h / 8 + 8, AsBitmap(art.star), sdword(t * 700), 0xA000);
  const unsigned scale = unsigned(0x10000 + (iSin(sdword(t * 900)) >> 5));
  bmpZoomImage(w - w / 6, h / 8 + 8, AsBitmap(art.star), scale);

  const sdword th = QPXFont::getHeight("Ag");
  sdword y = h / 4 + th;
  QPXFont::putFormat(w / 2, y, "BEST PILOTS", byte(kCyan + 11), QPXFont::kCentre);
  y += th + 4;
  for (int i = 0; i < scores::kEntries; ++i, y += th + 2) {
    char line[48];
    if (table[i].score) std::snprintf(line, sizeof line, "%d.  %-10s %6d", i + 1, table[i].name, table[i].score);
    else std::snprintf(line, sizeof line, "%d.  ----------      -", i + 1);
    QPXFont::putFormat(w / 2, y, line, byte(kGrey + 27), QPXFont::kCentre);
  }
  if ((t / 35) % 2 == 0)
    QPXFont::putFormatEx(w / 2, h - h / 6, "SPACE OR CLICK TO FLY  -  ESC QUITS", QPXFont::kCentre | QPXFont::kShadowDownRight,
                         byte(kOrange + 11), byte(kGrey + 1), QPXFont::getFont());
}

}  // namespace

Next Title(Art& art, scores::Entry (&table)[scores::kEntries]) {
  long t = 0;
  if (!faded_in) {
    HSimple<unsigned char> palette = PaletteCopy();
    DrawTitle(art, table, t);
    if (palette.isSet()) QPXVideo::FadeIn(400, palette, nullptr);
    palette.release();
    faded_in = true;
  }
  bool was_down = input::ReadMouse().left;
  for (;; ++t) {
    if (input::Quit()) return Next::kQuit;
    for (int key; (key = input::NextKey()) != 0;) {
      const int scan = key >> 8;
      if (scan == input::kEscape) return Next::kQuit;
      if (scan == input::kSpace || scan == input::kEnter) return Next::kPlay;
    }
    const input::Mouse m = input::ReadMouse();
    if (m.left && !was_down) return Next::kPlay;
    was_down = m.left;
    DrawTitle(art, table, t);
    EndFrame();
  }
}

}  // namespace comet
