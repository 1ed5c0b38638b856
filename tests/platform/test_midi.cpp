// The kit's MIDI service and its sequencer, heard through the "record"
// synth on the virtual clock: songs built byte by byte, the messages checked
// tick by tick.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "settings.h"
#include "sos/card.h"
#include "sos/midi.h"
#include "sos/midi_testing.h"
#include "sos/song.h"
#include "sos/synth.h"
#include "sos/sos.h"
#include "sos/sos_testing.h"
#include "tests/support/temp_dir.h"
#include "tools/song/song_writer.h"

namespace {

namespace sos = qpx::pc::sos;
namespace song = qpx::song;
using Msg = sos::testing::MidiMessage;

// With every entry 255 the recorded messages keep the channels written in the song, so the
// expected lists can repeat the song's own status bytes.
constexpr std::uint8_t kMap[16] = {255, 255, 255, 255, 255, 255, 255, 255,
                                   255, 255, 255, 255, 255, 255, 255, 255};
constexpr unsigned kRate = 100;  // ticks a second: 10 ms a tick

// Builds one expected message. Msg has room for three bytes, so a longer list would write past the
// array. The default slot 0 fits a test's first song; later songs must pass their own handle.
Msg M(std::uint32_t tick, std::initializer_list<std::uint8_t> b, unsigned slot = 0) {
  Msg m{slot, tick, std::uint8_t(b.size()), {0, 0, 0}};
  int i = 0;
  for (std::uint8_t x : b) m.bytes[i++] = x;
  return m;
}

// Turns messages into text so that a failed comparison prints both lists in readable form. Only
// the first `length` bytes are shown, so whatever lies in the unused ones cannot make two messages
// differ.
std::string Show(const std::vector<Msg>& v) {
  std::string s;
  char buf[64];
  for (const Msg& m : v) {
    std::snprintf(buf, sizeof buf, "[s%u t%u:", m.slot, m.tick);
    s += buf;
    for (int i = 0; i < m.length; ++i) {
      std::snprintf(buf, sizeof buf, " %02X", m.bytes[i]);
      s += buf;
    }
    s += "] ";
  }
  return s;
}

class MidiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual));
    ::setenv("QPX_AUDIO", "none", 0);
    ::setenv("QPX_MIDI_SYNTH", "record", 1);
    // Has to come after the two setenv calls, so that the settings are read with the recording
    // synth chosen. QPX_AUDIO is set without overwriting, so a value already in the environment
    // wins.
    qpx::pc::ReloadSettings();
    qpx::test::WriteFile("HMIMDRV.386", "QPX virtual sound driver: MIDI\n");
    sos::SetVirtualCard(sos::VirtualCard{});
    ASSERT_EQ(sos::TimerInitSystem(sos::kStandardTimerRate, 2), 0u);
    ASSERT_EQ(sos::MidiInitSystem(nullptr, 0), 0u);
    OpenDriver(0xA009);
    // Discards whatever opening the driver sent to the synth, so that each test starts with an
    // empty record.
    sos::testing::TakeRecordedMidi();
  }
  // Makes the virtual card report the same device id that is then asked for; an id that differs
  // from the card's is refused, as DriverAndBankChecks shows. The handle goes to driver_, which a
  // test must release before it opens another driver.
  void OpenDriver(unsigned id) {
    sos::VirtualCard card;
    card.midi_device_id = id;
    sos::SetVirtualCard(card);
    sos::MidiSettings settings = {0x388, 0};
    sos::MidiConfig config = {};
    ASSERT_EQ(sos::MidiInitDriver(id, &settings, &config, &driver_), 0u);
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the MIDI system goes before the timer system that
    // was started ahead of it.
    sos::MidiUninitSystem();
    sos::TimerUninitSystem();
    ::unsetenv("QPX_MIDI_SYNTH");
    qpx::pc::ReloadSettings();
    sos::SetVirtualCard(sos::VirtualCard{});
  }

  // Prepares the song (kept in `bytes_` at a fixed place) and answers its handle.
  unsigned Prepare(const song::Song& s) {
    blocks_.push_back(song::Write(s));
    std::string& b = blocks_.back();
    // No slot has this number, since slots run from 0 to 7, so a handle that was not filled in
    // stands out in the messages compared later.
    unsigned h = 99;
    EXPECT_EQ(sos::MidiInitSong(reinterpret_cast<std::uint8_t*>(b.data()), std::uint32_t(b.size()),
                                kMap, &h),
              0u);
    return h;
  }
  // Plays the song for `ticks` ticks and answers what the synth heard.
  std::vector<Msg> Play(unsigned h, unsigned ticks) {
    // Stopping first lets one test play the same song several times. The record is emptied after
    // the stop and before the start, so the answer holds this run alone and nothing left by the
    // stop or by an earlier run.
    sos::MidiStopSong(h);
    sos::testing::TakeRecordedMidi();
    EXPECT_EQ(sos::MidiStartSong(h), 0u);
    Run(ticks);
    return sos::testing::TakeRecordedMidi();
  }
  // Converts song ticks to nanoseconds: 5 ticks at 100 a second are 50,000,000 ns. The widening to
  // 64 bits must come before the multiplication, because 5 * 1,000,000,000 already exceeds 32
  // bits.
  static void Run(unsigned ticks) { sos::testing::RunTimers(std::uint64_t(ticks) * 1'000'000'000 / kRate); }

  static song::Track OneTrack(const song::Events& e, std::vector<song::Branch> branches = {}) {
    song::Track t;
    t.events = e.bytes();
    t.branches = std::move(branches);
    return t;
  }
  // The song's rate is kRate, the same constant Run divides by, so a tick asked of Run is a tick
  // of the song.
  static song::Song Of(std::vector<song::Track> tracks) {
    song::Song s;
    s.ticks_per_second = kRate;
    s.tracks = std::move(tracks);
    return s;
  }

  unsigned driver_ = 0;
  // Prepared songs are used in place: tests read flags and the slot back out of these bytes. When
  // the vector grows, the strings are moved and keep their heap buffers, because a block of more
  // than 900 bytes is far too long to be stored inside the string object.
  std::vector<std::string> blocks_;  // song bytes stay in place while prepared
};

// Seven bits a byte, lowest group first, with the top bit marking the last byte; standard MIDI
// files do the reverse. 200 is 1 * 128 + 72, giving 0x48 and then 0x81. The explicit lengths
// matter for 128, whose first byte is zero and would end a plain C string.
TEST(SongFormat, DeltaEncoding) {
  EXPECT_EQ(song::Delta(0), std::string("\x80", 1));
  EXPECT_EQ(song::Delta(200), std::string("\x48\x81", 2));
  EXPECT_EQ(song::Delta(127), std::string("\xFF", 1));
  EXPECT_EQ(song::Delta(128), std::string("\x00\x81", 2));
}

// The rule is not symmetric: 0xA009 serves a track meant for 0xA002 but not the other way round,
// and the same holds for 0xA001 and 0xA000. Swapping the two arguments would therefore fail here.
TEST(SongFormat, DriverSelectionRule) {
  struct Case {
    std::uint32_t driver, device;
    bool serves;
  } cases[] = {
      {0xA000, 0xA000, true},  {0xA001, 0xA000, true},  {0xA008, 0xA000, true},
      {0xA002, 0xA000, false}, {0xA009, 0xA000, false}, {0xA002, 0xA002, true},
      {0xA009, 0xA002, true},  {0xA000, 0xA002, false}, {0xA009, 0xA009, true},
      {0xA002, 0xA009, false}, {0xA001, 0xA001, true},  {0xA000, 0xA001, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sos::DriverServes(c.driver, c.device), c.serves) << std::hex << c.driver << " " << c.device;
}

TEST_F(MidiTest, NotesAtTheirTicksThenTheSongEndsAndCanBePlayedAgain) {
  // Track 0 ends first; track 1 plays on and its end ends the song.
  song::Events e;
  // At takes the delta from the event before, so these land on ticks 0, 200 and 205 and the end on
  // 206, inside the 250 ticks played. The 200 also exercises a two-byte delta.
  e.At(0, {0x91, 60, 100}).At(200, {0x81, 60, 0}).At(5, {0xC1, 7}).End(1);
  const unsigned h = Prepare(Of({OneTrack(song::Events().At(3, {0x90, 64, 90}).End(1)), OneTrack(e)}));
  // Static because a lambda handed over as a plain function pointer cannot capture. It is set
  // again on the next line, since the initializer runs only once if the test is repeated in one
  // process.
  static unsigned ended = 99;
  ended = 99;
  ASSERT_EQ(sos::MidiSetEndOfSongFunction(h, [](unsigned s) { ended = s; }), 0u);
  const std::vector<Msg> want = {M(0, {0x91, 60, 100}), M(3, {0x90, 64, 90}), M(200, {0x81, 60, 0}),
                                 M(205, {0xC1, 7})};
  EXPECT_EQ(Show(Play(h, 250)), Show(want));
  EXPECT_NE(sos::MidiSongDone(h), 0u);
  EXPECT_EQ(ended, h);
  // The block holds the slot where the end-of-song function was.
  EXPECT_EQ(std::uint8_t(blocks_[0][896]), h);
  EXPECT_EQ(Show(Play(h, 250)), Show(want));
}

TEST_F(MidiTest, WhenOnlyTrackZeroIsLeftItIsDroppedToo) {
  const unsigned h = Prepare(Of({OneTrack(song::Events().At(50, {0x90, 1, 1}).End(1)),
                                 OneTrack(song::Events().At(3, {0x91, 2, 1}).End(1))}));
  // Track 1 ends at tick 4, which ends the song, so track 0's note at tick 50 is not heard
  // although the run goes to 100. Songs whose only track is track 0 do play, as later tests show.
  EXPECT_EQ(Show(Play(h, 100)), Show({M(3, {0x91, 2, 1})}));
  EXPECT_NE(sos::MidiSongDone(h), 0u);
}

TEST_F(MidiTest, EventLengthsAndWhatReachesTheDriver) {
  // Tempo is 5 bytes, other 0xFF events 2, 0xF1/0xF3 1, 0xF2 and 0xF8-0xFE 2.
  auto b = [](std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s += char(x);
    return s;
  };
  // Written by hand because the lengths are what is tested: the next delta is found only if the
  // event before was measured correctly, and one wrong length would garble everything after it.
  // The tempo event does not change the timing, so the last note comes at 0 + 1 + 2 = tick 3.
  std::string ev = song::Delta(0) + b({0xFF, 0x51, 0x07, 0xA1, 0x20}) + song::Delta(1) + b({0xFF, 0x01}) +
                   song::Delta(0) + b({0xF1}) + song::Delta(0) + b({0xF2, 0x05}) + song::Delta(0) +
                   b({0xF8, 0x00}) + song::Delta(0) + b({0xD3, 0x40}) + song::Delta(0) +
                   b({0xE3, 0x00, 0x40}) + song::Delta(2) + b({0x93, 0x30, 0x50}) + song::Delta(0) +
                   b({0xFF, 0x2F, 0x00});
  song::Track t;
  t.events = ev;
  const unsigned h = Prepare(Of({t}));
  EXPECT_EQ(Show(Play(h, 10)), Show({M(1, {0xF1}), M(1, {0xF2, 0x05}), M(1, {0xF8, 0x00}),
                                      M(1, {0xD3, 0x40}), M(1, {0xE3, 0x00, 0x40}),
                                      M(3, {0x93, 0x30, 0x50})}));
  EXPECT_NE(sos::MidiSongDone(h), 0u);
}

TEST_F(MidiTest, LocalLoopCounts) {
  // Loop count 255 repeats for ever; 2 takes the loop once; 1 never.
  struct Case {
    std::uint8_t count;
    unsigned loops;  // jumps taken in 100 ticks
  } cases[] = {{255, 9}, {2, 1}, {1, 0}, {0, 0}};
  for (const Case& c : cases) {
    song::Events e;
    e.At(0, {0x92, 60, 100}).At(10, {0x82, 60, 0}).At(0, {0xB2, 117, 1}).End(0);
    song::Branch b;
    b.id = 1;
    b.program = 5;
    b.loop_count = c.count;
    b.target = 0;
    const unsigned h = Prepare(Of({OneTrack(e, {b})}));
    std::vector<Msg> want = {M(0, {0x92, 60, 100}, h)};
    // Each jump happens in the tick of controller 117: the note ends, the branch's program goes
    // out on the track's channel, and the note at the target starts again, all without time
    // passing.
    for (unsigned k = 1; k <= c.loops; ++k) {
      want.push_back(M(10 * k, {0x82, 60, 0}, h));
      want.push_back(M(10 * k, {0xC2, 5}, h));
      want.push_back(M(10 * k, {0x92, 60, 100}, h));
    }
    // The pass that does not jump ends with a lone note-off, for count 2 at 10 * (1 + 1) = tick
    // 20. For the endless loop it would fall on tick 100, beyond the 99 played, so it is taken off
    // again.
    want.push_back(M(10 * (c.loops + 1), {0x82, 60, 0}, h));
    if (c.count == 255) want.pop_back();
    const std::vector<Msg> got = Play(h, 99);
    EXPECT_EQ(Show(got), Show(want)) << "count " << int(c.count);
    EXPECT_EQ(sos::MidiSongDone(h) != 0, c.count != 255);
    // The endless case is still playing here, so the song is released before the next count is
    // tried, and anything that release recorded is thrown away.
    sos::MidiUninitSong(h);
    sos::testing::TakeRecordedMidi();
  }
}

TEST_F(MidiTest, ControllerFlagsDecideWhatAJumpRestores) {
  // After 103 with 108 the program is not sent again; after 103 with 7 the
  // volume of the controller list is not either; 104 gives it back.
  song::Events e;
  // The controllers that clear the flags are acted on by the sequencer and do not reach the synth,
  // which is why the expected list has no 0xB0 103 messages.
  e.At(0, {0x90, 60, 1}).At(0, {0xB0, 103, 108}).At(0, {0xB0, 103, 7}).At(10, {0xB0, 121, 3});
  song::Branch b;
  b.id = 3;
  b.program = 9;
  b.target = 0;
  b.controllers = {{7, 90}, {10, 30}};
  song::Events e2;
  // This track clears no flag itself. That its jump sends neither program 9 nor volume 90 shows
  // that the flags belong to the song and not to the track.
  e2.At(0, {0x91, 61, 1}).At(10, {0xB1, 121, 3});
  song::Branch b2 = b;
  const unsigned h = Prepare(Of({OneTrack(e, {b}), OneTrack(e2, {b2})}));
  const std::vector<Msg> got = Play(h, 12);
  // Track 0 clears the flags at tick 0 before track 1 makes its first jump.
  const std::vector<Msg> want = {M(0, {0x90, 60, 1}), M(0, {0x91, 61, 1}), M(10, {0xB0, 10, 30}),
                                 M(10, {0x90, 60, 1}), M(10, {0xB1, 10, 30}), M(10, {0x91, 61, 1})};
  EXPECT_EQ(Show(got), Show(want));
  // The flags live in the block.
  EXPECT_EQ(blocks_[0][768 + 108], 0);
  // One flag byte for each controller number, starting at 768, with 108 standing for the program.
  // Controller 10 was not named by a 103, so its flag stays set and its value 30 is sent at the
  // jump.
  EXPECT_EQ(blocks_[0][768 + 7], 0);
  EXPECT_EQ(blocks_[0][768 + 10], 1);
  // Replaying prepares the song again: all flags set.
  const std::vector<Msg> again = Play(h, 1);
  EXPECT_EQ(blocks_[0][768 + 7], 0);  // cleared again by tick 0
  EXPECT_EQ(Show(again), Show({M(0, {0x90, 60, 1}), M(0, {0x91, 61, 1})}));
}

TEST_F(MidiTest, GlobalLoopAndBranchMoveEveryTrackButTrackZero) {
  // Track 2 ends a global loop (111, count 2: taken once) at tick 10 and
  // branches globally (114 with 5: id 0x85) at 40; tracks 1 and 2 jump,
  // track 0 plays on. Jumps restore the program (flag 108 is set).
  song::Events t0;
  t0.At(0, {0x90, 1, 1}).At(15, {0x90, 2, 1}).End(40);
  song::Events t1;
  t1.At(0, {0x91, 10, 1}).At(5, {0x91, 11, 1});
  // Here gives the place of the next event, including its delta. A jump at tick 40 therefore
  // counts the following 30 again and note 12 sounds at tick 70, though without the jump it would
  // have come at 45.
  const std::uint32_t t1_branch = t1.Here();
  t1.At(30, {0x91, 12, 1}).End(30);
  song::Events t2;
  t2.At(0, {0x92, 20, 1}).At(10, {0xB2, 111, 1}).At(20, {0xB2, 114, 5});
  const std::uint32_t t2_branch = t2.Here();
  t2.At(0, {0x92, 21, 1}).End(30);
  // The fields are target, id, program, loop count and controllers. The ids tie the tracks
  // together: controller 111 with value 1 finds id 1 in tracks 1 and 2, and each track goes to its
  // own target.
  song::Branch l1{0, 1, 0, 2, {}}, l2{0, 1, 0, 2, {}};
  song::Branch g1{t1_branch, 0x85, 0, 255, {}}, g2{t2_branch, 0x85, 0, 255, {}};
  const unsigned h = Prepare(Of({OneTrack(t0), OneTrack(t1, {l1, g1}), OneTrack(t2, {l2, g2})}));
  const std::vector<Msg> want = {
      M(0, {0x90, 1, 1}),   M(0, {0x91, 10, 1}), M(0, {0x92, 20, 1}), M(5, {0x91, 11, 1}),
      // 111 at 10: both jump (track 1 had run this tick: it runs again)
      M(10, {0xC1, 0}),     M(10, {0xC2, 0}),    M(10, {0x92, 20, 1}), M(10, {0x91, 10, 1}),
      M(15, {0x90, 2, 1}),  M(15, {0x91, 11, 1}),
      // 111 at 20 finds the count at 1: it goes to 0, no jump; 114 at 40
      M(40, {0xC1, 0}),     M(40, {0xC2, 0}),    M(40, {0x92, 21, 1}), M(70, {0x91, 12, 1}),
  };
  EXPECT_EQ(Show(Play(h, 200)), Show(want));
  EXPECT_NE(sos::MidiSongDone(h), 0u);  // track 1 ended last, at 100
}

TEST_F(MidiTest, LoopCountSetBy109FromTheNextController) {
  // The record says endless; 109 with 110 makes it 3: two loops, then on.
  song::Events e;
  e.At(0, {0xB0, 109, 1}).At(0, {0xB0, 110, 3});
  // The target lies after the 109 and 110 pair. If the loop ran back over them, the count would be
  // set to 3 on each pass and the song would not end.
  const std::uint32_t target = e.Here();
  e.At(0, {0x90, 60, 1}).At(5, {0xB0, 117, 1}).End(0);
  song::Branch b{target, 1, 4, 255, {}};
  const unsigned h = Prepare(Of({OneTrack(e, {b})}));
  // The count goes from 3 to 2 at tick 5 and to 1 at tick 10, with a jump each time. At tick 15 it
  // is found at 1, so there is no jump and the track ends.
  EXPECT_EQ(Show(Play(h, 60)), Show({M(0, {0x90, 60, 1}), M(5, {0xC0, 4}), M(5, {0x90, 60, 1}),
                                     M(10, {0xC0, 4}), M(10, {0x90, 60, 1})}));
  EXPECT_NE(sos::MidiSongDone(h), 0u);
}

TEST_F(MidiTest, DriverSelectionDropsTracks) {
  struct Case {
    unsigned driver;
    std::vector<std::uint8_t> notes;  // tracks heard, by their note
  } cases[] = {{0xA009, {0, 2, 3, 4}}, {0xA001, {0, 1, 5}}, {0xA002, {0, 2, 4}}};
  // Each track names up to two devices. Track 0 names none and is heard with every driver tried;
  // tracks 4 and 5 are matched by their second device alone, the first being one that none of
  // these drivers serves.
  const std::uint32_t devices[6][2] = {{0, 0},      {0xA000, 0}, {0xA002, 0},
                                       {0xA009, 0}, {0x1234, 0xA002}, {0x1234, 0xA001}};
  for (const Case& c : cases) {
    // The driver from SetUp or from the previous case still holds the handle, and opening another
    // one before releasing it would be refused.
    sos::MidiUninitDriver(driver_, 1);
    OpenDriver(c.driver);
    std::vector<song::Track> tracks;
    for (int i = 0; i < 6; ++i) {
      song::Track t = OneTrack(song::Events().At(0, {0x90, std::uint8_t(i), 1}).End(1));
      t.devices[0] = devices[i][0];
      t.devices[1] = devices[i][1];
      tracks.push_back(t);
    }
    const unsigned h = Prepare(Of(tracks));
    std::vector<std::uint8_t> heard;
    // Each track plays its own index as its note, so the second byte tells which tracks were kept.
    for (const Msg& m : Play(h, 5)) heard.push_back(m.bytes[1]);
    EXPECT_EQ(heard, c.notes) << std::hex << c.driver;
  }
}

TEST_F(MidiTest, SignatureRefusedWithoutASlotAndTheNinthSong) {
  std::string bad = song::Write(Of({OneTrack(song::Events().End())}));
  bad[13] = '4';
  unsigned h = 0;
  // Ten refusals are more than the eight slots there are. Had a refused song kept its slot, the
  // loop below would not get handles 0 to 7 in order.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(sos::MidiInitSong(reinterpret_cast<std::uint8_t*>(bad.data()), std::uint32_t(bad.size()),
                                kMap, &h),
              sos::kErrDataNotValid);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(Prepare(Of({OneTrack(song::Events().End())})), i);
  std::string ninth = song::Write(Of({OneTrack(song::Events().End())}));
  EXPECT_EQ(sos::MidiInitSong(reinterpret_cast<std::uint8_t*>(ninth.data()), std::uint32_t(ninth.size()),
                              kMap, &h),
            11u);
  EXPECT_STREQ(sos::MidiErrorText(11), "No Handles Available");
  EXPECT_STREQ(sos::MidiErrorText(14), "Data Is Not Valid");
}

