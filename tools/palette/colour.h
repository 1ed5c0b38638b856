// Colour helpers shared by the asset tools: palette files (768 bytes of
// red, green, blue 0-255), CIELAB (D65, sRGB primaries) and nearest-colour
// search in it.
#pragma once
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_support.h"

namespace qpxtool {

struct Rgb {
  double r, g, b;  // 0-255
};
struct Lab {
  double l, a, b;
};
using Palette = std::array<std::uint8_t, 768>;

inline double Linear(double c) {
  c /= 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

inline Lab ToLab(Rgb c) {
  const double r = Linear(c.r), g = Linear(c.g), b = Linear(c.b);
  const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  auto f = [](double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; };
  const double fx = f(x), fy = f(y), fz = f(z);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

inline double Distance(const Lab& p, const Lab& q) {
  const double dl = p.l - q.l, da = p.a - q.a, db = p.b - q.b;
  return dl * dl + da * da + db * db;
}

// Nearest palette entry among [first, 255] in CIELAB.
class Matcher {
 public:
  Matcher(const Palette& p, int first) : first_(first) {
    for (int i = 0; i < 256; ++i) lab_[i] = ToLab({double(p[i * 3]), double(p[i * 3 + 1]), double(p[i * 3 + 2])});
  }
  int nearest(Rgb c) const {
    const Lab l = ToLab(c);
    int best = first_;
    double bd = 1e300;
    for (int i = first_; i < 256; ++i) {
      const double d = Distance(l, lab_[i]);
      if (d < bd) bd = d, best = i;
    }
    return best;
  }

 private:
  std::array<Lab, 256> lab_;
  int first_;
};

// A palette file is exactly 768 bytes: anything longer is something else.
inline bool ReadPalette(const std::string& path, Palette& p, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot open palette " + qpx::tool::Problem(path, errno);
    return false;
  }
  const std::size_t n = std::fread(p.data(), 1, p.size(), f);
  const int read_error = std::ferror(f) ? errno : 0;
  const bool more = !read_error && std::fgetc(f) != EOF;
  std::fclose(f);
  if (read_error) {  // a directory, for one
    error = "cannot read palette " + qpx::tool::Problem(path, read_error);
    return false;
  }
  if (n != p.size() || more) {
    error = "palette " + path + ": " + (more ? "longer than" : std::to_string(n) + " bytes, not") +
            " 768 bytes (256 entries of red, green, blue)";
    return false;
  }
  return true;
}

// Written beside the file and renamed once complete.
inline bool WriteFile(const std::string& path, const void* data, std::size_t n, std::string& error) {
  return qpx::tool::WriteWholeFile(path, data, n, &error);
}

inline void PutLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

}  // namespace qpxtool
