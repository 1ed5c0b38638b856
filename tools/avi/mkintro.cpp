// mkintro: the frames and the sound of the demo's start-up movie, made at
// build time so that the tree carries no movie: DIR/intro%02d.png (rings
// that grow out of the middle of a 640 x 400 picture, a bar that sweeps
// under them) and DIR/intro.wav (a rising chord, 16-bit mono at 22,050 Hz,
// which the player converts for the kit).
//
//   mkintro DIR [--frames N]
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kW = 640, kH = 400, kRate = 22050;

bool WritePng(const std::string& path, const std::vector<std::uint8_t>& rgb) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = kW;
  img.height = kH;
  img.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&img, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

void Put(std::vector<std::uint8_t>& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

bool WriteWav(const std::string& path, double seconds) {
  const std::uint32_t n = std::uint32_t(seconds * kRate);
  std::vector<std::uint8_t> b;
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  Put(b, 36 + n * 2, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put(b, 16, 4), Put(b, 1, 2), Put(b, 1, 2), Put(b, kRate, 4), Put(b, kRate * 2, 4), Put(b, 2, 2), Put(b, 16, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  Put(b, n * 2, 4);
  const double notes[3] = {220.0, 277.18, 329.63};  // A major, rising an octave
  for (std::uint32_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate, rise = std::pow(2.0, t / seconds);
    const double env = std::min(1.0, t * 8) * std::min(1.0, (seconds - t) * 4);
    double v = 0;
    for (double f : notes) v += std::sin(2 * M_PI * f * rise * t);
    Put(b, std::uint32_t(std::int16_t(std::lround(v / 3 * env * 12000))) & 0xFFFF, 2);
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mkintro DIR [--frames N]\n");
    return 2;
  }
  const std::string dir = argv[1];
  int frames = 30;
  if (argc == 4 && !std::strcmp(argv[2], "--frames")) frames = std::atoi(argv[3]);
  if (frames < 1 || frames > 99) {
    std::fprintf(stderr, "mkintro: --frames takes 1 to 99\n");
    return 2;
  }
  std::vector<std::uint8_t> rgb(std::size_t(kW) * kH * 3);
  for (int k = 0; k < frames; ++k) {
    const double grow = double(k + 1) / frames;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const double dx = x - kW / 2.0, dy = (y - kH / 2.0) * 1.2, d = std::sqrt(dx * dx + dy * dy);
        std::uint8_t* p = &rgb[(std::size_t(y) * kW + x) * 3];
        p[0] = 8, p[1] = 12, p[2] = 40;  // night blue
        if (d < grow * 230) {
          const int ring = int(d / 23);
          p[0] = std::uint8_t(60 + ring * 19), p[1] = std::uint8_t(200 - ring * 14), p[2] = std::uint8_t(120 + ring * 12);
        }
        if (y > 340 && y < 352 && x < kW * grow) p[0] = 240, p[1] = 200, p[2] = 40;  // the bar
      }
    char name[32];
    std::snprintf(name, sizeof name, "/intro%02d.png", k);
    if (!WritePng(dir + name, rgb)) {
      std::fprintf(stderr, "mkintro: cannot write %s%s\n", dir.c_str(), name);
      return 1;
    }
  }
  if (!WriteWav(dir + "/intro.wav", frames / 15.0)) {
    std::fprintf(stderr, "mkintro: cannot write %s/intro.wav\n", dir.c_str());
    return 1;
  }
  return 0;
}
