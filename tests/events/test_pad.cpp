// The game-controller plug-in on pads of the virtual PC: buttons and sticks
// as keys by default, the mapping of "[Pad]" and of commands, class-3
// events, and a pad that goes away.
#if defined(QPX_HAVE_SDL2)
#include <SDL.h>
#endif

#include "clock/clock.h"
#include "evt_test.h"
#include "input/pad.h"
#include "irq/irq.h"

namespace {

using namespace evt_test;
namespace pc = qpx::pc;
namespace pad = qpx::pc::pad;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The values equal SDL's own numbers for these buttons, so an injected button and one read through
// SDL mean the same thing here.
enum { kA = 0, kB = 1, kX = 2, kBack = 4, kDPadUp = 11 };
enum { kLeftX = 0, kLeftY = 1, kRightX = 2 };

class Pads : public EventTest {
 protected:
  // The pads' state outlives a test, so it is reset here and again in TearDown. The virtual clock
  // moves only when a test sleeps on it, which fixes when the pads are sampled.
  void SetUp() override {
    EventTest::SetUp();
    ASSERT_TRUE(pc::clock::Select(pc::clock::Mode::kVirtual));
    pad::ResetPads();
  }
  void TearDown() override {
    EventTest::TearDown();
    pad::ResetPads();
  }
  void Start(std::vector<std::string> ini = {}) {
    // The two input lines go in front of the caller's lines. A test's "[Pad]" heading therefore
    // comes after them and does not take them into its section.
    ini.insert(ini.begin(), {"inputs=1", "input1=joy.dll"});
    WriteIni(ini);
    // Capturing has to begin before Init, which prints the line while it loads the plug-in. The
    // capture ends before the ASSERT below, so a failed Init does not leave stdout redirected.
    CaptureStdout();
    const sbyte ok = QPXEvent::Init();
    EXPECT_EQ(GetCapturedStdout(), "Installing 'Game controller' Ver. 1.0 : OK\n");
    ASSERT_TRUE(ok);
    QPXEvent::AddHandler(Recorder);
  }
  // Lets the sampler see the pads (it runs 100 times a second), then one frame.
  std::vector<QPXEventRecord> Frame() {
    // 20 ms is two sampling periods at 100 a second, so at least one sample falls between the
    // injection and Process.
    pc::clock::SleepForNs(20'000'000);
    pc::irq::Flush();
    // Only what this one Process hands to Recorder is returned, since earlier events are dropped
    // here.
    g_seen.clear();
    QPXEvent::Process();
    std::vector<QPXEventRecord> events;
    for (const QPXEventRecord& e : g_seen)
      if (e.type != QPX_EV_FRAME_START && e.type != QPX_EV_FRAME_END) events.push_back(e);
    return events;
  }
};

constexpr dword kNone = QPX_EV_NO_CHAR;
dword P(dword key) { return QPXKeyPress(key); }
dword R(dword key) { return QPXKeyRelease(key); }

TEST_F(Pads, ButtonsAndTheLeftStickPressKeysByDefault) {
  pad::InjectAxis(0, kLeftX, 0);  // connected before the plug-in looks
  Start();
  pad::InjectButton(0, kA, true);
  pad::InjectButton(0, kDPadUp, true);
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{P(QPX_KEY_ENTER), '\r', 0}, {P(QPX_KEY_UP), kNone, 0}}));
  pad::InjectButton(0, kA, false);
  pad::InjectButton(0, kDPadUp, false);
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{R(QPX_KEY_ENTER), '\r', 0}, {R(QPX_KEY_UP), kNone, 0}}));

  pad::InjectAxis(0, kLeftX, -5000);  // inside the dead zone
  EXPECT_TRUE(Frame().empty());
  pad::InjectAxis(0, kLeftX, -20000);
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{P(QPX_KEY_LEFT), kNone, 0}}));
  // One jump from far left to far right gives two events. The old key is released before the new
  // one is pressed, so the game does not see Left and Right held together.
  pad::InjectAxis(0, kLeftX, 30000);
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{R(QPX_KEY_LEFT), kNone, 0}, {P(QPX_KEY_RIGHT), kNone, 0}}));

  // The right stick is the controller's own: class 3 with its value and pad.
  pad::InjectAxis(1, kRightX, -1234);
  // -1234 is nearer the centre than the -5000 ignored above, yet it is reported: the dead zone
  // does not hold back an axis delivered as a raw value. The cast keeps the sign bits in the
  // dword.
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{QPXPadAxis(kRightX), dword(-1234), 1}}));

  // The pad goes away: what it held is let go.
  pad::ResetPads();
  // The left stick still held Right on pad 0, so its release is made up. The raw axis of pad 1 was
  // last reported as -1234 and is reported once more as 0.
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{R(QPX_KEY_RIGHT), kNone, 0}, {QPXPadAxis(kRightX), 0, 1}}));
}