TEST_F(MidiTest, DamagedBlocksAreRefused) {
  const song::Song good = Of({OneTrack(song::Events().At(0, {0x90, 1, 1}).End(2),
                                       {song::Branch{0, 1, 0, 2, {{7, 1}}}})});
  const std::string base = song::Write(good);
  // Writes a 32-bit value with its lowest byte first, the byte order of the block's fields.
  auto at32 = [](std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
  };
  // The branch table's offset is stored at byte 32. Its two low bytes are enough for a song this
  // small.
  const std::size_t table = std::uint8_t(base[32]) | std::uint8_t(base[33]) << 8;
  // The cases overwrite the track count at 48, the rate at 56, the first track's length at 904 +
  // 4, or the branch table, which is a count byte followed by records with the target first and
  // the controller list's offset 12 bytes in. Offsets such as 0xFFFFFFF0 lie near the top of the
  // range, so a bounds check that added a length in 32 bits would wrap round and accept them.
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"cut inside the header", [](std::string& s) { s.resize(900); }},
      {"17 tracks", [&](std::string& s) { at32(s, 48, 17); }},
      {"no tracks", [&](std::string& s) { at32(s, 48, 0); }},
      {"rate 0", [&](std::string& s) { at32(s, 56, 0); }},
      {"track past the end", [&](std::string& s) { at32(s, 904 + 4, 1u << 20); }},
      {"track shorter than its header", [&](std::string& s) { at32(s, 904 + 4, 4); }},
      {"branch table past the end", [&](std::string& s) { at32(s, 32, 0xFFFFFFF0u); }},
      {"branch count past the end", [&](std::string& s) { s[table] = char(200); }},
      {"branch target outside the track", [&](std::string& s) { at32(s, table + 1, 1000); }},
      {"controller list outside", [&](std::string& s) { at32(s, table + 1 + 12, 0xFFFFFFFFu); }},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy of the good block, so a refusal can come only from that
    // case's own change.
    std::string b = base;
    c.damage(b);
    unsigned h = 0;
    EXPECT_EQ(sos::MidiInitSong(reinterpret_cast<std::uint8_t*>(b.data()), std::uint32_t(b.size()), kMap, &h),
              sos::kErrDataNotValid)
        << c.what;
  }
}

