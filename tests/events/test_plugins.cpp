// The keyboard and mouse plug-ins, loaded from "oxa.ini" and driven through
// the virtual PC's host input as a player drives them: keys through the
// keyboard controller and INT 09h, the pointer through the mouse driver's
// interrupt-time handler; repeats on the virtual clock; remapping; stored
// settings; playback moving the pointer; unloading while input arrives.
#include <atomic>
#include <thread>

#include "clock/clock.h"
#include "evt_test.h"
#include "input/keyboard.h"
#include "input/mouse.h"
#include "irq/irq.h"

namespace {

using namespace evt_test;
namespace pc = qpx::pc;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// An unknown name fails the test with that name in the message and yields 0. EXPECT is used
// because ASSERT cannot stand in a function that returns a value.
std::uint16_t Hid(const char* name) {
  std::uint16_t k = 0;
  EXPECT_TRUE(pc::keyboard::HostKeyFromName(name, &k)) << name;
  return k;
}

// Presses (+name), releases (-name) or taps (name) host keys, in order.
void Keys(const std::vector<const char*>& keys) {
  for (const char* k : keys) {
    if (*k == '+' || *k == '-') {
      // The sign is skipped for the name lookup, so "+LeftShift" presses "LeftShift" and
      // "-LeftShift" releases it.
      pc::keyboard::InjectHostKey(Hid(k + 1), *k == '+');
    } else {
      pc::keyboard::InjectHostKey(Hid(k), true);
      pc::keyboard::InjectHostKey(Hid(k), false);
    }
    // Each entry is carried through the interrupt before the next one starts, so the events keep
    // the order of the list.
    pc::irq::Flush();
  }
}

// One frame's events, without the brackets, as {type, data1, data2}.
std::vector<QPXEventRecord> Frame() {
  // No time passes here, unlike in the pad tests: keys and pointer arrive by interrupt, and a
  // flush is enough. A held key therefore cannot repeat merely because a frame is taken.
  pc::irq::Flush();
  g_seen.clear();
  QPXEvent::Process();
  std::vector<QPXEventRecord> events;
  for (const QPXEventRecord& e : g_seen)
    if (e.type != QPX_EV_FRAME_START && e.type != QPX_EV_FRAME_END) events.push_back(e);
  return events;
}

class Plugins : public EventTest {
 protected:
  // Keyboard and mouse state belong to the process, so modifiers, Caps Lock or pointer ranges left
  // by one test would change the next one's events without these resets.
  void SetUp() override {
    EventTest::SetUp();
    ASSERT_TRUE(pc::clock::Select(pc::clock::Mode::kVirtual));
    pc::keyboard::ResetKeyboard();
    pc::mouse::ResetMouse();
  }
  void Start(std::vector<std::string> ini = {}) {
    // The order counts: the plug-ins install in the order of their numbers, and the expected
    // output below names the keyboard first. The caller's lines follow, so a section heading among
    // them does not swallow these.
    ini.insert(ini.begin(), {"inputs=2", "input1=keyb.dll", "input2=mouse.dll"});
    WriteIni(ini);
    CaptureStdout();
    const sbyte ok = QPXEvent::Init();
    EXPECT_EQ(GetCapturedStdout(),
              "Installing 'Keyboard' Ver. 1.0 : OK\nInstalling 'Mouse' Ver. 1.0 : OK\n");
    ASSERT_TRUE(ok);
    QPXEvent::AddHandler(Recorder);
  }
};

constexpr dword kNone = QPX_EV_NO_CHAR;
dword P(dword key) { return QPXKeyPress(key); }
dword R(dword key) { return QPXKeyRelease(key); }

// The keys are in the notation of Keys. The events must match exactly, in order and with nothing
// extra.
struct KeyCase {
  const char* why;
  std::vector<const char*> keys;
  std::vector<QPXEventRecord> events;
};
// GoogleTest finds this by its name and prints a failing case by its description instead of as raw
// bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.why; }

class KeyboardKeys : public Plugins, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeyboardKeys, BecomeKeyEventsWithTheirCharacters) {
  Start();
  Keys(GetParam().keys);
  EXPECT_EQ(Frame(), GetParam().events);
}

