// Inside the virtual card: its registers and memory, shared by the BIOS
// services (int10.cpp), the VGA ports and the window (card.cpp) and the
// picture renderer (render.cpp).
//
// The game's thread drives the card; the presenter's thread reads it to make
// frames, so everything below is guarded by `lock`. Never call back into the
// extender's memory functions while holding it: a copy into A000h comes back
// through the window and would take it again.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "card.h"
#include "card_models.h"

namespace qpx::pc::video {

constexpr std::uint16_t kModeText = 0x03;
constexpr std::uint16_t kMode13h = 0x13;
constexpr std::uint32_t kTextBuffer = 0xB8000;  // linear address of the text page
constexpr std::uint32_t kTextBufferSize = 0x8000;

struct CardState {
  std::mutex lock;
  const CardModelInfo* model = nullptr;
  std::uint16_t mode = kModeText;
  const VesaMode* vesa = nullptr;  // the VBE mode in use, else null
  bool kept_memory = false;        // the last mode set asked not to clear memory
  std::uint8_t dac[768] = {};
  std::uint8_t border = 0;
  bool blanked = false;
  std::uint32_t window_position = 0;
  // DAC port interface (3C7h/3C8h/3C9h): auto-incrementing index and the
  // component within the entry.
  std::uint8_t dac_write_index = 0;
  std::uint8_t dac_write_component = 0;
  std::uint8_t dac_write_latch[3] = {};
  std::uint8_t dac_read_index = 0;
  std::uint8_t dac_read_component = 0;
  bool dac_reading = false;
  // Conventional-memory block with the VBE mode list and OEM strings.
  std::uint16_t info_segment = 0;
  std::uint8_t vram[kVideoMemorySize] = {};
};

extern constinit CardState g_card;

struct AtomicCounters {
  std::atomic<std::uint32_t> window_switches{0};
  std::atomic<std::uint32_t> dac_block_loads{0};
  std::atomic<std::uint32_t> dac_entries{0};
  std::atomic<std::uint32_t> mode_sets{0};
  // Anything that can change the picture, see ChangeCount().
  std::atomic<std::uint64_t> changes{0};
};
extern constinit AtomicCounters g_counters;
inline void NoteChange() { g_counters.changes.fetch_add(1, std::memory_order_relaxed); }

// Layout of the reserved conventional-memory block.
constexpr std::uint16_t kInfoParagraphs = 4;
constexpr std::uint16_t kInfoModeList = 0x00;  // up to 7 modes and 0xFFFF
constexpr std::uint16_t kInfoOemString = 0x10;
constexpr std::uint16_t kInfoVendor = 0x20;
constexpr std::uint16_t kInfoProduct = 0x28;
constexpr std::uint16_t kInfoRevision = 0x30;

// Reserves (once) and fills the block; false when conventional memory has
// no room for it.
bool EnsureInfoBlock();

// Mode set shared by AH=00h and 4F02h: mode is 0x03, 0x13 or one of the
// model's VBE modes. False (and nothing changed) for any other mode.
bool SetMode(std::uint16_t mode, bool clear_memory);

// Power-on and mode-set palettes.
void LoadDefaultDac(std::uint8_t dac[768], bool text_mode);
// Attribute-controller palette of the text mode: colour 0-15 to DAC index.
std::uint8_t TextColourToDac(std::uint8_t colour);

// The INT 10h service, registered at start.
void InstallInt10();

}  // namespace qpx::pc::video
