// qpxavi as a game maker uses it: wrong arguments and inputs refused with a
// reason, a listing of what the player takes or refuses, and play through
// the library a game uses, headless under the virtual clock with the sound
// written to a WAV file, stopped early by a key or a mouse button.
#include <sys/wait.h>

#include "avi_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using at::Bytes;

#ifdef QPX_QPXAVI
const std::string kTool = QPX_QPXAVI;
#else
const std::string kTool;
#endif

struct Ran {
  int status;
  std::string out;
};
Ran Shell(const std::string& cmd) {
  Ran r{-1, {}};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kTool.empty()) GTEST_SKIP() << "qpxavi is not built";
  }
  qpx::test::TempDir dir_;
};

// A small movie with a second of 8-bit sound at 8,000 Hz.
void SmallMovie(const char* name) {
  at::Movie m;
  m.usPerFrame = 100000;
  m.rgb = at::Ramp(4);
  m.audio = true, m.rate = 8000;
  for (int k = 0; k < 10; ++k) {
    m.data.push_back({"00dc", {8, std::uint8_t(k % 4), 0, 1}});
    Bytes s(800);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(128 + ((i / 10) % 2 ? 60 : -60));
    m.data.push_back({"01wb", s});
  }
  at::WriteFile(name, at::Build(m));
}

TEST_F(Tool, RefusesWhatItCannotUseAndSaysWhy) {
  at::WriteFile("notes.txt", {'h', 'i'});
  at::WriteFile("bad.wav", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '});
  ASSERT_EQ(std::system("convert -size 4x4 xc:red a.png 2>/dev/null && convert -size 5x4 xc:blue b.png 2>/dev/null"), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"", "usage: qpxavi"},
      {"make a.png", "usage: qpxavi"},
      {"make -o m.avi --fps 0 a.png", "bad value for --fps: 0"},
      {"make -o m.avi missing.png", "cannot read missing.png"},
      {"make -o m.avi 'f%s.png'", "a frame pattern holds one number"},
      {"make -o m.avi 'none%03d.png'", "no frame matches none%03d.png"},
      {"make -o m.avi notes.txt", "notes.txt: not a picture of a known format"},
      {"make -o m.avi a.png b.png", "b.png: 5x4, not the first frame's size"},
      {"make -o m.avi --sound bad.wav a.png", "bad.wav: not a WAV file"},
      {"make -o m.avi --palette notes.txt a.png", "palette notes.txt: 2 bytes, not 768"},
      {"make -o no/such/dir/m.avi a.png", "cannot create no/such/dir/m.avi"},
      {"list missing.avi", "cannot read missing.avi"},
  };
  for (const auto& [args, says] : cases) {
    const Ran r = Shell(kTool + " " + args);
    EXPECT_NE(r.status, 0) << args;
    EXPECT_NE(r.out.find(says), std::string::npos) << args << ":\n" << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists("m.avi"));
  for (const auto& e : std::filesystem::directory_iterator("."))
    EXPECT_EQ(e.path().filename().string().find("m.avi."), std::string::npos) << "a temporary file was left";
}

TEST_F(Tool, ListsStreamsAndWhatThePlayerRefuses) {
  SmallMovie("small.avi");
  Ran r = Shell(kTool + " list small.avi");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("video: 8x4, 8 bits, RLE8, 4 colours; 10 frames (0 empty), 40 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sound: format 1, 1 channels, 8000 Hz, 8 bits; 10 chunks, 8000 bytes"), std::string::npos);
  at::Movie cinepak;
  cinepak.compression = 0xFFFF0003;
  cinepak.data = {{"00dc", {0, 1}}};
  at::WriteFile("cinepak.avi", at::Build(cinepak));
  r = Shell(kTool + " list cinepak.avi");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Cinepak Codec by Radius[32]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the player refuses it: the video is not 8-bit RLE"), std::string::npos) << r.out;
}

// Seconds of sound in a WAV file (16-bit stereo).
double WavSeconds(const std::string& name) {
  const Bytes w = at::ReadFile(name);
  if (w.size() < 44) return -1;
  return double(at::WavData(w).size()) / 4 / at::Get32(w, 24);
}

TEST_F(Tool, PlaysWithSoundAndAPressStopsIt) {
  SmallMovie("small.avi");
  const std::string env = "QPX_CLOCK=virtual QPX_DISPLAY=none QPX_AUDIO=wav ";
  Ran r = Shell(env + "QPX_WAV=all.wav " + kTool + " play small.avi");
  ASSERT_EQ(r.status, 0) << r.out;
  // The fade-in, the movie to its last frame (0.9 s), the fade-out.
  EXPECT_NEAR(WavSeconds("all.wav"), 1.85, 0.15) << r.out;
  EXPECT_TRUE(std::filesystem::exists("small.PCA"));
  EXPECT_FALSE(std::filesystem::exists("QPXAVI.SND")) << "the sound index was left behind";
  for (const char* input : {"1000 key tap Space\n", "1000 mouse down left\n1050 mouse up left\n"}) {
    qpx::test::WriteFile("input.txt", input);
    r = Shell(env + "QPX_WAV=cut.wav QPX_INPUT=input.txt " + kTool + " play small.avi");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NEAR(WavSeconds("cut.wav"), 1.5, 0.15) << input;  // stopped at 1 s, then the fade-out
  }
}

}  // namespace
