// qpxsndgen: writes the build's short demo sounds, made from formulas, so the
// tree carries no recordings: "hit.wav" (a decaying noise burst, 44,100 Hz
// stereo), "key.flac" (two rising blips, 22,050 Hz) and "hum.ogg" (one second
// of a soft chord whose partials all fit the second, so it loops without a
// seam). Usage: qpxsndgen DIR
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool Write(const std::string& path, int format, int rate, int channels, const std::vector<float>& frames) {
  SF_INFO info = {};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    std::fprintf(stderr, "qpxsndgen: %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  const sf_count_t n = sf_count_t(frames.size() / std::size_t(channels));
  const bool ok = sf_writef_float(f, frames.data(), n) == n;
  sf_close(f);
  if (!ok) std::fprintf(stderr, "qpxsndgen: %s: write failed\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qpxsndgen DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // A fixed-seed generator: the same bytes on every build.
  std::uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return float(std::int32_t(seed) / 2147483648.0);
  };
  std::vector<float> hit;
  for (int i = 0; i < 44100 * 3 / 10; ++i) {
    const float env = std::exp(-float(i) / 3000.0f);
    const float thump = std::sin(2 * float(M_PI) * 90.0f * float(i) / 44100.0f) * std::exp(-float(i) / 6000.0f);
    const float v = 0.45f * env * noise() + 0.4f * thump;
    hit.push_back(v);
    hit.push_back(v * 0.9f);
  }
  std::vector<float> key;
  for (int i = 0; i < 22050 / 8; ++i) {
    const double t = double(i) / 22050.0;
    const double f = i < 22050 / 16 ? 660.0 : 990.0;
    const double env = std::sin(M_PI * double(i % (22050 / 16)) / (22050.0 / 16));
    key.push_back(float(0.7 * env * std::sin(2 * M_PI * f * t)));
  }
  std::vector<float> hum;
  for (int i = 0; i < 44100; ++i) {
    const double t = double(i) / 44100.0;
    hum.push_back(float(0.25 * std::sin(2 * M_PI * 110 * t) + 0.15 * std::sin(2 * M_PI * 165 * t) +
                        0.1 * std::sin(2 * M_PI * 220 * t)));
  }
  const bool ok = Write(dir + "/hit.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, hit) &&
                  Write(dir + "/key.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 1, key) &&
                  Write(dir + "/hum.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1, hum);
  return ok ? 0 : 1;
}
