// The peer check: a straight MIDI file (no loops, no tempo events, tracks
// ending together) converted by our converter and played by the kit's
// sequencer gives the same note timeline as FluidSynth's own player reading
// the source file, tick for tick (192 ticks a second both: 96 a quarter at
// 120 a minute).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "clock/clock.h"
#include "settings.h"
#include "sos/card.h"
#include "sos/midi.h"
#include "sos/midi_testing.h"
#include "sos/sos.h"
#include "sos/sos_testing.h"
#include "tests/support/temp_dir.h"
#include "tools/song/convert.h"

#ifdef QPX_TEST_HAVE_FLUIDSYNTH
#include <fluidsynth.h>
#endif

namespace {

namespace sos = qpx::pc::sos;
using Note = std::tuple<std::uint32_t, int, int, int>;  // tick, on, channel, key

// The low n bytes of v, most significant first, as MIDI file headers want them: Be(96, 2) gives 00
// 60.
std::string Be(std::uint32_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += char(std::uint8_t(v >> (8 * i)));
  return s;
}
// A MIDI variable-length number: seven bits a byte, high group first, with the top bit set on all
// but the last byte. 960 is 7 * 128 + 64, so it becomes 87 40; zero still gives one byte.
std::string Var(std::uint32_t v) {
  std::string out(1, char(v & 0x7F));
  while (v >>= 7) out.insert(out.begin(), char(0x80 | (v & 0x7F)));
  return out;
}

// Format 1, two channels on two tracks, running status in the second, both
// ending at tick 960.
std::string StraightSmf() {
  std::string t1, t2;
  std::uint32_t now = 0;
  // Takes absolute ticks and writes the delta from the track's previous event. Events must be
  // added in time order: an earlier tick would wrap round in the unsigned subtraction.
  auto ev = [&](std::string& t, std::uint32_t& clock, std::uint32_t at, const std::string& bytes) {
    t += Var(at - clock) + bytes;
    clock = at;
  };
  const int keys[6] = {60, 62, 64, 65, 67, 69};
  for (int i = 0; i < 6; ++i) {
    ev(t1, now, std::uint32_t(i * 150 + 3), std::string{char(0x90), char(keys[i]), char(100)});
    ev(t1, now, std::uint32_t(i * 150 + 100), std::string{char(0x80), char(keys[i]), char(0)});
  }
  // End of track, FF 2F 00. The zero is added as a string of its own because a zero inside the
  // literal would end it early.
  ev(t1, now, 960, "\xFF\x2F" + std::string(1, '\0'));
  std::uint32_t now2 = 0;
  ev(t2, now2, 0, std::string{char(0xC1), char(33)});
  for (int i = 0; i < 10; ++i) {
    ev(t2, now2, std::uint32_t(i * 96), std::string{char(0x91), char(36 + i), char(90)});
    // Leaves out the status byte, so it depends on the 0x91 event just before it in this track.
    ev(t2, now2, std::uint32_t(i * 96 + 47), std::string{char(36 + i), char(0)});  // running, velocity 0
  }
  ev(t2, now2, 960, "\xFF\x2F" + std::string(1, '\0'));
  // Format 1, two tracks, 96 ticks a quarter. The track lengths are taken from the finished
  // strings, so events can be added above without touching this.
  return "MThd" + Be(6, 4) + Be(1, 2) + Be(2, 2) + Be(96, 2) + "MTrk" + Be(std::uint32_t(t1.size()), 4) + t1 +
         "MTrk" + Be(std::uint32_t(t2.size()), 4) + t2;
}

// Returns the note events in the order the "record" synth received them. It uses EXPECT throughout
// because ASSERT cannot be used in a function that returns a value.
std::vector<Note> OursThroughTheKit(const std::string& smf) {
  qpx::song::ConvertOptions options;
  const qpx::song::ConvertResult r = qpx::song::Convert(smf, options);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.rate, 192u);
  std::string song = qpx::song::Write(r.song);
  EXPECT_TRUE(qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual));
  ::setenv("QPX_AUDIO", "none", 0);
  ::setenv("QPX_MIDI_SYNTH", "record", 1);
  qpx::pc::ReloadSettings();
  qpx::test::WriteFile("HMIMDRV.386", "QPX virtual sound driver: MIDI\n");
  sos::SetVirtualCard(sos::VirtualCard{});
  EXPECT_EQ(sos::TimerInitSystem(sos::kStandardTimerRate, 2), 0u);
  EXPECT_EQ(sos::MidiInitSystem(nullptr, 0), 0u);
  sos::MidiSettings settings = {0x388, 0};
  sos::MidiConfig config = {};
  unsigned driver = 0, h = 0;
  EXPECT_EQ(sos::MidiInitDriver(0xA009, &settings, &config, &driver), 0u);
  static constexpr std::uint8_t kMap[16] = {255, 255, 255, 255, 255, 255, 255, 255,
                                            255, 255, 255, 255, 255, 255, 255, 255};
  EXPECT_EQ(sos::MidiInitSong(reinterpret_cast<std::uint8_t*>(song.data()), std::uint32_t(song.size()), kMap, &h),
            0u);
  EXPECT_EQ(sos::MidiStartSong(h), 0u);
  // The song lasts 960 / 192 = 5 seconds, so after 6 it must report itself done.
  sos::testing::RunTimers(6'000'000'000ull);
  EXPECT_NE(sos::MidiSongDone(h), 0u);
  std::vector<Note> notes;
  for (const auto& m : sos::testing::TakeRecordedMidi()) {
    const int kind = m.bytes[0] & 0xF0;
    if (kind != 0x80 && kind != 0x90) continue;
    // A note-on with velocity 0 is stored as off, so both ways of ending a note compare equal.
    notes.emplace_back(m.tick, kind == 0x90 && m.bytes[2] != 0, m.bytes[0] & 0x0F, m.bytes[1]);
  }
  sos::MidiUninitSystem();
  sos::TimerUninitSystem();
  ::unsetenv("QPX_MIDI_SYNTH");
  return notes;
}

