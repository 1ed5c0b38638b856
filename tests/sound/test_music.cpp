// QPXMusic and QPXMusicJukeBox on the kit's MIDI service, heard through the
// "record" synth on the virtual clock: songs in a library image under
// "/CDDATA/SOUNDS", each known by its one note.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "core/src/internal.h"
#include "settings.h"
#include "snd_qv9m.h"
#include "sos/card.h"
#include "sos/midi_testing.h"
#include "sos/sos_testing.h"
#include "sos/synth.h"
#include "tests/support/temp_dir.h"
#include "tools/song/song_writer.h"

namespace {

namespace fs = std::filesystem;
namespace sos = qpx::pc::sos;
using JB = QPXMusicJukeBox;

constexpr unsigned kRate = 100;

// A song of one note `note` lasting `ticks`.
std::string SongOf(std::uint8_t note, std::uint32_t ticks) {
  qpx::song::Song s;
  s.ticks_per_second = kRate;
  qpx::song::Track conductor, t;
  conductor.events = qpx::song::Events().End(ticks).bytes();
  t.events = qpx::song::Events().At(0, {0x90, note, 100}).At(ticks, {0x80, note, 0}).End().bytes();
  s.tracks = {conductor, t};
  return qpx::song::Write(s);
}

std::string Bank(char kind) {
  std::string b(sos::kBankBytes, '\0');
  std::memcpy(b.data(), "QPXOPLBK", 8);
  b[8] = kind;
  b[9] = 1;
  b[10] = char(128);
  return b;
}

class MusicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QPX_AUDIO", "none", 0);
    ::setenv("QPX_MIDI_SYNTH", "record", 1);
    ASSERT_TRUE(qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual));
    qpx::core::ResetForTests(32u << 20);
    QPXSystem::IsNT = 0;
    std::snprintf(QPXSystem::AppName, sizeof QPXSystem::AppName, "MUSTEST");
    sos::SetVirtualCard(sos::VirtualCard{});
    qpx::test::WriteFile("HMIMDRV.386", "QPX virtual sound driver: MIDI\n");
    old_cout_ = std::cout.rdbuf(out_.rdbuf());
    old_cerr_ = std::cerr.rdbuf(err_.rdbuf());
  }
  void TearDown() override {
    QPXMusic::Deinit();
    JB::Continue();  // the jukebox's flags outlive music
    JB::IsDone();
    while (QPXCallBackTimer::TimerOn) QPXCallBackTimer::Deinit();
    QPXUFSLib::Lib.destroy();
    std::cout.rdbuf(old_cout_);
    std::cerr.rdbuf(old_cerr_);
    ::unsetenv("QPX_MIDI_SYNTH");
    qpx::pc::ReloadSettings();
  }

  // The image with the songs "A.HMP" (note 1, 30 ticks), "B.HMP" (note 2,
  // 10 ticks), "C.HMP" (note 3, 20), "D.HMP" (note 4, 20) and the banks,
  // and "oxa.ini" with section [MIDI] `midi`.
  void Setup(const std::string& midi, bool banks = true) {
    fs::create_directories("img/CDDATA/SOUNDS");
    qpx::test::WriteFile("img/CDDATA/SOUNDS/A.HMP", SongOf(1, 30));
    qpx::test::WriteFile("img/CDDATA/SOUNDS/B.HMP", SongOf(2, 10));
    qpx::test::WriteFile("img/CDDATA/SOUNDS/C.HMP", SongOf(3, 20));
    qpx::test::WriteFile("img/CDDATA/SOUNDS/D.HMP", SongOf(4, 20));
    if (banks) {
      qpx::test::WriteFile("img/CDDATA/SOUNDS/MELODIC.BNK", Bank('M'));
      qpx::test::WriteFile("img/CDDATA/SOUNDS/DRUM.BNK", drum_.empty() ? Bank('D') : drum_);
    }
    qpx::test::WriteFile("oxa.ini", "[System]\r\nUFSMain=mus.ufs\r\n\r\n[MIDI]\r\n" + midi + "\r\n");
    QPXUFSLib* lib = new QPXUFSLib;
    ASSERT_TRUE(lib->open("mus.ufs"));
    ASSERT_TRUE(lib->add("img/CDDATA", "CDDATA"));
    ASSERT_TRUE(lib->save());
    delete lib;
    ASSERT_TRUE(QPXUFSLib::Init());
  }
  static std::string Fm() {
    return "DeviceID    = 0xA009\r\nDeviceName  =Test FM\r\nDevicePort  = 0x388\r\n";
  }
  void On() {
    Setup(Fm());
    ASSERT_TRUE(QPXMusic::Init());
    ASSERT_TRUE(QPXMusic::IsOn());
    Printed();
    sos::testing::TakeRecordedMidi();
  }
  static void Ticks(unsigned n) { sos::testing::RunTimers(std::uint64_t(n) * 1'000'000'000 / kRate); }
  // The notes started since the last call, in order.
  static std::vector<int> Notes() {
    std::vector<int> v;
    for (const auto& m : sos::testing::TakeRecordedMidi())
      if ((m.bytes[0] & 0xF0) == 0x90 && m.bytes[2]) v.push_back(m.bytes[1]);
    return v;
  }
  std::string Printed() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }
  std::string Errors() {
    std::string s = err_.str();
    err_.str("");
    return s;
  }

  std::string drum_;  // the drum bank's bytes, when not the good ones
  qpx::test::TempDir dir_;
  std::ostringstream out_, err_;
  std::streambuf* old_cout_ = nullptr;
  std::streambuf* old_cerr_ = nullptr;
};