// The third number of an event is the modifier state after it: 1 for Shift, 2 for Ctrl, 4 for Alt.
// Shift going down thus carries 1 and going up carries 0. The second is the character, which a
// release repeats; Ctrl+C gives 3, the control code of the third letter. A release has the type of
// its press plus one where no separate name exists, as with the quit key.
INSTANTIATE_TEST_SUITE_P(
    Typing, KeyboardKeys,
    testing::Values(
        KeyCase{"letter", {"A"}, {{P(QPX_KEY_A), 'a', 0}, {R(QPX_KEY_A), 'a', 0}}},
        KeyCase{"shifted",
                {"+LeftShift", "A", "1", "-LeftShift"},
                {{QPX_EV_SHIFT_DOWN, kNone, 1}, {P(QPX_KEY_A), 'A', 1}, {R(QPX_KEY_A), 'A', 1},
                 {P(QPX_KEY_1), '!', 1}, {R(QPX_KEY_1), '!', 1}, {QPX_EV_SHIFT_UP, kNone, 0}}},
        KeyCase{"both shifts are one modifier",
                {"+LeftShift", "+RightShift", "-LeftShift", "-RightShift"},
                {{QPX_EV_SHIFT_DOWN, kNone, 1}, {QPX_EV_SHIFT_UP, kNone, 0}}},
        KeyCase{"ctrl letter",
                {"+RightCtrl", "C", "-RightCtrl"},
                {{QPX_EV_CTRL_DOWN, kNone, 2}, {P(QPX_KEY_C), 3, 2}, {R(QPX_KEY_C), 3, 2},
                 {QPX_EV_CTRL_UP, kNone, 0}}},
        KeyCase{"alt", {"+LeftAlt", "-LeftAlt"}, {{QPX_EV_ALT_DOWN, kNone, 4}, {QPX_EV_ALT_UP, kNone, 0}}},
        KeyCase{"caps lock", {"CapsLock", "B"},
                {{P(QPX_KEY_CAPSLOCK), kNone, 0}, {R(QPX_KEY_CAPSLOCK), kNone, 0},
                 {P(QPX_KEY_B), 'B', 0}, {R(QPX_KEY_B), 'B', 0}}},
        KeyCase{"extended arrow", {"Up"}, {{P(QPX_KEY_UP), kNone, 0}, {R(QPX_KEY_UP), kNone, 0}}},
        KeyCase{"escape is the quit key", {"Escape"}, {{QPX_EV_QUIT_KEY, 27, 0}, {QPX_EV_QUIT_KEY + 1, 27, 0}}},
        KeyCase{"pause stops scripts", {"Pause"},
                {{QPX_EV_STOP_SCRIPT, kNone, 0}, {QPX_EV_STOP_SCRIPT + 1, kNone, 0}}},
        KeyCase{"enter and space", {"Enter", "Space"},
                {{P(QPX_KEY_ENTER), '\r', 0}, {R(QPX_KEY_ENTER), '\r', 0},
                 {P(QPX_KEY_SPACE), ' ', 0}, {R(QPX_KEY_SPACE), ' ', 0}}}));

// The BIOS still gets the keys (chained), so INT 16h reads them too.
TEST_F(Plugins, KeysStillReachTheBios) {
  Start();
  Keys({"B"});
  pc::RealModeRegs r{};
  // AH = 0 asks the BIOS for the next waiting key and takes it out of the buffer. The call would
  // wait if the plug-in had kept the key to itself.
  r.eax = 0x0000;
  pc::IssueRealModeInterrupt(0x16, &r);
  // AH holds the scan code 30h and AL the character 62h, hence 3062h.
  EXPECT_EQ(r.eax & 0xFFFF, 0x3062u) << "scan code 30h, 'b'";
  // The press and the release also reach the game, so neither reader takes the key from the other.
  EXPECT_EQ(Frame().size(), 2u);
}

TEST_F(Plugins, EscapeEndsTheGameThroughTheDefaultHandler) {
  Start();
  QPXEvent::RemoveHandler(Recorder);
  Keys({"Escape"});
  // The frame that sees Escape still returns true; the one after it tells the game to stop.
  EXPECT_TRUE(QPXEvent::Process());
  EXPECT_FALSE(QPXEvent::Process());
}

