// The demo's start-up movie, headless under the virtual clock: it plays
// whole before the scene (fade-in, two seconds, fade-out), and a key of the
// keyboard plug-in, played in through the host input, cuts it short.
#include <sys/wait.h>

#include <cstdio>
#include <regex>

#include "avi_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using at::Bytes;

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The seconds the demo says its movie took, or -1.
double IntroSeconds(const std::string& env) {
  const Bytes out = at::Run(env + " QPX_CLOCK=virtual QPX_DISPLAY=none QPX_AUDIO=none " +
                            (BinDir() / "qpxdemo").string() + " --frames 5 2>&1");
  const std::string text(out.begin(), out.end());
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("start-up movie, ([0-9.]+) s"))) return -1;
  EXPECT_NE(text.find("all pointers are freed"), std::string::npos) << text;
  return std::stod(m[1]);
}

TEST(DemoIntro, PlaysWholeAndAKeySkipsIt) {
  const fs::path assets = BinDir().parent_path() / "assets";
  if (!fs::exists(assets / "intro.avi") || !fs::exists(BinDir() / "qpxdemo"))
    GTEST_SKIP() << "the demo or its movie is not built";
  qpx::test::TempDir dir;
  for (const char* f : {"system.ufs", "intro.avi", "HMIDRV.386"}) fs::copy_file(assets / f, f);
  qpx::test::WriteFile("oxa.ini", "[System]\r\nUFSMain=system.ufs\r\ngraphics=mcga.drv\r\n"
                                  "inputs=1\r\ninput1=keyb.dll\r\n\r\n");
  EXPECT_NEAR(IntroSeconds(""), 3.0, 0.25);  // 0.5 + 30 frames of 66 ms + 0.5
  qpx::test::WriteFile("keys.txt", "1000 key tap Space\n");
  EXPECT_NEAR(IntroSeconds("QPX_INPUT=keys.txt"), 1.5, 0.1);  // the key, then the fade-out
  // Without the movie the demo goes straight to its scene.
  fs::remove("intro.avi");
  EXPECT_EQ(IntroSeconds(""), -1);
}

}  // namespace
