// QPXAVI through the MCGA driver on the virtual card: refusals with nothing
// left allocated, playback into the back buffer, the events that stop it,
// and the index file, read here by a reader of its own.
#include <chrono>
#include <filesystem>

#include "avi_qv9m.h"
#include "avi_test_util.h"
#include "clock/clock.h"
#include "core/src/internal.h"
#include "graf_test_util.h"

namespace {

using at::Bytes;
using at::Movie;
namespace fs = std::filesystem;

std::vector<int> g_calls;
void Callback(signed char v) { g_calls.push_back(v); }

class Player : public ::testing::Test {
 protected:
  void SetUp() override {
    // Frames and fades run on the virtual clock: as fast as the CPU allows,
    // the same on every run.
    ASSERT_TRUE(qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual));
    gt::UseCard("standard");
    gt::MountDefaults();
    ASSERT_EQ(QPXVideo::init("mcga.drv", nullptr, nullptr), sbyte(0xFF));
    g_calls.clear();
  }
  void TearDown() override {
    QPXAVI::Deinit();
    QPXVideo::deinit();
    if (QPXUFSLib::Lib.isValid()) QPXUFSLib::Lib.destroy();
  }
  gt::TempDir dir_;
};

// What Init printed on both streams.
struct Said {
  sbyte result;
  std::string out, err;
};
Said InitCaptured(const char* name) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const sbyte r = QPXAVI::Init(name, Callback);
  Said s{r, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return s;
}

Bytes Screen() { return Bytes(videoMemory, videoMemory + std::size_t(scrWidth) * std::size_t(scrHeight)); }

// Plays to the last frame; the distinct pictures in the order shown.
std::vector<Bytes> PlayThrough() {
  std::vector<Bytes> shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const bool last = QPXAVI::NextState();
    Bytes now = Screen();
    if (shown.empty() || now != shown.back()) shown.push_back(std::move(now));
    if (last || std::chrono::steady_clock::now() > deadline) break;
  }
  return shown;
}

// Three colours; frame 0 paints the bottom row 1s and the top row 2s,
// frame 1 moves past two pixels and changes three, frame 2 ends at once.
Movie Small() {
  Movie m;
  m.width = 8, m.height = 2;
  m.rgb = {0, 0, 0, 252, 128, 4, 40, 80, 120};
  m.data = {{"00dc", {8, 1, 8, 2, 0, 1}}, {"00dc", {0, 2, 2, 0, 3, 0, 0, 1}}, {"00dc", {0, 1}}};
  return m;
}

TEST_F(Player, RefusalsSayWhyAndLeaveNothingAllocated) {
  Movie cinepak = Small();
  cinepak.compression = 0xFFFF0003;
  Movie palette = Small();
  palette.data.push_back({"00pc", Bytes(4, 0)});
  Bytes cut = at::Build(Small());
  cut.erase(cut.end() - 4, cut.end());
  Movie greedy = Small();  // 1 Hz sound: every byte becomes 11,025 bytes
  greedy.audio = true, greedy.rate = 1;
  greedy.data.push_back({"01wb", Bytes(8192, 128)});
  struct Case {
    const char* name;
    Bytes file;  // empty: no file
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"missing.avi", {}, "", "ERROR: File not found, AVI-File: 'missing.avi'.\n"},
      {"text.avi", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, "ERROR: 'text.avi' is not an AVI-File.\n", ""},
      {"cinepak.avi", at::Build(cinepak), "", "ERROR: The compression method: 'Cinepak Codec by Radius[32]' is NOT implemented!\n"},
      {"palette.avi", at::Build(palette), "ERROR: 'palette.avi' is damaged: palette changes are not supported", ""},
      {"cut.avi", cut, "ERROR: 'cut.avi' is damaged: a chunk reaches past the end of the file", ""},
      {"greedy.avi", at::Build(greedy), "ERROR: 'greedy.avi' needs ", ""},
  };
  for (const Case& k : cases) {
    if (!k.file.empty()) at::WriteFile(k.name, k.file);
    const dword free_before = QPXMEMTmp::Memfree();
    const Said s = InitCaptured(k.name);
    EXPECT_EQ(s.result, 0) << k.name;
    EXPECT_EQ(s.out.substr(0, std::strlen(k.out)), k.out) << k.name;
    EXPECT_EQ(s.err, k.err) << k.name;
    EXPECT_EQ(QPXMEMTmp::Memfree(), free_before) << k.name << ": something was left allocated";
    EXPECT_EQ(QPXAVI::NextState(), 1) << k.name << ": no player";
    EXPECT_FALSE(fs::exists(fs::path(k.name).replace_extension("PCA"))) << k.name;
  }
}

