// Movies judged by outside tools. Frames that ImageMagick encoded as RLE8
// BMP files, muxed by qpxavi, are decoded by ffmpeg's msrle decoder and by
// the player into the back buffer: every frame equal, pixel for pixel. The
// same pictures as PNG files, encoded by qpxavi itself (with deltas), come
// out of ffmpeg as they went in. The movie's sound, as the index file keeps
// it for the kit, is sox's conversion of the source WAV.
#include <chrono>

#include "avi_qv9m.h"
#include "avi_test_util.h"
#include "clock/clock.h"
#include "graf_test_util.h"

namespace {

using at::Bytes;
namespace fs = std::filesystem;

constexpr int kW = 320, kH = 200, kFrames = 6;

bool HaveTools() {
#ifndef QPX_QPXAVI
  return false;
#else
  return at::Have("convert") && at::Have("ffmpeg") && at::Have("sox");
#endif
}

std::string Tool() {
#ifdef QPX_QPXAVI
  return QPX_QPXAVI;
#else
  return "";
#endif
}

// Frame k: shapes that move, every colour present in every frame (so that
// ImageMagick gives each file the same colour table), no blending.
std::string Draw(int k, const std::string& out) {
  return "convert -size " + std::to_string(kW) + "x" + std::to_string(kH) +
         " xc:'#102030' +antialias -fill '#ffcc00' -draw 'circle " + std::to_string(40 + k * 37) + ",100 " +
         std::to_string(70 + k * 37) + ",120' -fill '#c02020' -draw 'rectangle 3,3 " + std::to_string(20 + k * 40) +
         ",30' -fill '#20c040' -draw 'line 0,199 319," + std::to_string(k * 30) + "' -fill '#e0e0f0' -draw 'point " +
         std::to_string(k) + ",199' +dither -type Palette " + out + " 2>/dev/null";
}

// ffmpeg's decoding: RGB frames, one per chunk.
std::vector<Bytes> Ffmpeg(const std::string& movie) {
  const Bytes all = at::Run("ffmpeg -v error -c:v msrle -i " + movie + " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
  std::vector<Bytes> frames;
  const std::size_t n = std::size_t(kW) * kH * 3;
  for (std::size_t at = 0; at + n <= all.size(); at += n) frames.emplace_back(all.begin() + at, all.begin() + at + n);
  return frames;
}

class Oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "ImageMagick, ffmpeg, sox or the movie tool are missing";
    // Frames and fades run on the virtual clock: as fast as the CPU allows,
    // the same on every run.
    ASSERT_TRUE(qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual));
    gt::UseCard("standard");
    gt::MountDefaults();
    ASSERT_EQ(QPXVideo::init("mcga.drv", nullptr, nullptr), sbyte(0xFF));
    ASSERT_EQ(scrWidth, kW);
  }
  void TearDown() override {
    QPXAVI::Deinit();
    QPXVideo::deinit();
    if (QPXUFSLib::Lib.isValid()) QPXUFSLib::Lib.destroy();
  }
  gt::TempDir dir_;
};

TEST_F(Oracle, ImageMagickRleFramesDecodeAsFfmpegDecodesThem) {
  for (int k = 0; k < kFrames; ++k)
    ASSERT_EQ(std::system(Draw(k, "-compress RLE BMP3:f" + std::to_string(k) + ".bmp").c_str()), 0);
  const Bytes first = at::ReadFile("f0.bmp");
  ASSERT_EQ(at::Get32(first, 30), 1u) << "ImageMagick did not write RLE8";
  ASSERT_EQ(std::system((Tool() + " make -o movie.avi --frame-us 1000 f%d.bmp >/dev/null").c_str()), 0);
  const std::vector<Bytes> want = Ffmpeg("movie.avi");
  ASSERT_EQ(want.size(), std::size_t(kFrames));

  ASSERT_EQ(QPXAVI::Init("movie.avi", nullptr), sbyte(0xFF));
  // The colour table of the BMP files is the movie's.
  const std::uint32_t table = 14 + at::Get32(first, 14);
  std::vector<Bytes> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (bool last = false; !last && std::chrono::steady_clock::now() < deadline;) {
    last = QPXAVI::NextState();
    Bytes rgb(std::size_t(kW) * kH * 3);
    for (std::size_t i = 0; i < std::size_t(kW) * kH; ++i) {
      const std::uint8_t* e = &first[table + 4 * std::size_t(videoMemory[i])];
      rgb[i * 3] = e[2], rgb[i * 3 + 1] = e[1], rgb[i * 3 + 2] = e[0];
    }
    if (got.empty() || got.back() != rgb) got.push_back(std::move(rgb));
  }
  // Every frame differs from the one before it, so each shows once.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t f = 0; f < want.size(); ++f) {
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < want[f].size(); ++i) wrong += got[f][i] != want[f][i];
    EXPECT_EQ(wrong, 0u) << "frame " << f;
  }
}

TEST_F(Oracle, PicturesEncodedByTheToolComeOutOfFfmpegUnchanged) {
  std::vector<Bytes> pictures;
  for (int k = 0; k < kFrames; ++k) {
    const std::string png = "p" + std::to_string(k) + ".png";
    ASSERT_EQ(std::system(Draw(k, png).c_str()), 0);
    pictures.push_back(at::Run("convert " + png + " -depth 8 rgb:-"));
  }
  ASSERT_EQ(std::system("sox -n -r 22050 -b 16 -c 2 tone.wav synth 0.4 sine 440 vol 0.7 2>/dev/null"), 0);
  ASSERT_EQ(std::system((Tool() + " make -o own.avi --fps 25 --sound tone.wav p%d.png >/dev/null").c_str()), 0);
  const std::vector<Bytes> frames = Ffmpeg("own.avi");
  ASSERT_EQ(frames.size(), pictures.size());
  for (std::size_t f = 0; f < frames.size(); ++f) EXPECT_EQ(frames[f], pictures[f]) << "frame " << f;

  // The sound the player hands to the kit, kept in the index file: sox's
  // conversion of the track, within the two resamplers' difference.
  ASSERT_EQ(QPXAVI::Init("own.avi", nullptr), sbyte(0xFF));
  QPXAVI::Deinit();
  const Bytes pca = at::ReadFile("own.PCA");
  ASSERT_GT(pca.size(), 2084u);
  std::size_t p = 2084;
  if (pca[p++] == 1) p += 4 + 8 * std::size_t(at::Get32(pca, p));
  p += 4;
  Bytes sound;
  std::uint32_t expect_start = 0;
  while (p < pca.size() && pca[p++] == 1) {
    const std::uint32_t start = at::Get32(pca, p), size = at::Get32(pca, p + 4);
    EXPECT_EQ(start, expect_start);
    p += 8;
    sound.insert(sound.end(), pca.begin() + std::ptrdiff_t(p), pca.begin() + std::ptrdiff_t(p + size));
    p += size;
    expect_start = std::uint32_t(std::uint64_t(sound.size()) * 1000 / 11025);
  }
  ASSERT_EQ(std::system("sox -D tone.wav -r 11025 -c 1 -b 8 -e unsigned-integer -t raw sox.raw 2>/dev/null"), 0);
  const Bytes want = at::ReadFile("sox.raw");
  ASSERT_NEAR(double(sound.size()), double(want.size()), 2.0);
  int worst = 0;
  for (std::size_t i = 64; i + 64 < std::min(sound.size(), want.size()); ++i)
    worst = std::max(worst, std::abs(int(sound[i]) - int(want[i])));
  EXPECT_LE(worst, 3);
}

}  // namespace
