// The demo end to end, headless: brought up from an "oxa.ini" in a fresh
// directory, a few frames drawn through each driver, snapshots written where
// it says, and every block freed on the way out. ImageMagick's `identify` is
// the oracle for the snapshots.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/shell.h"

namespace {

namespace fs = std::filesystem;

// Taken from the running test's own executable, so the demo and the assets are found whatever the
// working directory is.
fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Owns a fresh directory and deletes it with its contents at the end. It leaves the working
// directory alone; Demo changes to it inside the shell instead.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X's, so it needs a writable string. If it fails,
    // path_ stays empty, which SetUp checks.
    std::string tmpl = (fs::temp_directory_path() / "qpxdemo-test.XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using Result = qpx::test::ShellResult;
using qpx::test::Shell;

// The shell's lookup has status 0 only when it finds the program.
bool HaveIdentify() { return Shell("command -v identify >/dev/null").status == 0; }

// The demo in `dir` with the given oxa.ini and environment, headless with
// PNG snapshots (or the display named).
Result Demo(const fs::path& dir, const std::string& ini, const std::string& args,
            const std::string& env = "", const std::string& display = "png") {
  // Binary mode keeps the line ends as given. The temporary stream closes at the end of this
  // statement, so the file is complete before the demo starts.
  std::ofstream(dir / "oxa.ini", std::ios::binary) << ini;
  // A non-empty env must end with a space, because QPX_DISPLAY follows it directly. The timeout
  // turns a hang into a non-zero status, and args stays unquoted so that the shell splits it into
  // words.
  return Shell("cd '" + dir.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY " + env +
               "QPX_DISPLAY=" + display +
               " QPX_SCREENSHOT_DIR='" + dir.string() + "' QPX_FATAL_PAUSE_MS=0 timeout 120 '" +
               (BinDir() / "qpxdemo").string() + "' " + args);
}

// The image is named without a directory, which works because Demo starts the program in the
// directory that holds it.
std::string Ini(const std::string& driver) {
  return "[System]\r\nUFSMain=system.ufs\r\ngraphics=" + driver + "\r\n\r\n";
}

class DemoTest : public testing::Test {
 protected:
  void SetUp() override {
    // The assets directory is a sibling of the one with the executables.
    const fs::path image = BinDir().parent_path() / "assets" / "system.ufs";
    if (!fs::exists(image) || !fs::exists(BinDir() / "qpxdemo"))
      GTEST_SKIP() << "the demo or the default assets are not built";
    ASSERT_FALSE(dir_.path().empty());
    // Every test gets its own copy, so one of them can delete the image without harm to the rest.
    fs::copy_file(image, dir_.path() / "system.ufs");
  }
  TempDir dir_;
};

struct DriverCase {
  const char* driver;
  const char* size;  // what identify reports
};

TEST_F(DemoTest, RunsHeadlessThroughEachDriverAndFreesEverything) {
  if (!HaveIdentify()) GTEST_SKIP() << "ImageMagick is not installed";
  for (const DriverCase& c : {DriverCase{"mcga.drv", "320x200"}, DriverCase{"v400.drv", "640x400"}}) {
    SCOPED_TRACE(c.driver);
    // Both drivers share the directory. Without this the second pass would count the first one's
    // four snapshots too, 8 instead of 4.
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().extension() == ".png") fs::remove(e.path());
    const Result r = Demo(dir_.path(), Ini(c.driver), "--frames 8");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("QPXMemory manager: all pointers are freed.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames per second"), std::string::npos) << r.out;

    // Frames 2, 4 and 6 of 8 are requested; each report names its file.
    std::vector<std::string> shots;
    // The second group takes everything up to the line end, so a path with spaces comes through
    // whole.
    const std::regex written("frame ([0-9]+) written to ([^\n]+)\n");
    for (std::sregex_iterator m(r.out.begin(), r.out.end(), written), end; m != end; ++m)
      shots.push_back((*m)[2]);
    ASSERT_EQ(shots.size(), 3u) << r.out;
    for (const std::string& s : shots) {
      // A relative name in the report is relative to the directory the demo ran in, not to that of
      // the test.
      const fs::path p = fs::path(s).is_absolute() ? fs::path(s) : dir_.path() / s;
      ASSERT_TRUE(fs::exists(p)) << p;
      EXPECT_EQ(p.parent_path(), dir_.path()) << "snapshots go to QPX_SCREENSHOT_DIR";
      const Result id = Shell("identify -format '%m %wx%h' '" + p.string() + "'");
      EXPECT_EQ(id.status, 0) << id.out;
      EXPECT_EQ(id.out, std::string("PNG ") + c.size) << p;
    }
    // Beside them the exit snapshot, the last frame: not the black of the
    // fade-out.
    std::vector<fs::path> all;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().extension() == ".png") all.push_back(e.path());
    // The numbers in the names have a fixed width, so sorting by name gives the order of writing
    // and puts the exit snapshot last.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 4u);
    // The mean runs from 0 for black to 1 for white, so a snapshot taken after the fade would fall
    // below 0.2.
    const Result mean = Shell("identify -format '%[fx:mean]' '" + all.back().string() + "'");
    EXPECT_GT(std::atof(mean.out.c_str()), 0.2) << all.back() << " " << mean.out;
  }
}

