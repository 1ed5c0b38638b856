// What the card sends to the monitor: display memory through the DAC, or the
// text page through the font, and the default palettes a mode set loads.
#include <cmath>
#include <cstring>

#include "../extender/extender.h"
#include "card_state.h"
#include "font.h"

namespace qpx::pc::video {
namespace {

// The 64 colours of the EGA-compatible text palette: bits 0-2 blue, green,
// red at two thirds, bits 3-5 the same at one third.
void EgaColour(int i, std::uint8_t* rgb) {
  rgb[0] = std::uint8_t(42 * ((i >> 2) & 1) + 21 * ((i >> 5) & 1));
  rgb[1] = std::uint8_t(42 * ((i >> 1) & 1) + 21 * ((i >> 4) & 1));
  rgb[2] = std::uint8_t(42 * (i & 1) + 21 * ((i >> 3) & 1));
}

// 6-bit DAC value to the nearest 8-bit one (63 is 255).
std::uint8_t Expand6(std::uint8_t v) { return std::uint8_t((v * 255 + 31) / 63); }

}  // namespace

std::uint8_t TextColourToDac(std::uint8_t colour) {
  static constexpr std::uint8_t kMap[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07,
                                            0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
  return kMap[colour & 0x0F];
}

// Graphics modes: the sixteen text colours, a sixteen-step grey ramp, then
// 24 hues at three saturations and three brightnesses; the last eight are
// black. The text mode puts the 64 EGA colours in front.
void LoadDefaultDac(std::uint8_t dac[768], bool text_mode) {
  std::memset(dac, 0, 768);
  for (int i = 0; i < 16; ++i) EgaColour(TextColourToDac(std::uint8_t(i)), dac + i * 3);
  for (int i = 0; i < 16; ++i) std::memset(dac + (16 + i) * 3, (i * 63 + 7) / 15, 3);
  static constexpr double kValue[3] = {63.0, 28.0, 16.0};
  static constexpr double kSaturation[3] = {1.0, 0.5, 0.25};
  int index = 32;
  for (double value : kValue) {
    for (double saturation : kSaturation) {
      for (int hue = 0; hue < 24; ++hue, ++index) {
        const double h = hue / 4.0;  // sextant 0..6
        const double f = h - std::floor(h);
        const double p = value * (1 - saturation);
        const double q = value * (1 - saturation * f);
        const double t = value * (1 - saturation * (1 - f));
        double r = value, g = t, b = p;
        switch (int(h)) {
          case 1: r = q, g = value, b = p; break;
          case 2: r = p, g = value, b = t; break;
          case 3: r = p, g = q, b = value; break;
          case 4: r = t, g = p, b = value; break;
          case 5: r = value, g = p, b = q; break;
          default: break;
        }
        dac[index * 3 + 0] = std::uint8_t(std::lround(r));
        dac[index * 3 + 1] = std::uint8_t(std::lround(g));
        dac[index * 3 + 2] = std::uint8_t(std::lround(b));
      }
    }
  }
  if (text_mode) {
    for (int i = 0; i < 64; ++i) EgaColour(i, dac + i * 3);
  }
}

void RenderFrame(Frame* frame) {
  std::uint8_t rgb_of[768];
  bool text = false;
  bool blanked = false;
  {
    std::lock_guard<std::mutex> hold(g_card.lock);
    for (int i = 0; i < 768; ++i) rgb_of[i] = Expand6(g_card.dac[i]);
    blanked = g_card.blanked;
    text = g_card.mode == kModeText;
    frame->mode = g_card.mode;
    frame->graphics = !text;
    int pitch = 320;
    if (g_card.vesa != nullptr) {
      frame->width = g_card.vesa->width;
      frame->height = g_card.vesa->height;
      pitch = g_card.vesa->bytes_per_line;
    } else if (text) {
      frame->width = 640;
      frame->height = 400;
    } else {
      frame->width = 320;
      frame->height = 200;
    }
    frame->pixel_aspect = frame->width * 0.75 / frame->height;
    frame->rgb.assign(std::size_t(frame->width) * frame->height * 3, 0);
    if (blanked) {
      std::memset(frame->border, 0, 3);
      return;
    }
    std::memcpy(frame->border, rgb_of + g_card.border * 3, 3);
    if (!text) {
      std::uint8_t* out = frame->rgb.data();
      for (int y = 0; y < frame->height; ++y) {
        const std::uint8_t* row = g_card.vram + std::size_t(y) * pitch;
        for (int x = 0; x < frame->width; ++x, out += 3) std::memcpy(out, rgb_of + row[x] * 3, 3);
      }
      return;
    }
  }
  // Text mode 03h: 80x25 cells of character and attribute at B800:0000.
  // Bit 7 of the attribute is the blink bit, so backgrounds use 8 colours;
  // blinking itself is not shown.
  std::uint8_t cells[80 * 25 * 2];
  CopyFromConventional(cells, RealPtr(kTextBuffer >> 4, 0), sizeof cells);
  for (int cy = 0; cy < 25; ++cy) {
    for (int cx = 0; cx < 80; ++cx) {
      const std::uint8_t ch = cells[(cy * 80 + cx) * 2];
      const std::uint8_t attr = cells[(cy * 80 + cx) * 2 + 1];
      const std::uint8_t* fg = rgb_of + TextColourToDac(attr & 0x0F) * 3;
      const std::uint8_t* bg = rgb_of + TextColourToDac((attr >> 4) & 0x07) * 3;
      for (int row = 0; row < 16; ++row) {
        const std::uint8_t bits = FontRow(ch, row);
        std::uint8_t* out = frame->rgb.data() + ((std::size_t(cy) * 16 + row) * 640 + cx * 8) * 3;
        for (int bit = 0; bit < 8; ++bit, out += 3) {
          std::memcpy(out, (bits & (0x80 >> bit)) ? fg : bg, 3);
        }
      }
    }
  }
}

}  // namespace qpx::pc::video
