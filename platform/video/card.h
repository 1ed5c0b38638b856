// The virtual VGA/VESA card: what a host-side caller (a presenter, a test, a
// driver that wants to hand over a finished frame) can see of it besides the
// INT 10h services, the window at A000h and the VGA ports it serves.
//
// The card starts when the platform library loads: it takes INT 10h, the DAC
// ports 0x3C7-0x3C9, input status 1 (0x3DA) and the A000h window, reserves
// its mode list in conventional memory, and powers on in text mode 03h. The
// card model comes from the setting CARD (QPX_CARD): "standard", "only101",
// "gran4k", "gran1k" or "pitch1024".
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../export.h"

namespace qpx::pc::video {

// Display memory of the card.
constexpr std::size_t kVideoMemorySize = 2u << 20;

// What the driver-visible services have been asked to do since the last
// ResetCounters (or since start).
struct Counters {
  std::uint32_t window_switches;  // successful 4F05h "set window" calls
  std::uint32_t dac_block_loads;  // AX=1012h calls
  std::uint32_t dac_entries;      // entries those calls loaded
  std::uint32_t mode_sets;        // successful AH=00h and 4F02h mode sets
};
QPX_PC_API Counters GetCounters();
QPX_PC_API void ResetCounters();

// Back to the power-on state (text mode 03h, default DAC, border 0, display
// on, window at 0, counters 0), re-reading the card model setting.
QPX_PC_API void ResetCard();
// Name of the card model in use ("standard", ...).
QPX_PC_API const char* CardModel();

// The mode being shown: a BIOS mode (0x03, 0x13) or a VBE mode (0x100, 0x101).
QPX_PC_API std::uint16_t CurrentMode();
// 256 entries of red, green, blue, 6 bits each (0 to 63).
QPX_PC_API void GetDac(std::uint8_t dac[768]);
QPX_PC_API std::uint8_t BorderColour();
QPX_PC_API bool Blanked();
// Window A's position, in units of the mode's granularity.
QPX_PC_API std::uint32_t WindowPosition();
// Display memory as it is, bypassing the window (offsets past the memory read 0).
QPX_PC_API void ReadVideoMemory(std::uint32_t offset, void* dst, std::size_t n);

// Counts changes to display memory, the DAC, the border, blanking and the
// mode; a presenter need not sample a card whose count has not moved. Writes
// to the text page (plain conventional memory at B800h) are not counted.
QPX_PC_API std::uint64_t ChangeCount();

// The picture the card sends to the monitor, as RGB888 rows top to bottom.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3
  std::uint8_t border[3] = {0, 0, 0};  // overscan colour (black while blanked)
  // How much taller than wide one pixel looks on a 4:3 monitor: 1.2 for
  // 320x200, 640x400 and the text mode, 1.0 for 640x480.
  double pixel_aspect = 1.0;
  std::uint16_t mode = 0;
  bool graphics = false;  // a graphics mode (not the text mode)
};
// Renders the visible picture: blanked is black; text mode draws the 80x25
// cells of B800h with the card's 8x16 font (640x400).
QPX_PC_API void RenderFrame(Frame* frame);

// A driver calls this when it has finished a frame (the end of refresh); the
// presenter samples the card then, at most 70 times a second. Programs that
// never call it are still shown: the presenter's own clock samples the card
// when no frame has been presented for a while. See video/README.md.
QPX_PC_API void Present();

}  // namespace qpx::pc::video
