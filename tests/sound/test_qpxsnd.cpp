// qpxsnd, run as a user runs it: sound files of several formats and rates in,
// 11,025 Hz 8-bit unsigned mono out (judged by sox), the "oxa.ini" sections,
// and wrong arguments, missing and damaged files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#if defined(QPXSND_PATH)
namespace {

namespace fs = std::filesystem;

using Result = qpx::test::ShellResult;
using qpx::test::Shell;

// The path is quoted so that blanks in it survive the shell. `args` goes in bare, so the shell
// splits it and one string can carry several arguments.
Result Tool(const std::string& args) { return Shell(std::string("'") + QPXSND_PATH + "' " + args); }

// A file that cannot be opened reads as an empty string, so a search in it fails at the caller's
// own check.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `label` must match sox's own spacing, as in "Rough   frequency" with its three blanks; strtod
// skips those after the colon. A missing label gives -1, which lies outside the tolerance of each
// check made below.
double Stat(const std::string& stat, const std::string& label) {
  const std::size_t at = stat.find(label + ":");
  return at == std::string::npos ? -1 : std::strtod(stat.c_str() + at + label.size() + 1, nullptr);
}

class Qpxsnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test's body from running, so a machine without sox reports skips
    // and not failures.
    if (Shell("command -v sox").status != 0) GTEST_SKIP() << "sox is not installed";
  }
  qpx::test::TempDir dir_;
};

TEST_F(Qpxsnd, ConvertsFormatsAndRatesToTheSampleFormat) {
  // A 1 kHz tone at 44,100 Hz stereo (sox), and the build's generated sounds
  // in FLAC and OGG.
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 tone.wav synth 0.5 sine 1000 gain -3").status, 0);
  ASSERT_EQ(Shell(std::string("'") + QPXSNDGEN_PATH + "' .").status, 0);
  const Result r = Tool("tone.wav key.flac hum.ogg");
  ASSERT_EQ(r.status, 0) << r.out;
  // Half a second is 5512.5 bytes, so the prefix 551 accepts rounding to 5512 or to 5513.
  EXPECT_NE(r.out.find("tone.RAW: 551"), std::string::npos) << r.out;
  EXPECT_NEAR(double(fs::file_size("tone.RAW")), 5512.5, 1);  // half a second
  EXPECT_EQ(fs::file_size("hum.RAW"), 11025u);  // one second at 44,100 Hz in
  EXPECT_EQ(fs::file_size("key.RAW"), 1378u);   // 2,756 frames at 22,050 Hz in
  const Result stat = Shell("sox -t raw -r 11025 -e unsigned -b 8 -c 1 tone.RAW -n stat");
  // Raw data has no header, so sox takes the rate on trust: a tone left at 44,100 Hz would read as
  // about 250 Hz here.
  EXPECT_NEAR(Stat(stat.out, "Rough   frequency"), 1000, 20) << stat.out;
  // A gain of -3 dB leaves 10^(-3/20) = 0.708 of full scale.
  EXPECT_NEAR(Stat(stat.out, "Maximum amplitude"), 0.708, 0.02) << stat.out;
  // One byte step is 1/128, about 0.008, so the mean may be off by one step but not by two.
  EXPECT_NEAR(Stat(stat.out, "Mean    amplitude"), 0.0, 0.01) << stat.out;
}

TEST_F(Qpxsnd, WritesTheSoundSectionsOfTheIni) {
  ASSERT_EQ(Shell("sox -n -r 22050 -c 1 -b 16 a.wav synth 0.2 square 300").status, 0);
  qpx::test::WriteFile("oxa.ini", "[System]\r\nUFSMain=game.ufs\r\n\r\n");
  // One file under two names gives two sounds. With the suffix "s" the loop point is a time: 0.1 x
  // 11025 = 1102.5, written as 1103. The bare 100 is written unchanged.
  const Result r = Tool("--ini oxa.ini --section GAME a.wav,name=shot,volume=20000 "
                        "a.wav,name=loop,loopcount=endless,looppoint=0.1s,looplength=100");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string ini = Read("oxa.ini");
  // The line end is part of each search, so a value with further digits does not match. UFSMain
  // shows that the section already there survives.
  for (const char* line : {"UFSMain=game.ufs", "[GAME]", "sounds=2", "sound1=shot", "sound2=loop",
                           "[shot]", "volume=20000", "sample=shot.RAW", "[loop]", "loopcount=65535",
                           "looppoint=1103", "looplength=100"})
    EXPECT_NE(ini.find(std::string(line) + "\r\n"), std::string::npos) << line << "\n" << ini;
}

TEST_F(Qpxsnd, WrongArgumentsAndBadFiles) {
  ASSERT_EQ(Shell("sox -n -r 11025 -c 1 -b 8 -e unsigned ok.wav synth 0.1 sine 500").status, 0);
  qpx::test::WriteFile("bad.wav", "RIFF, but not really");
  // Status 2 stands for a bad command line, 1 for trouble with files or their contents. A loop
  // point of 5s parses well and fails only against the length of the sample, hence 1.
  struct Case {
    const char* args;
    int status;
    const char* says;
  } cases[] = {
      {"", 2, "no SOUND given"},
      {"--frobnicate ok.wav", 2, "unknown option --frobnicate"},
      {"ok.wav,name=muchtoolongname", 2, "cannot name a sound"},
      {"ok.wav,loopcount=-1", 2, "loopcount wants"},
      {"ok.wav,volume=40000", 2, "volume wants"},
      {"ok.wav,colour=red", 2, "unknown option 'colour'"},
      {"ok.wav ok.wav", 2, "two sounds named 'ok'"},
      {"-o", 2, "-o needs a value"},
      {"missing.wav", 1, "missing.wav"},
      {"bad.wav", 1, "bad.wav"},
      {"-o nowhere ok.wav", 1, "nowhere is not a directory"},
      {"ok.wav,looppoint=5s", 1, "past the sample"},
  };
  for (const Case& c : cases) {
    const Result r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
  }
  EXPECT_FALSE(fs::exists("bad.RAW"));
  EXPECT_EQ(Tool("--help").status, 0);
}

TEST_F(Qpxsnd, ReplacingASampleKeepsItsModeAndLink) {
  ASSERT_EQ(Shell("sox -n -r 11025 -c 1 -b 16 one.wav synth 0.1 sine 500").status, 0);
  fs::create_directory("data");
  qpx::test::WriteFile("data/one.RAW", "old");
  ::chmod("data/one.RAW", 0600);
  fs::create_directory("out");
  // The target is relative to the link's own directory, "out", not to the working directory.
  fs::create_symlink("../data/one.RAW", "out/one.RAW");
  const Result r = Tool("-o out one.wav");
  ASSERT_EQ(r.status, 0) << r.out;
  // Renaming a new file over the link would leave a regular file here and the old bytes in "data".
  EXPECT_TRUE(fs::is_symlink("out/one.RAW"));
  EXPECT_EQ(fs::file_size("data/one.RAW"), 1103u);
  EXPECT_EQ(fs::status("data/one.RAW").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing left beside it.
  int files = 0;
  // A temporary file left next to the link's target would make this 2.
  for (const auto& e : fs::directory_iterator("data")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
#endif
