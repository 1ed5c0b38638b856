// Movie sound to the kit's 8-bit unsigned mono 11,025 Hz: exact where the
// arithmetic is exact, close to sox's own conversion otherwise, and the
// same chunk by chunk as whole.
#include <cmath>

#include "avi_test_util.h"
#include "tests/support/temp_dir.h"
#include "pcm.h"

namespace {

using at::Bytes;
using namespace qpx::avi;

AudioFormat Format(std::uint16_t channels, std::uint16_t bits, std::uint32_t rate) {
  AudioFormat f;
  f.formatTag = 1, f.channels = channels, f.bitsPerSample = bits, f.samplesPerSecond = rate;
  f.blockAlign = std::uint16_t(channels * bits / 8);
  return f;
}

Bytes Convert(const AudioFormat& f, const Bytes& in) {
  PcmConverter c(f);
  Bytes out(c.outputFor(in.size()));
  out.resize(c.convert(in.data(), in.size(), out.data()));
  return out;
}

TEST(Pcm, SampleFormsWithoutARateChange) {
  struct Case {
    const char* what;
    AudioFormat format;
    Bytes in, out;
  };
  const Case cases[] = {
      {"8-bit mono is kept", Format(1, 8, 11025), {0, 1, 128, 200, 255}, {0, 1, 128, 200, 255}},
      {"8-bit stereo is averaged", Format(2, 8, 11025), {0, 255, 100, 110, 128, 128}, {128, 105, 128}},
      {"16-bit mono takes the high byte, made unsigned", Format(1, 16, 11025),
       {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x00}, {0, 255, 128, 129}},
      {"16-bit stereo", Format(2, 16, 11025), {0x00, 0x40, 0x00, 0xC0, 0xFF, 0x7F, 0xFF, 0x7F}, {128, 255}},
      {"4-bit mono, low nibble first", Format(1, 4, 11025), {0xF0, 0x88}, {0, 240, 128, 128}},
  };
  for (const Case& k : cases) EXPECT_EQ(Convert(k.format, k.in), k.out) << k.what;
}

TEST(Pcm, RatesChangeTheLengthInProportion) {
  for (std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u}) {
    const Bytes in(rate, 128);  // one second
    const Bytes out = Convert(Format(1, 8, rate), in);
    EXPECT_NEAR(double(out.size()), 11025.0, 2.0) << rate;
  }
  // Going down by two weighs the three source samples around each output
  // one by 1/4, 1/2, 1/4 (the first sees only its own half).
  EXPECT_EQ(Convert(Format(1, 8, 22050), {10, 20, 30, 50, 70}), (Bytes{13, 33}));
  // Going up interpolates between neighbours.
  const Bytes up = Convert(Format(1, 8, 5512), {0, 200, 100});
  ASSERT_GE(up.size(), 4u);
  EXPECT_EQ(up[0], 0);
  EXPECT_NEAR(up[1], 100, 1);
  EXPECT_EQ(up[2], 200);
}

TEST(Pcm, ChunkByChunkEqualsWhole) {
  const AudioFormat formats[] = {Format(2, 16, 44100), Format(1, 8, 8000), Format(2, 8, 22050), Format(1, 4, 16000)};
  for (const AudioFormat& f : formats) {
    Bytes in(30011);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::uint8_t(i * 37 + i / 7);
    const Bytes whole = Convert(f, in);
    PcmConverter c(f);
    Bytes pieces;
    for (std::size_t at = 0, step = 1; at < in.size(); at += step, step = step * 3 % 997 + 1) {
      const std::size_t n = std::min(step, in.size() - at);
      const std::size_t before = pieces.size();
      pieces.resize(before + c.outputFor(n));
      EXPECT_EQ(c.convert(in.data() + at, n, pieces.data() + before), pieces.size() - before);
    }
    EXPECT_EQ(pieces, whole) << f.channels << " channels, " << f.bitsPerSample << " bits, " << f.samplesPerSecond;
  }
}

TEST(Pcm, CloseToSoxForATone) {
  if (!at::Have("sox")) GTEST_SKIP() << "sox is not installed";
  qpx::test::TempDir dir;
  ASSERT_EQ(std::system("sox -n -r 44100 -b 16 -c 2 tone.wav synth 0.5 sine 300 vol 0.8 2>/dev/null"), 0);
  // sox's own: no dither, so that only the filters differ.
  ASSERT_EQ(std::system("sox -D tone.wav -r 11025 -c 1 -b 8 -e unsigned-integer -t raw sox.raw 2>/dev/null"), 0);
  const Bytes wav = at::ReadFile("tone.wav"), want = at::ReadFile("sox.raw");
  const Bytes got = Convert(Format(2, 16, 44100), at::WavData(wav));
  ASSERT_NEAR(double(got.size()), double(want.size()), 2.0);
  int worst = 0;
  // Past the filters' start-up, every sample within a few steps of sox's.
  for (std::size_t i = 64; i + 64 < std::min(got.size(), want.size()); ++i)
    worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
  EXPECT_LE(worst, 3);
}

}  // namespace
