// The card's mixer on its own: levels, the pan law, pitch, loops and their
// joins, voice handles and the limits of a request.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sos/mixer.h"

namespace {

namespace sos = qpx::pc::sos;

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t (*f)(std::size_t)) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = f(i);
  return v;
}

std::vector<std::uint8_t> SineBytes(std::size_t n, double period, int amplitude = 100,
                                    double phase = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = std::uint8_t(128 + std::lround(amplitude * std::sin(2 * M_PI * double(i) / period + phase)));
  return v;
}

sos::SampleRequest Request(const std::vector<std::uint8_t>& d, std::uint32_t volume = 0x7FFF,
                           std::uint32_t pan = 0x8000, std::uint32_t pitch = 0x10000) {
  sos::SampleRequest r = {};
  r.data = d.data();
  r.length = std::uint32_t(d.size());
  r.volume = volume;
  r.pan = pan;
  r.pitch = pitch;
  r.flags = sos::kSampleVolume | sos::kSamplePan | sos::kSamplePitch;
  return r;
}

std::vector<std::int16_t> Mix(sos::Mixer& m, std::size_t frames) {
  std::vector<std::int16_t> out(frames * 2);
  m.Mix(out.data(), frames);
  return out;
}

int Peak(const std::vector<std::int16_t>& out, int channel) {
  int p = 0;
  for (std::size_t i = std::size_t(channel); i < out.size(); i += 2) p = std::max(p, std::abs(int(out[i])));
  return p;
}

// Frames of one channel that are not silent.
std::size_t Sounding(const std::vector<std::int16_t>& out, int channel) {
  std::size_t n = 0;
  for (std::size_t i = std::size_t(channel); i < out.size(); i += 2) n += out[i] != 0;
  return n;
}

