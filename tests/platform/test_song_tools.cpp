// qpxsong and qpxbank as a user runs them (wrong arguments, missing and
// damaged files), and the build's two songs played by the kit: THEME loops
// for ever, FANFARE's global branch skips its middle.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "clock/clock.h"
#include "settings.h"
#include "sos/card.h"
#include "sos/midi.h"
#include "sos/midi_testing.h"
#include "sos/sos.h"
#include "sos/sos_testing.h"
#include "sos/synth.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sos = qpx::pc::sos;

struct Ran {
  // The exit code, or -1 when the shell was ended by a signal.
  int status;
  std::string out;  // standard output and error
};
// Runs the command through the shell. The redirection is added at the end, so in a pipeline it
// applies to the last command alone.
Ran Sh(const std::string& cmd) {
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output has been read to its end by now, so the command cannot be stuck on a full pipe
  // while pclose waits for it.
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SongTools, AsAUserRunsThem) {
  qpx::test::TempDir dir;
  const std::string song = QPXSONG_PATH, bank = QPXBANK_PATH;
  // Writes THEME.MID and FANFARE.MID into the temporary directory, where the cases find them.
  ASSERT_EQ(Sh(std::string(QPXSONGGEN_PATH) + " .").status, 0);
  struct Case {
    std::string cmd;
    int status;
    // Text that must appear somewhere in the output.
    std::string says;
  } cases[] = {
      {song, 2, "an input MIDI file and an output song are needed"},
      {song + " --rate 0 THEME.MID x", 2, "--rate wants 1 to 1000"},
      {song + " --loops 1 THEME.MID x", 2, "--loops wants 2 to 254"},
      {song + " --bogus THEME.MID x", 2, "unknown option --bogus"},
      {song + " missing.mid x", 1, "missing.mid: No such file or directory"},
      {song + " cut.mid x", 1, "cut.mid: "},
      {song + " fmt2.mid x", 1, "format 2 files are not supported"},
      {song + " notmidi.mid x", 1, "not a Standard MIDI File"},
      {song + " --help", 0, "usage: qpxsong"},
      {song + " THEME.MID THEME.HMP", 0, "THEME.HMP: 4 tracks, 192 ticks a second"},
      {song + " FANFARE.MID nodir/F.HMP", 1, "F.HMP"},
      {bank, 2, "a GENMIDI source is needed"},
      {bank + " THEME.MID", 1, "neither a WAD file nor a GENMIDI lump"},
      {bank + " cut.wad", 1, "the WAD has no GENMIDI lump"},
      {bank + " short.op2", 1, "cut short or damaged"},
  };
  const std::string theme = Slurp("THEME.MID");
  // The header stays whole, but the data ends 40 bytes before the last track does.
  qpx::test::WriteFile("cut.mid", theme.substr(0, theme.size() - 40));
  std::string fmt2 = theme;
  // Byte 9 is the low byte of the format number, after "MThd" and the four length bytes.
  fmt2[9] = 2;
  qpx::test::WriteFile("fmt2.mid", fmt2);
  qpx::test::WriteFile("notmidi.mid", "RIFF....WAVEfmt ");
  // The length is given because the text holds zeros. It is a bare WAD header: no lumps, and a
  // directory offset of 12, the end of the file.
  qpx::test::WriteFile("cut.wad", std::string("PWAD\0\0\0\0\x0c\0\0\0", 12));
  // The right signature with just 100 bytes behind it.
  qpx::test::WriteFile("short.op2", "#OPL_II#" + std::string(100, '\0'));
  for (const Case& c : cases) {
    const Ran r = Sh(c.cmd);
    EXPECT_EQ(r.status, c.status) << c.cmd << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.cmd << "\n" << r.out;
  }
  // The failing cases name "x" as their output, and none of them may leave it behind.
  EXPECT_FALSE(std::filesystem::exists("x"));
  // Output piped on: the song goes to a pipe whole.
  const Ran piped = Sh(song + " THEME.MID - 2>/dev/null | wc -c");
  // This is the status of wc, so the real check is the byte count below. It is compared with the
  // THEME.HMP that one of the cases wrote.
  EXPECT_EQ(piped.status, 0);
  EXPECT_NE(piped.out.find(std::to_string(Slurp("THEME.HMP").size())), std::string::npos) << piped.out;
}