TEST_F(MidiTest, SongsThatNeverEndOrLoopOnThemselvesStopCleanly) {
  // A local branch onto itself with delta 0: the tick's work is bounded and
  // the song stops. A track without an end runs off its chunk and ends.
  song::Events spin;
  // The jump returns to the start in the same tick, so no time ever passes. Only the limit on
  // events per tick ends the work, and the song then has to report itself done.
  spin.At(0, {0x90, 1, 1}).At(0, {0xB0, 121, 1});
  const unsigned h1 = Prepare(Of({OneTrack(spin, {song::Branch{0, 1, 0, 255, {}}})}));
  std::vector<Msg> got = Play(h1, 3);
  EXPECT_NE(sos::MidiSongDone(h1), 0u);
  EXPECT_LE(got.size(), std::size_t(sos::Song::kMaxEventsPerTick));
  song::Track open = OneTrack(song::Events().At(2, {0x90, 2, 1}));
  const unsigned h2 = Prepare(Of({open}));
  got = Play(h2, 5);
  // The first song still holds its slot although it has stopped, so the expected message must
  // carry h2 and not the default slot.
  EXPECT_EQ(Show(got), Show({M(2, {0x90, 2, 1}, h2)}));
  EXPECT_NE(sos::MidiSongDone(h2), 0u);
}