#ifdef QPX_TEST_HAVE_FLUIDSYNTH
struct Peer {
  fluid_player_t* player;
  std::vector<Note> notes;
};

// Notes the event and does not pass it on to the synth, so the player runs silently. The tick is
// the player's own position at the time of the call.
int OnEvent(void* data, fluid_midi_event_t* e) {
  Peer* p = static_cast<Peer*>(data);
  const int type = fluid_midi_event_get_type(e);
  if (type == 0x80 || type == 0x90)
    p->notes.emplace_back(std::uint32_t(fluid_player_get_current_tick(p->player)),
                          type == 0x90 && fluid_midi_event_get_velocity(e) != 0, fluid_midi_event_get_channel(e),
                          fluid_midi_event_get_key(e));
  return FLUID_OK;
}

std::vector<Note> FluidSynthsPlayer(const std::string& smf) {
  fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
  fluid_settings_t* settings = new_fluid_settings();
  // Ties the player's time to the samples rendered and not to the system timer, so the loop below
  // drives it and the result does not depend on the machine's speed.
  fluid_settings_setstr(settings, "player.timing-source", "sample");
  fluid_settings_setint(settings, "synth.lock-memory", 0);
  fluid_synth_t* synth = new_fluid_synth(settings);
  Peer peer{new_fluid_player(synth), {}};
  fluid_player_set_playback_callback(peer.player, OnEvent, &peer);
  fluid_player_add_mem(peer.player, smf.data(), smf.size());
  fluid_player_play(peer.player);
  float buffer[2 * 64];
  // The audio is thrown away; rendering just moves the player on. The limit of 20000 blocks of 64
  // frames is about 29 seconds at FluidSynth's default 44100 Hz, so a player that fails to stop
  // cannot hang the test.
  for (int i = 0; i < 20000 && fluid_player_get_status(peer.player) == FLUID_PLAYER_PLAYING; ++i)
    fluid_synth_write_float(synth, 64, buffer, 0, 2, buffer, 1, 2);
  // The player uses the synth and the synth uses the settings, so they are deleted in that order.
  delete_fluid_player(peer.player);
  delete_fluid_synth(synth);
  delete_fluid_settings(settings);
  return peer.notes;
}
#endif

TEST(SongPeer, ConvertedSongKeepsTheSourceTimeline) {
#ifndef QPX_TEST_HAVE_FLUIDSYNTH
  GTEST_SKIP() << "FluidSynth is not installed";
#else
  qpx::test::TempDir dir;
  const std::string smf = StraightSmf();
  std::vector<Note> ours = OursThroughTheKit(smf);
  std::vector<Note> theirs = FluidSynthsPlayer(smf);
  // 6 notes in the first track and 10 in the second, each with an on and an off: 12 + 20. It also
  // keeps two empty lists from passing as equal.
  ASSERT_EQ(theirs.size(), 32u);
  // Same instant: the order between tracks is each reader's own.
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);
#endif
}

}  // namespace
