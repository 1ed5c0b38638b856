// Host input reaching the virtual PC's devices: keys as scan codes through
// port 60h and INT 09h, the BIOS's INT 16h, and the mouse driver's INT 33h
// with its interrupt-time event handler.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extender/extender.h"
#include "input/host_input.h"
#include "input/keyboard.h"
#include "input/mouse.h"
#include "irq/irq.h"
#include "settings.h"

using namespace qpx::pc;

namespace {

RealModeRegs Int(std::uint8_t vector, std::uint32_t eax, std::uint32_t ebx = 0, std::uint32_t ecx = 0,
                 std::uint32_t edx = 0, std::uint16_t es = 0) {
  RealModeRegs r{};
  r.eax = eax;
  r.ebx = ebx;
  r.ecx = ecx;
  r.edx = edx;
  r.es = es;
  IssueRealModeInterrupt(vector, &r);
  return r;
}

// A program's INT 09h hook: records the byte of each IRQ 1 and chains to the
// BIOS, as DOS games do.
struct Hook {
  std::vector<std::uint8_t> bytes;
  InterruptHandler bios = nullptr;
  void* bios_context = nullptr;
};
Hook g_hook;

void Int09Hook(RealModeRegs& r, void*) {
  g_hook.bytes.push_back(InPort(0x60));
  // The byte stays in the buffer for the BIOS handler's own read.
  if (g_hook.bios) g_hook.bios(r, g_hook.bios_context);
}

class Keyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    keyboard::ResetKeyboard();
    g_hook.bytes.clear();
    g_hook.bios = SetInterruptHandler(0x09, Int09Hook, nullptr, &g_hook.bios_context);
  }
  void TearDown() override { SetInterruptHandler(0x09, g_hook.bios, g_hook.bios_context); }
};

std::uint16_t Key(const char* name) {
  std::uint16_t k = 0;
  EXPECT_TRUE(keyboard::HostKeyFromName(name, &k)) << name;
  return k;
}

