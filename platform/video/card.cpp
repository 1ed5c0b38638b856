// The card itself: its memory behind the A000h window, the DAC and input
// status ports, mode sets, and its start when the platform library loads.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "../clock/clock.h"
#include "../extender/extender.h"
#include "../host/display.h"
#include "../settings.h"
#include "card_state.h"

namespace qpx::pc::video {

constinit CardState g_card;
constinit AtomicCounters g_counters;

namespace {

constexpr std::uint32_t kWindowSize = 0x10000;

// --- window A ------------------------------------------------------------------
// In a VBE mode window A shows display memory from position x granularity; in
// the BIOS modes A000h is the start of display memory (mode 13h is linear).
std::size_t WindowSpan(std::uint32_t offset, std::size_t n, std::uint32_t* vram_offset) {
  if (offset >= kWindowSize) return 0;
  n = std::min<std::size_t>(n, kWindowSize - offset);
  std::uint32_t base = 0;
  if (g_card.vesa != nullptr) {
    base = g_card.window_position * g_card.model->granularity_kb * 1024u;
  }
  const std::uint64_t at = std::uint64_t(base) + offset;
  if (at >= kVideoMemorySize) return 0;
  *vram_offset = std::uint32_t(at);
  return std::min<std::size_t>(n, kVideoMemorySize - at);
}

class Window final : public VideoWindow {
 public:
  void Read(std::uint32_t offset, void* dst, std::size_t n) override {
    std::lock_guard<std::mutex> hold(g_card.lock);
    std::uint32_t at = 0;
    const std::size_t span = WindowSpan(offset, n, &at);
    std::memcpy(dst, g_card.vram + at, span);
    // Memory the window does not reach floats high on the bus.
    std::memset(static_cast<std::uint8_t*>(dst) + span, 0xFF, n - span);
  }
  void Write(std::uint32_t offset, const void* src, std::size_t n) override {
    std::lock_guard<std::mutex> hold(g_card.lock);
    std::uint32_t at = 0;
    std::memcpy(g_card.vram + at, src, WindowSpan(offset, n, &at));
    NoteChange();
  }
  void Fill(std::uint32_t offset, std::uint8_t value, std::size_t n) override {
    std::lock_guard<std::mutex> hold(g_card.lock);
    std::uint32_t at = 0;
    std::memset(g_card.vram + at, value, WindowSpan(offset, n, &at));
    NoteChange();
  }
};
constinit Window g_window;

// --- input status 1 (3DAh) -------------------------------------------------------
// The 640x400 and 320x200 modes scan at 70 Hz with 449 lines a frame. Bit 3
// is set during the vertical retrace (the last 10% of each frame, about
// 1.4 ms); bit 0 ("display disabled") is set then and during the horizontal
// blanking at the end of each line.
constexpr std::int64_t kFrameNs = 1'000'000'000 / 70;
constexpr std::int64_t kRetraceNs = 1'430'000;
constexpr std::int64_t kLineNs = kFrameNs / 449;
constexpr std::int64_t kHBlankNs = kLineNs / 5;

std::uint8_t InputStatus(std::uint16_t, void*) {
  // The program's look at the clock: under the virtual clock a loop waiting
  // for the retrace moves time on.
  const std::int64_t t = clock::ReadNs();
  const std::int64_t in_frame = t % kFrameNs;
  const bool retrace = in_frame >= kFrameNs - kRetraceNs;
  const bool hblank = (in_frame % kLineNs) >= kLineNs - kHBlankNs;
  return std::uint8_t((retrace ? 0x08 : 0) | ((retrace || hblank) ? 0x01 : 0));
}

// --- DAC ports (3C7h read index, 3C8h write index, 3C9h data) ---------------------
std::uint8_t DacRead(std::uint16_t port, void*) {
  std::lock_guard<std::mutex> hold(g_card.lock);
  switch (port) {
    case 0x3C7: return g_card.dac_reading ? 0x03 : 0x00;
    case 0x3C8: return g_card.dac_write_index;
    default: {
      const std::uint8_t v = g_card.dac[g_card.dac_read_index * 3 + g_card.dac_read_component];
      if (++g_card.dac_read_component == 3) {
        g_card.dac_read_component = 0;
        ++g_card.dac_read_index;
      }
      return v;
    }
  }
}

void DacWrite(std::uint16_t port, std::uint8_t value, void*) {
  std::lock_guard<std::mutex> hold(g_card.lock);
  switch (port) {
    case 0x3C7:
      g_card.dac_read_index = value;
      g_card.dac_read_component = 0;
      g_card.dac_reading = true;
      break;
    case 0x3C8:
      g_card.dac_write_index = value;
      g_card.dac_write_component = 0;
      g_card.dac_reading = false;
      break;
    default:
      // The DAC takes an entry once all three components are in.
      g_card.dac_write_latch[g_card.dac_write_component++] = value & 0x3F;
      if (g_card.dac_write_component == 3) {
        std::memcpy(g_card.dac + g_card.dac_write_index * 3, g_card.dac_write_latch, 3);
        g_card.dac_write_component = 0;
        ++g_card.dac_write_index;
        NoteChange();
      }
      break;
  }
}

const CardModelInfo* ConfiguredModel() {
  std::string name;
  if (!GetSetting("CARD", &name) || name.empty()) return &DefaultCardModel();
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (const CardModelInfo* m = FindCardModel(name.c_str())) return m;
  std::fprintf(stderr, "qpx: unknown video card model '%s', using 'standard'\n", name.c_str());
  return &DefaultCardModel();
}

void FillTextPage() {
  // Blank cells: space on light grey over black.
  std::uint8_t cells[kTextBufferSize];
  for (std::uint32_t i = 0; i < kTextBufferSize; i += 2) {
    cells[i] = 0x20;
    cells[i + 1] = 0x07;
  }
  CopyToConventional(RealPtr(kTextBuffer >> 4, 0), cells, sizeof cells);
}

void PowerOn() {
  {
    std::lock_guard<std::mutex> hold(g_card.lock);
    g_card.model = ConfiguredModel();
    g_card.mode = kModeText;
    g_card.vesa = nullptr;
    g_card.kept_memory = false;
    LoadDefaultDac(g_card.dac, true);
    g_card.border = 0;
    g_card.blanked = false;
    g_card.window_position = 0;
    g_card.dac_write_index = g_card.dac_write_component = 0;
    g_card.dac_read_index = g_card.dac_read_component = 0;
    g_card.dac_reading = false;
    std::memset(g_card.vram, 0, sizeof g_card.vram);
  }
  ResetCounters();
  NoteChange();
  EnsureInfoBlock();
}

// The card comes up with the platform library, before any program code can
// issue INT 10h. The extender's own state is constant-initialised, so it can
// take registrations from here.
__attribute__((constructor)) void StartCard() {
  SetPortHandler(0x3DA, InputStatus, nullptr, nullptr);
  for (std::uint16_t port : {0x3C7, 0x3C8, 0x3C9}) SetPortHandler(port, DacRead, DacWrite, nullptr);
  SetVideoWindow(&g_window);
  InstallInt10();
  PowerOn();
}

}  // namespace

bool EnsureInfoBlock() {
  std::uint16_t segment = 0;
  {
    std::lock_guard<std::mutex> hold(g_card.lock);
    segment = g_card.info_segment;
  }
  if (segment == 0) {
    std::uint32_t largest = 0;
    if (DosAllocate(kInfoParagraphs, &segment, &largest) != 0 || segment == 0) return false;
    std::lock_guard<std::mutex> hold(g_card.lock);
    g_card.info_segment = segment;
  }
  std::uint8_t block[kInfoParagraphs * 16] = {};
  const CardModelInfo* model = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_card.lock);
    model = g_card.model;
  }
  std::size_t at = kInfoModeList;
  for (std::uint8_t i = 0; i < model->mode_count; ++i, at += 2) {
    block[at] = std::uint8_t(model->modes[i].number);
    block[at + 1] = std::uint8_t(model->modes[i].number >> 8);
  }
  block[at] = block[at + 1] = 0xFF;
  std::memcpy(block + kInfoOemString, "qpx virtual VGA", 16);
  std::memcpy(block + kInfoVendor, "qpx", 4);
  std::memcpy(block + kInfoProduct, "VGA/VBE", 8);
  std::memcpy(block + kInfoRevision, "1.0", 4);
  CopyToConventional(RealPtr(segment, 0), block, sizeof block);
  return true;
}

