// What both graphics drivers need of the PC: INT 10h calls through the
// extender, blanking, the border, the DAC loaded in retrace-synchronised
// runs, and the clip record layout the video core hands to hookDevice.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "extender/extender.h"

namespace qpx::drv {

using byte = std::uint8_t;

// The video core's clip record: six signed 32-bit fields and a handle.
struct ClipRecord {
  std::int32_t left, top, right, bottom, originX, originY;
  std::uint16_t next;
};

inline pc::RealModeRegs Int10(std::uint32_t ax, std::uint32_t bx = 0, std::uint32_t cx = 0,
                              std::uint32_t dx = 0, std::uint16_t es = 0, std::uint32_t di = 0) {
  pc::RealModeRegs r{};
  r.eax = ax;
  r.ebx = bx;
  r.ecx = cx;
  r.edx = dx;
  r.es = es;
  r.edi = di;
  pc::IssueRealModeInterrupt(0x10, &r);
  return r;
}

// INT 10h AH=12h BL=36h: video refresh off (AL=1) or on (AL=0).
inline void Blank(bool off) { Int10(off ? 0x1201 : 0x1200, 0x36); }
inline void SetBorder(byte colour) { Int10(0x1001, std::uint32_t(colour) << 8); }
inline void SetBiosMode(byte mode) { Int10(mode); }
inline byte GetBiosMode() { return byte(Int10(0x0F00).eax & 0x7F); }

// VGA input status 1, bit 3: vertical retrace.
inline void WaitRetrace() {
  while (!(pc::InPort(0x3DA) & 0x08)) {
  }
}

// The entry with the smallest red + green + blue (the lowest index on a
// tie) of a whole palette; 255 for a partial one.
inline byte DarkCandidate(std::uint16_t first, std::uint16_t count, const byte* colours) {
  if (count != 256 || !colours) return 255;
  int best = 0, best_sum = 1 << 30;
  for (int k = 0; k < 256; ++k) {
    const int sum = colours[k * 3] + colours[k * 3 + 1] + colours[k * 3 + 2];
    if (sum < best_sum) {
      best_sum = sum;
      best = k;
    }
  }
  return byte(first + best);
}

// The DAC through INT 10h AX=1012h, whose table the BIOS reads from
// conventional memory: runs of at most 64 entries, each started in a
// vertical retrace so that a colour change does not tear.
class DacLoader {
 public:
  void load(std::uint16_t first, std::uint16_t count, const byte* colours) {
    if (!colours || count == 0) return;
    if (!segment_) {
      std::uint32_t largest = 0;
      if (pc::DosAllocate(kRun * 3 / 16, &segment_, &largest) != 0) segment_ = 0;
      if (!segment_) return;
    }
    while (count > 0) {
      const std::uint16_t n = std::min<std::uint16_t>(count, kRun);
      pc::CopyToConventional(pc::RealPtr(segment_, 0), colours, std::size_t(n) * 3);
      WaitRetrace();
      Int10(0x1012, first, n, 0, segment_);
      first = std::uint16_t(first + n);
      colours += std::size_t(n) * 3;
      count = std::uint16_t(count - n);
    }
  }

 private:
  static constexpr std::uint16_t kRun = 64;
  std::uint16_t segment_ = 0;
};

// setPalette of every driver: the border follows the darkest colour of a
// whole palette (kept in `dark` for the drivers' fills), then the DAC loads.
inline void LoadPalette(bool extender, byte& dark, DacLoader& dac, std::uint16_t first,
                        std::uint16_t count, const byte* colours) {
  const byte candidate = DarkCandidate(first, count, colours);
  if (!extender) return;
  if (candidate != dark) {
    SetBorder(candidate);
    dark = candidate;
  }
  dac.load(first, count, colours);
}

}  // namespace qpx::drv
