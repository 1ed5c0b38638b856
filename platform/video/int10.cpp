// INT 10h: the video BIOS functions and the VESA BIOS Extensions (VBE 2.0
// layouts of VbeInfoBlock and ModeInfoBlock) that the drivers use.
#include <algorithm>
#include <cstring>

#include "../extender/extender.h"
#include "card_state.h"

namespace qpx::pc::video {
namespace {

constexpr std::uint16_t kVbeOk = 0x004F;
constexpr std::uint16_t kVbeFailed = 0x014F;
constexpr std::uint16_t kVbeInvalidInMode = 0x034F;
constexpr std::uint16_t kVbeUnsupported = 0x0100;  // AL != 4Fh: no such function

constinit InterruptHandler g_previous = nullptr;
constinit void* g_previous_context = nullptr;

std::uint16_t Lo16(std::uint32_t r) { return std::uint16_t(r & 0xFFFF); }
void SetLo16(std::uint32_t& r, std::uint16_t v) { r = (r & 0xFFFF0000u) | v; }
void SetLo8(std::uint32_t& r, std::uint8_t v) { r = (r & 0xFFFFFF00u) | v; }
void SetHi8(std::uint32_t& r, std::uint8_t v) { r = (r & 0xFFFF00FFu) | (std::uint32_t(v) << 8); }

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, std::uint16_t(v));
  Put16(p + 2, std::uint16_t(v >> 16));
}

std::uint32_t Buffer(const RealModeRegs& r) { return RealPtr(r.es, Lo16(r.edi)); }

// AH=0Fh: AL mode (bit 7 when the last mode set kept memory), AH columns, BH
// page. In a VBE mode AL is the low byte of the VBE mode number.
void GetMode(RealModeRegs& r) {
  std::uint16_t mode = 0;
  std::uint8_t columns = 80;
  bool kept = false;
  {
    std::lock_guard<std::mutex> hold(g_card.lock);
    mode = g_card.mode;
    kept = g_card.kept_memory;
    if (mode == kMode13h) columns = 40;
    if (g_card.vesa != nullptr) columns = std::uint8_t(g_card.vesa->width / 8);
  }
  SetLo8(r.eax, std::uint8_t((mode & 0x7F) | (kept ? 0x80 : 0)));
  SetHi8(r.eax, columns);
  SetHi8(r.ebx, 0);
}

// AX=1012h: BX first register, CX count, ES:DX table of 3-byte entries. The
// DAC index wraps at 256 as the hardware's auto-increment does.
void LoadDacBlock(RealModeRegs& r) {
  const std::uint16_t first = Lo16(r.ebx);
  const std::uint16_t count = Lo16(r.ecx);
  g_counters.dac_block_loads.fetch_add(1, std::memory_order_relaxed);
  g_counters.dac_entries.fetch_add(count, std::memory_order_relaxed);
  std::uint8_t table[3 * 256];
  std::uint32_t linear = Linear(RealPtr(r.es, Lo16(r.edx)));
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t run = std::min<std::uint32_t>(256, count - done);
    CopyFromConventional(table, RealPtr(std::uint16_t(linear >> 4), linear & 0xF), run * 3);
    linear += run * 3;
    {
      std::lock_guard<std::mutex> hold(g_card.lock);
      for (std::uint32_t i = 0; i < run; ++i) {
        std::uint8_t* entry = g_card.dac + ((first + done + i) & 0xFF) * 3;
        for (int c = 0; c < 3; ++c) entry[c] = table[i * 3 + c] & 0x3F;
      }
    }
    done += run;
    NoteChange();
  }
}

void ControllerInfo(RealModeRegs& r) {
  if (!EnsureInfoBlock()) {
    SetLo16(r.eax, kVbeFailed);
    return;
  }
  std::uint16_t seg = 0;
  {
    std::lock_guard<std::mutex> hold(g_card.lock);
    seg = g_card.info_segment;
  }
  // A caller that wants the VBE 2.0 block (with its OEM data area) says so
  // with the signature "VBE2" and gets 512 bytes; everyone else gets 256.
  std::uint8_t block[512] = {};
  CopyFromConventional(block, Buffer(r), 4);
  const std::size_t size = std::memcmp(block, "VBE2", 4) == 0 ? 512 : 256;
  std::memset(block, 0, sizeof block);
  std::memcpy(block, "VESA", 4);
  Put16(block + 4, 0x0200);
  Put32(block + 6, RealPtr(seg, kInfoOemString));
  Put32(block + 10, 0);  // capabilities: fixed 6-bit DAC, VGA compatible
  Put32(block + 14, RealPtr(seg, kInfoModeList));
  Put16(block + 18, std::uint16_t(kVideoMemorySize >> 16));
  Put16(block + 20, 0x0100);
  Put32(block + 22, RealPtr(seg, kInfoVendor));
  Put32(block + 26, RealPtr(seg, kInfoProduct));
  Put32(block + 30, RealPtr(seg, kInfoRevision));
  CopyToConventional(Buffer(r), block, size);
  SetLo16(r.eax, kVbeOk);
}

const VesaMode* FindMode(std::uint16_t number) {
  std::lock_guard<std::mutex> hold(g_card.lock);
  for (std::uint8_t i = 0; i < g_card.model->mode_count; ++i) {
    if (g_card.model->modes[i].number == number) return &g_card.model->modes[i];
  }
  return nullptr;
}

