// Scripts: the blocks a recording writes, their timing when played, the
// playback filter, stopping by event, damaged files, and a run recorded and
// played back giving the handler the same events.
#include "evt_test.h"

namespace {

using namespace evt_test;
namespace fs = std::filesystem;

// Builds script bytes: each word becomes four bytes, low byte first, so 1 gives 01 00 00 00. Zero
// bytes are kept because the string is appended to char by char.
std::string Le(std::initializer_list<dword> words) {
  std::string s;
  for (dword w : words)
    for (int i = 0; i < 4; ++i) s += char((w >> (8 * i)) & 0xFF);
  return s;
}

class Scripts : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    ASSERT_TRUE(QPXEvent::Init());
    ASSERT_TRUE(QPXEvent::AddHandler(Recorder));
  }
  // The debug output, where playback says it has finished.
  std::string Debug() { return ReadFile(debug_); }

  // The order of these two members matters: env_ is built from debug_. Both exist before SetUp
  // runs, so the variable is already set when Init is called.
  const fs::path debug_ = fs::current_path() / "debug.txt";
  qpx::test::ScopedEnv env_{"QPX_DEBUG_OUTPUT", debug_.c_str()};
};

const dword kA = QPXKeyPress(QPX_KEY_A), kARelease = QPXKeyRelease(QPX_KEY_A);

// Frames 1 and 4 with input, as in the recording below.
void RecordFourFrames() {
  ASSERT_TRUE(QPXEvent::RecordFile("run.scr"));
  EXPECT_TRUE(QPXEvent::IsRecording());
  QPXEvent::Trigger(kA, 'a', 0);
  QPXEvent::Trigger(0x40000001, 1, 2);  // the game's own: not recorded
  QPXEvent::Trigger(kARelease, 'a', 0);
  QPXEvent::Process();
  // This frame has only an event of the game's own, so for the recording it is as idle as the
  // empty one after it.
  QPXEvent::Trigger(0x40000002, 0, 0);
  QPXEvent::Process();
  QPXEvent::Process();
  // A negative x checks that the sign survives the packing of both coordinates into one word.
  QPXEvent::Trigger(QPX_EV_POINTER_MOVED, QPXPointerXY(-3, 200), 1);
  QPXEvent::Process();
  QPXEvent::StopFile();
  EXPECT_FALSE(QPXEvent::IsRecording());
}

TEST_F(Scripts, ARecordingWritesOneBlockPerFrameWithInputAndItsIdleCount) {
  RecordFourFrames();
  // A block is the count of idle frames before it, the number of events, then three words for each
  // event. Frames 2 and 3 recorded nothing, so the second block starts with 2. The file is 8 + 5
  // words, 52 bytes.
  EXPECT_EQ(ReadFile("run.scr"),
            Le({0, 2, kA, 'a', 0, kARelease, 'a', 0}) +
                Le({2, 1, QPX_EV_POINTER_MOVED, QPXPointerXY(-3, 200), 1}));
}

TEST_F(Scripts, PlayingDeliversEachBlockInItsFrameAndMovesTheMouse) {
  RecordFourFrames();
  AddFake<0>(QPX_DEVICE_MOUSE, "Mouse", 1);
  ASSERT_TRUE(QPXEvent::PlayFile("run.scr"));
  EXPECT_TRUE(QPXEvent::IsPlaying());
  EXPECT_FALSE(QPXEvent::IsRecording());

  std::vector<std::vector<dword>> frames;
  // The fifth frame goes past the last block, so the end of the script has been noticed when the
  // state is checked.
  for (int f = 1; f <= 5; ++f) {
    g_seen.clear();
    QPXEvent::Process();
    frames.push_back(SeenTypes());
  }
  EXPECT_EQ(frames, (std::vector<std::vector<dword>>{
                        {kA, kARelease}, {}, {}, {QPX_EV_POINTER_MOVED}, {}}));
  // Of the three events played only the pointer move leads to a command.
  EXPECT_EQ(g_fakes[0].cmds, 1);
  EXPECT_EQ(g_fakes[0].a, QPX_MOUSE_SET_POSITION);
  EXPECT_EQ(int(g_fakes[0].b), -3);
  EXPECT_EQ(int(g_fakes[0].c), 200);
  EXPECT_FALSE(QPXEvent::IsPlaying());
  EXPECT_STREQ(QPXEvent::ScriptName, "");
  EXPECT_EQ(Debug(), "*** 'EVTTEST' has finished playing script file 'run.scr' ***\n");
}

