// draw_intro DIR: draws the frames of Comet's intro movie (DIR/intro00.bmp
// ... intro29.bmp, 640x400, 24 bits) and its sound (DIR/intro.wav, 8-bit
// mono at 11,025 Hz), which `qpxavi make` turns into intro.avi. A comet
// crosses the sky, then the game's name lights up.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kW = 640, kH = 400, kFrames = 30, kRate = 11025;
constexpr double kSeconds = kFrames / 15.0;

struct Rgb {
  double r, g, b;
};

void Put16(std::FILE* f, unsigned v) { std::fputc(int(v & 0xFF), f), std::fputc(int(v >> 8 & 0xFF), f); }
void Put32(std::FILE* f, std::uint32_t v) { Put16(f, v & 0xFFFF), Put16(f, v >> 16); }

bool WriteBmp(const std::string& path, const std::vector<Rgb>& px) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const std::uint32_t row = kW * 3, size = 54 + row * kH;
  std::fputs("BM", f);
  Put32(f, size), Put32(f, 0), Put32(f, 54);
  Put32(f, 40), Put32(f, kW), Put32(f, kH), Put16(f, 1), Put16(f, 24);
  for (int i = 0; i < 6; ++i) Put32(f, 0);
  for (int y = kH - 1; y >= 0; --y)
    for (int x = 0; x < kW; ++x) {
      const Rgb& c = px[std::size_t(y) * kW + x];
      for (double v : {c.b, c.g, c.r}) std::fputc(int(std::clamp(v, 0.0, 1.0) * 255 + 0.5), f);
    }
  return std::fclose(f) == 0;
}

// Block letters, 5x7, for the name.
const char* const kLetters[5][7] = {
    {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."},
    {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."},
    {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"},
    {"#####", "#....", "#....", "####.", "#....", "#....", "#####"},
    {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."},
};

void DrawFrame(int n, std::vector<Rgb>& px) {
  // Sky: deep blue at the top to black at the horizon, with fixed stars.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) px[std::size_t(y) * kW + x] = {0.0, 0.02, 0.18 * (1.0 - double(y) / kH)};
  std::uint32_t s = 7;
  for (int i = 0; i < 90; ++i) {
    s = s * 1103515245u + 12345u;
    const int x = int((s >> 8) % kW), y = int((s >> 18) % kH);
    const double v = 0.4 + 0.15 * ((s >> 4) % 4);
    px[std::size_t(y) * kW + x] = {v, v, v};
  }
  // The comet: a head with a glow and a tail behind it.
  const double t = double(n) / (kFrames - 1);
  const double hx = -40 + 760 * t, hy = 40 + 200 * t;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double dx = x - hx, dy = y - hy;
      // along the path (behind is positive) and across it
      const double along = (-dx * 760 - dy * 200) / 786.0, across = std::fabs(dx * 200 - dy * 760) / 786.0;
      double glow = std::exp(-(dx * dx + dy * dy) / 60.0);
      if (along > 0 && along < 220) glow += 0.8 * (1 - along / 220) * std::exp(-across * across / (8 + along / 4));
      if (glow < 0.01) continue;
      Rgb& c = px[std::size_t(y) * kW + x];
      c = {c.r + glow, c.g + glow * 0.85, c.b + glow * 0.5};
    }
  // The name lights up over the last third.
  const double light = std::clamp((n - 18) / 8.0, 0.0, 1.0);
  if (light <= 0) return;
  constexpr int cell = 14, left = (kW - (5 * 6 - 1) * cell) / 2, top = 110;
  for (int l = 0; l < 5; ++l)
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c) {
        if (kLetters[l][r][c] != '#') continue;
        for (int y = 0; y < cell - 2; ++y)
          for (int x = 0; x < cell - 2; ++x)
            px[std::size_t(top + r * cell + y) * kW + left + (l * 6 + c) * cell + x] = {light, light * 0.8, light * 0.2};
      }
}

// A rushing noise that swells as the comet passes, and a chord when the
// name lights up.
bool WriteWav(const std::string& path) {
  const int n = int(kSeconds * kRate);
  std::vector<std::uint8_t> samples(std::size_t(n), 0);
  std::uint32_t s = 99;
  double low = 0;
  for (int i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    s = s * 1664525u + 1013904223u;
    const double noise = double(s >> 8) / double(1u << 24) * 2 - 1;
    const double cut = 0.02 + 0.2 * std::exp(-std::pow((t - 0.9) / 0.35, 2));
    low += cut * (noise - low);
    double v = 1.6 * low * std::exp(-std::pow((t - 0.9) / 0.5, 2));
    if (t > 1.25) {
      const double u = t - 1.25;
      v += 0.25 * std::exp(-u * 2.5) * (std::sin(2 * M_PI * 440 * u) + std::sin(2 * M_PI * 660 * u));
    }
    samples[std::size_t(i)] = std::uint8_t(std::clamp(128 + v * 100, 0.0, 255.0));
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fputs("RIFF", f), Put32(f, 36 + std::uint32_t(n)), std::fputs("WAVEfmt ", f);
  Put32(f, 16), Put16(f, 1), Put16(f, 1), Put32(f, kRate), Put32(f, kRate), Put16(f, 1), Put16(f, 8);
  std::fputs("data", f), Put32(f, std::uint32_t(n));
  std::fwrite(samples.data(), 1, samples.size(), f);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_intro DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<Rgb> px(std::size_t(kW) * kH);
  for (int n = 0; n < kFrames; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/intro%02d.bmp", n);
    DrawFrame(n, px);
    if (!WriteBmp(dir + name, px)) {
      std::fprintf(stderr, "draw_intro: cannot write %s%s\n", dir.c_str(), name);
      return 1;
    }
  }
  if (!WriteWav(dir + "/intro.wav")) {
    std::fprintf(stderr, "draw_intro: cannot write %s/intro.wav\n", dir.c_str());
    return 1;
  }
  return 0;
}
