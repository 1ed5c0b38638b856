// mcgaqv9m: the default graphics driver, BIOS mode 13h (320 x 200, 256
// colours, one linear 64,000-byte page at A000:0000). It behaves as the VESA
// driver does wherever the two share a job: the dark colour rule, palette
// runs in the retrace, shake, the saved text mode. It has no lower bar.
#include <cstring>

#include "vga_bios.h"
#include "video/card.h"

namespace {

using qpx::drv::byte;
namespace pc = qpx::pc;

constexpr std::uint32_t kWidth = 320, kHeight = 200;
constexpr std::uint32_t kBytes = kWidth * kHeight;

struct State {
  byte extender = 0;
  // Address of the caller's back buffer pointer, followed anew at each use, so the caller may
  // switch buffers between frames. Either level may be null.
  byte** video_memory = nullptr;
  byte dark = 0;
  // Rows by which the next copy is displaced: positive moves the picture down, negative up.
  std::int32_t shake = 0;
  byte saved_mode = 3;
  bool saved = false;
  qpx::drv::DacLoader dac;
};
constinit State g;

// Narrowing to 16 bits loses nothing, as the offsets used here stop at 64,000.
std::uint32_t Screen(std::uint32_t offset) { return pc::RealPtr(0xA000, std::uint16_t(offset)); }

// Each displaced copy turns the direction round and takes one row off, so a shake dies out by
// itself: 3 leaves -2, then 1, then 0.
void CopyPage() {
  byte* back = g.video_memory ? *g.video_memory : nullptr;
  if (!back) return;
  const std::int32_t s = g.shake;
  const std::uint32_t m = kWidth * std::uint32_t(s < 0 ? -s : s);
  if (s == 0) {
    pc::CopyToConventional(Screen(0), back, kBytes);
  } else if (s > 0) {
    // With s = 3, m is 960: three dark rows, then the back buffer without its last three rows,
    // ending exactly at the page's end.
    pc::FillConventional(Screen(0), g.dark, m);
    pc::CopyToConventional(Screen(m), back, kBytes - m);
    g.shake = 1 - s;
  } else {
    pc::CopyToConventional(Screen(0), back + m, kBytes - m);
    pc::FillConventional(Screen(kBytes - m), g.dark, m);
    g.shake = -1 - s;
  }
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

__attribute__((visibility("default"))) signed char setVideoMode(unsigned) {
  if (!g.extender) return 1;
  qpx::drv::Blank(true);
  // Done once, so later calls keep the first answer. Mode 0x13 is replaced by 3, or setTextMode
  // would lead back to graphics.
  if (!g.saved) {
    const byte mode = qpx::drv::GetBiosMode();
    g.saved_mode = mode == 0x13 ? 3 : mode;
    g.saved = true;
  }
  qpx::drv::SetBiosMode(0x13);
  if (qpx::drv::GetBiosMode() != 0x13) {  // the BIOS refused the mode
    qpx::drv::Blank(false);
    qpx::drv::SetBiosMode(g.saved_mode);
    return 0;
  }
  qpx::drv::SetBorder(g.dark);
  qpx::drv::Blank(false);
  // The clear and the zeroed shake come before CopyPage, which would otherwise show the old
  // picture, possibly displaced.
  if (g.video_memory && *g.video_memory) std::memset(*g.video_memory, g.dark, kBytes);
  g.shake = 0;
  CopyPage();
  pc::video::Present();
  return 1;
}

__attribute__((visibility("default"))) signed char setTextMode(unsigned) {
  if (g.extender) qpx::drv::SetBiosMode(g.saved_mode);
  return 1;
}

__attribute__((visibility("default"))) void refresh() {
  if (!g.extender) return;
  CopyPage();
  pc::video::Present();
}

__attribute__((visibility("default"))) void setPalette(std::uint16_t first, std::uint16_t count,
                                                      const byte* colours) {
  qpx::drv::LoadPalette(g.extender, g.dark, g.dac, first, count, colours);
}

__attribute__((visibility("default"))) signed char winEvent(unsigned, unsigned, std::uint16_t,
                                                            unsigned) {
  return 0;
}

__attribute__((visibility("default"))) void shake(int lines) {
  // At most 200 rows keeps m within kBytes, so the unsigned kBytes - m in CopyPage cannot wrap.
  g.shake = std::clamp(lines, -200, 200);
}

}  // extern "C"
