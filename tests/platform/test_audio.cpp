// Sound output: sources mixed on the clock into the "wav" back end. Each
// case runs in a child process, because the output is chosen once per
// process; the parent reads the file the child wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "clock/clock.h"
#include "tests/support/temp_dir.h"

namespace audio = qpx::pc::audio;
namespace clk = qpx::pc::clock;

namespace {

// Runs `body` in a child with the virtual clock and QPX_AUDIO=wav writing
// `wav`; true when the child's body answered true.
bool InChild(const std::string& wav, const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QPX_AUDIO", "wav", 1);
    setenv("QPX_WAV", wav.c_str(), 1);
    setenv("QPX_AUDIO_RATE", "44100", 1);
    qpx::pc::ReloadSettings();
    bool ok = clk::Select(clk::Mode::kVirtual) && body();
    audio::StopOutput();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

// A source at the output's rate is not resampled: what was written comes out
// bit for bit, for exactly as long as the clock ran.
TEST(AudioOutput, WavHoldsTheMixForTheClockTime) {
  qpx::test::TempDir dir;
  const std::string wav = (dir.path() / "out.wav").string();
  ASSERT_TRUE(InChild(wav, [] {
    audio::SourceConfig c;
    c.name = "ramp";
    c.format = {44100, 2, audio::SampleType::kS16};
    c.queue_frames = 44100;
    audio::Source* s = audio::OpenSource(c);
    if (s == nullptr || std::string(audio::OutputName()) != "wav") return false;
    std::vector<std::int16_t> frames(2 * 22050);
    for (std::size_t i = 0; i < 22050; ++i) {
      frames[2 * i] = std::int16_t(i * 7);
      frames[2 * i + 1] = std::int16_t(-std::int16_t(i * 3));
    }
    if (audio::Write(s, frames.data(), 22050) != 22050) return false;
    clk::SleepForNs(500'000'000);
    const bool drained = audio::Queued(s) == 0;
    audio::CloseSource(s);
    return drained;
  }));
  const std::vector<std::uint8_t> bytes = ReadAll(wav);
  ASSERT_EQ(bytes.size(), 44u + 22050u * 4);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(Le32(&bytes[24]), 44100u);
  EXPECT_EQ(Le32(&bytes[40]), 22050u * 4);
  for (std::size_t i = 0; i < 22050; i += 97) {
    const std::int16_t l = std::int16_t(bytes[44 + 4 * i] | bytes[45 + 4 * i] << 8);
    const std::int16_t r = std::int16_t(bytes[46 + 4 * i] | bytes[47 + 4 * i] << 8);
    ASSERT_EQ(l, std::int16_t(i * 7)) << i;
    ASSERT_EQ(r, std::int16_t(-std::int16_t(i * 3))) << i;
  }
}

TEST(AudioOutput, BadFormatsAreRefusedAndARunDryCountsOneUnderrun) {
  qpx::test::TempDir dir;
  ASSERT_TRUE(InChild((dir.path() / "u.wav").string(), [] {
    audio::SourceConfig c;
    c.format = {44100, 3, audio::SampleType::kS16};
    if (audio::OpenSource(c) != nullptr) return false;
    c.format = {1000, 1, audio::SampleType::kU8};
    if (audio::OpenSource(c) != nullptr) return false;
    c.format = {22050, 1, audio::SampleType::kU8};
    audio::Source* s = audio::OpenSource(c);
    if (s == nullptr) return false;
    std::vector<std::uint8_t> block(2205, 0x90);
    audio::Write(s, block.data(), block.size());  // 100 ms
    clk::SleepForNs(300'000'000);                 // then 200 ms dry
    const audio::SourceStats st = audio::GetSourceStats(s);
    audio::CloseSource(s);
    return st.underruns == 1 && st.frames_in == 2205;
  }));
}

}  // namespace