TEST_F(Pads, BackIsTheQuitKeyForAKeyboardGame) {
  Start();
  // With Recorder gone, the default handling gets the event. The steps of Frame are written out
  // below because it discards the result of Process, which is what counts here.
  QPXEvent::RemoveHandler(Recorder);
  pad::InjectButton(0, kBack, true);
  pc::clock::SleepForNs(20'000'000);
  pc::irq::Flush();
  EXPECT_TRUE(QPXEvent::Process());
  EXPECT_FALSE(QPXEvent::Process());
}

TEST_F(Pads, TheRegistryAndCommandsMapButtonsAndAxes) {
  // The values cover a key name, a plain event number, "none" for silence and "pad" for the raw
  // event. "LeftY+" names one half of the axis, so the entry reads as that half mapped to S.
  Start({"", "[Pad]", "A=Space", "B=0x40000020", "X=none", "Y=pad", "LeftX=pad", "LeftY+=S",
         "DeadZone=1000"});
  pad::InjectButton(0, kA, true);
  pad::InjectButton(0, kB, true);
  pad::InjectButton(0, kX, true);
  pad::InjectButton(0, 3, true);
  pad::InjectAxis(0, kLeftX, 77);
  pad::InjectAxis(0, kLeftY, 2000);
  // Five events come from six inputs, because X is silent. LeftX reports 77 although the dead zone
  // is 1000, while 2000 on LeftY presses S only because the dead zone was lowered from its
  // default.
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{P(QPX_KEY_SPACE), ' ', 0},
                                                  {0x40000020, kNone, 0},
                                                  {QPXPadButtonPress(3), 0, 0},
                                                  {QPXPadAxis(kLeftX), 77, 0},
                                                  {P(QPX_KEY_S), kNone, 0}}));
  EXPECT_TRUE(QPXDevice::Cmd(QPX_DEVICE_PAD, QPX_PAD_MAP, kA, QPX_KEY_F1));
  // Axis halves are numbered from 0x100, two to an axis: 0x100 + 2 * 1 + 1 = 0x103 is a half of
  // LeftY. After this command the stick's return to 0 below gives no event.
  EXPECT_TRUE(QPXDevice::Cmd(QPX_DEVICE_PAD, QPX_PAD_MAP, 0x100 + 2 * kLeftY + 1, 0xFFFFFFFF));
  EXPECT_FALSE(QPXDevice::Cmd(QPX_DEVICE_PAD, QPX_PAD_MAP, 99, 0));
  pad::InjectButton(0, kA, false);
  // A was held while its mapping changed, so the events of this release are discarded. The next
  // press shows the new key.
  Frame();
  pad::InjectButton(0, kA, true);
  pad::InjectAxis(0, kLeftY, 0);
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{P(QPX_KEY_F1), kNone, 0}}));
}

#if defined(QPX_HAVE_SDL2)
// The host's side: a virtual game controller of SDL's own, read through
// SDL's game-controller API by the platform.
TEST_F(Pads, AnSdlGameControllerPressesKeys) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  // Declaring the full set of axes and buttons lets the SDL_CONTROLLER_ constants serve directly
  // as indexes below.
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.name = "qpx test pad";
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  SDL_Joystick* joystick = SDL_JoystickOpen(index);
  ASSERT_NE(joystick, nullptr) << SDL_GetError();
  // The controller is attached before the plug-in loads, so it is there when the plug-in first
  // looks.
  Start();
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_B, 1);
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTY, 32767);
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{P(QPX_KEY_SPACE), ' ', 0}, {P(QPX_KEY_DOWN), kNone, 0}}));
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_B, 0);
  // The stick is still pushed down, so Down stays held and gives neither a repeat nor a release.
  EXPECT_EQ(Frame(), (std::vector<QPXEventRecord>{{R(QPX_KEY_SPACE), ' ', 0}}));
  // The plug-in is unloaded first, so it no longer reads the pad when the device is closed and
  // detached.
  QPXEvent::Deinit();
  SDL_JoystickClose(joystick);
  SDL_JoystickDetachVirtual(index);
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}
#endif

}  // namespace
