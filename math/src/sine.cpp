// iSin and iCos: one quarter wave of sine in a constant table, the other
// three quarters by symmetry. The angle format (65,536 units a turn) makes
// every reduction a mask.
#include <array>

#include "Mathqv9m.h"

namespace {

constexpr int kQuarter = 16384;  // units in a right angle
constexpr sdword kOne = 0x100000;  // 1.0 in 12.20

// Taylor series, good to a few ulps of a double for |x| <= pi/4; callers
// reduce to that range.
constexpr double SinSeries(double x) {
  const double x2 = x * x;
  double term = x, sum = x;
  for (int n = 1; n <= 12; ++n) {
    term *= -x2 / double((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}
constexpr double CosSeries(double x) {
  const double x2 = x * x;
  double term = 1.0, sum = 1.0;
  for (int n = 1; n <= 12; ++n) {
    term *= -x2 / double((2 * n - 1) * (2 * n));
    sum += term;
  }
  return sum;
}

// Entry i = sin(2 pi i / 65536) * 2^20 rounded to nearest. Computed by the
// compiler: a double's error here is about 1e-10 units, while no entry's
// exact value lies nearer than 2.9e-5 to a rounding tie, so every entry is
// the correctly rounded one.
constexpr std::array<sdword, kQuarter> MakeSineTable() {
  constexpr double kPi = 3.14159265358979323846264338327950288;
  constexpr double kUnit = kPi / 32768.0;  // radians per binary-angle unit
  std::array<sdword, kQuarter> t{};
  for (int i = 0; i < kQuarter; ++i) {
    const double s = i <= kQuarter / 2 ? SinSeries(i * kUnit) : CosSeries((kQuarter - i) * kUnit);
    t[i] = sdword(s * double(kOne) + 0.5);  // s >= 0: truncation after +0.5 rounds
  }
  return t;
}

constexpr std::array<sdword, kQuarter> kSine = MakeSineTable();

static_assert(kSine[0] == 0);
static_assert(kSine[1] == 101);
static_assert(kSine[8192] == 741455);
static_assert(kSine[16380] == kOne && kSine[16383] == kOne);

// Quadrant logic by masks rather than branches: angles arrive in no
// particular order, and a mispredicted quadrant costs more than the read.
inline sdword SineOf(dword a) {
  const dword l = a & (kQuarter - 1);
  const dword mirror = 0u - ((a >> 14) & 1);  // all ones in the second and fourth quadrants
  const dword negate = 0u - ((a >> 15) & 1);  // all ones in the lower half turn
  dword v;
  if (l == 0) {
    v = mirror & dword(kOne);  // the right angle has no entry
  } else {
    // l, or 16384 - l when mirrored: (l ^ -1) + 1 = -l.
    v = dword(kSine[((l ^ mirror) - mirror) + (mirror & kQuarter)]);
  }
  return sdword((v ^ negate) - negate);
}

}  // namespace

extern "C" sdword iSin(sdword angle) { return SineOf(dword(angle)); }

// Unsigned sum: bits above 15 are ignored anyway, and no overflow.
extern "C" sdword iCos(sdword angle) { return SineOf(dword(angle) + kQuarter); }
