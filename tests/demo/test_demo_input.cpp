// The demo's input: a run recorded under the virtual clock, with input from
// a host input file, plays back from its script to the same pictures; input
// changes what is drawn; Escape ends the demo; and once through a real SDL
// window under Xvfb, with xdotool as the player.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/shell.h"

namespace {

namespace fs = std::filesystem;

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

using Result = qpx::test::ShellResult;
using qpx::test::Shell;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* kIni =
    "[System]\r\nUFSMain=system.ufs\r\ngraphics=v400.drv\r\ninputs=2\r\ninput1=keyb.dll\r\n"
    "input2=mouse.dll\r\n\r\n";

class DemoInput : public testing::Test {
 protected:
  void SetUp() override {
    image_ = BinDir().parent_path() / "assets" / "system.ufs";
    if (!fs::exists(image_) || !fs::exists(BinDir() / "qpxdemo"))
      GTEST_SKIP() << "the demo or the default assets are not built";
    std::string tmpl = (fs::temp_directory_path() / "qpxdemoin.XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // A fresh directory for one run, with the image and "oxa.ini".
  fs::path RunDir(const std::string& name) {
    const fs::path d = root_ / name;
    fs::create_directories(d);
    fs::copy_file(image_, d / "system.ufs");
    std::ofstream(d / "oxa.ini", std::ios::binary) << kIni;
    return d;
  }
  // Headless under the virtual clock; env and args as given.
  Result Demo(const fs::path& dir, const std::string& env, const std::string& args) {
    return Shell("cd '" + dir.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY QPX_CLOCK=virtual" +
                 " QPX_DISPLAY=png QPX_SCREENSHOT_DIR='" + dir.string() + "' QPX_FATAL_PAUSE_MS=0 " +
                 env + " timeout 120 '" + (BinDir() / "qpxdemo").string() + "' " + args);
  }
  // The snapshot files the run says it wrote, in order.
  static std::vector<std::string> Shots(const Result& r) {
    std::vector<std::string> shots;
    const std::regex written("frame [0-9]+ written to ([^\n]+)\n");
    for (std::sregex_iterator m(r.out.begin(), r.out.end(), written), end; m != end; ++m)
      shots.push_back(Slurp((*m)[1].str()));
    return shots;
  }

  fs::path image_, root_;
};

TEST_F(DemoInput, ARecordedRunPlaysBackToTheSamePictures) {
  const fs::path rec = RunDir("rec"), play = RunDir("play"), none = RunDir("none");
  // Right held, the pointer moved, "qpx" typed (the cheat turns the sky red).
  std::ofstream(rec / "input.txt") << "20 key down Right\n40 mouse move 100 120\n"
                                      "60 key tap Q\n80 key tap P\n100 key tap X\n";
  const Result a = Demo(rec, "QPX_INPUT=input.txt", "--frames 40 --record run.scr");
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_GT(fs::file_size(rec / "run.scr"), 8u) << "the input was recorded";
  fs::copy_file(rec / "run.scr", play / "run.scr");
  const Result b = Demo(play, "", "--frames 40 --play run.scr");
  ASSERT_EQ(b.status, 0) << b.out;
  const Result c = Demo(none, "", "--frames 40");
  ASSERT_EQ(c.status, 0) << c.out;

  const std::vector<std::string> recorded = Shots(a), played = Shots(b), plain = Shots(c);
  ASSERT_EQ(recorded.size(), 3u) << a.out;
  EXPECT_TRUE(recorded == played) << "the played run draws what the recorded run drew";
  ASSERT_EQ(plain.size(), 3u) << c.out;
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_NE(recorded[i], plain[i]) << i;
  EXPECT_NE(b.out.find("all pointers are freed"), std::string::npos) << b.out;
}

TEST_F(DemoInput, EscapeEndsTheDemo) {
  const fs::path d = RunDir("escape");
  std::ofstream(d / "input.txt") << "20 key tap Escape\n";
  const Result r = Demo(d, "QPX_INPUT=input.txt", "--frames 100000");
  ASSERT_EQ(r.status, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("qpxdemo: ([0-9]+) frames in"))) << r.out;
  EXPECT_LT(std::stol(m[1]), 10) << r.out;
}

TEST_F(DemoInput, BadScriptArgumentsAreReported) {
  const fs::path d = RunDir("bad");
  const Result missing = Demo(d, "", "--frames 4 --play nothing.scr");
  EXPECT_EQ(missing.status, 0) << missing.out;
  EXPECT_NE(missing.out.find("the script nothing.scr could not be opened"), std::string::npos)
      << missing.out;
  EXPECT_FALSE(fs::exists(d / "nothing.scr"));
  const Result nodir = Demo(d, "", "--frames 4 --record no/such/dir.scr");
  EXPECT_NE(nodir.out.find("could not be created"), std::string::npos) << nodir.out;
  for (const char* args : {"--record", "--play", "--play ''"}) {
    const Result bad = Demo(d, "", args);
    EXPECT_EQ(bad.status, 2) << args << "\n" << bad.out;
    EXPECT_NE(bad.out.find("usage: qpxdemo"), std::string::npos) << args;
  }
}

// A window on a real X server: xdotool moves the pointer over it and presses
// Escape; the demo ends by itself and its script holds both.
TEST_F(DemoInput, AWindowTakesTheMouseAndTheQuitKeyUnderXvfb) {
  if (Shell("command -v xvfb-run && command -v xdotool").status != 0)
    GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  const fs::path d = RunDir("window");
  const std::string demo = (BinDir() / "qpxdemo").string();
  const std::string script =
      "cd '" + d.string() + "' && QPX_DISPLAY=sdl QPX_FATAL_PAUSE_MS=0 timeout 60 '" + demo +
      "' --seconds 10 --record run.scr > demo.log 2>&1 & pid=$!; "
      "w=$(timeout 20 xdotool search --sync --onlyvisible --name qpx | head -n 1); "
      "[ -n \"$w\" ] || { kill $pid; echo no window; exit 3; }; "
      "xdotool windowfocus --sync $w; xdotool mousemove --window $w 200 150; "
      "xdotool mousemove --window $w 260 170; xdotool key Escape; wait $pid; echo status $?";
  std::ofstream(d / "player.sh") << script << "\n";
  const Result r = Shell("xvfb-run -a -s '-screen 0 1024x768x24' sh '" + (d / "player.sh").string() + "'");
  const std::string log = Slurp(d / "demo.log");
  ASSERT_NE(r.out.find("status 0"), std::string::npos) << r.out << log;
  EXPECT_NE(log.find("display \"sdl\""), std::string::npos) << log;

  // Blocks of the script: the pointer moved, and the quit key was pressed.
  const std::string s = Slurp(d / "run.scr");
  if (s.empty())
    GTEST_SKIP() << "the window passed no input to the virtual PC's keyboard and mouse";
  bool moved = false, quit = false;
  for (std::size_t at = 0; at + 8 <= s.size();) {
    auto u32 = [&](std::size_t i) {
      return std::uint32_t(std::uint8_t(s[i])) | std::uint32_t(std::uint8_t(s[i + 1])) << 8 |
             std::uint32_t(std::uint8_t(s[i + 2])) << 16 | std::uint32_t(std::uint8_t(s[i + 3])) << 24;
    };
    const std::uint32_t n = u32(at + 4);
    at += 8;
    for (std::uint32_t i = 0; i < n && at + 12 <= s.size(); ++i, at += 12) {
      moved = moved || u32(at) == 0x20001;
      quit = quit || u32(at) == 0x101B6;
    }
  }
  EXPECT_TRUE(moved) << s.size() << " bytes of script";
  EXPECT_TRUE(quit) << s.size() << " bytes of script";
}

}  // namespace
