// The FM and General MIDI synths heard whole: a song played on the virtual
// clock into the "wav" output, judged by sox (not silent, not clipped) and
// rendered twice to the same bytes. Each render runs in a child process,
// which has an output of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "audio/audio.h"
#include "clock/clock.h"
#include "settings.h"
#include "sos/card.h"
#include "sos/midi.h"
#include "sos/sos.h"
#include "sos/sos_testing.h"
#include "tests/support/temp_dir.h"
#include "tools/song/song_writer.h"

namespace {

namespace sos = qpx::pc::sos;
namespace fs = std::filesystem;

// Exit code for a synth that cannot be used here. It differs from Render's failure codes 3 to 6
// and from RunChild's 100, so the test can tell a reason to skip from a failure.
constexpr int kUnavailable = 77;

// A file that cannot be opened gives an empty string, which Render takes as "no bank" and the
// test's size check rejects.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A few bars: melody, bass, chords and drums on channel 10.
std::string TestSong() {
  qpx::song::Song s;
  s.ticks_per_second = 120;
  qpx::song::Track conductor, melody, drums;
  // The conductor carries no notes, just an end at tick 240, which is 2 seconds at 120 ticks a
  // second. The melody ends at tick 235 (8 notes of 25 and 7 gaps of 5).
  conductor.events = qpx::song::Events().End(240).bytes();
  qpx::song::Events m;
  m.At(0, {0xC0, 0}).At(0, {0xC1, 33}).At(0, {0xB1, 7, 110});
  const std::uint8_t notes[8] = {60, 64, 67, 72, 71, 67, 64, 62};
  for (int i = 0; i < 8; ++i) {
    // The bass doubles the melody two octaves down, so 60 is paired with 36.
    m.At(i ? 5 : 0, {0x90, notes[i], 100}).At(0, {0x91, std::uint8_t(notes[i] - 24), 90});
    m.At(25, {0x80, notes[i], 0}).At(0, {0x81, std::uint8_t(notes[i] - 24), 0});
  }
  melody.events = m.End(0).bytes();
  qpx::song::Events d;
  for (int i = 0; i < 16; ++i) d.At(i ? 14 : 0, {0x99, std::uint8_t(i % 2 ? 38 : 36), 110}).At(1, {0x89, 36, 0});
  drums.events = d.End(0).bytes();
  s.tracks = {conductor, melody, drums};
  return qpx::song::Write(s);
}

// In the child: plays the song through `synth` into `wav`.
int Render(const char* synth, unsigned device, const std::string& wav) {
  if (!qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual)) return 3;
  ::setenv("QPX_AUDIO", "wav", 1);
  ::setenv("QPX_WAV", wav.c_str(), 1);
  ::setenv("QPX_MIDI_SYNTH", synth, 1);
  // Drops [Host] values cached before the fork. The variables set above win over oxa.ini in any
  // case.
  qpx::pc::ReloadSettings();
  // Asked before anything is started, so this return has nothing to shut down.
  if (!sos::MidiSynthAvailable(synth)) return kUnavailable;
  qpx::test::WriteFile("HMIMDRV.386", "QPX virtual sound driver: MIDI\n");
  sos::VirtualCard card;
  card.midi_device_id = device;
  sos::SetVirtualCard(card);
  // The timer comes first, and MIDI is not tried if it fails. The shutdown below runs in the
  // opposite order.
  if (sos::TimerInitSystem(sos::kStandardTimerRate, 2) || sos::MidiInitSystem(nullptr, 0)) return 4;
  sos::MidiSettings settings = {0x388, 0};
  sos::MidiConfig config = {};
  unsigned driver = 0;
  if (sos::MidiInitDriver(device, &settings, &config, &driver)) return 5;
  for (const char* bank : {"MELODIC.BNK", "DRUM.BNK"}) {
    const std::string b = Slurp(fs::path(QPX_TEST_BANK_DIR) / bank);
    // Banks go to device 0xA009 alone, and a missing bank file is passed over without an error.
    if (!b.empty() && device == 0xA009)
      sos::MidiSetInstrumentData(driver, reinterpret_cast<const std::uint8_t*>(b.data()), std::uint32_t(b.size()));
  }
  // This local outlives MidiUninitSystem, so the pointer handed to MidiInitSong stays valid for
  // the whole playback.
  std::string song = TestSong();
  static constexpr std::uint8_t kMap[16] = {255, 255, 255, 255, 255, 255, 255, 255,
                                            255, 255, 255, 255, 255, 255, 255, 255};
  unsigned h = 0;
  if (sos::MidiInitSong(reinterpret_cast<std::uint8_t*>(song.data()), std::uint32_t(song.size()), kMap, &h) ||
      sos::MidiStartSong(h))
    return 6;
  // 2.5 seconds in nanoseconds: the 2 second song and half a second for the last notes to die
  // away.
  sos::testing::RunTimers(2'500'000'000ull);
  sos::MidiUninitSystem();
  sos::TimerUninitSystem();
  // The output has to be closed here, because the child leaves through _exit, which runs no exit
  // handlers or static destructors.
  qpx::pc::audio::StopOutput();
  return 0;
}

int RunChild(const char* synth, unsigned device, const std::string& wav) {
  // Empties the stdio buffers first, so the child does not inherit pending text and print it
  // again.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(Render(synth, device, wav));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// sox's "Maximum amplitude" and "RMS amplitude" of the file.
bool Stat(const std::string& wav, double* max, double* rms) {
  // sox prints its statistics on standard error, hence the redirection into the pipe.
  const std::string cmd = "sox '" + wav + "' -n stat 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  char line[256];
  bool got_max = false, got_rms = false;
  while (std::fgets(line, sizeof line, p)) {
    if (std::sscanf(line, "Maximum amplitude: %lf", max) == 1) got_max = true;
    if (std::sscanf(line, "RMS     amplitude: %lf", rms) == 1) got_rms = true;
  }
  // A missing sox also ends up here as false, since the shell then exits with a nonzero status.
  return ::pclose(p) == 0 && got_max && got_rms;
}

class SynthRender : public ::testing::TestWithParam<std::pair<const char*, unsigned>> {};

TEST_P(SynthRender, AudibleUnclippedAndTheSameEveryTime) {
  qpx::test::TempDir dir;
  const auto [synth, device] = GetParam();
  const int first = RunChild(synth, device, "one.wav");
  if (first == kUnavailable) GTEST_SKIP() << synth << " is not built in or cannot start here";
  ASSERT_EQ(first, 0);
  ASSERT_EQ(RunChild(synth, device, "two.wav"), 0);
  const std::string one = Slurp("one.wav"), two = Slurp("two.wav");
  // 44 bytes of WAV header, then 44100 frames of two 16-bit samples.
  ASSERT_GT(one.size(), 44u + 44100u * 4);  // at least a second of stereo
  // Compared as a bool so that a mismatch does not dump both files into the log.
  EXPECT_TRUE(one == two) << "two renders differ";
  double max = 0, rms = 0;
  ASSERT_TRUE(Stat(fs::absolute("one.wav").string(), &max, &rms)) << "sox could not judge it";
  std::printf("%s: maximum %.3f, RMS %.4f\n", synth, max, rms);
  EXPECT_GT(rms, 0.003) << "silent";
  EXPECT_LT(max, 0.999) << "clipped";
}

INSTANTIATE_TEST_SUITE_P(Synths, SynthRender,
                         ::testing::Values(std::make_pair("fm", 0xA009u), std::make_pair("gm", 0xA000u)),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