// Presses of A seen after `ms` of virtual time with the key held.
int RepeatsWhileHeld(std::int64_t ms) {
  // The first press is counted too, so a result of 1 means no repeats.
  Keys({"+A"});
  pc::clock::SleepForNs(ms * 1'000'000);
  Keys({"-A"});
  pc::clock::SleepForNs(2'000'000'000);  // nothing more after the release
  int presses = 0;
  // A repeat comes as another press event of the same type, with no release in between, so
  // counting presses counts repeats.
  for (const QPXEventRecord& e : Frame()) presses += e.type == P(QPX_KEY_A);
  return presses;
}

TEST_F(Plugins, AHeldKeyRepeatsAfterItsDelayAtItsRate) {
  Start();
  // 450 ms is short of the 500 ms delay, so only the press itself is seen.
  EXPECT_EQ(RepeatsWhileHeld(450), 1);
  // Repeats fall at 500, 600, 700, 800 and 900 ms. The next would be at 1000, and 950 lies well
  // between the two.
  EXPECT_EQ(RepeatsWhileHeld(950), 1 + 5) << "500 ms, then 10 a second";
  EXPECT_TRUE(QPXDevice::Cmd(QPX_DEVICE_KEYBOARD, QPX_KEYBOARD_SET_REPEAT, 250, 20));
  // At 20 a second the step is 50 ms: 250, 300 and so on up to 950 makes (950 - 250) / 50 + 1 = 15
  // repeats. Holding for 960 ms avoids ending exactly on the last one.
  EXPECT_EQ(RepeatsWhileHeld(960), 1 + 15);
  // Zero for both delay and rate turns repeating off, so even three seconds give one press.
  EXPECT_TRUE(QPXDevice::Cmd(QPX_DEVICE_KEYBOARD, QPX_KEYBOARD_SET_REPEAT, 0, 0));
  EXPECT_EQ(RepeatsWhileHeld(3000), 1);
  EXPECT_FALSE(QPXDevice::Cmd(QPX_DEVICE_KEYBOARD, 0x999, 0, 0));
}

TEST_F(Plugins, StoredSettingsComeBackForEveryObject) {
  Start();
  QPXDevice::Cmd(QPX_DEVICE_KEYBOARD, QPX_KEYBOARD_SET_REPEAT, 700, 5);
  QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_X_RANGE, 10, 100);
  QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_Y_RANGE, 20, 60);
  QPXMemFile file;
  ASSERT_TRUE(file.open("settings.bin", QPX_FILE_CREATE_UPDATE));
  ASSERT_TRUE(QPXDevice::StoreOn(file));
  // The settings are changed after storing, so the checks below can pass only if RestoreFrom
  // really brings the old ones back.
  QPXDevice::Cmd(QPX_DEVICE_KEYBOARD, QPX_KEYBOARD_SET_REPEAT, 250, 30);
  QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_X_RANGE, 0, 600);
  // Storing left the position behind the written data; restoring reads from the current position,
  // so it has to be rewound.
  file.position = 0;
  ASSERT_TRUE(QPXDevice::RestoreFrom(file));
  file.close();

  // Repeats fall at 700 and 900 ms; the next would be at 1100.
  EXPECT_EQ(RepeatsWhileHeld(1000), 1 + 2) << "700 ms, then 5 a second";
  // The point lies outside both restored ranges and is pulled to their upper ends, 100 and 60.
  // Under the range of 0 to 600 set after storing, x would have stayed 500.
  QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_POSITION, 500, 500);
  const pc::mouse::State s = pc::mouse::GetState();
  EXPECT_EQ(s.x, 100);
  EXPECT_EQ(s.y, 60);
}

TEST_F(Plugins, KeysAreRemappedFromTheRegistry) {
  // One entry for each kind of value: a key name, "none", an event number, and a word that means
  // nothing, which leaves R as it was.
  Start({"", "[Keyboard]", "W=Up", "Q=none", "E=0x40000010", "R=nonsense"});
  Keys({"W", "Q", "E", "R"});
  // Q gives nothing, so four taps make six events. W turned into Up loses its character, while E
  // keeps 'e' beside the plain event number, whose release is that number plus one.
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{P(QPX_KEY_UP), kNone, 0},
                                                  {R(QPX_KEY_UP), kNone, 0},
                                                  {0x40000010, 'e', 0},
                                                  {0x40000011, 'e', 0},
                                                  {P(QPX_KEY_R), 'r', 0},
                                                  {R(QPX_KEY_R), 'r', 0}}));
  // Mapping a key to 0 takes the mapping away, so W is W again.
  QPXDevice::Cmd(QPX_DEVICE_KEYBOARD, QPX_KEYBOARD_MAP_KEY, QPX_KEY_W, 0);
  Keys({"W"});
  EXPECT_EQ(Frame().front().type, P(QPX_KEY_W));
}

