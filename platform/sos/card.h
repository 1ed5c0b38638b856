// The virtual sound card: which kit device it answers as, where it sits, and
// how it sounds. Read from the settings at first use (and again after
// ReloadCard), or set directly by tests. The digital, detection and MIDI
// services all read this one description.
//
//   SOUND_DEVICE  digital device id the card answers detection for (0xE015)
//   SOUND_PORT    its port (0x220)
//   SOUND_IRQ     its IRQ (5); the only one it accepts
//   SOUND_DMA     its DMA channel (1); the only one it accepts
//   SOUND_RATE    output rate of the mixer, 11025 to 48000 (44100)
//   MIDI_DEVICE   MIDI device id the card answers for (0xA009)
//   MIDI_PORT     the MIDI port (0x388)
//
// Numbers are decimal, or hexadecimal with "0x".
#pragma once
#include <cstdint>

#include "../export.h"

namespace qpx::pc::sos {

struct VirtualCard {
  std::uint32_t device_id = 0xE015;
  std::uint32_t port = 0x220;
  std::uint32_t irq = 5;
  std::uint32_t dma = 1;
  std::uint32_t mix_rate = 44100;
  std::uint32_t midi_device_id = 0xA009;
  std::uint32_t midi_port = 0x388;
};

// The card in use (read from the settings the first time).
QPX_PC_API VirtualCard GetVirtualCard();
// Replaces the card (tests); drivers opened afterwards see it.
QPX_PC_API void SetVirtualCard(const VirtualCard& card);
// Reads the settings again.
QPX_PC_API void ReloadCard();

}  // namespace qpx::pc::sos