TEST_F(Player, PlaysFramesIntoTheBackBufferFadingInAndStopsOnAKey) {
  at::WriteFile("small.avi", at::Build(Small()));
  ASSERT_EQ(QPXAVI::Init("small.avi", Callback), sbyte(0xFF));
  const std::vector<Bytes> shown = PlayThrough();
  // Frame 0, frame 1; frame 2 changes nothing.
  ASSERT_EQ(shown.size(), 2u);
  auto row = [](const Bytes& s, int y) { return Bytes(s.begin() + y * 320, s.begin() + y * 320 + 10); };
  EXPECT_EQ(row(shown[0], 0), (Bytes{2, 2, 2, 2, 2, 2, 2, 2, 1, 1}));  // the cleared screen is colour 1
  EXPECT_EQ(row(shown[0], 1), (Bytes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(row(shown[1], 1), (Bytes{1, 1, 0, 0, 0, 1, 1, 1, 1, 1}));  // the delta kept the first two
  EXPECT_EQ(row(shown[1], 2), Bytes(10, 1));
  EXPECT_EQ(g_calls, (std::vector<int>{-1}));
  // After the fade-in the movie's colours are on the display, in six bits.
  EXPECT_EQ(Bytes(QPXVideo::hardwarePalette, QPXVideo::hardwarePalette + 9), (Bytes{0, 0, 0, 63, 32, 1, 10, 20, 30}));

  EXPECT_EQ(QPXAVI::Events(0x10040, 'a', 0), 0);  // a key press
  EXPECT_EQ(g_calls, (std::vector<int>{-1, 0}));
  std::uint8_t dac[768];
  qpx::pc::video::GetDac(dac);
  EXPECT_EQ(Bytes(dac, dac + 768), Bytes(768, 0));  // faded out
}

TEST_F(Player, FramesComeAtTheMainHeadersPeriodInWholeMilliseconds) {
  Movie m = Small();
  m.usPerFrame = 66666;  // 66 ms a frame
  m.data = {{"00dc", {8, 1, 0, 1}}, {"00dc", {8, 2, 0, 1}}, {"00dc", {8, 3, 0, 1}}, {"00dc", {8, 4, 0, 1}},
            {"00dc", {8, 5, 0, 1}}};
  at::WriteFile("period.avi", at::Build(m));
  ASSERT_EQ(QPXAVI::Init("period.avi", nullptr), sbyte(0xFF));
  std::vector<std::int64_t> at_ns;
  Bytes last;
  for (bool end = false; !end;) {
    end = QPXAVI::NextState();
    Bytes now(videoMemory + 320, videoMemory + 328);  // where every frame paints
    if (now != last) at_ns.push_back(qpx::pc::clock::NowNs());
    last = std::move(now);
  }
  ASSERT_EQ(at_ns.size(), 5u);
  // The clock starts after the first frame's fade; the second frame also
  // sends the palette (the driver waits for the retrace), so the steady
  // pace shows from the third on: 66 ms (a look at the clock is 1 us).
  EXPECT_GE(double(at_ns[1] - at_ns[0]) / 1e6, 66.0);
  for (std::size_t i = 3; i < at_ns.size(); ++i) EXPECT_NEAR(double(at_ns[i] - at_ns[i - 1]) / 1e6, 66.0, 0.1) << i;
}

TEST_F(Player, EventsThatStopAndEventsThatDoNot) {
  at::WriteFile("small.avi", at::Build(Small()));
  const std::pair<unsigned, int> cases[] = {
      {0x10002, 0}, {0x101FE, 0}, {0x20002, 0}, {0x20004, 0},  // presses stop
      {0x10003, -1}, {0x20001, -1}, {0x20003, -1}, {0x30002, -1}, {0x80000027, -1},
  };
  for (const auto& [code, answer] : cases) {
    ASSERT_EQ(QPXAVI::Init("small.avi", Callback), sbyte(0xFF));
    g_calls.clear();
    EXPECT_EQ(int(QPXAVI::Events(code, 0, 0)), answer) << std::hex << code;
    // Stopped before a frame was shown: no fade, the callback hears 0.
    EXPECT_EQ(g_calls, answer == 0 ? std::vector<int>{0} : std::vector<int>{}) << std::hex << code;
  }
}

TEST_F(Player, InitWhilePlayingEndsTheOldPlayer) {
  at::WriteFile("small.avi", at::Build(Small()));
  ASSERT_EQ(QPXAVI::Init("small.avi", nullptr), sbyte(0xFF));  // writes the index
  QPXAVI::Deinit();
  const dword free_before = QPXMEMTmp::Memfree();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(QPXAVI::Init("small.avi", nullptr), sbyte(0xFF));
  QPXAVI::Deinit();
  EXPECT_EQ(QPXMEMTmp::Memfree(), free_before);
}

// A movie larger than the heap: frames are preloaded until 1 MB stays free,
// the rest read as they come due, every one shown whole and in order.
TEST(PlayerStreaming, FramesPastThePreloadAreReadAsTheyComeDue) {
  constexpr int kFramesTotal = 80, kW = 320, kH = 200;
  qpx::core::ResetForTests(4u << 20);
  ASSERT_TRUE(qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual));
  gt::TempDir dir;
  gt::UseCard("standard");
  gt::MountDefaults();
  ASSERT_EQ(QPXVideo::init("mcga.drv", nullptr, nullptr), sbyte(0xFF));
  auto pixel = [](int x, int y, int k) { return std::uint8_t(x + 3 * y + 7 * k); };
  Movie m;
  m.width = kW, m.height = kH;
  m.rgb = at::Ramp(256);
  for (int k = 0; k < kFramesTotal; ++k) {
    Bytes f;
    for (int y = kH - 1; y >= 0; --y) {  // every row as two copies
      for (auto [from, n] : {std::pair{0, 255}, std::pair{255, 65}}) {
        f.insert(f.end(), {0, std::uint8_t(n)});
        for (int x = from; x < from + n; ++x) f.push_back(pixel(x, y, k));
        if (n & 1) f.push_back(0);
      }
      f.insert(f.end(), {0, 0});
    }
    f.insert(f.end(), {0, 1});
    m.data.push_back({"00dc", f});
  }
  at::WriteFile("big.avi", at::Build(m));
  const dword free_before = QPXMEMTmp::Memfree();
  ASSERT_LT(free_before, dword(kFramesTotal) * 65600u) << "the movie must not fit";
  ASSERT_EQ(QPXAVI::Init("big.avi", nullptr), sbyte(0xFF));
  EXPECT_LE(QPXMEMTmp::Memfree(), 1048576u + 65600u + 4096u) << "preloaded too little";
  EXPECT_GT(QPXMEMTmp::Memfree(), 1048576u - 65600u) << "preloaded past the reserve";
  int shown = 0, wrong = 0;
  for (bool last = false; !last;) {
    last = QPXAVI::NextState();
    if (videoMemory[0] != pixel(0, 0, shown)) continue;  // frame `shown` is not up yet
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) wrong += videoMemory[y * kW + x] != pixel(x, y, shown);
    ++shown;
  }
  EXPECT_EQ(shown, kFramesTotal);
  EXPECT_EQ(wrong, 0);
  QPXAVI::Deinit();
  EXPECT_EQ(QPXMEMTmp::Memfree(), free_before);
  QPXVideo::deinit();
  QPXUFSLib::Lib.destroy();
}