bool SetMode(std::uint16_t mode, bool clear_memory) {
  const VesaMode* vesa = nullptr;
  host::BeforeModeSet();
  {
    std::lock_guard<std::mutex> hold(g_card.lock);
    if (mode != kModeText && mode != kMode13h) {
      for (std::uint8_t i = 0; i < g_card.model->mode_count; ++i) {
        if (g_card.model->modes[i].number == mode) vesa = &g_card.model->modes[i];
      }
      if (vesa == nullptr) return false;
    }
    // A mode set reloads every register from the BIOS tables: default
    // palette, overscan 0, screen on, window at the start.
    g_card.mode = mode;
    g_card.vesa = vesa;
    g_card.kept_memory = !clear_memory;
    LoadDefaultDac(g_card.dac, mode == kModeText);
    g_card.border = 0;
    g_card.blanked = false;
    g_card.window_position = 0;
    if (clear_memory && mode != kModeText) std::memset(g_card.vram, 0, sizeof g_card.vram);
  }
  if (clear_memory && mode == kModeText) FillTextPage();
  g_counters.mode_sets.fetch_add(1, std::memory_order_relaxed);
  NoteChange();
  host::NoteModeSet();
  return true;
}

Counters GetCounters() {
  return Counters{g_counters.window_switches.load(), g_counters.dac_block_loads.load(),
                  g_counters.dac_entries.load(), g_counters.mode_sets.load()};
}

