// Test hooks of the MIDI service: what the "record" synth heard.
#pragma once
#include <cstdint>
#include <vector>

#include "../export.h"

namespace qpx::pc::sos::testing {

struct MidiMessage {
  unsigned slot;       // the song
  std::uint32_t tick;  // the song's tick (0: the first timer call after start)
  std::uint8_t length;
  std::uint8_t bytes[3];
  bool operator==(const MidiMessage&) const = default;
};

// Takes (and clears) the messages the "record" synth has received since the
// last call. It keeps up to 65,536; later ones are counted in *dropped.
QPX_PC_API std::vector<MidiMessage> TakeRecordedMidi(std::uint64_t* dropped = nullptr);

}  // namespace qpx::pc::sos::testing
