// The synth table, the bank check, and the two synths without sound.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../settings.h"
#include "midi.h"
#include "midi_testing.h"
#include "synth.h"

namespace qpx::pc::sos {
namespace {

// Finds a synth back end by device id or by name and creates it, checks instrument banks, and
// supplies the recording and null synths. Lookups walk kTable from the top to its null name, so
// the first match wins. Choosing a back end does not create it, and creation can still return
// null. Recording synths share one store, which TakeRecordedMidi empties under the same lock that
// Message takes.
bool ServesFm(std::uint32_t id) { return id == 0xA002 || id == 0xA009; }
bool ServesGm(std::uint32_t id) { return id == 0xA000 || id == 0xA001 || id == 0xA008; }
bool ServesNone(std::uint32_t) { return false; }

constexpr SynthBackEnd kTable[] = {
    {"fm", "OPL3 FM (AdPlug's emulators) with the kit's banks", CreateFmSynth, ServesFm},
    {"gm", "General MIDI (FluidSynth and a soundfont)", CreateGmSynth, ServesGm},
    {"record", "no sound: the messages with their tick times", CreateRecordSynth, ServesNone},
    {"none", "no sound", CreateNullSynth, ServesNone},
    {nullptr, nullptr, nullptr, nullptr},
};

// The record synth's store: filled at interrupt time without allocating.
constexpr std::size_t kRecordCapacity = 65536;
constinit std::mutex g_record_lock;
std::vector<testing::MidiMessage> g_recorded;
// Messages that arrived while the store was full, counted since the last TakeRecordedMidi.
constinit std::uint64_t g_dropped = 0;

class RecordSynth final : public Synth {
 public:
  RecordSynth() {
    std::lock_guard<std::mutex> lock(g_record_lock);
    // Reserving up front is what keeps push_back in Message from allocating. A further instance
    // finds the room already there and leaves earlier messages in place.
    g_recorded.reserve(kRecordCapacity);
  }
  void Message(const std::uint8_t* m, std::size_t length, unsigned slot,
               std::uint32_t tick) override {
    // Only the first three bytes are kept: a 10-byte message is stored with length 3.
    testing::MidiMessage r{slot, tick, std::uint8_t(length > 3 ? 3 : length), {0, 0, 0}};
    std::memcpy(r.bytes, m, r.length);
    std::lock_guard<std::mutex> lock(g_record_lock);
    if (g_recorded.size() < kRecordCapacity) g_recorded.push_back(r);
    else ++g_dropped;
  }
  void Render(std::int16_t* frames, std::size_t count) override {
    // A frame is two 16-bit samples, 4 bytes.
    std::memset(frames, 0, count * 4);
  }
  void Reset() override {}
  bool HasBanks() const override { return true; }  // checked, then ignored
  bool Audible() const override { return false; }
};

class NullSynth final : public Synth {
 public:
  void Message(const std::uint8_t*, std::size_t, unsigned, std::uint32_t) override {}
  void Render(std::int16_t* frames, std::size_t count) override {
    std::memset(frames, 0, count * 4);
  }
  void Reset() override {}
  bool Audible() const override { return false; }
};

}  // namespace

bool CheckBank(const std::uint8_t* b, std::uint32_t size, BankKind* kind) {
  // The size is compared before any byte is read, and *kind is written only when the whole check
  // succeeds.
  if (!b || size != kBankBytes || std::memcmp(b, "QPXOPLBK", 8) != 0) return false;
  if (b[9] != 1 || b[10] != kBankEntries || b[11] != 0) return false;
  if (b[8] == 'M') *kind = BankKind::kMelodic;
  else if (b[8] == 'D') *kind = BankKind::kDrums;
  else return false;
  return true;
}

const SynthBackEnd* SynthBackEnds() { return kTable; }

// A MIDI_SYNTH name found in the table overrides the device id; an unknown name falls through to
// the id. The result is never null: 0xA002 gives "fm", 0xA001 gives "gm", and an id no row serves
// gives "none".
const SynthBackEnd* ChooseSynth(std::uint32_t device_id) {
  std::string name;
  if (GetSetting("MIDI_SYNTH", &name)) {
    for (const SynthBackEnd* b = kTable; b->name; ++b)
      if (name == b->name) return b;
  }
  for (const SynthBackEnd* b = kTable; b->name; ++b)
    if (b->serves(device_id)) return b;
  // This index must follow the "none" row if kTable is reordered.
  return &kTable[3];
}

bool MidiSynthAvailable(const char* name) {
  for (const SynthBackEnd* b = kTable; b->name; ++b) {
    if (std::strcmp(b->name, name) != 0) continue;
    // Availability is tested by really creating the synth, so asking about "gm" can load a whole
    // soundfont.
    Synth* s = b->create(44100);
    delete s;
    return s != nullptr;
  }
  return false;
}

Synth* CreateMidiSynth(const char* name, std::uint32_t rate_hz) {
  for (const SynthBackEnd* b = kTable; b->name; ++b)
    if (std::strcmp(b->name, name) == 0) return b->create(rate_hz);
  return nullptr;
}

Synth* CreateRecordSynth(std::uint32_t) { return new RecordSynth; }
Synth* CreateNullSynth(std::uint32_t) { return new NullSynth; }

#ifndef QPX_HAVE_ADPLUG
// Stands in when the back end is not built, so kTable keeps its row and creation reports null.
Synth* CreateFmSynth(std::uint32_t) { return nullptr; }
#endif
#ifndef QPX_HAVE_FLUIDSYNTH
Synth* CreateGmSynth(std::uint32_t) { return nullptr; }
#endif

namespace testing {

std::vector<MidiMessage> TakeRecordedMidi(std::uint64_t* dropped) {
  std::lock_guard<std::mutex> lock(g_record_lock);
  // Copied rather than moved out, because clear() then keeps the reserved capacity for later
  // messages.
  std::vector<MidiMessage> out(g_recorded.begin(), g_recorded.end());
  g_recorded.clear();
  if (dropped) *dropped = g_dropped;
  g_dropped = 0;
  return out;
}

}  // namespace testing
}  // namespace qpx::pc::sos
