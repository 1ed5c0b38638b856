// The SDL2 presenter on a real X server: the window shows the card's picture
// with the border around it and mode 13h's tall pixels. Uses the DISPLAY it
// is given, or starts Xvfb on a free display; ImageMagick's `import` reads
// the window back.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "platform/host/display.h"
#include "platform/input/mouse.h"
#include "video_test_util.h"

// X11, D-Bus and Mesa keep process-lifetime allocations, some of them made
// from JIT-compiled code that no suppression can name; leak checking is off
// for this binary only (address and undefined-behaviour checks stay on).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
  return "detect_leaks=0";
}

namespace {

using namespace vt;
namespace video = qpx::pc::video;
namespace host = qpx::pc::host;

bool OnPath(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Xvfb on a display number it picks itself (-displayfd), stopped at the end.
class Xvfb {
 public:
  bool Start(const char* screen = "1024x768x24") {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[16] = {};
    std::size_t got = 0;
    while (got < sizeof buf - 1) {
      const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
      if (n <= 0 || std::memchr(buf, '\n', got + std::size_t(n)) != nullptr) {
        got += n > 0 ? std::size_t(n) : 0;
        break;
      }
      got += std::size_t(n);
    }
    close(fds[0]);
    if (pid_ < 0 || got == 0) return false;
    display_ = ":" + std::string(buf, std::strcspn(buf, "\n"));
    return true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool SdlBuiltIn() {
  std::size_t n = 0;
  const host::PresenterEntry* table = host::Presenters(&n);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::strcmp(table[i].name, "sdl") == 0) return true;
  }
  return false;
}

TEST(SdlWindow, ShowsThePictureWithBorderAndAspect) {
#if !defined(QPX_TEST_HAVE_PNG)
  GTEST_SKIP() << "libpng is needed to read the screenshot";
#else
  if (!SdlBuiltIn()) GTEST_SKIP() << "SDL2 presenter not built in";
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window";
  Xvfb xvfb;
  const char* have = std::getenv("DISPLAY");
  if (have == nullptr || *have == '\0') {
    if (!OnPath("Xvfb")) GTEST_SKIP() << "no DISPLAY and no Xvfb";
    ASSERT_TRUE(xvfb.Start());
    setenv("DISPLAY", xvfb.display().c_str(), 1);
  }
  // Whatever happens below, the window goes before the X server does.
  struct CloseWindow {
    ~CloseWindow() { host::StopDisplay(); }
  } close_window;
  TempDir dir;
  setenv("QPX_DISPLAY", "sdl", 1);
  setenv("QPX_SCALE", "1", 1);  // whatever the desktop, for the pixel positions below
  qpx::pc::ReloadSettings();
  UseCard("standard");
  host::StopDisplay();
  ASSERT_TRUE(host::StartDisplay());
  ASSERT_STREQ(host::DisplayName(), "sdl");

  // Mode 13h: rows 0-49 in colour 40, below them colour 41 on the left half
  // and 42 on the right; border colour 43.
  Int10(0x0013);
  DosBuffer buf;
  const std::uint8_t colours[] = {63, 0, 0, 0, 63, 0, 0, 0, 63, 63, 63, 0};
  qpx::pc::CopyToConventional(buf.ptr(), colours, sizeof colours);
  Int10(0x1012, 40, 4, 0, buf.segment(), 0);
  Int10(0x1001, 43 << 8);
  std::vector<std::uint8_t> pixels(320 * 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x) pixels[y * 320 + x] = y < 50 ? 40 : (x < 160 ? 41 : 42);
  qpx::pc::CopyToConventional(qpx::pc::RealPtr(0xA000, 0), pixels.data(), pixels.size());
  const std::uint64_t before = host::FramesShown();
  video::Present();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (host::FramesShown() == before && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(host::FramesShown(), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::string shot = dir.path() + "/window.png";
  const std::string cmd = "import -window qpx " + shot + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  host::StopDisplay();
  Image img;
  ASSERT_TRUE(ReadPng(shot, &img));
  // 336x256 logical (320x240 picture and an 8-pixel border), twice that.
  ASSERT_EQ(img.width, 672);
  ASSERT_EQ(img.height, 512);
  auto px = [&](int x, int y) {
    const std::uint8_t* p = &img.rgb[(std::size_t(y) * img.width + x) * 3];
    return std::uint32_t(p[0] << 16 | p[1] << 8 | p[2]);
  };
  const std::uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, yellow = 0xFFFF00;
  EXPECT_EQ(px(4, 4), yellow);
  EXPECT_EQ(px(667, 507), yellow);
  EXPECT_EQ(px(336, 4), yellow);
  EXPECT_EQ(px(100, 100), red);
  EXPECT_EQ(px(100, 400), green);
  EXPECT_EQ(px(500, 400), blue);
  // Edges: the picture starts 16 pixels in; row 50 of 200 lands 50 x 2.4
  // window rows down, because mode 13h pixels are 1.2 times as tall.
  auto first_row_not = [&](int x, int from, std::uint32_t colour) {
    for (int y = from; y < img.height; ++y)
      if (px(x, y) != colour) return y;
    return -1;
  };
  auto first_col_not = [&](int y, int from, std::uint32_t colour) {
    for (int x = from; x < img.width; ++x)
      if (px(x, y) != colour) return x;
    return -1;
  };
  EXPECT_NEAR(first_row_not(100, 0, yellow), 16, 1);
  EXPECT_NEAR(first_col_not(300, 0, yellow), 16, 1);
  EXPECT_NEAR(first_row_not(100, 16, red), 16 + 120, 2);
  EXPECT_NEAR(first_row_not(100, 200, green), 16 + 480, 2);
  EXPECT_NEAR(first_col_not(300, 16, green), 16 + 320, 1);
  EXPECT_NEAR(first_col_not(300, 400, blue), 16 + 640, 1);
  unsetenv("QPX_SCALE");
#endif
}

// A click at a window pixel under Xvfb (xdotool moves the real pointer)
// lands on the card pixel drawn there, through the letterbox: at the
// window's first size, wider with bars at the sides, and in full screen.
TEST(SdlWindow, ClicksLandOnTheCardPixelDrawnThere) {
  if (!SdlBuiltIn()) GTEST_SKIP() << "SDL2 presenter not built in";
  if (!OnPath("xdotool") || !OnPath("Xvfb")) GTEST_SKIP() << "xdotool and Xvfb are needed";
  // Always our own server: its screen size (1024x768) is part of the case.
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.Start());
  const std::string old_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  struct Restore {
    std::string display;
    ~Restore() {
      host::StopDisplay();
      if (display.empty()) unsetenv("DISPLAY"); else setenv("DISPLAY", display.c_str(), 1);
    }
  } restore{old_display};
  TempDir dir;  // F12's screenshot lands here
  setenv("QPX_DISPLAY", "sdl", 1);
  setenv("QPX_SCREENSHOT_DIR", dir.path().c_str(), 1);
  setenv("QPX_SCALE", "1", 1);  // the geometry below is for 672x512
  unsetenv("QPX_MOUSE_CAPTURE");
  qpx::pc::ReloadSettings();
  UseCard("standard");
  host::StopDisplay();
  ASSERT_TRUE(host::StartDisplay());
  Int10(0x0013);
  const std::uint64_t before = host::FramesShown();
  video::Present();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (host::FramesShown() == before && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(host::FramesShown(), before);
  qpx::pc::mouse::ResetMouse();

  auto shell = [](const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
  };
  std::string id;
  for (int i = 0; i < 100 && id.empty(); ++i) {
    id = shell("xdotool search --name '^qpx$' 2>/dev/null | head -1");
    id.erase(id.find_last_not_of("\n") + 1);
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(id.empty());

  // Mode 13h: a 320x240 picture (tall pixels) in an 8-pixel frame, 336x256
  // in all, scaled by the largest factor the window holds and centred.
  struct Case {
    const char* how;  // xdotool command that sets the window up
    double pic_x, pic_y, scale;
  };
  const Case cases[] = {
      {"", 16, 16, 2},                                        // 672x512
      {"windowsize %s 900 512", 114 + 16, 16, 2},            // bars left and right
      // Alt+Enter; Xvfb has no window manager to give the full-screen window
      // the whole screen, so the test does what one would.
      {"key --window %s alt+Return windowmove %s 0 0 windowsize %s 1024 768", 8 + 24, 0 + 24, 3},
  };
  const int targets[][2] = {{100, 50}, {0, 0}, {319, 199}, {250, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how[0] ? c.how : "first size");
    if (c.how[0]) {
      char cmd[128];
      std::snprintf(cmd, sizeof cmd, c.how, id.c_str(), id.c_str(), id.c_str());
      shell(std::string("xdotool ") + cmd);
    }
    for (const auto& t : targets) {
      // The centre of card pixel t, in window pixels.
      const int wx = int(c.pic_x + (t[0] + 0.5) * c.scale);
      const int wy = int(c.pic_y + (t[1] + 0.5) * c.scale * 1.2);
      // The mouse's virtual screen is 640x200 in mode 13h: x doubled.
      const int want_x = int(std::floor((wx + 0.5 - c.pic_x) / c.scale * 2));
      const int want_y = int(std::floor((wy + 0.5 - c.pic_y) / (c.scale * 1.2)));
      ASSERT_EQ(want_x / 2, t[0]);
      ASSERT_EQ(want_y, t[1]);
      qpx::pc::mouse::State st{};
      // The window may take a moment to take its new size: move until the
      // pointer lands (a bounded wait for the X server, not for our code).
      for (int i = 0; i < 100; ++i) {
        shell("xdotool mousemove --window " + id + " " + std::to_string(wx) + " " +
              std::to_string(wy) + " click 1");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        st = qpx::pc::mouse::GetState();
        if (st.x == want_x && st.y == want_y) break;
      }
      EXPECT_EQ(st.x, want_x) << "card pixel " << t[0] << "," << t[1];
      EXPECT_EQ(st.y, want_y) << "card pixel " << t[0] << "," << t[1];
    }
  }
  // Keys typed into the window reach the PC's keyboard; Alt+Enter (used
  // above) and F12 stay the host's.
  auto take_keys = [] {
    std::vector<std::uint16_t> words;
    for (;;) {
      RealModeRegs r{};
      r.eax = 0x1100;
      qpx::pc::IssueRealModeInterrupt(0x16, &r);
      if (r.eflags & 0x40) break;
      r.eax = 0x1000;
      qpx::pc::IssueRealModeInterrupt(0x16, &r);
      words.push_back(std::uint16_t(r.eax));
    }
    return words;
  };
  shell("xdotool key --window " + id + " F12 q Escape");
  std::vector<std::uint16_t> typed;
  for (int i = 0; i < 100 && typed.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (std::uint16_t w : take_keys()) typed.push_back(w);
  }
  EXPECT_EQ(typed, (std::vector<std::uint16_t>{0x1071, 0x011B})) << "q then Escape, nothing else";
  // A held button shows in the driver's state.
  shell("xdotool mousedown 3");
  bool right = false;
  for (int i = 0; i < 100 && !right; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    right = (qpx::pc::mouse::GetState().buttons & 2) != 0;
  }
  shell("xdotool mouseup 3");
  EXPECT_TRUE(right);
}

// MOUSE_CAPTURE=1: a click grabs the pointer (the click is the host's),
// relative motion moves the PC's mouse, Ctrl+F10 lets it go.
TEST(SdlWindow, CapturedPointerMovesByRelativeMotion) {
  if (!SdlBuiltIn()) GTEST_SKIP() << "SDL2 presenter not built in";
  if (!OnPath("xdotool") || !OnPath("Xvfb")) GTEST_SKIP() << "xdotool and Xvfb are needed";
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.Start());
  const std::string old_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  struct Restore {
    std::string display;
    ~Restore() {
      host::StopDisplay();
      unsetenv("QPX_MOUSE_CAPTURE");
      if (display.empty()) unsetenv("DISPLAY"); else setenv("DISPLAY", display.c_str(), 1);
    }
  } restore{old_display};
  setenv("QPX_DISPLAY", "sdl", 1);
  setenv("QPX_MOUSE_CAPTURE", "1", 1);
  setenv("QPX_SCALE", "1", 1);
  qpx::pc::ReloadSettings();
  UseCard("standard");
  host::StopDisplay();
  ASSERT_TRUE(host::StartDisplay());
  Int10(0x0013);
  const std::uint64_t before = host::FramesShown();
  video::Present();
  for (int i = 0; i < 500 && host::FramesShown() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  qpx::pc::mouse::ResetMouse();
  auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  std::string id;
  for (int i = 0; i < 100 && id.empty(); ++i) {
    FILE* p = popen("xdotool search --name '^qpx$' 2>/dev/null | head -1", "r");
    char buf[64] = {};
    if (p && std::fgets(buf, sizeof buf, p)) id = std::string(buf, std::strcspn(buf, "\n"));
    if (p) pclose(p);
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(id.empty());
  sh("xdotool mousemove --window " + id + " 300 250 click 1");
  auto wait_for = [](auto cond) {
    for (int i = 0; i < 200; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  };
  // Grabbed: the window's title says how to let go.
  ASSERT_TRUE(wait_for([&] {
    FILE* p = popen(("xdotool getwindowname " + id).c_str(), "r");
    char buf[128] = {};
    const bool grabbed = p && std::fgets(buf, sizeof buf, p) && std::strstr(buf, "Ctrl+F10");
    if (p) pclose(p);
    return grabbed;
  }));
  EXPECT_EQ(qpx::pc::mouse::GetState().buttons, 0) << "the grabbing click is the host's";
  const qpx::pc::mouse::State at = qpx::pc::mouse::GetState();
  sh("xdotool mousemove_relative -- 40 0");
  EXPECT_TRUE(wait_for([&] { return qpx::pc::mouse::GetState().x > at.x; }))
      << "relative motion did not move the mouse";
  EXPECT_EQ(qpx::pc::mouse::GetState().y, at.y);
  sh("xdotool key ctrl+F10");
  EXPECT_TRUE(wait_for([&] {
    FILE* p = popen(("xdotool getwindowname " + id).c_str(), "r");
    char buf[128] = {};
    const bool grabbed = p && std::fgets(buf, sizeof buf, p) && std::strstr(buf, "Ctrl+F10");
    if (p) pclose(p);
    return !grabbed;
  })) << "Ctrl+F10 did not release the pointer";
}

// Without QPX_SCALE the window opens at the largest whole multiple of
// 672x512 that fits the screen: twice on 1400x1100, once on 1024x768.
TEST(SdlWindow, OpensAtTheLargestWholeScaleThatFits) {
  if (!SdlBuiltIn()) GTEST_SKIP() << "SDL2 presenter not built in";
  if (!OnPath("import") || !OnPath("identify")) GTEST_SKIP() << "ImageMagick is needed to read the window";
  if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is needed for a screen of known size";
  const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  struct Case {
    const char* screen;
    const char* scale;  // QPX_SCALE, or null for none
    const char* window;
  };
  for (const Case& c : {Case{"1400x1100x24", nullptr, "1344x1024"},
                        Case{"1400x1100x24", "1", "672x512"},  // the setting wins
                        Case{"1024x768x24", nullptr, "672x512"}}) {
    SCOPED_TRACE(c.screen);
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.Start(c.screen));
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("QPX_DISPLAY", "sdl", 1);
    if (c.scale) {
      setenv("QPX_SCALE", c.scale, 1);
    } else {
      unsetenv("QPX_SCALE");
    }
    qpx::pc::ReloadSettings();
    host::StopDisplay();
    ASSERT_TRUE(host::StartDisplay());
    TempDir dir;
    const std::string shot = dir.path() + "/window.png";
    // X applies a new window size a little later: read it until it settles.
    std::string size;
    for (int i = 0; i < 100 && size != c.window; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::system(("import -window qpx " + shot + " 2>/dev/null").c_str()) != 0) continue;
      FILE* p = popen(("identify -format '%wx%h' " + shot).c_str(), "r");
      char text[32] = {};
      if (p && std::fgets(text, sizeof text, p)) size = text;
      if (p) pclose(p);
    }
    host::StopDisplay();
    EXPECT_EQ(size, c.window);
  }
  unsetenv("QPX_SCALE");
  if (saved.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", saved.c_str(), 1);
  }
}

}  // namespace