TEST_F(Scripts, LiveInputIsFilteredDuringPlaybackButTheStopEventPasses) {
  // The second block waits for 1000 idle frames, which keeps the script playing through both
  // frames below.
  qpx::test::WriteFile("long.scr", Le({0, 1, kA, 'a', 0}) + Le({1000, 1, kA, 'b', 0}));
  ASSERT_TRUE(QPXEvent::PlayFile("long.scr"));
  QPXEvent::Trigger(QPXKeyPress(QPX_KEY_B), 'b', 0);          // live key: dropped
  QPXEvent::Trigger(QPX_EV_POINTER_MOVED, 0, 0);              // live pointer: dropped
  QPXEvent::Trigger(QPXPadButtonPress(0), 0, 0);              // live pad: dropped
  QPXEvent::Trigger(0x40000005, 0, 0);                        // the game's own: kept
  QPXEvent::Process();
  // The game's own event was queued before the frame began and comes ahead of the script's.
  EXPECT_EQ(SeenTypes(), (std::vector<dword>{0x40000005, kA}));

  g_seen.clear();
  QPXEvent::Trigger(QPX_EV_STOP_SCRIPT, QPX_EV_NO_CHAR, 0);
  QPXEvent::Trigger(0x40000006, 0, 0);
  QPXEvent::Process();
  EXPECT_EQ(SeenTypes(), (std::vector<dword>{0x40000006})) << "the stop event is not handed on";
  EXPECT_FALSE(QPXEvent::IsPlaying());
  // The finishing line is written only when a script runs to its end, not when an event stops it.
  EXPECT_EQ(Debug(), "") << "stopped, not finished";

  g_seen.clear();
  // With playback stopped, a live key gets through again.
  QPXEvent::Trigger(QPXKeyPress(QPX_KEY_B), 'b', 0);
  QPXEvent::Process();
  EXPECT_EQ(SeenTypes(), (std::vector<dword>{QPXKeyPress(QPX_KEY_B)}));
}

TEST_F(Scripts, AQuitInAScriptIsHandedOnAndEndsTheFrame) {
  qpx::test::WriteFile("quit.scr", Le({0, 2, QPX_EV_POINTER_MOVED, 0, 0, kA, 'a', 0}));
  QPXEvent::Trigger(QPX_EV_QUIT, 0, 0);
  QPXEvent::Process();  // not playing: the quit is not handed on
  EXPECT_TRUE(SeenTypes().empty());
  ASSERT_TRUE(QPXEvent::PlayFile("quit.scr"));
  g_seen.clear();
  QPXEvent::Trigger(QPX_EV_QUIT, 0, 0);
  // The live quit passes the playback filter. It was queued before the script's block, and since
  // it ends the frame, neither of the two events in that block is delivered.
  EXPECT_FALSE(QPXEvent::Process());
  EXPECT_EQ(SeenTypes(), (std::vector<dword>{QPX_EV_QUIT})) << "playing: handed on, then stop";
}

struct DamageCase {
  const char* why;
  std::string bytes;
  std::vector<dword> first_frame;  // what is still delivered
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.why; }


class DamagedScripts : public Scripts, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedScripts, EndPlaybackWithTheCorruptLine) {
  qpx::test::WriteFile("bad.scr", GetParam().bytes);
  ASSERT_TRUE(QPXEvent::PlayFile("bad.scr"));
  QPXEvent::Process();
  EXPECT_EQ(SeenTypes(), GetParam().first_frame);
  // Further frames let the idle count of a second block run out, so damage lying behind a good
  // first block is reached too.
  for (int f = 0; f < 3; ++f) QPXEvent::Process();
  EXPECT_FALSE(QPXEvent::IsPlaying());
  EXPECT_EQ(Debug(), "*** 'EVTTEST' has finished playing CORRUPT script file 'bad.scr' ***\n");
  EXPECT_FALSE(QPXEvent::IsRecording()) << "a finished script records nothing";
}

