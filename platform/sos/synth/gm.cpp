// The General MIDI synth: FluidSynth with a soundfont (setting
// MIDI_SOUNDFONT; Debian's TimGM6mb by default), reverb and chorus off so
// that headless output depends on nothing but the messages.
#include <fluidsynth.h>

#include <cstdio>
#include <string>

#include "../../settings.h"
#include "../synth.h"

namespace qpx::pc::sos {
namespace {

// Plays MIDI through FluidSynth: Message turns raw bytes into calls on the synth, and Render later
// draws the resulting sound as 16-bit stereo. CreateGmSynth hands out an object only after Open
// has succeeded, which is why the other methods use synth_ without testing it.
constexpr const char* kDefaultSoundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

class GmSynth final : public Synth {
 public:
  // The synth goes before the settings it was built from. The null tests let this run after Open
  // has stopped partway.
  ~GmSynth() override {
    if (synth_) delete_fluid_synth(synth_);
    if (settings_) delete_fluid_settings(settings_);
  }
  bool Open(std::uint32_t rate) {
    // Only errors reach standard error.
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
    settings_ = new_fluid_settings();
    if (!settings_) return false;
    fluid_settings_setnum(settings_, "synth.sample-rate", double(rate));
    fluid_settings_setint(settings_, "synth.reverb.active", 0);
    fluid_settings_setint(settings_, "synth.chorus.active", 0);
    // With this off FluidSynth takes no lock of its own, so callers must not let Message, Render
    // and Reset overlap.
    fluid_settings_setint(settings_, "synth.threadsafe-api", 0);
    fluid_settings_setint(settings_, "synth.cpu-cores", 1);
    fluid_settings_setnum(settings_, "synth.gain", 0.5);
    synth_ = new_fluid_synth(settings_);
    if (!synth_) return false;
    std::string font = kDefaultSoundfont;
    GetSetting("MIDI_SOUNDFONT", &font);
    if (fluid_synth_sfload(synth_, font.c_str(), 1) == FLUID_FAILED) {
      std::fprintf(stderr, "qpx: the soundfont \"%s\" could not be loaded\n", font.c_str());
      return false;
    }
    return true;
  }
  void Message(const std::uint8_t* m, std::size_t length, unsigned, std::uint32_t) override {
    const int ch = m[0] & 0x0F;
    // Missing data bytes count as 0, but the status byte is read regardless, so length must be at
    // least 1.
    const int a = length > 1 ? m[1] & 0x7F : 0;
    const int b = length > 2 ? m[2] & 0x7F : 0;
    switch (m[0] & 0xF0) {
      case 0x80: fluid_synth_noteoff(synth_, ch, a); break;
      case 0x90:
        // In MIDI a note-on with velocity 0 is a note-off.
        if (b) fluid_synth_noteon(synth_, ch, a, b);
        else fluid_synth_noteoff(synth_, ch, a);
        break;
      case 0xA0: fluid_synth_key_pressure(synth_, ch, a, b); break;
      case 0xB0: fluid_synth_cc(synth_, ch, a, b); break;
      case 0xC0: fluid_synth_program_change(synth_, ch, a); break;
      case 0xD0: fluid_synth_channel_pressure(synth_, ch, a); break;
      // The low seven bits come first: E0 00 40 gives 0 | 64 << 7 = 8192, the centre position.
      case 0xE0: fluid_synth_pitch_bend(synth_, ch, a | b << 7); break;
      default: break;  // system messages mean nothing here
    }
  }
  void Render(std::int16_t* frames, std::size_t count) override {
    // Left and right share one buffer, starting at samples 0 and 1 with a stride of 2, so frames
    // must hold 2 * count samples.
    fluid_synth_write_s16(synth_, int(count), frames, 0, 2, frames, 1, 2);
  }
  void Reset() override { fluid_synth_system_reset(synth_); }

 private:
  fluid_settings_t* settings_ = nullptr;
  fluid_synth_t* synth_ = nullptr;
};

}  // namespace

Synth* CreateGmSynth(std::uint32_t rate_hz) {
  GmSynth* s = new GmSynth;
  if (!s->Open(rate_hz)) {
    delete s;
    return nullptr;
  }
  return s;
}

}  // namespace qpx::pc::sos