TEST_F(MidiTest, PauseMuteVolumeAndTempo) {
  song::Events e;
  e.At(0, {0xB0, 7, 100}).At(0, {0x90, 60, 100}).At(10, {0x90, 62, 100}).At(10, {0x90, 64, 100}).End(10);
  const unsigned h = Prepare(Of({OneTrack(e)}));
  // Started directly and not through Play, because the calls under test fall between several runs
  // and the record has to be collected over all of them.
  ASSERT_EQ(sos::MidiStartSong(h), 0u);
  Run(5);
  // Paused: sounding notes stop, time stands still for the song.
  ASSERT_EQ(sos::MidiPauseSong(h, 0), 0u);
  Run(50);
  ASSERT_EQ(sos::MidiResumeSong(h), 0u);
  ASSERT_EQ(sos::MidiSetSongVolume(h, 51), 0u);  // a fifth
  ASSERT_EQ(sos::MidiMuteSong(h), 0u);
  Run(10);
  ASSERT_EQ(sos::MidiUnmuteSong(h), 0u);
  ASSERT_EQ(sos::MidiAlterSongTempo(h, 200), 0u);  // twice as fast: 10 ticks in 5
  Run(5);
  // Ticks are those of the song, so the 50 spent paused do not count and everything from the pause
  // to the mute is stamped 5. The volume is resent as 100 * 51 / 255 = 20. Note 62 at tick 10
  // falls in the muted stretch, which lasts to tick 15; five timer ticks at double tempo then
  // reach 25 and pass note 64 at 20.
  const std::vector<Msg> want = {M(0, {0xB0, 7, 100}), M(0, {0x90, 60, 100}), M(5, {0xB0, 123, 0}),
                                 M(5, {0xB0, 7, 20}),  M(5, {0xB0, 123, 0}),  M(20, {0x90, 64, 100})};
  EXPECT_EQ(Show(sos::testing::TakeRecordedMidi()), Show(want));
  // 255 is full volume, so 256 is the first value out of range.
  EXPECT_EQ(sos::MidiSetSongVolume(h, 256), sos::kErrInvalidParameter);
  EXPECT_EQ(sos::MidiPauseSong(7, 0), sos::kErrInvalidHandle);
}