// --- the index file, read by a reader of the test's own ------------------------

struct Index {
  std::uint32_t header[9];
  std::uint16_t colours[256][4];
  int listFlag;
  std::vector<std::array<std::uint16_t, 4>> regs;
  std::uint32_t frameCount;
  std::vector<std::pair<std::uint32_t, Bytes>> sounds;  // start, bytes
  std::vector<std::array<std::uint32_t, 3>> frames;
  Bytes stamp;
  bool whole = false;
};

Index ReadIndex(const Bytes& b) {
  Index x{};
  std::size_t p = 0;
  auto need = [&](std::size_t n) { return p + n <= b.size(); };
  if (!need(2084)) return x;
  for (int i = 0; i < 9; ++i) x.header[i] = at::Get32(b, 4 * i);
  for (int i = 0; i < 256; ++i)
    for (int k = 0; k < 4; ++k) x.colours[i][k] = at::Get16(b, 36 + 8 * i + 2 * k);
  p = 2084;
  x.listFlag = b[p++];
  if (x.listFlag == 1) {
    const std::uint32_t n = at::Get32(b, p);
    p += 4;
    for (std::uint32_t i = 0; i < n && need(8); ++i, p += 8)
      x.regs.push_back({at::Get16(b, p), at::Get16(b, p + 2), at::Get16(b, p + 4), at::Get16(b, p + 6)});
  }
  x.frameCount = at::Get32(b, p);
  p += 4;
  while (need(1) && b[p++] == 1) {
    const std::uint32_t start = at::Get32(b, p), size = at::Get32(b, p + 4);
    p += 8;
    x.sounds.push_back({start, Bytes(b.begin() + std::ptrdiff_t(p), b.begin() + std::ptrdiff_t(p + size))});
    p += size;
  }
  while (need(1) && b[p++] == 1) {
    x.frames.push_back({at::Get32(b, p), at::Get32(b, p + 4), at::Get32(b, p + 8)});
    p += 12;
  }
  x.stamp = Bytes(b.begin() + std::ptrdiff_t(std::min(p, b.size())), b.end());
  x.whole = p <= b.size();
  return x;
}