TEST_F(Plugins, ThePointerMovesAndClicksFromTheMouseDriver) {
  Start();
  QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_X_RANGE, 0, 639);
  QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_Y_RANGE, 0, 399);
  // Setting the ranges may itself move the pointer, so whatever that caused is discarded before
  // the checks.
  Frame();
  pc::mouse::InjectPosition(100, 50);
  pc::irq::Flush();
  // The expected point is what the driver reports, not 100, 50, so the test does not depend on how
  // the host's position is turned into the driver's.
  const pc::mouse::State at = pc::mouse::GetState();
  pc::mouse::InjectButton(pc::mouse::kLeft, true);
  // A flush after each step lets the handler see every change by itself; the button word in the
  // events then goes 1, 0, 2.
  pc::irq::Flush();
  pc::mouse::InjectButton(pc::mouse::kLeft, false);
  pc::irq::Flush();
  pc::mouse::InjectButton(pc::mouse::kRight, true);
  pc::irq::Flush();
  const dword xy = QPXPointerXY(at.x, at.y);
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{QPX_EV_POINTER_MOVED, xy, 0},
                                                  {QPX_EV_BUTTON1_DOWN, xy, 1},
                                                  {QPX_EV_BUTTON1_UP, xy, 0},
                                                  {QPX_EV_BUTTON2_DOWN, xy, 2}}));

  EXPECT_TRUE(QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_POSITION, 320, 200));
  EXPECT_EQ(pc::mouse::GetState().x, 320);
  EXPECT_EQ(pc::mouse::GetState().y, 200);
  // A range whose lower end is above its upper end is refused, and so is a speed of 0 below.
  EXPECT_FALSE(QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_X_RANGE, 50, 10));
  EXPECT_FALSE(QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_SPEED, 0, 8));

  QPXDevice::Show();
  EXPECT_TRUE(pc::mouse::GetState().visible);
  QPXDevice::Hide();
  EXPECT_FALSE(pc::mouse::GetState().visible);
}

TEST_F(Plugins, PlaybackMovesTheMousePointer) {
  Start();
  QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_X_RANGE, 0, 639);
  QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_Y_RANGE, 0, 399);
  std::string script;
  // The words are one script block: no idle frames, one event, then its type, position and third
  // word. The inner loop writes each word low byte first.
  for (dword w : {0u, 1u, QPX_EV_POINTER_MOVED, QPXPointerXY(123, 45), 0u})
    for (int i = 0; i < 4; ++i) script += char(w >> (8 * i));
  qpx::test::WriteFile("move.scr", script);
  ASSERT_TRUE(QPXEvent::PlayFile("move.scr"));
  pc::mouse::InjectPosition(600, 300);  // live: moves the driver, but its event is dropped
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{QPX_EV_POINTER_MOVED, QPXPointerXY(123, 45), 0}}));
  // Playing the event also sets the driver's pointer, which overrides the live move to 600, 300.
  EXPECT_EQ(pc::mouse::GetState().x, 123);
  EXPECT_EQ(pc::mouse::GetState().y, 45);
}

// Input keeps arriving on the interrupt context while the plug-ins are
// loaded and unloaded: closing unhooks them (waiting for a running call)
// before their libraries go.
TEST_F(Plugins, UnloadingWhileInputArrivesIsSafe) {
  // Start is not used, because Init runs many times here and no handler needs to record the
  // events.
  WriteIni({"inputs=2", "input1=keyb.dll", "input2=mouse.dll"});
  std::atomic<bool> stop{false};
  std::thread player([&] {
    for (int i = 0; !stop; ++i) {
      // Even steps press A and odd ones release it, so each unloading can meet the key in either
      // state.
      pc::keyboard::InjectHostKey(Hid("A"), i % 2 == 0);
      pc::mouse::InjectPosition(i % 640, i % 400);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  for (int round = 0; round < 40; ++round) {
    CaptureStdout();
    ASSERT_TRUE(QPXEvent::Init());
    GetCapturedStdout();
    QPXEvent::Process();
    QPXEvent::Deinit();
  }
  // The thread uses `stop` by reference, so it must have ended before this function returns. The
  // flush then works off input still pending, so that none is left for the next test.
  stop = true;
  player.join();
  pc::irq::Flush();
}

}  // namespace
