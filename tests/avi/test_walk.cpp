// The container reader: what it reports of a movie, and what it refuses.
#include "avi_test_util.h"
#include "riff.h"

namespace {

using at::Bytes;
using at::Movie;
using namespace qpx::avi;

// Keeps the reported chunks in the order they arrive, so entry n can be compared with the nth
// chunk a test put into its movie.
struct Seen : WalkEvents {
  bool streamCount(std::uint32_t n) override {
    streams = n;
    return true;
  }
  bool frame(std::uint32_t offset, std::uint32_t size) override {
    frames.push_back({offset, size});
    return true;
  }
  bool sound(std::uint32_t offset, std::uint32_t size) override {
    sounds.push_back({offset, size});
    return true;
  }
  std::uint32_t streams = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> frames, sounds;
};

// The source is handed b's own pointer and size, so b must live through the walk; a temporary from
// at::Build does, as it lasts to the end of the calling expression. Results are appended to s, so
// each walk needs a fresh one.
WalkResult WalkBytes(const Bytes& b, MovieHeader& h, Seen& s) {
  MemorySource src(b.data(), b.size());
  return Walk(src, h, s);
}

// The four chunks cover the awkward sizes: a sound chunk of 5 bytes, which RIFF pads to 6, and a
// frame of no bytes. The fills 128 and 130 tell the two sound chunks apart.
Movie TwoStreams() {
  Movie m;
  m.rgb = at::Ramp(3);
  m.audio = true;
  m.data = {{"00dc", {8, 1, 0, 1}}, {"01wb", Bytes(5, 128)}, {"00dc", {}}, {"01wb", Bytes(4, 130)}};
  return m;
}

TEST(Walk, ReportsFormatsAndWhereTheDataLies) {
  const Bytes b = at::Build(TwoStreams());
  MovieHeader h;
  Seen s;
  ASSERT_EQ(WalkBytes(b, h, s).error, WalkError::kNone);
  EXPECT_EQ(h.video.width, 8);
  EXPECT_EQ(h.video.height, 4);
  EXPECT_EQ(h.video.colourCount, 3u);
  EXPECT_EQ(h.video.colours[2][2], 6);  // red of entry 2, stored blue-green-red
  EXPECT_EQ(h.audio.samplesPerSecond, 11025u);
  ASSERT_EQ(s.frames.size(), 2u);
  ASSERT_EQ(s.sounds.size(), 2u);
  // The offsets point at the chunk's data, the sizes are the chunk's own.
  EXPECT_EQ(Bytes(b.begin() + s.frames[0].first, b.begin() + s.frames[0].first + 4), (Bytes{8, 1, 0, 1}));
  // An empty frame chunk is still reported, with size 0, so the count of frames stays that of the
  // chunks.
  EXPECT_EQ(s.frames[1].second, 0u);
  EXPECT_EQ(s.sounds[0].second, 5u);
  // One byte too early would read 0, the high byte of the chunk's little-endian size 4, instead of
  // the fill.
  EXPECT_EQ(b[s.sounds[1].first], 130);  // after the odd chunk's pad byte
}

TEST(Walk, ThreeStreamsAreNamedAndTheFirstTwoPlay) {
  Movie m = TwoStreams();
  m.thirdStream = true;
  m.data.push_back({"02tx", Bytes(3, 0)});
  MovieHeader h;
  Seen s;
  ASSERT_EQ(WalkBytes(at::Build(m), h, s).error, WalkError::kNone);
  // The third stream is counted, but its 02tx chunk reaches neither list.
  EXPECT_EQ(s.streams, 3u);
  EXPECT_EQ(s.frames.size(), 2u);
  EXPECT_EQ(s.sounds.size(), 2u);
}

TEST(Walk, RefusesWhatThePlayerCannotShow) {
  struct Case {
    const char* what;
    Bytes file;
    WalkError error;
  };
  // Applies one change to a movie that is otherwise accepted, so the error a row gets can come
  // only from that change.
  auto with = [](auto change) {
    Movie m = TwoStreams();
    change(m);
    return at::Build(m);
  };
  Bytes rifx = at::Build(TwoStreams());
  // Byte 3 ends the RIFF tag. Byte 11, changed below, ends the form type, which follows the tag
  // and a 4-byte size.
  rifx[3] = 'X';
  Bytes form = at::Build(TwoStreams());
  form[11] = 'X';
  Bytes cut = at::Build(TwoStreams());
  cut.erase(cut.end() - 3, cut.end());  // the last chunk now reaches past the end
  Bytes list = at::Build(TwoStreams());
  // The size is little-endian, so filling its low three bytes makes it at least 16,777,215, far
  // more than this small file holds.
  list[16] = 0xFF, list[17] = 0xFF, list[18] = 0xFF;  // the header list's size
  const Case cases[] = {
      {"not RIFF", rifx, WalkError::kNotAvi},
      {"RIFF of another form", form, WalkError::kNotAvi},
      {"no bytes", {}, WalkError::kNotAvi},
      {"a main header of 52 bytes", with([](Movie& m) { m.avihSize = 52; }), WalkError::kMainHeaderSize},
      {"Cinepak", with([](Movie& m) { m.compression = 0xFFFF0003; }), WalkError::kCompression},
      {"a zero width", with([](Movie& m) { m.width = 0; }), WalkError::kBadVideoSize},
      {"a negative height", with([](Movie& m) { m.height = -4; }), WalkError::kBadVideoSize},
      {"compressed sound", with([](Movie& m) { m.formatTag = 2; }), WalkError::kAudioFormat},
      {"three channels", with([](Movie& m) { m.channels = 3; }), WalkError::kAudioFormat},
      {"12-bit sound", with([](Movie& m) { m.bits = 12; }), WalkError::kAudioFormat},
      {"sound at 0 Hz", with([](Movie& m) { m.rate = 0; }), WalkError::kAudioFormat},
      {"a palette change", with([](Movie& m) { m.data.push_back({"00pc", Bytes(4, 0)}); }),
       WalkError::kPaletteChange},
      {"a palette change of stream 1", with([](Movie& m) { m.data.insert(m.data.begin(), {"01pc", {}}); }),
       WalkError::kPaletteChange},
      {"no frame", with([](Movie& m) { m.data = {{"01wb", Bytes(4, 0)}}; }), WalkError::kNoFrames},
      {"a chunk past the end", cut, WalkError::kPastEnd},
      {"a list past the end", list, WalkError::kPastEnd},
  };
  for (const Case& k : cases) {
    MovieHeader h;
    Seen s;
    EXPECT_EQ(WalkBytes(k.file, h, s).error, k.error) << k.what;
  }
}

TEST(Walk, CompressionCodesAreNamed) {
  // A code without a name is printed as its bytes in hex: c, v, i, d give 63 76 69 64. Printed as
  // the little-endian number it would read 64697663.
  const std::pair<std::uint32_t, const char*> names[] = {
      {0x00000000, "RGB"},
      {0xFFFF0000, "No Compression"},
      {0xFFFF0001, "PACK"},
      {0x00000002, "Microsoft RLE"},
      {0xFFFF0002, "TRAN"},
      {0xFFFF0003, "Cinepak Codec by Radius[32]"},
      {0xFFFF0004, "JPEG"},
      {Fourcc("iv31"), "Intel Indeo(TM) Video R3.1"},
      {Fourcc("iv32"), "Intel Indeo(R) Video R3.2[32]"},
      {Fourcc("rt21"), "RT21"},
      {Fourcc("xmpg"), "XMPG"},
      {Fourcc("cvid"), "Unknown<63766964>"},  // the four bytes in file order
  };
  for (const auto& [code, name] : names) EXPECT_EQ(CompressionName(code), name);
}

}  // namespace