TEST_F(Player, TheIndexFileFieldByField) {
  Movie m = Small();
  m.usPerFrame = 66666;
  m.audio = true;  // 8-bit mono 11,025 Hz: the kit's own form, kept as it is
  m.data = {{"00dc", {8, 1, 0, 1}}, {"01wb", {1, 2, 3}}, {"00dc", {}}, {"01wb", {4, 5, 6, 7}}, {"00dc", {0, 1}}};
  const Bytes movie = at::Build(m);
  at::WriteFile("Intro.v1.avi", movie);
  ASSERT_EQ(QPXAVI::Init("Intro.v1.avi", nullptr), sbyte(0xFF));
  QPXAVI::Deinit();
  ASSERT_TRUE(fs::exists("Intro.PCA"));  // the extension from the first dot
  const Index x = ReadIndex(at::ReadFile("Intro.PCA"));
  ASSERT_TRUE(x.whole);
  const std::uint32_t want_header[9] = {8, 8, 2, 2, 3, 8, 0x38454C52 /* "RLE8" */, 66, std::uint32_t(666ull * 16777216 / 1000)};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(x.header[i], want_header[i]) << "header field " << i;
  EXPECT_EQ((std::array<std::uint16_t, 4>{x.colours[1][0], x.colours[1][1], x.colours[1][2], x.colours[1][3]}),
            (std::array<std::uint16_t, 4>{252, 128, 4, 0}));
  ASSERT_EQ(x.listFlag, 1);
  ASSERT_EQ(x.regs.size(), 3u);
  // Widened by 257; grey = (4112 g + 2827 r + 1285 b) >> 13, widened likewise.
  EXPECT_EQ(x.regs[1], (std::array<std::uint16_t, 4>{252 * 257, 128 * 257, 4 * 257,
                                                      std::uint16_t(((4112 * 128 + 2827 * 252 + 1285 * 4) >> 13) * 257)}));
  EXPECT_EQ(x.frameCount, 3u);
  ASSERT_EQ(x.sounds.size(), 2u);
  EXPECT_EQ(x.sounds[0], (std::pair<std::uint32_t, Bytes>{0, {1, 2, 3}}));
  EXPECT_EQ(x.sounds[1], (std::pair<std::uint32_t, Bytes>{3 * 1000 / 11025, {4, 5, 6, 7}}));
  ASSERT_EQ(x.frames.size(), 3u);
  EXPECT_EQ(x.frames[0][0], 17u);
  EXPECT_EQ(Bytes(movie.begin() + x.frames[0][1], movie.begin() + x.frames[0][1] + x.frames[0][2]), (Bytes{8, 1, 0, 1}));
  EXPECT_EQ(x.frames[1], (std::array<std::uint32_t, 3>{0, x.frames[1][1], 0}));  // the empty chunk
  EXPECT_EQ(x.frames[2][0], 17u);
  ASSERT_EQ(x.stamp.size(), 16u);
  EXPECT_EQ(Bytes(x.stamp.begin(), x.stamp.begin() + 4), (Bytes{'S', 'T', 'M', 'P'}));
  EXPECT_EQ(at::Get32(x.stamp, 4), movie.size());
}