TEST_F(MusicTest, StartUpFromTheRegistry) {
  struct Case {
    const char* what;
    std::string midi;
    bool banks, driver_file;
    std::string drum;
    int answer;
    bool on;
    std::string printed, errors;
  } cases[] = {
      {"no device id", "DeviceName  =X\r\n", true, true, "", 1, false, "", ""},
      {"no port", "DeviceID    = 0xA009\r\nDeviceName  =Test FM\r\n", true, true, "", 0, false,
       "QPX Music Settings: No legal configuration specified for Test FM.\n", ""},
      {"a device the card does not have", "DeviceID    = 0xA001\r\nDeviceName  =GM\r\nDevicePort  = 0x388\r\n",
       true, true, "", 1, false, "QPX Music Init Driver: sound device not found.\n", ""},
      {"no driver file", Fm(), true, false, "", 0, false, "", ""},
      {"no banks", Fm(), false, true, "", 0, false, "QPX Music Instrument: Bank Is Not Valid.\n", ""},
      {"a drum bank a byte too long", Fm(), true, true, Bank('D') + "x", 0, false,
       "QPX Music Drums: Bank Is Not Valid.\n", ""},
      {"on", Fm(), true, true, "", 1, true, "", "Device: Test FM, Port: 388h\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qpx::test::TempDir dir;
    drum_ = c.drum;
    if (c.driver_file) qpx::test::WriteFile("HMIMDRV.386", "QPX virtual sound driver: MIDI\n");
    Setup(c.midi, c.banks);
    EXPECT_EQ(QPXMusic::Init() != 0, c.answer != 0);
    EXPECT_EQ(QPXMusic::IsOn() != 0, c.on);
    EXPECT_EQ(Printed(), c.printed);
    EXPECT_EQ(Errors(), c.errors);
    EXPECT_EQ(QPXCallBackTimer::TimerOn, c.on ? 1 : 0);  // a failed start takes nothing
    QPXMusic::Deinit();
    EXPECT_EQ(QPXCallBackTimer::TimerOn, 0);
    QPXUFSLib::Lib.destroy();
  }
}

TEST_F(MusicTest, WhileOffEveryMemberAnswersTrue) {
  Setup("DeviceName  =none\r\n");
  ASSERT_TRUE(QPXMusic::Init());
  ASSERT_FALSE(QPXMusic::IsOn());
  QPXMusic m;
  EXPECT_TRUE(m.play());
  EXPECT_TRUE(m.stop());
  EXPECT_TRUE(m.isDone());
  EXPECT_TRUE(m.pause(0));
  EXPECT_TRUE(m.resume());
  EXPECT_TRUE(m.mute(1));
  EXPECT_TRUE(m.setVolume(3));
  EXPECT_TRUE(m.alterTempo(50));
  EXPECT_TRUE(m.free());
  EXPECT_TRUE(QPXMusic::SetVolume(10));
  EXPECT_EQ(QPXMusic::GetVolume(), 255);
  EXPECT_TRUE(QPXMusic::Reset());
  EXPECT_TRUE(QPXMusic::SetChannelStealing(0));
  EXPECT_TRUE(QPXMusic::StopAll());
  // The jukebox queues invalid songs; Process takes them away.
  JB::Play("A.HMP", 0);
  EXPECT_EQ(JB::Count(), 1u);
  JB::Process();
  EXPECT_EQ(JB::Count(), 0u);
  EXPECT_TRUE(JB::IsDone());
  QPXSystem::IsNT = 1;
  EXPECT_TRUE(QPXMusic::Init(0xA009, 0x388));
  EXPECT_FALSE(QPXMusic::IsOn());
  QPXSystem::IsNT = 0;
}

TEST_F(MusicTest, InitWithSettingsAndAgainWhileOn) {
  Setup(Fm());
  EXPECT_FALSE(QPXMusic::Init(0xA009, 0x330));  // no hardware there, no message
  EXPECT_EQ(Printed(), "");
  ASSERT_TRUE(QPXMusic::Init(0xA009, 0x388));
  EXPECT_EQ(Errors(), "");  // no "Device:" line
  JB::Play("A.HMP", 0);
  ASSERT_TRUE(QPXMusic::Init(0xA009, 0x388));  // shuts down first: the queue is emptied
  EXPECT_EQ(JB::Count(), 0u);
  EXPECT_EQ(QPXCallBackTimer::TimerOn, 1);
  EXPECT_TRUE(QPXMusic::SetVolume(100));
  EXPECT_EQ(QPXMusic::GetVolume(), 100);
  EXPECT_TRUE(QPXMusic::SetVolume(255));
}

TEST_F(MusicTest, PlayOnAPlayingSongAndTwoCopiesOfOneSong) {
  On();
  JB::Play("A.HMP", 2);  // the jukebox makes the song; we take a copy of it
  QPXMusic a = JB::Head().song;
  ASSERT_TRUE(a.isValid());
  QPXMusicJukeBox::Halt();
  sos::testing::TakeRecordedMidi();
  a.song &= ~QPXMusic::kActive;
  ASSERT_TRUE(a.play());
  EXPECT_TRUE(a.song & QPXMusic::kActive);
  Ticks(5);
  EXPECT_FALSE(a.play());  // still playing: not started again
  QPXMusic b = a;
  b.song &= ~QPXMusic::kActive;
  EXPECT_FALSE(b.play());  // the other copy plays it
  EXPECT_FALSE(b.song & QPXMusic::kActive);
  Ticks(10);
  EXPECT_EQ(Notes(), std::vector<int>({1}));
  Ticks(30);  // finished
  EXPECT_TRUE(b.play());  // starts it again, the flag stays with the first copy
  EXPECT_FALSE(b.song & QPXMusic::kActive);
  Ticks(2);
  EXPECT_EQ(Notes(), std::vector<int>({1}));
  EXPECT_FALSE(a.isDone());
  // pause answers false although it paused; resume false when it resumed.
  EXPECT_FALSE(a.pause(0));
  Ticks(100);
  EXPECT_FALSE(a.isDone());
  EXPECT_FALSE(a.resume());
  EXPECT_FALSE(b.pause(0));  // not active: nothing
  EXPECT_FALSE(b.stop());
  EXPECT_TRUE(a.stop());
  EXPECT_TRUE(a.isDone());
  EXPECT_FALSE(a.stop());
}

TEST_F(MusicTest, JukeBoxPlaysNowAndResumesTheInterruptedSong) {
  On();
  JB::Play("A.HMP", 0);
  Ticks(5);
  JB::Play("B.HMP", 0);  // b now; a waits second
  EXPECT_EQ(JB::Count(), 2u);
  Ticks(15);
  JB::Process();  // b has ended: removed, a from its beginning
  EXPECT_TRUE(JB::IsDone());
  EXPECT_FALSE(JB::IsDone());
  EXPECT_EQ(JB::Count(), 1u);
  Ticks(5);
  EXPECT_EQ(Notes(), std::vector<int>({1, 2, 1}));
  Ticks(40);
  JB::Process();
  EXPECT_EQ(JB::Count(), 0u);
  EXPECT_TRUE(JB::IsDone());
}

TEST_F(MusicTest, JukeBoxLoopsKeepsHaltsAndDrops) {
  On();
  JB::Play("A.HMP", 0);
  JB::Play("B.HMP", 0);
  JB::Play("C.HMP", 2);  // loop alone: the queue is emptied, c plays and repeats
  EXPECT_EQ(JB::Count(), 1u);
  JB::Play("D.HMP", 3);  // queued behind the loop
  EXPECT_EQ(JB::Count(), 2u);
  for (int i = 0; i < 3; ++i) {
    Ticks(25);
    JB::Process();
  }
  EXPECT_FALSE(JB::IsDone());
  EXPECT_EQ(Notes(), std::vector<int>({3, 3, 3}));  // at 0, 25 and 50; started again at 75
  JB::Halt();
  EXPECT_TRUE(JB::IsHalted());
  Ticks(30);
  JB::Process();  // halted: nothing
  EXPECT_EQ(Notes(), std::vector<int>({}));
  JB::Continue();  // the head from its beginning
  Ticks(5);
  EXPECT_EQ(Notes(), std::vector<int>({3}));
  JB::Drop();  // d plays; Drop does not say done
  EXPECT_FALSE(JB::IsDone());
  Ticks(5);
  EXPECT_EQ(Notes(), std::vector<int>({4}));
  EXPECT_EQ(JB::Count(), 1u);
}

TEST_F(MusicTest, ASongNotInTheLibrary) {
  On();
  JB::Play("NOPE.HMP", 0);
  EXPECT_EQ(Printed(), "QPX Init Song: Data Is Not Valid.\n");
  EXPECT_EQ(JB::Count(), 1u);
  JB::Process();
  EXPECT_EQ(JB::Count(), 0u);
  EXPECT_TRUE(JB::IsDone());
  // A looping invalid song stays until dropped.
  JB::Play("NOPE.HMP", 2);
  JB::Process();
  EXPECT_EQ(JB::Count(), 1u);
  JB::Drop();
  EXPECT_EQ(JB::Count(), 0u);
}

TEST_F(MusicTest, StopAllAndDeinitEmptyTheQueueAndFreeEverything) {
  Setup(Fm());
  ASSERT_TRUE(QPXMusic::Init());  // a first round, so the registry's own blocks are there
  QPXMusic::Deinit();
  const sdword before = QPXMem::MallocCount - QPXMem::FreeCount;
  const sdword bytes = QPXMem::GlobalSize;
  ASSERT_TRUE(QPXMusic::Init());
  sos::testing::TakeRecordedMidi();
  JB::Play("A.HMP", 0);
  JB::Play("B.HMP", 3);
  EXPECT_TRUE(QPXMusic::StopAll());
  EXPECT_EQ(JB::Count(), 0u);
  Ticks(5);
  EXPECT_EQ(Notes(), std::vector<int>({}));  // stopped before its first tick
  JB::Play("A.HMP", 0);
  Ticks(5);
  EXPECT_EQ(Notes(), std::vector<int>({1}));
  EXPECT_TRUE(QPXMusic::Deinit());
  EXPECT_FALSE(QPXMusic::IsOn());
  EXPECT_EQ(JB::Count(), 0u);
  EXPECT_EQ(QPXCallBackTimer::TimerOn, 0);
  // Every song's bytes went back to the library and the banks were freed.
  EXPECT_EQ(QPXMem::MallocCount - QPXMem::FreeCount, before);
  EXPECT_EQ(QPXMem::GlobalSize, bytes);
}

}  // namespace
