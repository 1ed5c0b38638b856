// The whole road, judged by sox: samples in a library image, QPXSound and
// its objects, the kit's mixer, the sound output's "wav" back end under the
// virtual clock. Level, the pan law, pitch and loops are measured on the
// written file.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "audio/audio.h"
#include "sound_test.h"

namespace {

using namespace snd_test;
namespace audio = qpx::pc::audio;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// A number from sox's "stat" output ("Maximum amplitude:     0.99"), or -1.
double Stat(const std::string& stat, const std::string& label) {
  const std::size_t at = stat.find(label + ":");
  if (at == std::string::npos) return -1;
  return std::strtod(stat.c_str() + at + label.size() + 1, nullptr);
}

class SoundWav : public SoundTest {
 protected:
  void SetUp() override {
    SoundTest::SetUp();
    if (Shell("command -v sox").empty()) GTEST_SKIP() << "sox is not installed";
  }
  // Runs `play` in a child that writes out.wav, after the sounds are set up
  // and the sound system started; true when the child got through.
  bool Render(const std::vector<SoundDef>& sounds, double seconds, const std::function<bool()>& play) {
    wav_ = (dir_.path() / "out.wav").string();
    std::filesystem::remove("SNDTEST.SND");  // each run builds its table anew
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("QPX_AUDIO", "wav", 1);
      setenv("QPX_WAV", wav_.c_str(), 1);
      setenv("QPX_AUDIO_RATE", "44100", 1);
      qpx::pc::ReloadSettings();
      Setup(sounds);
      QPXSound::Init();
      bool ok = QPXSound::On && std::string(audio::OutputName()) == "wav" && play();
      Run(seconds);
      QPXSound::Deinit();
      audio::StopOutput();
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // sox's statistics of one channel (1 left, 2 right).
  std::string Channel(int c, const std::string& effects = "") {
    return Shell("sox '" + wav_ + "' -n remix " + std::to_string(c) + " " + effects + " stat");
  }
  std::string wav_;
};

TEST_F(SoundWav, LevelAndPanLawAtLeftCentreAndRight) {
  struct Case {
    const char* what;
    int pan;
    double left, right;  // peak as a share of full scale
  } cases[] = {{"left", -0x8000, 0.992, 0.0}, {"centre", 0, 0.7015, 0.7015}, {"right", 0x7FFF, 0.0, 0.992}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Render({{"sq", Square(11025, 100)}}, 1.2, [&] {
      HClass<IQPXSound> o = QPXSound::Create(0);
      o->setPan(c.pan);
      return o->play() != 0;  // the object is left to play out (and leaks with the heap)
    }));
    EXPECT_NEAR(Stat(Channel(1), "Maximum amplitude"), c.left, 0.003);
    EXPECT_NEAR(Stat(Channel(2), "Maximum amplitude"), c.right, 0.003);
    // One second of sound: the sample's length, not the run's.
    EXPECT_NEAR(Stat(Channel(c.left > 0 ? 1 : 2, "silence 1 1 0.1% reverse silence 1 1 0.1% reverse"),
                     "Length (seconds)"),
                1.0, 0.002);
  }
}

TEST_F(SoundWav, PitchTwoDoublesTheFrequency) {
  for (int pitch : {0x10000, 0x20000}) {
    SCOPED_TRACE(pitch);
    ASSERT_TRUE(Render({{"tone", Sine(11025 * 2, 441)}}, 0.8, [&] {
      HClass<IQPXSound> o = QPXSound::Create(0);
      o->setPitch(pitch);
      return o->play() != 0;
    }));
    EXPECT_NEAR(Stat(Channel(1, "trim 0.1 0.5"), "Rough   frequency"), 441.0 * pitch / 0x10000, 15);
  }
}

TEST_F(SoundWav, ALoopRepeatsTheRightNumberOfTimes) {
  // 1,000 bytes with 3 repeats sound for 4,000 bytes' time; a looped section
  // of 300 bytes from 500 repeated twice adds 600.
  struct Case {
    const char* what;
    SoundDef def;
    double bytes;
  } cases[] = {{"whole sample", {"loop", Square(1000, 50), 3}, 4000},
               {"section", {"loop", Square(1000, 50), 2, 500, 300}, 1600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Render({c.def}, 1.0, [] { return QPXSound::Play(0, 0x7FFF) == -1; }));
    EXPECT_NEAR(Stat(Channel(1, "silence 1 1 0.1% reverse silence 1 1 0.1% reverse"), "Length (seconds)"),
                c.bytes / 11025, 0.0005);
  }
}

TEST_F(SoundWav, TheSameRunGivesTheSameBytes) {
  std::string first;
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(Render({{"a", Sine(5000, 300)}, {"b", Square(3000, 30), 0xFFFF}}, 0.5, [] {
      QPXSound::Play(0, 0x7FFF);
      QPXSound::DelayPlay(1, 0, 0x5000, nullptr, nullptr);
      return true;
    }));
    std::ifstream in(wav_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_GT(bytes.size(), 44u + 44100u * 4 / 3);
    if (run == 0) first = bytes;
    else EXPECT_TRUE(bytes == first);
  }
}

}  // namespace