TEST_F(Player, TheSecondInitReadsTheIndexUnlessItIsDamagedOrStale) {
  Movie m = Small();
  m.audio = true;
  m.thirdStream = true;  // the walk says so; reading the index does not
  at::WriteFile("three.avi", at::Build(m));
  const std::string walked = "AVI: This file has 3 streams. Vidrun currently only supports the\n"
                             "     first two of them. Contact Author.\n";
  Said s = InitCaptured("three.avi");
  ASSERT_EQ(s.result, sbyte(0xFF));
  EXPECT_NE(s.out.find(walked), std::string::npos);
  const Bytes index = at::ReadFile("three.PCA");

  s = InitCaptured("three.avi");
  ASSERT_EQ(s.result, sbyte(0xFF));
  EXPECT_EQ(s.out.find("streams"), std::string::npos) << "the chunks were walked again";
  QPXAVI::Deinit();

  auto damaged = [&](const char* what, Bytes pca) {
    at::WriteFile("three.PCA", pca);
    const Said d = InitCaptured("three.avi");
    EXPECT_EQ(d.result, sbyte(0xFF)) << what;
    EXPECT_NE(d.out.find(walked), std::string::npos) << what << ": the index was trusted";
    EXPECT_EQ(at::ReadFile("three.PCA"), index) << what << ": not rebuilt";
    QPXAVI::Deinit();
  };
  damaged("truncated", Bytes(index.begin(), index.begin() + 2100));
  damaged("empty", {});
  Bytes outside = index;
  const std::size_t frame0 = index.size() - 16 - 1 - 3 * 13;  // before the stamp and the closing byte
  outside[frame0 + 5 + 3] = 0x40;                            // the first frame's offset
  damaged("a frame outside the movie", outside);
  Bytes bad_width = index;
  bad_width[4] = 9;  // the two widths differ
  damaged("a damaged header", bad_width);
  Bytes huge_list = index;
  huge_list[2085 + 3] = 0x7F;  // colour list count
  damaged("a colour list too long", huge_list);

  // A movie changed since its index was written.
  fs::last_write_time("three.avi", fs::last_write_time("three.avi") + std::chrono::seconds(5));
  const Said stale = InitCaptured("three.avi");
  EXPECT_NE(stale.out.find(walked), std::string::npos) << "a stale index was trusted";
  QPXAVI::Deinit();
  EXPECT_NE(at::ReadFile("three.PCA"), index);  // the new stamp
}

}  // namespace
