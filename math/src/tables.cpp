// The exported Sqrt and Atan tables, built once when the library is loaded
// (Sqrt first, then Atan) and read-only afterwards. Both objects are plain
// zero-initialised data, so nothing depends on the order in which other
// libraries run their static initialisers.
#include <bit>
#include <cmath>

#include "Mathqv9m.h"

extern "C" {
constinit QPXAtan Atan{};
constinit QPXSqrt<9> Sqrt{};
}

namespace {

// 32,768 / pi to eleven digits, as the table was always built: the ratio 1.0
// gives 8,191 rather than 8,192.
constexpr double kAngleScale = 10430.378350436566;

sdword AtanUnits(sdword ratio) {
  return sdword(std::atan(double(ratio) / 65536.0) * kAngleScale);  // truncates toward zero
}

// 2^k as a signed 32-bit value: k = 31 gives -2^31.
sdword Pow2(int k) { return std::bit_cast<sdword>(dword(1) << k); }

sdword Wrap(std::int64_t v) { return std::bit_cast<sdword>(dword(std::uint64_t(v))); }

// Each entry holds the leading mantissa bits of the single-precision root of
// the single-precision argument with exponent 0 (first half) or 1 (second
// half) and leading mantissa bits i.
template <int N>
void BuildSqrt(QPXSqrt<N>& table) {
  constexpr int kShift = 23 - N;  // mantissa bits of a float below the kept ones
  constexpr dword kMask = (dword(1) << N) - 1;
  for (int half = 0; half < 2; ++half) {
    for (dword i = 0; i <= kMask; ++i) {
      const float arg = std::bit_cast<float>(dword(127 + half) << 23 | i << kShift);
      const float root = float(std::sqrt(double(arg)));
      table.T[(half << N) + i] = word((std::bit_cast<dword>(root) >> kShift) & kMask);
    }
  }
}

void BuildAtan(QPXAtan& a) {
  // Base values at the group's four ratios, in 32-bit wrap-around arithmetic
  // (group 31 wraps; its entry 124 is negative, which stops any
  // interpolation from entry 123).
  for (int k = 0; k < 32; ++k) {
    const sdword e = Pow2(k);
    const sdword step = e / 4;
    for (int j = 0; j < 4; ++j) a.T[4 * k + j] = AtanUnits(Wrap(std::int64_t(e) + j * std::int64_t(step)));
  }
  // Correction: move each entry halfway towards the error of the
  // interpolated lookup at 1.125 * 2^k, entry by entry on the table as
  // corrected so far. The sample is built like the base ratios (signed
  // 2^k, wrapping for k = 31).
  for (int i = 0; i < 128; ++i) {
    const sdword p = Pow2(i / 4);
    const sdword x = Wrap(std::int64_t(p) + p / 8);
    const sdword t = AtanUnits(x);
    const sdword r = a.lookup(x);
    a.T[i] += (t - r) / 2;
  }
}

// The library's only load-time work.
__attribute__((constructor)) void BuildTables() {
  BuildSqrt(Sqrt);
  BuildAtan(Atan);
}

}  // namespace
