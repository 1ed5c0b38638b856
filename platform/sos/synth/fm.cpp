// The FM synth: an OPL3 (AdPlug's emulators: Nuked OPL3 by default, the
// faster DOSBox one with setting MIDI_OPL=woody) played as 18 two-operator
// voices, instruments from the kit's banks (synth.h), channel 10 (9 here)
// the drums, indexed by note.
#include <adplug/nemuopl.h>
#include <adplug/wemuopl.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "../../settings.h"
#include "../synth.h"

namespace qpx::pc::sos {
namespace {

constexpr int kVoices = 18;
// First operator of each of a bank's nine channels; its carrier lies 3 higher. Channel 4 uses
// operators 9 and 12.
constexpr std::uint8_t kOps[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};

// Until banks come: a soft organ, so FM is never silent.
constexpr std::uint8_t kDefaultEntry[kBankEntryBytes] = {0x21, 0x10, 0xF2, 0x44, 0x00,
                                                         0x21, 0x00, 0xF2, 0x44, 0x00,
                                                         0x06, 0,    0,    0,    0,    0};

// Program stays the first member: controller 121 rebuilds the struct from it alone, so the rest
// fall back to these defaults.
struct Channel {
  std::uint8_t program = 0, volume = 100, expression = 127, pan = 64;
  int bend = 8192;
};

// `note` is the key the song sent, which NoteOff matches; `played` is the pitch after the entry's
// offset or fixed note. `age` is the clock_ value of the last start or release. `entry` points
// into the synth's own tables. NoteOn fills the members by position, so their order matters.
struct Voice {
  bool on = false;
  int channel = -1, note = -1, played = 0;
  std::uint32_t age = 0;
  std::uint8_t velocity = 0;
  const std::uint8_t* entry = nullptr;
};

class FmSynth final : public Synth {
 public:
  explicit FmSynth(std::uint32_t rate) {
    std::string which = "nuked";
    GetSetting("MIDI_OPL", &which);
    if (which == "woody") opl_.reset(new CWemuopl(int(rate), true, true));
    else opl_.reset(new CNemuopl(int(rate)));
    for (auto& e : melodic_) std::memcpy(e, kDefaultEntry, kBankEntryBytes);
    // With every drum marked empty, NoteOn on channel 9 returns before it takes a voice, until a
    // bank arrives.
    for (auto& e : drums_) {
      std::memset(e, 0, kBankEntryBytes);
      e[13] = 2;  // empty
    }
    Reset();
  }
  bool HasBanks() const override { return true; }
  // Copies the entries behind the 16-byte header, so `bank` need not outlive the call. It must
  // hold all kBankBytes (2064); the size is not checked here.
  void SetBank(BankKind kind, const std::uint8_t* bank) override {
    auto& table = kind == BankKind::kMelodic ? melodic_ : drums_;
    for (std::size_t i = 0; i < kBankEntries; ++i)
      std::memcpy(table[i], bank + 16 + i * kBankEntryBytes, kBankEntryBytes);
  }
  void SetStealing(bool on) override { stealing_ = on; }

  void Reset() override {
    opl_->init();
    // Comes before any voice register, since the second bank's nine channels need this mode.
    Write(1, 0x05, 0x01);  // OPL3 mode: 18 voices
    Write(0, 0x01, 0x20);  // waveform select
    for (auto& c : channels_) c = Channel{};
    for (int v = 0; v < kVoices; ++v) {
      Write(Bank(v), 0xB0 + Chan(v), 0);
      voices_[v] = Voice{};
    }
  }

  void Message(const std::uint8_t* m, std::size_t length, unsigned, std::uint32_t) override {
    if (length < 2) return;
    const int ch = m[0] & 0x0F;
    const int a = m[1] & 0x7F;
    const int b = length > 2 ? m[2] & 0x7F : 0;
    Channel& c = channels_[ch];
    switch (m[0] & 0xF0) {
      case 0x80: NoteOff(ch, a); break;
      case 0x90:
        // Velocity 0 ends the note, as MIDI defines it.
        if (b) NoteOn(ch, a, std::uint8_t(b));
        else NoteOff(ch, a);
        break;
      case 0xB0:
        if (a == 7) c.volume = std::uint8_t(b);
        else if (a == 10) c.pan = std::uint8_t(b);
        else if (a == 11) c.expression = std::uint8_t(b);
        else if (a == 120 || a == 123) {
          for (int v = 0; v < kVoices; ++v)
            if (voices_[v].on && voices_[v].channel == ch) Release(v);
          break;
        } else if (a == 121) {
          c = Channel{c.program};
        } else {
          break;
        }
        // Reached only after a change to volume, pan, expression or a controller reset; the other
        // branches leave the switch earlier.
        for (int v = 0; v < kVoices; ++v)
          if (voices_[v].on && voices_[v].channel == ch) Levels(v);
        break;
      case 0xC0: c.program = std::uint8_t(a); break;
      case 0xE0:
        // 14 bits, low seven first: bytes 0 and 64 give 8192, no bend.
        c.bend = a | b << 7;
        // These voices already have their key bit set, so writing it again moves the pitch without
        // restarting the envelope.
        for (int v = 0; v < kVoices; ++v)
          if (voices_[v].on && voices_[v].channel == ch) Pitch(v, true);
        break;
      default: break;
    }
  }

