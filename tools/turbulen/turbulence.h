// A tileable field of fractal value noise, 1024 x 512 bytes: the contents
// of "turbulen.bin".
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace mkturbulen {

constexpr int kWidth = 1024;
constexpr int kHeight = 512;
constexpr std::size_t kSize = std::size_t(kWidth) * kHeight;  // 524,288

// Row-major bytes, row 0 first; the field wraps in both directions (column
// 1023 continues into column 0, row 511 into row 0) and spans 0 to 255.
// The same seed always gives the same bytes.
std::vector<std::uint8_t> MakeTurbulence(std::uint64_t seed);

}  // namespace mkturbulen
