// v400qv9m: the VESA graphics driver. Shows the 640 x 400 back buffer in the
// banked 256-colour VBE mode 0x100, or in 0x101 (640 x 480) when the card
// lacks 0x100; there the 80 lines below the game area are the lower bar.
//
// Display memory is reached through VBE window A at A000h, 64 KB wide,
// positioned with 4F05h in units of the mode's granularity (VBE 1.2, "CPU
// video memory windows"). Only under the DOS extender does anything reach
// the card; otherwise every entry point succeeds without touching it.
#include <cstdio>
#include <cstring>

#include "vga_bios.h"
#include "video/card.h"

namespace {

using qpx::drv::byte;
namespace pc = qpx::pc;

constexpr std::uint32_t kWidth = 640, kHeight = 400;
constexpr std::uint32_t kGameBytes = kWidth * kHeight;  // 256,000
constexpr std::uint32_t kBarBytes = kWidth * 80;        // 51,200
constexpr std::uint16_t kVbeOk = 0x004F;

struct State {
  byte extender = 0;
  byte** video_memory = nullptr;
  byte mode_choice = 0xFF;  // 0xFF not probed, 0 mode 0x100, 1 mode 0x101
  bool probe_ok = false;
  std::uint16_t bytes_per_line = 0;
  std::uint16_t bank_step = 0;
  std::int32_t window = -1;
  byte dark = 0;
  std::int32_t shake = 0;
  byte saved_mode = 3;  // the text mode until the first mode switch saves one
  bool saved = false;
  qpx::drv::DacLoader dac;
};
constinit State g;

// The built-in lower-bar picture: a bevelled panel over a ramp of the
// default palette's grey levels (16 to 31), made once on first use.
constinit byte g_bar[kBarBytes] = {};
constinit bool g_bar_made = false;

const byte* LowerBarPicture() {
  if (!g_bar_made) {
    for (std::uint32_t y = 0; y < 80; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        byte c = byte(16 + ((x / 40 + y / 20) & 15));
        if (y == 0 || x == 0) c = 31;
        if (y == 79 || x == kWidth - 1) c = 8;
        g_bar[y * kWidth + x] = c;
      }
    }
    g_bar_made = true;
  }
  return g_bar;
}

// Positions window A for display byte o and answers the window offset.
std::uint32_t Window(std::uint32_t o) {
  const std::int32_t position = std::int32_t((o >> 16) * g.bank_step);
  if (position != g.window) {
    qpx::drv::Int10(0x4F05, 0, 0, std::uint32_t(position));
    g.window = position;
  }
  return o & 0xFFFF;
}

// Display writes, split where they cross a 64 KB boundary.
void WriteDisplay(std::uint32_t o, const byte* src, std::uint32_t n) {
  while (n > 0) {
    const std::uint32_t off = Window(o);
    const std::uint32_t run = std::min(n, 0x10000 - off);
    pc::CopyToConventional(pc::RealPtr(0xA000, std::uint16_t(off)), src, run);
    o += run;
    src += run;
    n -= run;
  }
}

void FillDisplay(std::uint32_t o, byte value, std::uint32_t n) {
  while (n > 0) {
    const std::uint32_t off = Window(o);
    const std::uint32_t run = std::min(n, 0x10000 - off);
    pc::FillConventional(pc::RealPtr(0xA000, std::uint16_t(off)), value, run);
    o += run;
    n -= run;
  }
}

void Say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Reads the controller and mode information (VBE 4F00h, 4F01h) into a DOS
// block and decides whether this card can show the game.
bool ProbeInside(std::uint16_t segment) {
  const std::uint32_t buffer = pc::RealPtr(segment, 0);
  if ((qpx::drv::Int10(0x4F00, 0, 0, 0, segment, 0).eax & 0xFFFF) != kVbeOk) {
    Say("Unable to get VESA driver information\n");
    return false;
  }
  byte info[256];
  pc::CopyFromConventional(info, buffer, sizeof info);
  const std::uint32_t list_ptr = std::uint32_t(info[14] | info[15] << 8) |
                                 std::uint32_t(info[16] | info[17] << 8) << 16;
  byte list[256];
  pc::CopyFromConventional(list, list_ptr, sizeof list);
  auto listed = [&](std::uint16_t mode) {
    for (std::size_t i = 0; i + 1 < sizeof list; i += 2) {
      const std::uint16_t m = std::uint16_t(list[i] | list[i + 1] << 8);
      if (m == 0xFFFF) break;
      if (m == mode) return true;
    }
    return false;
  };
  if (!listed(0x100)) {
    if (!listed(0x101)) {
      std::printf("VESA driver doesn't support %ux%u resolution\n", kWidth, kHeight);
      std::fflush(stdout);
      return false;
    }
    g.mode_choice = 1;
  }
  const std::uint16_t mode = std::uint16_t(0x100 + g.mode_choice);
  if ((qpx::drv::Int10(0x4F01, 0, mode, 0, segment, 0).eax & 0xFFFF) != kVbeOk) {
    std::printf("Unable to retrieve information about VESA mode %Xh\n", mode);
    std::fflush(stdout);
    return false;
  }
  byte mi[29];
  pc::CopyFromConventional(mi, buffer, sizeof mi);
  const std::uint16_t granularity = std::uint16_t(mi[4] | mi[5] << 8);
  g.bytes_per_line = std::uint16_t(mi[16] | mi[17] << 8);
  const bool power_of_two = granularity >= 2 && granularity <= 64 &&
                            (granularity & (granularity - 1)) == 0;
  if (g.bytes_per_line != kWidth || !power_of_two) {
    std::printf(
        "QPX VESA driver is not compatible with this video card\n\tPixels/Line: %u, Page Size: "
        "%ukb\n\n",
        unsigned(g.bytes_per_line), unsigned(granularity));
    std::fflush(stdout);
    return false;
  }
  g.bank_step = std::uint16_t(64 / granularity);
  return true;
}

