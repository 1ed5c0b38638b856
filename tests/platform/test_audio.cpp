// Sound output: sources mixed on the clock into the "wav" back end. Each
// case runs in a child process, because the output is chosen once per
// process; the parent reads the file the child wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "clock/clock.h"
#include "irq/irq.h"
#include "tests/support/temp_dir.h"

namespace audio = qpx::pc::audio;
namespace clk = qpx::pc::clock;

namespace {

// Runs `body` in a child with the virtual clock and QPX_AUDIO=wav writing
// `wav`; true when the child's body answered true.
bool InChild(const std::string& wav, const std::function<bool()>& body, const char* rate = "44100") {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QPX_AUDIO", "wav", 1);
    setenv("QPX_WAV", wav.c_str(), 1);
    setenv("QPX_AUDIO_RATE", rate, 1);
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

// Runs a shell command and answers its standard output and error.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

double StatValue(const std::string& stat, const std::string& key) {
  const std::size_t at = stat.find(key);
  if (at == std::string::npos) return NAN;
  return std::strtod(stat.c_str() + stat.find(':', at) + 1, nullptr);
}

// The sound kit's case: a 1 kHz square wave, 8-bit unsigned mono at 11,025 Hz,
// handed over at interrupt time by a 40 Hz event in blocks of changing size,
// comes out at 48,000 Hz with its frequency and level (sox is the judge) and
// without a gap or a jump where one block meets the next.
std::atomic<std::uint64_t> g_square_pos{0};
audio::Source* g_square = nullptr;
void SquareFeed(void*) {
  // Keep 40 ms queued, written in two uneven pieces.
  static const std::size_t kAhead = 441;
  const std::size_t queued = audio::Queued(g_square);
  if (queued >= kAhead) return;
  std::uint8_t block[kAhead];
  const std::size_t n = kAhead - queued;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = g_square_pos++;
    // Half periods of 5.5125 samples: high while 2 * k * 1000 / 11025 is even.
    block[i] = (k * 2000 / 11025) % 2 == 0 ? 128 + 64 : 128 - 64;
  }
  const std::size_t first = n / 3;
  audio::Write(g_square, block, first);
  audio::Write(g_square, block + first, n - first);
}

TEST(AudioOutput, ASquareWaveFromTheKitsFormatKeepsPitchLevelAndContinuity) {
  int have_sox = 0;
  Shell("command -v sox", &have_sox);
  if (have_sox != 0) GTEST_SKIP() << "sox is needed to judge the output";
  qpx::test::TempDir dir;
  const std::string wav = (dir.path() / "square.wav").string();
  ASSERT_TRUE(InChild(wav, [] {
    audio::SourceConfig c;
    c.name = "square";
    c.format = {11025, 1, audio::SampleType::kU8};
    g_square = audio::OpenSource(c);
    if (g_square == nullptr || audio::OutputRateHz() != 48000) return false;
    SquareFeed(nullptr);
    const int id = qpx::pc::irq::AddTimerEvent(40, SquareFeed, nullptr);
    clk::SleepForNs(2'000'000'000);
    qpx::pc::irq::RemoveTimerEvent(id);
    const audio::SourceStats st = audio::GetSourceStats(g_square);
    audio::CloseSource(g_square);
    return st.underruns == 0;
  }, "48000"));
  // The middle second: sox's view of level, and of pitch and level of the
  // fundamental alone (its own steep low-pass leaves just the 1 kHz sine).
  const std::string stat = Shell("sox '" + wav + "' -n remix 1 trim 0.5 1 stat");
  // A square of +-64/128 has an RMS of 0.5; band-limiting takes a little.
  EXPECT_NEAR(StatValue(stat, "RMS     amplitude"), 0.5, 0.02) << stat;
  EXPECT_LT(StatValue(stat, "Maximum amplitude"), 0.7) << stat;
  const std::string sine = Shell("sox '" + wav + "' -n remix 1 trim 0.5 1 sinc -1500 stat");
  EXPECT_NEAR(StatValue(sine, "Rough   frequency"), 1000, 20) << sine;
  // The fundamental of a square of amplitude a is a sine of 4a/pi: RMS 0.45.
  EXPECT_NEAR(StatValue(sine, "RMS     amplitude"), 4 * 0.5 / M_PI / std::sqrt(2.0), 0.02) << sine;
  // Continuity: between the flat tops every step is one of the wave's own
  // edges, so no sample may sit near zero for long (a gap) and the signal
  // never stays on a top for longer than a half period (a repeat).
  const std::vector<std::uint8_t> bytes = ReadAll(wav);
  ASSERT_GT(bytes.size(), 44u + 48000u * 4);
  int near_zero = 0, longest_near_zero = 0, same_sign = 0, longest_same_sign = 0, last_sign = 0;
  for (std::size_t i = 44 + 4800 * 4; i + 4 <= bytes.size() - 4800 * 4; i += 4) {
    const int v = std::int16_t(bytes[i] | bytes[i + 1] << 8);
    near_zero = std::abs(v) < 2000 ? near_zero + 1 : 0;
    longest_near_zero = std::max(longest_near_zero, near_zero);
    const int sign = v > 0 ? 1 : -1;
    same_sign = sign == last_sign ? same_sign + 1 : 1;
    last_sign = sign;
    longest_same_sign = std::max(longest_same_sign, same_sign);
  }
  EXPECT_LE(longest_near_zero, 2) << "a gap in the output";
  EXPECT_LE(longest_same_sign, 26) << "a half period of 24 samples ran long";
}

// "sdl" on SDL's dummy driver: the device's own thread pulls the mix.
TEST(AudioOutput, SdlDeviceOnTheDummyDriverPullsData) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QPX_AUDIO", "sdl", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    qpx::pc::ReloadSettings();
    audio::SourceConfig c;
    c.format = {22050, 2, audio::SampleType::kS16};
    c.queue_frames = 22050;
    audio::Source* s = audio::OpenSource(c);
    if (s == nullptr) _exit(2);
    if (std::string(audio::OutputName()) != "sdl") _exit(3);
    std::vector<std::int16_t> frames(2 * 11025, 1000);
    audio::Write(s, frames.data(), 11025);
    // Real time on the device's side: wait (bounded) until it has taken it.
    for (int i = 0; i < 5000 && audio::Queued(s) != 0; ++i) usleep(1000);
    const bool drained = audio::Queued(s) == 0;
    const audio::OutputStats st = audio::GetOutputStats();
    audio::CloseSource(s);
    audio::StopOutput();
    _exit(drained && st.frames > 0 && audio::OutputRateHz() >= 8000 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "SDL2 audio is not built in";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The kit's way on a device: a 40 Hz event keeps 35 ms of 11,025 Hz
// 8-bit sound queued; from the queue to the device stays within 60 ms, and
// the device never runs the source dry.
audio::Source* g_kit = nullptr;
void KitFeed(void*) {
  static constexpr std::size_t kAhead = 11025 * 35 / 1000;
  const std::size_t queued = audio::Queued(g_kit);
  if (queued >= kAhead) return;
  std::uint8_t block[kAhead];
  std::memset(block, 0xA0, sizeof block);
  audio::Write(g_kit, block, kAhead - queued);
}

TEST(AudioOutput, SdlLatencyFromTheKitsQueueStaysWithin60Ms) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QPX_AUDIO", "sdl", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    qpx::pc::ReloadSettings();
    audio::SourceConfig c;
    c.format = {11025, 1, audio::SampleType::kU8};
    g_kit = audio::OpenSource(c);
    if (g_kit == nullptr) _exit(2);
    if (std::string(audio::OutputName()) != "sdl") _exit(3);
    KitFeed(nullptr);
    const int id = qpx::pc::irq::AddTimerEvent(40, KitFeed, nullptr);
    std::int64_t worst = 0;
    for (int i = 0; i < 50; ++i) {
      usleep(10000);
      worst = std::max(worst, audio::GetOutputStats().latency_ns);
    }
    const audio::SourceStats st = audio::GetSourceStats(g_kit);
    qpx::pc::irq::RemoveTimerEvent(id);
    audio::CloseSource(g_kit);
    audio::StopOutput();
    // A late wake-up of the producer on a loaded machine may cost a dry spell.
    if (worst <= 0 || worst > 60'000'000 || st.frames_out == 0 || st.underruns > 2) {
      std::fprintf(stderr, "worst latency %.1f ms, %llu underruns, %llu frames out\n", worst / 1e6,
                   (unsigned long long)st.underruns, (unsigned long long)st.frames_out);
      _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "SDL2 audio is not built in";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// A child forked while the WAV is being written leaves the parent's file
// alone, even when it exits normally (the atexit handlers run).
TEST(AudioOutput, AForkedChildDoesNotWriteTheParentsWav) {
#if defined(__SANITIZE_THREAD__)
  // A fork of a fork that then starts threads is beyond ThreadSanitizer
  // ("dup thread with used id"); the release and ASan runs cover it.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  qpx::test::TempDir dir;
  const std::string wav = (dir.path() / "parent.wav").string();
  ASSERT_TRUE(InChild(wav, [] {
    audio::SourceConfig c;
    c.format = {44100, 1, audio::SampleType::kS16};
    audio::Source* s = audio::OpenSource(c);
    if (s == nullptr) return false;
    clk::SleepForNs(100'000'000);
    const pid_t child = fork();
    if (child == 0) {
      clk::SleepForNs(900'000'000);
      std::exit(0);  // runs StopOutput at exit
    }
    int st = 0;
    waitpid(child, &st, 0);
    clk::SleepForNs(100'000'000);
    audio::CloseSource(s);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }));
  // 200 ms of the parent's clock, nothing of the child's 900 ms.
  EXPECT_EQ(ReadAll(wav).size(), 44u + 8820u * 4);
}

}  // namespace
