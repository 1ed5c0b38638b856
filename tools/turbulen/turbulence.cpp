// Fractal value noise: six octaves of random lattice values, blended with a
// quintic fade (continuous up to the second derivative, so no lattice lines
// show) and halved in amplitude per octave. Every lattice period divides
// the field's size and lattice indices wrap, which makes the field tile.
#include "turbulence.h"

#include <algorithm>
#include <cmath>

namespace mkturbulen {
namespace {

constexpr int kBaseCell = 128;  // pixels per lattice cell of the first octave
constexpr int kOctaves = 6;     // cells of 128, 64, 32, 16, 8 and 4 pixels

// SplitMix64 finaliser: a well-mixed 64-bit hash of the lattice point.
std::uint64_t Mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A lattice value in [-1, 1].
double Lattice(std::uint64_t seed, int octave, int ix, int iy) {
  std::uint64_t h = Mix(seed);
  h = Mix(h ^ std::uint64_t(octave));
  h = Mix(h ^ (std::uint64_t(std::uint32_t(ix)) << 32 | std::uint32_t(iy)));
  return double(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;  // 53 bits
}

double Fade(double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }

}  // namespace

std::vector<std::uint8_t> MakeTurbulence(std::uint64_t seed) {
  std::vector<double> field(kSize, 0.0);
  double amplitude = 1.0;
  for (int o = 0, cell = kBaseCell; o < kOctaves; ++o, cell /= 2, amplitude *= 0.5) {
    const int nx = kWidth / cell, ny = kHeight / cell;  // lattice period
    std::vector<double> lattice(std::size_t(nx) * ny);
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) lattice[std::size_t(y) * nx + x] = Lattice(seed, o, x, y);
    for (int y = 0; y < kHeight; ++y) {
      const int y0 = y / cell, y1 = (y0 + 1) % ny;
      const double fy = Fade(double(y % cell) / cell);
      for (int x = 0; x < kWidth; ++x) {
        const int x0 = x / cell, x1 = (x0 + 1) % nx;
        const double fx = Fade(double(x % cell) / cell);
        const double a = lattice[std::size_t(y0) * nx + x0], b = lattice[std::size_t(y0) * nx + x1];
        const double c = lattice[std::size_t(y1) * nx + x0], d = lattice[std::size_t(y1) * nx + x1];
        const double top = a + (b - a) * fx, bottom = c + (d - c) * fx;
        field[std::size_t(y) * kWidth + x] += amplitude * (top + (bottom - top) * fy);
      }
    }
  }
  // Stretch to the full byte range.
  const auto [lo, hi] = std::minmax_element(field.begin(), field.end());
  const double min = *lo, span = *hi - *lo > 0.0 ? *hi - *lo : 1.0;
  std::vector<std::uint8_t> out(kSize);
  for (std::size_t i = 0; i < kSize; ++i)
    out[i] = std::uint8_t(std::lround((field[i] - min) / span * 255.0));
  return out;
}

}  // namespace mkturbulen