class BuildSongs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock and the settings are chosen before the timer and MIDI systems start.
    ASSERT_TRUE(qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual));
    ::setenv("QPX_AUDIO", "none", 0);
    ::setenv("QPX_MIDI_SYNTH", "record", 1);
    qpx::pc::ReloadSettings();
    ASSERT_EQ(Sh(std::string(QPXSONGGEN_PATH) + " .").status, 0);
    qpx::test::WriteFile("HMIMDRV.386", "QPX virtual sound driver: MIDI\n");
    sos::SetVirtualCard(sos::VirtualCard{});
    ASSERT_EQ(sos::TimerInitSystem(sos::kStandardTimerRate, 2), 0u);
    ASSERT_EQ(sos::MidiInitSystem(nullptr, 0), 0u);
    sos::MidiSettings settings = {0x388, 0};
    sos::MidiConfig config = {};
    ASSERT_EQ(sos::MidiInitDriver(0xA009, &settings, &config, &driver_), 0u);
  }
  void TearDown() override {
    sos::MidiUninitSystem();
    sos::TimerUninitSystem();
    ::unsetenv("QPX_MIDI_SYNTH");
  }
  // Converts and plays `name` for `seconds`; the notes heard.
  std::vector<sos::testing::MidiMessage> Play(const std::string& name, double seconds, unsigned* h) {
    // Play returns a value, so its checks are EXPECT and a failed conversion does not stop it.
    EXPECT_EQ(Sh(std::string(QPXSONG_PATH) + " " + name + ".MID " + name + ".HMP").status, 0);
    bytes_ = Slurp(name + ".HMP");
    static constexpr std::uint8_t kMap[16] = {255, 255, 255, 255, 255, 255, 255, 255,
                                              255, 255, 255, 255, 255, 255, 255, 255};
    EXPECT_EQ(sos::MidiInitSong(reinterpret_cast<std::uint8_t*>(bytes_.data()), std::uint32_t(bytes_.size()),
                                kMap, h),
              0u);
    // Throws away what was recorded before the start, so the result holds the song's messages
    // alone.
    sos::testing::TakeRecordedMidi();
    EXPECT_EQ(sos::MidiStartSong(*h), 0u);
    sos::testing::RunTimers(std::uint64_t(seconds * 1e9));
    std::vector<sos::testing::MidiMessage> on;
    for (const auto& m : sos::testing::TakeRecordedMidi())
      if ((m.bytes[0] & 0xF0) == 0x90 && m.bytes[2]) on.push_back(m);
    return on;
  }
  unsigned driver_ = 0;
  // A member and not a local of Play, so the song's bytes stay in place until TearDown has shut
  // MIDI down.
  std::string bytes_;
};

TEST_F(BuildSongs, TheThemeLoopsForEver) {
  unsigned h = 0;
  // 2 s of intro, then 8 s loops: 30 s hold the loop three times and more.
  const auto on = Play("THEME", 30, &h);
  EXPECT_EQ(sos::MidiSongDone(h), 0u);
  std::size_t first_loop_note = 0;  // melody note 72 opens the loop
  for (const auto& m : on) first_loop_note += (m.bytes[0] & 0x0F) == 0 && m.bytes[1] == 72;
  // The loop opens at 2, 10, 18 and 26 seconds, which makes four within the 30 played.
  EXPECT_GE(first_loop_note, 4u);
  // The intro (note 64 at tick 0... and 67, 71) is heard once; 64 is in the loop too.
  std::size_t intro71 = 0;
  // Tick 384 is 2 seconds at 192 ticks a second, the end of the intro.
  for (const auto& m : on) intro71 += (m.bytes[0] & 0x0F) == 0 && m.bytes[1] == 71 && m.tick < 384;
  EXPECT_EQ(intro71, 1u);
}

TEST_F(BuildSongs, TheFanfareBranchesOverItsMiddleAndEnds) {
  unsigned h = 0;
  const auto on = Play("FANFARE", 10, &h);
  // Unlike the theme, the fanfare must be over within the 10 seconds played.
  EXPECT_NE(sos::MidiSongDone(h), 0u);
  std::set<int> keys;
  for (const auto& m : on)
    if ((m.bytes[0] & 0x0F) == 2) keys.insert(m.bytes[1]);  // the skipped bars' notes: 30-37
  for (int k = 30; k <= 37; ++k) EXPECT_EQ(keys.count(k), 0u) << k;
  // Without this, the check for the skipped keys would also pass on a song that played nothing.
  EXPECT_EQ(keys.count(84), 1u);  // the last chord is heard
}

}  // namespace