// The lengths given with the literals keep their zero bytes. A block is delivered whole or not at
// all: in "events cut" the first event is complete, but nothing is handed on, while in "second
// block cut" the good first block still plays. The case of 257 events has all 257 * 12 bytes
// present, so it is the count itself that is refused.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedScripts,
    testing::Values(DamageCase{"idle count cut", std::string("\0\0", 2), {}},
                    DamageCase{"event count cut", Le({0}) + std::string("\x01\0", 2), {}},
                    DamageCase{"events cut", Le({0, 2, kA, 'a', 0, kARelease}), {}},
                    DamageCase{"second block cut", Le({0, 1, kA, 'a', 0, 1, 1, kA}), {kA}},
                    DamageCase{"more events than a frame", Le({0, 257}) + std::string(257 * 12, 'x'),
                               {}},
                    DamageCase{"count from garbage", Le({0, 0xFFFFFFFF}), {}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "events cut"
      // becomes "events_cut".
      std::string name = info.param.why;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

TEST_F(Scripts, AnEmptyScriptFinishesAtOnce) {
  qpx::test::WriteFile("empty.scr", "");
  ASSERT_TRUE(QPXEvent::PlayFile("empty.scr"));
  QPXEvent::Process();
  EXPECT_FALSE(QPXEvent::IsPlaying());
  // Ending exactly between two blocks is a normal finish, so the word CORRUPT is absent; two stray
  // bytes would already bring it in.
  EXPECT_EQ(Debug(), "*** 'EVTTEST' has finished playing script file 'empty.scr' ***\n");
}

TEST_F(Scripts, BadNamesAreRefusedAndRecordNothing) {
  EXPECT_FALSE(QPXEvent::RecordFile(nullptr));
  EXPECT_FALSE(QPXEvent::PlayFile(nullptr));
  EXPECT_FALSE(QPXEvent::PlayFile("missing.scr"));
  EXPECT_STREQ(QPXEvent::ScriptName, "");
  EXPECT_FALSE(QPXEvent::IsRecording());
  // A frame with input after the refusals shows that none of them left a recording running, and
  // that trying to play a missing file does not create it.
  QPXEvent::Trigger(kA, 'a', 0);
  QPXEvent::Process();
  EXPECT_FALSE(fs::exists("missing.scr"));
  EXPECT_FALSE(QPXEvent::RecordFile("no/such/dir/x.scr"));
}

TEST_F(Scripts, TheStopEventEndsARecordingAndIsNeitherRecordedNorHandedOn) {
  ASSERT_TRUE(QPXEvent::RecordFile("stop.scr"));
  QPXEvent::Trigger(kA, 'a', 0);
  QPXEvent::Trigger(QPX_EV_STOP_SCRIPT, QPX_EV_NO_CHAR, 0);
  QPXEvent::Trigger(kARelease, 'a', 0);
  QPXEvent::Process();
  // The release was triggered after the stop event, yet it is handed on and recorded: the
  // recording ends with the frame, not at the event.
  EXPECT_EQ(SeenTypes(), (std::vector<dword>{kA, kARelease}));
  EXPECT_FALSE(QPXEvent::IsRecording());
  QPXEvent::Trigger(kA, 'b', 0);
  QPXEvent::Process();
  // The press of the second frame is missing from the file, which holds just the one block.
  EXPECT_EQ(ReadFile("stop.scr"), Le({0, 2, kA, 'a', 0, kARelease, 'a', 0}));
}

TEST_F(Scripts, PlayingWhileRecordingEndsTheRecording) {
  qpx::test::WriteFile("one.scr", Le({0, 1, kA, 'z', 0}));
  ASSERT_TRUE(QPXEvent::RecordFile("rec.scr"));
  ASSERT_TRUE(QPXEvent::PlayFile("one.scr"));
  EXPECT_STREQ(QPXEvent::ScriptName, "one.scr");
  QPXEvent::Process();
  QPXEvent::Process();
  EXPECT_STREQ(QPXEvent::ScriptName, "");
  QPXEvent::Trigger(kA, 'a', 0);
  QPXEvent::Process();
  // PlayFile ended the recording before any frame had been written, and the input after playback
  // does not start it again.
  EXPECT_EQ(ReadFile("rec.scr"), "");
}

TEST_F(Scripts, APlayedRunHandsTheHandlerWhatTheRecordedRunDid) {
  // The cheat is typed as 'G' and 'o' across several frames, with shift pressed for the first
  // letter only. Its event is the game's own, so it is not in the recording; playback has to bring
  // it about again from the replayed keys.
  QPXEvent::AddCheat("go", 0x40000042, 1, 2);
  auto input = [](int frame) {
    switch (frame) {
      case 2: QPXEvent::Trigger(QPX_EV_SHIFT_DOWN, QPX_EV_NO_CHAR, 0); break;
      case 3: QPXEvent::Trigger(QPXKeyPress(QPX_KEY_G), 'G', 0); break;
      case 6: QPXEvent::Trigger(QPX_EV_SHIFT_UP, QPX_EV_NO_CHAR, 0);
              QPXEvent::Trigger(QPXKeyPress(QPX_KEY_O), 'o', 0); break;
      case 9: QPXEvent::Trigger(QPX_EV_BUTTON1_DOWN, QPXPointerXY(10, 20), 1); break;
      default: break;
    }
  };
  ASSERT_TRUE(QPXEvent::RecordFile("round.scr"));
  std::vector<std::vector<QPXEventRecord>> recorded, played;
  for (int f = 1; f <= 12; ++f) {
    g_seen.clear();
    input(f);
    QPXEvent::Process();
    recorded.push_back(g_seen);
  }
  QPXEvent::StopFile();
  ASSERT_TRUE(QPXEvent::PlayFile("round.scr"));
  for (int f = 1; f <= 12; ++f) {
    g_seen.clear();
    // If the filter let these through, every input would arrive twice and the comparison would
    // fail.
    input(f);  // live input is ignored while the script plays
    QPXEvent::Process();
    played.push_back(g_seen);
  }
  // Whole records are compared, frame brackets included, so an event one frame early or late also
  // counts as a difference.
  EXPECT_EQ(played, recorded);
  // Index 6 is frame 7, the one after 'o' was typed. Its three records are the start of the frame,
  // the cheat's event and the end of the frame.
  EXPECT_EQ(recorded[6].size(), 3u) << "the cheat's event in frame 7";
}

}  // namespace