  // The chip's output is quiet beside a card's samples: four times it, with
  // saturation for the rare full chord of 18 loud voices.
  void Render(std::int16_t* frames, std::size_t count) override {
    opl_->update(frames, int(count));
    for (std::size_t i = 0; i < 2 * count; ++i) {
      const int v = frames[i] * 4;
      frames[i] = std::int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
  }

 private:
  static int Bank(int v) { return v / 9; }
  static int Chan(int v) { return v % 9; }
  // The emulator remembers the selected bank, so each write selects its own first.
  void Write(int bank, int reg, int value) {
    opl_->setchip(bank);
    opl_->write(reg, value);
  }

  void NoteOn(int ch, int note, std::uint8_t velocity) {
    const std::uint8_t* entry;
    int played = note;
    if (ch == 9) {
      entry = drums_[note];
      if (entry[13] & 2) return;
      if (entry[13] & 1) played = entry[12];
    } else {
      entry = melodic_[channels_[ch].program];
      if (entry[13] & 2) return;
      if (entry[13] & 1) played = entry[12];
      else played = note + std::int8_t(entry[11]);
    }
    if (played < 0) played = 0;
    if (played > 127) played = 127;
    int v = -1;
    std::uint32_t oldest = ~0u;
    for (int i = 0; i < kVoices; ++i)  // a free voice, the longest free first
      if (!voices_[i].on && voices_[i].age < oldest) oldest = voices_[i].age, v = i;
    // No voice was free, so `oldest` is still at its maximum and the second search starts fresh.
    // All voices are on here, so the smallest age is the longest-sounding note. Releasing it
    // clears the key bit; without that the new note would not restart the envelope.
    if (v < 0) {
      if (!stealing_) return;
      for (int i = 0; i < kVoices; ++i)
        if (voices_[i].age < oldest) oldest = voices_[i].age, v = i;
      Release(v);
    }
    Voice& voice = voices_[v];
    voice = Voice{true, ch, note, played, ++clock_, velocity, entry};
    const int bank = Bank(v), mod = kOps[Chan(v)], car = mod + 3;
    for (int k = 0; k < 5; ++k) {
      static constexpr int kRegs[5] = {0x20, 0x40, 0x60, 0x80, 0xE0};
      Write(bank, kRegs[k] + mod, entry[k]);
      Write(bank, kRegs[k] + car, entry[5 + k]);
    }
    // Levels must follow the raw entry, whose carrier level it replaces, and Pitch comes last
    // because it sets the key bit.
    Levels(v);
    Pitch(v, true);
  }

  void NoteOff(int ch, int note) {
    for (int v = 0; v < kVoices; ++v)
      if (voices_[v].on && voices_[v].channel == ch && voices_[v].note == note) Release(v);
  }

  void Release(int v) {
    voices_[v].on = false;
    // The new stamp puts the voice last in line for reuse, giving its release time to fade.
    voices_[v].age = ++clock_;
    Pitch(v, false);
  }

  // Total levels from the entry, velocity, volume and expression; the pan
  // picks the speakers.
  void Levels(int v) {
    const Voice& voice = voices_[v];
    const Channel& c = channels_[voice.channel];
    const int bank = Bank(v), mod = kOps[Chan(v)], car = mod + 3;
    const int scale = voice.velocity * c.volume * c.expression / (127 * 127);  // 0-127
    auto level = [&](std::uint8_t reg) {
      const int tl = reg & 0x3F;
      // The low six bits are attenuation, 0 loudest, so loudness is scaled from the 0x3F end; the
      // top two bits pass unchanged. Velocity 100 and volume 100 at full expression give scale 78,
      // and level 0x10 becomes 63 - 47 * 78 / 127 = 35.
      return (reg & 0xC0) | (0x3F - (0x3F - tl) * scale / 127);
    };
    Write(bank, 0x40 + car, level(voice.entry[6]));
    // Otherwise the modulator only shapes the timbre, and its level from the entry stays.
    if (voice.entry[10] & 1) Write(bank, 0x40 + mod, level(voice.entry[1]));  // additive
    const int speakers = c.pan < 32 ? 0x10 : c.pan > 96 ? 0x20 : 0x30;
    Write(bank, 0xC0 + Chan(v), speakers | (voice.entry[10] & 0x0F));
  }

  // Key bit, block and the top frequency bits share register 0xB0, so a release recomputes the
  // pitch to keep the fading note in tune. Full bend is about two semitones either way.
  void Pitch(int v, bool key_on) {
    const Voice& voice = voices_[v];
    const double bend = voice.channel >= 0 ? (channels_[voice.channel].bend - 8192) / 4096.0 : 0;
    const double hz = 440.0 * std::pow(2.0, (voice.played + bend - 69) / 12.0);
    int block = 0;
    // Halved until it fits ten bits, one block up each time. Note 69 (440 Hz) starts at 9280 and
    // ends as 580 in block 4.
    double fnum = hz * double(1 << 20) / 49716.0;
    while (fnum >= 1024 && block < 7) fnum /= 2, ++block;
    // Rounding 1023.5 or more would overflow into the block bits; pitches too high even for block
    // 7 stay at its top.
    const int f = fnum > 1023 ? 1023 : int(fnum + 0.5);
    Write(Bank(v), 0xA0 + Chan(v), f & 0xFF);
    Write(Bank(v), 0xB0 + Chan(v), (key_on ? 0x20 : 0) | block << 2 | f >> 8);
  }

  std::unique_ptr<Copl> opl_;
  std::uint8_t melodic_[kBankEntries][kBankEntryBytes];
  std::uint8_t drums_[kBankEntries][kBankEntryBytes];
  Channel channels_[16];
  Voice voices_[kVoices];
  std::uint32_t clock_ = 0;
  bool stealing_ = true;
};

}  // namespace

Synth* CreateFmSynth(std::uint32_t rate_hz) { return new FmSynth(rate_hz); }

}  // namespace qpx::pc::sos
