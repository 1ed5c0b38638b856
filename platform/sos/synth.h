// The synths behind the kit's MIDI driver, peers chosen from one table:
//   fm      OPL3 FM through AdPlug's emulators (setting MIDI_OPL: "nuked",
//           the default, or "woody", faster), instruments from the banks
//   gm      General MIDI through FluidSynth (setting MIDI_SOUNDFONT, default
//           the TimGM6mb soundfont; reverb and chorus off)
//   record  no sound: the message stream with tick times, for tests
//   none    no sound
// A synth is used by one thread at a time (the MIDI service's lock): messages
// and rendering at interrupt time, banks and resets from the main line.
//
// Bank files "MELODIC.BNK" and "DRUM.BNK" (made by qpxbank), little-endian:
//     0  8  "QPXOPLBK"
//     8  1  kind: 'M' melodic (by program) or 'D' drums (by note)
//     9  1  version 1
//    10  2  128: entries
//    12  4  0
//    16  128 x 16-byte entries:
//           0-4  modulator registers 0x20, 0x40, 0x60, 0x80, 0xE0
//           5-9  carrier registers 0x20, 0x40, 0x60, 0x80, 0xE0
//           10   register 0xC0 (feedback, connection)
//           11   note offset (signed semitones)
//           12   fixed note (drums: the note the OPL plays)
//           13   flags: bit 0 fixed note, bit 1 empty entry
//           14-15 0
// Any other size, magic, kind or version is refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qpx::pc::sos {

constexpr std::size_t kBankEntries = 128;
constexpr std::size_t kBankEntryBytes = 16;
constexpr std::size_t kBankBytes = 16 + kBankEntries * kBankEntryBytes;
enum class BankKind { kMelodic, kDrums };
// The bank's kind, or false for bytes that are not a bank.
bool CheckBank(const std::uint8_t* bytes, std::uint32_t size, BankKind* kind);

class Synth {
 public:
  virtual ~Synth() = default;
  // One message, status first (channel messages and the system ones the
  // songs carry); `slot` and `tick` name the song and its tick.
  virtual void Message(const std::uint8_t* message, std::size_t length, unsigned slot,
                       std::uint32_t tick) = 0;
  // Signed 16-bit stereo at the rate the synth was made for.
  virtual void Render(std::int16_t* frames, std::size_t count) = 0;
  // Every note off, controllers and programs back to their start.
  virtual void Reset() = 0;
  virtual bool HasBanks() const { return false; }
  virtual void SetBank(BankKind, const std::uint8_t* /*bank*/) {}
  virtual void SetStealing(bool) {}
  // False: nothing to hear (record, none); no audio source is opened.
  virtual bool Audible() const { return true; }
};

struct SynthBackEnd {
  const char* name;
  const char* description;
  // Null when the back end is not built in, or cannot start (a message
  // says why on standard error).
  Synth* (*create)(std::uint32_t rate_hz);
  bool (*serves)(std::uint32_t device_id);  // the default for these ids
};

// The table, ends with a null name.
const SynthBackEnd* SynthBackEnds();
// The back end for a driver: setting MIDI_SYNTH, else the one serving the
// id, else "none".
const SynthBackEnd* ChooseSynth(std::uint32_t device_id);

// Back ends built in when their library is found.
Synth* CreateFmSynth(std::uint32_t rate_hz);  // null without AdPlug
Synth* CreateGmSynth(std::uint32_t rate_hz);  // null without FluidSynth
Synth* CreateRecordSynth(std::uint32_t rate_hz);
Synth* CreateNullSynth(std::uint32_t rate_hz);

}  // namespace qpx::pc::sos