void ResetCounters() {
  g_counters.window_switches = 0;
  g_counters.dac_block_loads = 0;
  g_counters.dac_entries = 0;
  g_counters.mode_sets = 0;
}

void ResetCard() { PowerOn(); }

std::uint64_t ChangeCount() { return g_counters.changes.load(std::memory_order_relaxed); }

const char* CardModel() {
  std::lock_guard<std::mutex> hold(g_card.lock);
  return g_card.model->name;
}

std::uint16_t CurrentMode() {
  std::lock_guard<std::mutex> hold(g_card.lock);
  return g_card.mode;
}

void GetDac(std::uint8_t dac[768]) {
  std::lock_guard<std::mutex> hold(g_card.lock);
  std::memcpy(dac, g_card.dac, 768);
}

std::uint8_t BorderColour() {
  std::lock_guard<std::mutex> hold(g_card.lock);
  return g_card.border;
}

bool Blanked() {
  std::lock_guard<std::mutex> hold(g_card.lock);
  return g_card.blanked;
}

std::uint32_t WindowPosition() {
  std::lock_guard<std::mutex> hold(g_card.lock);
  return g_card.window_position;
}

void ReadVideoMemory(std::uint32_t offset, void* dst, std::size_t n) {
  std::lock_guard<std::mutex> hold(g_card.lock);
  std::size_t span = 0;
  if (offset < kVideoMemorySize) {
    span = std::min<std::size_t>(n, kVideoMemorySize - offset);
    std::memcpy(dst, g_card.vram + offset, span);
  }
  std::memset(static_cast<std::uint8_t*>(dst) + span, 0, n - span);
}

}  // namespace qpx::pc::video