// A file that cannot be opened gives an empty string, and two of those compare equal. Callers
// therefore check that the file exists first.
std::string Bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Under the virtual clock a headless run is the same every time: the
// snapshots (those asked for and the exit one) and the sound it played.
// With an input file, the same again, and the input shows: Escape ends the
// run early and the pointer moved.
TEST_F(DemoTest, VirtualClockRunsAreIdenticalWithAndWithoutInput) {
  const fs::path assets = BinDir().parent_path() / "assets";
  if (!fs::exists(assets / "sound.ini")) GTEST_SKIP() << "the demo's sounds are not built";
  std::ifstream in(assets / "sound.ini", std::ios::binary);
  const std::string sounds((std::istreambuf_iterator<char>(in)), {});
  // The card's section comes first and the sound.ini made by the build is appended to it, so one
  // oxa.ini configures both.
  const std::string ini = Ini("v400.drv") +
                          "[DIGITAL]\r\nDeviceID    = 0xE015\r\nDeviceName  =demo card\r\n"
                          "DevicePort  = 0x220\r\n\r\n" + sounds;
  std::ofstream(dir_.path() / "input.txt") << "# a pointer and a key\n"
                                               "100 mouse move 40 300\n"
                                               "300 mouse down left\n"
                                               "1700 key tap Escape\n";
  // Holding the contents rather than the names lets one comparison of the vectors check two runs
  // byte for byte, including how many files each wrote.
  struct Run {
    std::string out;
    std::vector<std::string> files;  // the WAV, then the snapshots
  };
  // Each run gets a directory of its own, so the snapshot numbers start at 1 and nothing from
  // another run is picked up.
  auto run = [&](const std::string& name, const std::string& extra) {
    const fs::path d = dir_.path() / name;
    fs::create_directory(d);
    fs::copy_file(dir_.path() / "system.ufs", d / "system.ufs");
    // The driver files have to lie in the directory the demo is started in.
    for (const char* f : {"HMIDRV.386", "HMIMDRV.386", "HMIDET.386"}) fs::copy_file(assets / f, d / f);
    const Result r = Demo(d, ini, "--frames 140", "QPX_CLOCK=virtual QPX_AUDIO=wav " + extra);
    EXPECT_EQ(r.status, 0) << r.out;
    Run out{r.out, {}};
    EXPECT_TRUE(fs::exists(d / "qpx.wav")) << name;
    out.files.push_back(Bytes(d / "qpx.wav"));
    // Stops at the first number with no file. The exit snapshot takes the number after the
    // requested ones, so it ends the list.
    for (int i = 1; fs::exists(d / ("qpx-0000" + std::to_string(i) + ".png")); ++i)
      out.files.push_back(Bytes(d / ("qpx-0000" + std::to_string(i) + ".png")));
    return out;
  };
  const Run a = run("a", ""), b = run("b", "");
  EXPECT_EQ(a.files, b.files) << "two runs under the virtual clock differ";
  // 140 frames in 2.00 s are 70 a second. The figure can be matched exactly because the clock is
  // virtual and the machine's speed plays no part.
  EXPECT_NE(a.out.find("140 frames in 2.00 s"), std::string::npos) << a.out;
  ASSERT_EQ(a.files.size(), 5u) << "the WAV, three snapshots asked for and the exit one";
  // 44 bytes of header and 2 s of 44100 samples at 4 bytes each make 352844 bytes.
  EXPECT_GT(a.files[0].size(), 44u + 2 * 44100 * 4) << "the sound lasts the run";

  // Each run changes to its own directory, so the input file is passed by its full path. The
  // trailing space separates it from the next variable.
  const std::string input = "QPX_INPUT='" + (dir_.path() / "input.txt").string() + "' ";
  const Run c = run("c", input), d = run("d", input);
  EXPECT_EQ(c.files, d.files) << "two runs with the same input differ";
  // One WAV, two requested snapshots and the exit one.
  ASSERT_EQ(c.files.size(), 4u) << "Escape comes between the second and third snapshot";
  // Index 1 is the first snapshot, as the WAV is at 0.
  EXPECT_NE(c.files[1], a.files[1]) << "the pointer's move does not show";
  EXPECT_EQ(c.out.find("140 frames"), std::string::npos) << "Escape did not end the run\n" << c.out;
}

