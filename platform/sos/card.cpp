// The virtual sound card's description, from the settings.
#include "card.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "../settings.h"

namespace qpx::pc::sos {
namespace {

// Keeps one cached description of the virtual card, guarded by a lock. The first GetVirtualCard
// fills it from the settings, and later calls hand out copies of the cached one. SetVirtualCard
// replaces it and marks it loaded, so the settings are not consulted; ReloadCard only clears the
// mark, and the next get reads them again.
constinit std::mutex g_card_lock;
constinit bool g_loaded = false;
VirtualCard g_card;

// Decimal, or hexadecimal with "0x"; anything else keeps the default.
std::uint32_t Number(const char* name, std::uint32_t def, std::uint32_t lo, std::uint32_t hi) {
  std::string text;
  if (!GetSetting(name, &text)) return def;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (end == text.c_str() || errno == ERANGE || text[0] == '-') return def;
  while (*end == ' ' || *end == '\t') ++end;
  // A number outside the range is dropped, not clamped: SOUND_RATE=96000 leaves the mixer at
  // 44100, not 48000. Trailing blanks are accepted, other trailing text is not.
  if (*end || v < lo || v > hi) return def;
  return std::uint32_t(v);
}

VirtualCard FromSettings() {
  VirtualCard c;
  c.device_id = Number("SOUND_DEVICE", c.device_id, 0, 0xFFFF);
  c.port = Number("SOUND_PORT", c.port, 1, 0xFFFF);
  c.irq = Number("SOUND_IRQ", c.irq, 0, 15);
  c.dma = Number("SOUND_DMA", c.dma, 0, 7);
  c.mix_rate = Number("SOUND_RATE", c.mix_rate, 11025, 48000);
  c.midi_device_id = Number("MIDI_DEVICE", c.midi_device_id, 0, 0xFFFF);
  c.midi_port = Number("MIDI_PORT", c.midi_port, 1, 0xFFFF);
  return c;
}

}  // namespace

VirtualCard GetVirtualCard() {
  std::lock_guard<std::mutex> lock(g_card_lock);
  if (!g_loaded) {
    g_card = FromSettings();
    g_loaded = true;
  }
  return g_card;
}

void SetVirtualCard(const VirtualCard& card) {
  std::lock_guard<std::mutex> lock(g_card_lock);
  g_card = card;
  g_loaded = true;
}

void ReloadCard() {
  std::lock_guard<std::mutex> lock(g_card_lock);
  g_loaded = false;
}

}  // namespace qpx::pc::sos