bool Probe() {
  g.mode_choice = 0;
  std::uint16_t segment = 0;
  std::uint32_t largest = 0;
  if (pc::DosAllocate(16, &segment, &largest) != 0) {
    pc::DosGiveBack(1, 1);
    if (pc::DosAllocate(16, &segment, &largest) != 0) {
      Say("Unable to allocate DOS memory\n");
      return false;
    }
  }
  const bool ok = ProbeInside(segment);
  if (pc::DosFree(segment) != 0 && ok) {
    Say("Unable to free DOS memory\n");
    return false;
  }
  return ok;
}

void ShowLowerBar(bool picture) {
  qpx::drv::Blank(true);
  if (picture) {
    WriteDisplay(kGameBytes, LowerBarPicture(), kBarBytes);
  } else {
    FillDisplay(kGameBytes, g.dark, kBarBytes);
  }
  qpx::drv::Blank(false);
}

void CopyGameArea() {
  byte* back = g.video_memory ? *g.video_memory : nullptr;
  if (!back) return;
  const std::int32_t s = g.shake;
  const std::uint32_t m = kWidth * std::uint32_t(s < 0 ? -s : s);
  if (s == 0) {
    WriteDisplay(0, back, kGameBytes);
  } else if (s > 0) {
    FillDisplay(0, g.dark, m);
    WriteDisplay(m, back, kGameBytes - m);
    g.shake = 1 - s;
  } else {
    WriteDisplay(0, back + m, kGameBytes - m);
    FillDisplay(kGameBytes - m, g.dark, m);
    g.shake = -1 - s;
  }
}

signed char SetVideoMode() {
  if (!g.extender) return 1;
  qpx::drv::Blank(true);
  if (g.mode_choice == 0xFF) {
    g.probe_ok = Probe();
    if (g.probe_ok) {
      const byte mode = qpx::drv::GetBiosMode();
      g.saved_mode = mode == 0x13 ? 3 : mode;
      g.saved = true;
    }
  }
  if (!g.probe_ok) {  // also every later call after a failed probe
    Say("Failed to install QPX VESA driver\n");
    qpx::drv::Blank(false);
    return 0;
  }
  const auto r = qpx::drv::Int10(0x4F02, 0x100u + g.mode_choice);
  // A mode set puts the window at 0: the cache must not claim otherwise.
  g.window = -1;
  if ((r.eax & 0xFFFF) != kVbeOk) {
    qpx::drv::Blank(false);
    qpx::drv::SetBiosMode(g.saved_mode);
    return 0;
  }
  qpx::drv::SetBorder(g.dark);
  qpx::drv::Blank(false);
  if (g.mode_choice == 1) ShowLowerBar(true);
  if (g.video_memory && *g.video_memory) std::memset(*g.video_memory, g.dark, kGameBytes);
  g.shake = 0;
  CopyGameArea();
  pc::video::Present();
  return 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) signed char hookDevice(qpx::drv::ClipRecord* clip,
                                                              byte** video_memory) {
  if (clip) {
    clip->left = 0;
    clip->top = 0;
    clip->right = std::int32_t(kWidth);
    clip->bottom = std::int32_t(kHeight);
    clip->originX = 0;
    clip->originY = 0;
  }
  g.video_memory = video_memory;
  g.extender = pc::ProbeExtender() ? 1 : 0;
  return static_cast<signed char>(g.extender);
}

__attribute__((visibility("default"))) signed char setVideoMode(unsigned) { return SetVideoMode(); }

__attribute__((visibility("default"))) signed char setTextMode(unsigned) {
  if (g.extender) qpx::drv::SetBiosMode(g.saved_mode);
  return 1;
}

__attribute__((visibility("default"))) void refresh() {
  if (!g.extender) return;
  CopyGameArea();
  pc::video::Present();
}

__attribute__((visibility("default"))) void setPalette(std::uint16_t first, std::uint16_t count,
                                                      const byte* colours) {
  qpx::drv::LoadPalette(g.extender, g.dark, g.dac, first, count, colours);
}

__attribute__((visibility("default"))) void enableLowerBar() {
  if (g.extender && g.mode_choice == 1 && g.probe_ok) ShowLowerBar(true);
}

__attribute__((visibility("default"))) void disableLowerBar() {
  if (g.extender && g.mode_choice == 1 && g.probe_ok) ShowLowerBar(false);
}

__attribute__((visibility("default"))) void shake(int lines) {
  g.shake = std::clamp(lines, -400, 400);
}

}  // extern "C"