TEST_F(DemoTest, NoDisplayMeansNoPictures) {
  // The run must still succeed: having no display is a valid choice, not an error.
  const Result r = Demo(dir_.path(), Ini("v400.drv"), "--frames 8", "", "none");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("written to"), std::string::npos) << r.out;
  for (const auto& e : fs::directory_iterator(dir_.path())) EXPECT_NE(e.path().extension(), ".png");
}

TEST_F(DemoTest, FailsWithoutItsLibraryImageOrOnBadArguments) {
  fs::remove(dir_.path() / "system.ufs");
  // This ini also leaves out the UFSMain entry, and the error has to name it so that the user
  // knows what to add.
  const Result none = Demo(dir_.path(), "[System]\r\ngraphics=mcga.drv\r\n\r\n", "--frames 4");
  EXPECT_NE(none.status, 0) << none.out;
  EXPECT_NE(none.out.find("UFSMain"), std::string::npos) << none.out;
  EXPECT_EQ(none.out.find("written to"), std::string::npos) << none.out;

  // A zero count, a missing value, a value that is no number and an unknown option. The image is
  // still deleted here, so status 2 with the usage text must win over the missing library.
  for (const char* args : {"--frames 0", "--frames", "--seconds x", "--colour"}) {
    const Result bad = Demo(dir_.path(), Ini("mcga.drv"), args);
    EXPECT_EQ(bad.status, 2) << args << "\n" << bad.out;
    EXPECT_NE(bad.out.find("usage: qpxdemo"), std::string::npos) << args;
  }
}

// With the sound card configured, the demo's sounds (made and packed by the
// build) are heard: written to a WAV under the virtual clock, judged by sox.
TEST_F(DemoTest, PlaysItsSoundsThroughTheCard) {
  if (Shell("command -v sox >/dev/null").status != 0) GTEST_SKIP() << "sox is not installed";
  const fs::path assets = BinDir().parent_path() / "assets";
  if (!fs::exists(assets / "sound.ini")) GTEST_SKIP() << "the demo's sounds are not built";
  for (const char* f : {"HMIDRV.386", "HMIMDRV.386", "HMIDET.386"}) fs::copy_file(assets / f, dir_.path() / f);
  std::ifstream in(assets / "sound.ini", std::ios::binary);
  const std::string sounds((std::istreambuf_iterator<char>(in)), {});
  const std::string ini = Ini("mcga.drv") +
                          "[DIGITAL]\r\nDeviceID    = 0xE015\r\nDeviceName  =demo card\r\n"
                          "DevicePort  = 0x220\r\n\r\n" + sounds;
  const std::string wav = (dir_.path() / "demo.wav").string();
  // QPX_WAV names the output file; without it the WAV is qpx.wav in the working directory, as in
  // the runs above.
  const Result r = Demo(dir_.path(), ini, "--frames 300",
                        "QPX_CLOCK=virtual QPX_AUDIO=wav QPX_WAV='" + wav + "' ");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("qpxdemo: sound on, 3 sounds"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QPXMemory manager: all pointers are freed.\n"), std::string::npos) << r.out;
  const Result stat = Shell("sox '" + wav + "' -n stat");
  ASSERT_EQ(stat.status, 0) << stat.out;
  // The label is matched with its five inner spaces and is 18 characters long, so the number is
  // parsed from just behind it; strtod skips the blanks.
  const std::size_t at = stat.out.find("RMS     amplitude:");
  ASSERT_NE(at, std::string::npos) << stat.out;
  // Silence would give 0, so a file of the right length without any sound in it fails here.
  EXPECT_GT(std::strtod(stat.out.c_str() + at + 18, nullptr), 0.01) << stat.out;
}

}  // namespace