void ModeInfo(RealModeRegs& r) {
  const VesaMode* m = FindMode(Lo16(r.ecx) & 0x3FFF);
  if (m == nullptr) {
    SetLo16(r.eax, kVbeFailed);
    return;
  }
  std::uint16_t granularity = 0;
  {
    std::lock_guard<std::mutex> hold(g_card.lock);
    granularity = g_card.model->granularity_kb;
  }
  std::uint8_t block[256] = {};
  // Supported, extended information present, colour, graphics; banked only.
  Put16(block + 0, 0x001B);
  block[2] = 0x07;  // window A exists, readable, writable
  block[3] = 0x00;  // no window B
  Put16(block + 4, granularity);
  Put16(block + 6, 64);
  Put16(block + 8, 0xA000);
  Put16(block + 10, 0);
  Put32(block + 12, 0);  // no far window function: use 4F05h
  Put16(block + 16, m->bytes_per_line);
  Put16(block + 18, m->width);
  Put16(block + 20, m->height);
  block[22] = 8;   // character cell width
  block[23] = 16;  // character cell height
  block[24] = 1;   // planes
  block[25] = 8;   // bits per pixel
  block[26] = 1;   // banks
  block[27] = 4;   // memory model: packed pixel
  block[28] = 0;   // bank size
  const std::size_t pages = kVideoMemorySize / (std::size_t(m->bytes_per_line) * m->height);
  block[29] = std::uint8_t(std::min<std::size_t>(pages - 1, 255));
  block[30] = 1;  // reserved, 1 by definition
  CopyToConventional(Buffer(r), block, sizeof block);
  SetLo16(r.eax, kVbeOk);
}

void SetVbeMode(RealModeRegs& r) {
  const std::uint16_t bx = Lo16(r.ebx);
  const bool clear = (bx & 0x8000) == 0;
  if (bx & 0x4000) {  // linear frame buffer: this card is banked only
    SetLo16(r.eax, kVbeFailed);
    return;
  }
  const std::uint16_t mode = bx & 0x3FFF;
  const bool known = mode >= 0x100 || mode == kModeText || mode == kMode13h;
  SetLo16(r.eax, known && SetMode(mode, clear) ? kVbeOk : kVbeFailed);
}

void CurrentVbeMode(RealModeRegs& r) {
  std::lock_guard<std::mutex> hold(g_card.lock);
  SetLo16(r.ebx, g_card.mode);
  SetLo16(r.eax, kVbeOk);
}

// 4F05h: BH 0 set / 1 get, BL window (only A), DX position in granularity units.
void WindowControl(RealModeRegs& r) {
  const std::uint8_t bh = std::uint8_t(r.ebx >> 8);
  const std::uint8_t bl = std::uint8_t(r.ebx);
  std::lock_guard<std::mutex> hold(g_card.lock);
  if (g_card.vesa == nullptr) {
    SetLo16(r.eax, kVbeInvalidInMode);
    return;
  }
  if (bl != 0 || bh > 1) {
    SetLo16(r.eax, kVbeFailed);
    return;
  }
  if (bh == 1) {
    SetLo16(r.edx, std::uint16_t(g_card.window_position));
    SetLo16(r.eax, kVbeOk);
    return;
  }
  const std::uint16_t position = Lo16(r.edx);
  if (std::uint64_t(position) * g_card.model->granularity_kb * 1024u >= kVideoMemorySize) {
    SetLo16(r.eax, kVbeFailed);
    return;
  }
  g_card.window_position = position;
  g_counters.window_switches.fetch_add(1, std::memory_order_relaxed);
  SetLo16(r.eax, kVbeOk);
}

void Vbe(RealModeRegs& r) {
  switch (std::uint8_t(r.eax)) {
    case 0x00: ControllerInfo(r); break;
    case 0x01: ModeInfo(r); break;
    case 0x02: SetVbeMode(r); break;
    case 0x03: CurrentVbeMode(r); break;
    case 0x05: WindowControl(r); break;
    default: SetLo16(r.eax, kVbeUnsupported); break;
  }
}

bool Palette(RealModeRegs& r) {
  switch (std::uint8_t(r.eax)) {
    case 0x01: {
      std::lock_guard<std::mutex> hold(g_card.lock);
      g_card.border = std::uint8_t(r.ebx >> 8);
      NoteChange();
      return true;
    }
    case 0x12: LoadDacBlock(r); return true;
    default: return false;
  }
}

// AH=12h BL=36h: video refresh control, AL 0 on / 1 off; AL=12h says done.
bool AlternateSelect(RealModeRegs& r) {
  if (std::uint8_t(r.ebx) != 0x36) return false;
  const std::uint8_t al = std::uint8_t(r.eax);
  if (al > 1) return false;
  {
    std::lock_guard<std::mutex> hold(g_card.lock);
    g_card.blanked = al == 1;
  }
  NoteChange();
  SetLo8(r.eax, 0x12);
  return true;
}

void Int10(RealModeRegs& r, void*) {
  bool handled = true;
  switch (std::uint8_t(r.eax >> 8)) {
    case 0x00: {
      const std::uint8_t al = std::uint8_t(r.eax);
      const std::uint8_t mode = al & 0x7F;
      if (mode == kModeText || mode == kMode13h) SetMode(mode, (al & 0x80) == 0);
      break;
    }
    case 0x0F: GetMode(r); break;
    case 0x10: handled = Palette(r); break;
    case 0x12: handled = AlternateSelect(r); break;
    case 0x4F: Vbe(r); break;
    default: handled = false; break;
  }
  if (!handled && g_previous != nullptr) g_previous(r, g_previous_context);
}

}  // namespace

void InstallInt10() { g_previous = SetInterruptHandler(0x10, Int10, nullptr, &g_previous_context); }

}  // namespace qpx::pc::video
