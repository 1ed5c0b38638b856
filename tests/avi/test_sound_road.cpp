// Movie sound through the sound kit, under the virtual clock: a 440 Hz tone
// stored as 16-bit stereo at 22,050 Hz comes out of the card's mixer at
// 440 Hz (converted for the kit, not played raw), chunk after chunk as the
// frames go by, and a key press stops it.
#include <algorithm>
#include <cmath>

#include "avi_qv9m.h"
#include "avi_test_util.h"
#include "tests/sound/sound_test.h"

namespace {

using at::Bytes;
using at::Movie;

std::vector<int> g_calls;
void Callback(signed char v) { g_calls.push_back(v); }

class MovieSound : public snd_test::SoundTest {
 protected:
  void TearDown() override {
    QPXAVI::Deinit();
    SoundTest::TearDown();
  }
  // The pitch of the left channel: the median distance of its rising zero
  // crossings (the chunks meet with a sample's seam, which a mean would count).
  double Frequency() const {
    std::vector<std::size_t> at, gaps;
    for (std::size_t i = 2; i < audio_.size(); i += 2)
      if (audio_[i - 2] < 0 && audio_[i] >= 0) at.push_back(i / 2);
    for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
    if (gaps.empty()) return 0;
    std::nth_element(gaps.begin(), gaps.begin() + std::ptrdiff_t(gaps.size() / 2), gaps.end());
    return 44100.0 / double(gaps[gaps.size() / 2]);
  }
};

TEST_F(MovieSound, HeardAtItsOwnPitchAndStoppedByAKey) {
  Setup({});
  QPXSound::Init();
  ASSERT_TRUE(QPXSound::On);

  Movie m;
  m.usPerFrame = 50000;
  m.rgb = at::Ramp(2);
  m.audio = true, m.channels = 2, m.bits = 16, m.rate = 22050;
  std::size_t sample = 0;
  for (int k = 0; k < 20; ++k) {  // a second
    m.data.push_back({"00dc", {0, 1}});
    Bytes chunk;
    for (std::size_t end = std::size_t(k + 1) * 22050 / 20; sample < end; ++sample) {
      const int v = int(std::lround(12000 * std::sin(2 * M_PI * 440 * double(sample) / 22050)));
      at::Put16(chunk, std::uint16_t(v)), at::Put16(chunk, std::uint16_t(v));
    }
    m.data.push_back({"01wb", chunk});
  }
  at::WriteFile("tone.avi", at::Build(m));
  ASSERT_EQ(QPXAVI::Init("tone.avi", Callback), sbyte(0xFF));

  // Into the fifteenth chunk (chunks meet at every 50 ms), then a key.
  const std::int64_t until = qpx::pc::clock::NowNs() + 725'000'000;
  while (qpx::pc::clock::NowNs() < until) ASSERT_FALSE(QPXAVI::NextState());
  EXPECT_FALSE(QPXSound::IsDone());
  EXPECT_NEAR(Frequency(), 440.0, 440.0 * 0.01);  // played raw it would be noise
  const std::size_t heard = audio_.size();
  EXPECT_GT(heard, std::size_t(44100 * 2 / 2));  // over half a second came out

  EXPECT_EQ(QPXAVI::Events(0x10040, 'x', 0), 0);
  EXPECT_TRUE(QPXSound::IsDone());
  EXPECT_EQ(g_calls, (std::vector<int>{-1, 0}));
  Run(0.2);
  std::size_t loud_after = 0;
  for (std::size_t i = heard + 2 * 2048; i < audio_.size(); ++i) loud_after += audio_[i] != 0;
  EXPECT_EQ(loud_after, 0u) << "the sound went on after the key";
}

}  // namespace