TEST(Mixer, LevelAndPanLaw) {
  // A square wave at full scale (bytes 255 and 1), slow enough to reach its
  // peaks between interpolated frames.
  const auto square = Bytes(11025, [](std::size_t i) { return std::uint8_t((i / 50) % 2 ? 1 : 255); });
  struct Case {
    const char* what;
    std::uint32_t volume, pan;
    double left, right;  // expected share of full scale
  } cases[] = {
      {"left", 0x7FFF, 0x0000, 1.0, 0.0},
      {"centre", 0x7FFF, 0x8000, 0.70711, 0.70711},
      {"right", 0x7FFF, 0xFFFF, 0.0, 1.0},
      {"quarter turn to the left", 0x7FFF, 0x4000, 0.92388, 0.38268},
      {"half volume, centre", 0x4000, 0x8000, 0.35356, 0.35356},
      {"silent", 0, 0x8000, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    sos::Mixer m(44100);
    ASSERT_GE(m.Start(Request(square, c.volume, c.pan)), 0) << c.what;
    const auto out = Mix(m, 44100 / 2);
    const double full = 127.0 * 256;  // the byte's swing, as 16 bits
    EXPECT_NEAR(Peak(out, 0), full * c.left, 2 + full * 0.0005) << c.what;
    EXPECT_NEAR(Peak(out, 1), full * c.right, 2 + full * 0.0005) << c.what;
  }
}

TEST(Mixer, ManyVoicesClipInsteadOfWrapping) {
  const auto loud = Bytes(4000, [](std::size_t) { return std::uint8_t(255); });
  sos::Mixer m(44100);
  for (int i = 0; i < 32; ++i) ASSERT_GE(m.Start(Request(loud)), 0);
  const auto out = Mix(m, 1000);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(out[i], 32767) << i;
}

TEST(Mixer, PitchTwoDoublesTheFrequency) {
  // A 441 Hz sine (period 25 source bytes), played at several pitches into
  // 44,100 Hz: crossings per second tell the frequency.
  const auto sine = SineBytes(11025 * 3, 25);
  for (std::uint32_t pitch : {0x10000u, 0x20000u, 0x8000u}) {
    sos::Mixer m(44100);
    ASSERT_GE(m.Start(Request(sine, 0x7FFF, 0, pitch)), 0);
    const auto out = Mix(m, 44100);
    int rising = 0;
    for (std::size_t i = 2; i < out.size(); i += 2) rising += out[i - 2] < 0 && out[i] >= 0;
    const double expect = 441.0 * pitch / 0x10000;
    EXPECT_NEAR(rising, expect, 2) << std::hex << pitch;
  }
}

TEST(Mixer, LoopCountRepeatsTheWholeSample) {
  // At the sample rate and pitch 1 every byte is one frame.
  const auto ramp = Bytes(300, [](std::size_t i) { return std::uint8_t(140 + i % 100); });
  for (std::uint32_t loops : {0u, 1u, 3u}) {
    sos::Mixer m(11025);
    auto r = Request(ramp, 0x7FFF, 0);
    r.loop_count = loops;
    r.flags |= sos::kSampleLoopCount;
    const int h = m.Start(r);
    const auto out = Mix(m, 300 * 6);
    EXPECT_EQ(Sounding(out, 0), 300 * (loops + 1)) << loops;
    EXPECT_TRUE(m.Done(h));
  }
}

TEST(Mixer, LoopSectionPlaysIntroLoopsAndTail) {
  // Bytes: an intro of 10, a section of 5 repeated twice more, a tail of 7.
  std::vector<std::uint8_t> d;
  for (int i = 0; i < 10; ++i) d.push_back(std::uint8_t(130 + i));
  for (int i = 0; i < 5; ++i) d.push_back(std::uint8_t(170 + i));
  for (int i = 0; i < 7; ++i) d.push_back(std::uint8_t(200 + i));
  std::vector<std::uint8_t> expect(d.begin(), d.begin() + 15);
  for (int k = 0; k < 2; ++k) expect.insert(expect.end(), d.begin() + 10, d.begin() + 15);
  expect.insert(expect.end(), d.begin() + 15, d.end());

  sos::Mixer m(11025);
  auto r = Request(d, 0x7FFF, 0);
  r.loop_count = 2;
  r.loop_point = 10;
  r.loop_length = 5;
  r.flags |= sos::kSampleLoopCount | sos::kSampleLoopSection;
  ASSERT_GE(m.Start(r), 0);
  const auto out = Mix(m, expect.size() + 10);
  for (std::size_t i = 0; i < expect.size(); ++i) {
    const std::int32_t s = (std::int32_t(expect[i]) - 128) * 256;
    EXPECT_EQ(out[2 * i], std::int16_t((s * 0x7FFF) >> 15)) << i;
  }
  EXPECT_EQ(Sounding(out, 0), expect.size());
}

TEST(Mixer, EndlessLoopJoinsWithoutAClick) {
  // A cosine of exactly 4 periods (so the loop starts at its peak) loops for
  // ever at an odd pitch: the largest step between neighbouring frames stays
  // that of the wave itself.
  const auto sine = SineBytes(200, 50, 100, M_PI / 2);
  sos::Mixer m(44100);
  auto r = Request(sine, 0x7FFF, 0, 0x15F00);
  r.loop_count = sos::kEndlessLoop;
  r.flags |= sos::kSampleLoopCount;
  const int h = m.Start(r);
  const auto out = Mix(m, 44100);
  int worst = 0;
  for (std::size_t i = 2; i < out.size(); i += 2) worst = std::max(worst, std::abs(out[i] - out[i - 2]));
  // Slope of 100 x 256 x sin at 2 pi / 50 per byte, 0x15F00 / 4 bytes a frame.
  const double slope = 100 * 256 * 2 * M_PI / 50 * (double(0x15F00) / 0x10000) * 11025 / 44100;
  EXPECT_LT(worst, slope * 1.1 + 40);
  EXPECT_FALSE(m.Done(h));
}

TEST(Mixer, HandlesVoicesAndRequestLimits) {
  const auto d = Bytes(1000, [](std::size_t) { return std::uint8_t(200); });
  sos::Mixer m(44100);
  // No data or no bytes: refused.
  auto empty = Request(d);
  empty.length = 0;
  EXPECT_EQ(m.Start(empty), -1);
  empty = Request(d);
  empty.data = nullptr;
  EXPECT_EQ(m.Start(empty), -1);
  // Every voice, then one more.
  std::vector<int> handles;
  for (unsigned i = 0; i < sos::kMaxVoices; ++i) {
    auto r = Request(d);
    r.sample_id = i;
    handles.push_back(m.Start(r));
    ASSERT_GE(handles.back(), 0);
  }
  EXPECT_EQ(m.Playing(), sos::kMaxVoices);
  EXPECT_EQ(m.Start(Request(d)), -1);
  EXPECT_EQ(m.Find(17), handles[17]);
  EXPECT_EQ(m.SampleId(handles[17]), 17u);
  // A stopped voice's handle stays dead when its slot is used again.
  EXPECT_TRUE(m.Stop(handles[3]));
  EXPECT_FALSE(m.Stop(handles[3]));
  const int again = m.Start(Request(d));
  ASSERT_GE(again, 0);
  EXPECT_NE(again, handles[3]);
  EXPECT_TRUE(m.Done(handles[3]));
  EXPECT_FALSE(m.SetVolume(handles[3], 100));
  EXPECT_EQ(m.SampleId(handles[3]), 0xFFFFFFFFu);
  EXPECT_EQ(m.Find(3), -1);
  // Values clamp.
  EXPECT_TRUE(m.SetVolume(again, 0x9000));
  EXPECT_EQ(m.Volume(again), 0x7FFFu);
  EXPECT_TRUE(m.SetPitch(again, 0xFFFFFFFF));
  EXPECT_EQ(m.Pitch(again), sos::Mixer::kMaxPitch);
  EXPECT_TRUE(m.SetAux(again, 0x12345));
  EXPECT_EQ(m.Aux(again), 0xFFFFu);
  m.StopAll();
  EXPECT_EQ(m.Playing(), 0u);
}

TEST(Mixer, LoopSectionsOutsideTheSample) {
  const auto d = Bytes(100, [](std::size_t) { return std::uint8_t(200); });
  struct Case {
    const char* what;
    std::uint32_t point, length;
    std::size_t frames;  // sounding at the sample rate, with 1 repeat
  } cases[] = {
      {"past the end: the whole sample repeats", 150, 10, 200},
      {"running past the end: cut there", 90, 50, 110},
      {"inside", 20, 30, 130},
  };
  for (const Case& c : cases) {
    sos::Mixer m(11025);
    auto r = Request(d, 0x7FFF, 0);
    r.loop_count = 1;
    r.loop_point = c.point;
    r.loop_length = c.length;
    r.flags |= sos::kSampleLoopCount | sos::kSampleLoopSection;
    ASSERT_GE(m.Start(r), 0) << c.what;
    EXPECT_EQ(Sounding(Mix(m, 400), 0), c.frames) << c.what;
  }
}

TEST(Mixer, PitchZeroHoldsTheVoice) {
  const auto d = Bytes(100, [](std::size_t) { return std::uint8_t(200); });
  sos::Mixer m(11025);
  const int h = m.Start(Request(d, 0x7FFF, 0, 0));
  EXPECT_EQ(Sounding(Mix(m, 500), 0), 0u);
  EXPECT_FALSE(m.Done(h));
  ASSERT_TRUE(m.SetPitch(h, 0x10000));
  EXPECT_EQ(Sounding(Mix(m, 500), 0), 100u);
  EXPECT_TRUE(m.Done(h));
}

}  // namespace