TEST_F(Keyboard, KeysReachInt09AsSetOneScanCodes) {
  struct Case {
    const char* key;
    std::vector<std::uint8_t> down, up;
  };
  const Case cases[] = {
      {"A", {0x1E}, {0x9E}},
      {"escape", {0x01}, {0x81}},
      {"Right", {0xE0, 0x4D}, {0xE0, 0xCD}},
      {"KeypadEnter", {0xE0, 0x1C}, {0xE0, 0x9C}},
      {"RightCtrl", {0xE0, 0x1D}, {0xE0, 0x9D}},
      {"PrintScreen", {0xE0, 0x2A, 0xE0, 0x37}, {0xE0, 0xB7, 0xE0, 0xAA}},
      {"Pause", {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, {}},
  };
  for (const Case& c : cases) {
    g_hook.bytes.clear();
    keyboard::InjectHostKey(Key(c.key), true);
    keyboard::InjectHostKey(Key(c.key), false);
    irq::Flush();
    std::vector<std::uint8_t> want = c.down;
    want.insert(want.end(), c.up.begin(), c.up.end());
    EXPECT_EQ(g_hook.bytes, want) << c.key;
  }
  EXPECT_FALSE(keyboard::HostKeyFromName("NoSuchKey", nullptr));
}

TEST_F(Keyboard, Int16ReadsWhatInt09Stored) {
  // Shift+A, then Left (a grey key: E0h in the low byte only for AH=10h).
  keyboard::InjectHostKey(Key("LeftShift"), true);
  keyboard::InjectHostKey(Key("A"), true);
  keyboard::InjectHostKey(Key("A"), false);
  keyboard::InjectHostKey(Key("LeftShift"), false);
  keyboard::InjectHostKey(Key("A"), true);
  keyboard::InjectHostKey(Key("Left"), true);
  keyboard::InjectHostKey(Key("Left"), true);
  irq::Flush();
  RealModeRegs look = Int(0x16, 0x0100);
  EXPECT_EQ(look.eflags & 0x40, 0u) << "a key waits";
  EXPECT_EQ(look.eax & 0xFFFF, 0x1E41u);
  EXPECT_EQ(Int(0x16, 0x0000).eax & 0xFFFF, 0x1E41u);
  EXPECT_EQ(Int(0x16, 0x0000).eax & 0xFFFF, 0x1E61u);
  EXPECT_EQ(Int(0x16, 0x0000).eax & 0xFFFF, 0x4B00u);
  EXPECT_EQ(Int(0x16, 0x1000).eax & 0xFFFF, 0x4BE0u);
  EXPECT_NE(Int(0x16, 0x0100).eflags & 0x40, 0u) << "empty";
  // Shift state: left shift held shows in 0040:0017 bit 1.
  keyboard::InjectHostKey(Key("LeftShift"), true);
  irq::Flush();
  EXPECT_EQ(Int(0x16, 0x0200).eax & 0xFF, 0x02u);
  keyboard::InjectHostKey(Key("LeftShift"), false);
  irq::Flush();
  EXPECT_EQ(Int(0x16, 0x0200).eax & 0xFF, 0x00u);
}

// A plug-in unhooking INT 09h while keys arrive: once SetInterruptHandler
// returns, its handler is not running and its data may go (ASan and TSan
// watch the hammer).
struct PluginData {
  std::atomic<int> bytes{0};
};
PluginData* g_plugin = nullptr;
void PluginInt09(RealModeRegs&, void* context) {
  auto* d = static_cast<PluginData*>(context);
  InPort(0x60);
  d->bytes.fetch_add(1);
}

TEST_F(Keyboard, UnhookingInt09WaitsForARunningHandler) {
  std::atomic<bool> stop{false};
  std::thread host([&] {
    while (!stop.load()) {
      keyboard::InjectHostKey(0x04, true);
      keyboard::InjectHostKey(0x04, false);
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 300; ++round) {
    g_plugin = new PluginData;
    void* prev_context = nullptr;
    const InterruptHandler prev = SetInterruptHandler(0x09, PluginInt09, g_plugin, &prev_context);
    std::this_thread::yield();
    SetInterruptHandler(0x09, prev, prev_context);
    delete g_plugin;  // a call still running would touch freed memory
    g_plugin = nullptr;
  }
  stop = true;
  host.join();
  irq::Flush();
}

// The 0Ch handler, called on the interrupt context through a real-mode
// callback.
struct MouseCalls {
  std::mutex m;
  std::vector<RealModeRegs> calls;
  bool off_context = false;
};
MouseCalls g_mouse;

void MouseHandler(RealModeRegs& r, void*) {
  std::lock_guard<std::mutex> hold(g_mouse.m);
  if (!irq::AtInterruptTime()) g_mouse.off_context = true;
  g_mouse.calls.push_back(r);
}

TEST(Mouse, DriverReportsPositionButtonsAndCallsTheHandler) {
  mouse::ResetMouse();
  RealModeRegs r = Int(0x33, 0x0000);
  EXPECT_EQ(r.eax & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(r.ebx & 0xFFFF, 3u);
  const std::uint32_t cb = AllocateRealModeCallback(MouseHandler, nullptr);
  ASSERT_NE(cb, 0u);
  Int(0x33, 0x000C, 0, 0x7F, cb & 0xFFFF, std::uint16_t(cb >> 16));
  // Text mode at power-on: the picture is 640x400, the virtual screen 640x200.
  mouse::InjectPosition(100.5, 300);
  mouse::InjectButton(mouse::kLeft, true);
  irq::Flush();
  r = Int(0x33, 0x0003);
  EXPECT_EQ(r.ebx & 0xFFFF, 1u);
  EXPECT_EQ(r.ecx & 0xFFFF, 100u);
  EXPECT_EQ(r.edx & 0xFFFF, 150u);
  r = Int(0x33, 0x0005, 0);
  EXPECT_EQ(r.ebx & 0xFFFF, 1u) << "one press of the left button";
  EXPECT_EQ(Int(0x33, 0x0005, 0).ebx & 0xFFFF, 0u) << "the count resets when read";
  mouse::InjectButton(mouse::kLeft, false);
  irq::Flush();
  {
    std::lock_guard<std::mutex> hold(g_mouse.m);
    ASSERT_FALSE(g_mouse.calls.empty());
    const RealModeRegs& last = g_mouse.calls.back();
    EXPECT_NE(last.eax & 0x04, 0u) << "left released";
    EXPECT_EQ(last.ecx & 0xFFFF, 100u);
    EXPECT_EQ(last.edx & 0xFFFF, 150u);
    EXPECT_FALSE(g_mouse.off_context);
  }
  // Ranges clamp; 0Bh gives the mickeys since the last read.
  Int(0x33, 0x0007, 0, 10, 20);
  r = Int(0x33, 0x0003);
  EXPECT_EQ(r.ecx & 0xFFFF, 20u);
  Int(0x33, 0x000B);
  mouse::InjectPosition(0, 0);
  irq::Flush();
  r = Int(0x33, 0x000B);
  EXPECT_EQ(std::int16_t(r.ecx), -20);   // from x 20 (8 mickeys per 8 pixels)
  EXPECT_EQ(std::int16_t(r.edx), -300);  // from y 150 (16 per 8)
  Int(0x33, 0x000C, 0, 0, 0, 0);
  FreeRealModeCallback(cb);
}

// A captured pointer moves the mouse by mickeys: host pixels times the
// sensitivity setting, and the driver's ratio (8 per 8 pixels across, 16 per
// 8 down) turns them into positions.
TEST(Mouse, CapturedMotionScalesBySensitivityAndRatio) {
  struct Case {
    const char* sensitivity;  // QPX_MOUSE_SENSITIVITY, null for unset
    double dx, dy;
    int mickeys_x, mickeys_y, moved_x, moved_y;
  };
  const Case cases[] = {
      {nullptr, 10, 8, 10, 8, 10, 4},
      {"200", 10, 8, 20, 16, 20, 8},
      {"50", -12, -6, -6, -3, -6, -2},  // 98.5 is row 98
  };
  for (const Case& c : cases) {
    if (c.sensitivity) setenv("QPX_MOUSE_SENSITIVITY", c.sensitivity, 1); else unsetenv("QPX_MOUSE_SENSITIVITY");
    ReloadSettings();
    mouse::ResetMouse();
    Int(0x33, 0x0000);
    const RealModeRegs at = Int(0x33, 0x0003);
    Int(0x33, 0x000B);
    mouse::InjectMotion(c.dx, c.dy);
    const RealModeRegs m = Int(0x33, 0x000B);
    const RealModeRegs now = Int(0x33, 0x0003);
    SCOPED_TRACE(c.sensitivity ? c.sensitivity : "default");
    EXPECT_EQ(std::int16_t(m.ecx), c.mickeys_x);
    EXPECT_EQ(std::int16_t(m.edx), c.mickeys_y);
    EXPECT_EQ(int(now.ecx & 0xFFFF) - int(at.ecx & 0xFFFF), c.moved_x);
    EXPECT_EQ(int(now.edx & 0xFFFF) - int(at.edx & 0xFFFF), c.moved_y);
  }
  unsetenv("QPX_MOUSE_SENSITIVITY");
  ReloadSettings();
}

TEST(HostInput, WindowPixelsMapThroughTheLetterbox) {
  // A 320x200 picture shown 2x wide and 2.4x tall with a 16-pixel frame, in
  // a window wider than the picture (bars left and right).
  host::Letterbox box{900, 512, 114, 16, 640, 480, 320, 200};
  double x = 0, y = 0;
  EXPECT_TRUE(host::WindowToPicture(box, 114, 16, &x, &y));
  EXPECT_NEAR(x, 0.25, 1e-9);
  EXPECT_NEAR(y, 0.5 / 2.4, 1e-9);
  EXPECT_TRUE(host::WindowToPicture(box, 114 + 639, 16 + 479, &x, &y));
  EXPECT_EQ(int(x), 319);
  EXPECT_EQ(int(y), 199);
  EXPECT_FALSE(host::WindowToPicture(box, 50, 100, &x, &y)) << "on the bar";
  EXPECT_EQ(x, 0.0);
}

TEST(HostInput, InputFilesAreReadOrRefusedWithTheLine) {
  struct Case {
    const char* text;
    long events;  // -1: refused
    int line;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"# only a comment\n\n   \n", 0, 0},
      {"0 key down A\n10 key up a\n20 key tap Enter # comment\n", 4, 0},
      {"5 mouse move 1.5 2\r\n6 mouse motion -3 4\n7 mouse down right\n8 mouse up middle\n9 quit\n", 5, 0},
      {"10 key down A\nx key up A\n", -1, 2},
      {"10 key press A\n", -1, 1},
      {"10 key down Nope\n", -1, 1},
      {"10 mouse move 1\n", -1, 1},
      {"10 mouse down thumb\n", -1, 1},
      {"-5 quit\n", -1, 1},
      {"10 quit now\n", -1, 1},
      {"1e400 quit\n", -1, 1},
      {"10 jump\n", -1, 1},
  };
  for (const Case& c : cases) {
    int line = 0;
    std::string why;
    EXPECT_EQ(host::CheckInputScript(c.text, &line, &why), c.events) << c.text;
    if (c.events < 0) {
      EXPECT_EQ(line, c.line) << c.text;
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }
}

TEST(HostInput, QuitIsRequestedAndCleared) {
  ClearQuitRequest();
  EXPECT_FALSE(QuitRequested());
  PostQuit();
  EXPECT_TRUE(QuitRequested());
  ClearQuitRequest();
  EXPECT_FALSE(QuitRequested());
}

}  // namespace