TEST_F(MidiTest, DriverAndBankChecks) {
  sos::MidiSettings wrong_port = {0x330, 0};
  sos::MidiConfig config = {};
  unsigned h = 0;
  // The driver from SetUp is still open and the port is wrong as well; the answer shows that the
  // free handle is checked first. Once the handle is released, the same call reports the port
  // instead.
  EXPECT_EQ(sos::MidiInitDriver(0xA009, &wrong_port, &config, &h), sos::kErrNoFreeHandle);
  sos::MidiUninitDriver(driver_, 1);
  EXPECT_EQ(sos::MidiInitDriver(0xA009, &wrong_port, &config, &h), sos::kErrNoHardware);
  sos::MidiSettings right = {0x388, 0};
  // The virtual card still reports 0xA009 from SetUp, so asking for 0xA000 fails even with the
  // right port.
  EXPECT_EQ(sos::MidiInitDriver(0xA000, &right, &config, &h), sos::kErrNoDevice);
  ASSERT_EQ(sos::MidiInitDriver(0xA009, &right, &config, &driver_), 0u);
  // The smallest bank that is accepted: the signature, a kind byte that may be 'M' or 'D', two
  // more header bytes and zeros for the rest. The size must match exactly, so one byte less or
  // more is refused below.
  std::string bank(sos::kBankBytes, '\0');
  std::memcpy(bank.data(), "QPXOPLBK", 8);
  bank[8] = 'M';
  bank[9] = 1;
  bank[10] = char(128);
  auto set = [&](const std::string& b) {
    return sos::MidiSetInstrumentData(driver_, reinterpret_cast<const std::uint8_t*>(b.data()),
                                      std::uint32_t(b.size()));
  };
  EXPECT_EQ(set(bank), 0u);
  std::string drums = bank;
  drums[8] = 'D';
  EXPECT_EQ(set(drums), 0u);
  EXPECT_EQ(set(bank.substr(0, bank.size() - 1)), sos::kErrBankNotValid);
  EXPECT_EQ(set(bank + "x"), sos::kErrBankNotValid);
  std::string other = bank;
  other[8] = 'X';
  EXPECT_EQ(set(other), sos::kErrBankNotValid);
  EXPECT_EQ(sos::MidiSetInstrumentData(driver_, nullptr, 0), sos::kErrBankNotValid);
}

}  // namespace
