// The exported Atan and Sqrt tables as a caller reads them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "Mathqv9m.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The whole Atan table, worked out apart from this library (a separate
// script over the C library's atan) from the construction rules: base
// values in 32-bit wrap-around, then the in-order correction pass with
// lookup(1) = 14 and lookup(2) = 29.
constexpr sdword kAtanGolden[128] = {
    -7, -7, -7, -7, -14, -14, -14, -14, 0, 0, 0, 1, 1, 1, 1, 2,
    2, 3, 3, 4, 5, 6, 7, 8, 10, 12, 15, 17, 20, 25, 30, 35,
    40, 50, 61, 71, 81, 101, 122, 142, 162, 203, 244, 285, 325, 407, 488, 569,
    651, 813, 974, 1136, 1297, 1616, 1933, 2246, 2556, 3160, 3742, 4301, 4842, 5831, 6715, 7501,
    8209, 9359, 10260, 10979, 11567, 12430, 13039, 13492, 13841, 14335, 14668, 14910, 15093, 15349, 15520, 15644,
    15736, 15865, 15951, 16013, 16060, 16124, 16167, 16198, 16222, 16254, 16275, 16290, 16302, 16318, 16329, 16337,
    16343, 16351, 16356, 16360, 16363, 16367, 16370, 16372, 16373, 16375, 16377, 16378, 16378, 16379, 16380, 16381,
    16381, 16381, 16382, 16382, 16382, 16382, 16383, 16383, 16383, 16383, 16383, 16383, -16383, 16383, 16383, 16382,};

TEST(Atan, TableIsTheConstructedOne) {
  for (int i = 0; i < 128; ++i) EXPECT_EQ(Atan.T[i], kAtanGolden[i]) << "entry " << i;
}

TEST(Atan, KnownLookups) {
  struct Case {
    sdword ratio, angle;
  } const cases[] = {
      {0, 0},      {1, 14},    {2, 29},     {3, -14},  // below the table's resolution
      {4, 0},      {7, 1},     {100, 15},
      {65536, 8209},  // 1.0: above the exact eighth of a turn (8,192)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Atan.lookup(c.ratio), c.angle) << "ratio " << c.ratio;
    EXPECT_EQ(Atan.lookup(-c.ratio), -c.angle) << "ratio " << -c.ratio;
  }
  EXPECT_GT(Atan.lookup(65536), 8192);
}

// From the ratio 4 to 2^30 (all of 16.16 that has a defined result) the
// lookup stays within 25 units (0.14 degrees) of the true arc tangent, and
// never decreases as the ratio grows. The worst case is near the ratio 2.25,
// where four entries per octave follow the curve least well.
TEST(Atan, FollowsArcTangentMonotonically) {
  std::vector<sdword> ratios;
  for (sdword x = 4; x < 70000; ++x) ratios.push_back(x);
  for (double x = 70000; x < 1073741824.0; x *= 1.0001) ratios.push_back(sdword(x));
  ratios.push_back(1073741823);
  sdword previous = Atan.lookup(4);
  double worst = 0;
  for (sdword x : ratios) {
    const sdword got = Atan.lookup(x);
    const double exact = std::atan(x / 65536.0) * 32768.0 / kPi;
    worst = std::max(worst, std::fabs(got - exact));
    ASSERT_NEAR(got, exact, 25.0) << "ratio " << x;
    ASSERT_GE(got, previous) << "ratio " << x;
    ASSERT_EQ(Atan.lookup(-x), -got);
    previous = got;
  }
  EXPECT_GT(worst, 10.0);  // the sweep did reach the hard part of the curve
  EXPECT_LE(Atan.lookup(1073741823), 16384);
}

// The exact-width table is the interface: an undefined -2^31 must still
// read inside it.
TEST(Atan, MostNegativeRatioStaysInsideTheTable) {
  const sdword r = Atan.lookup(INT32_MIN);
  EXPECT_GE(r, -16384);
  EXPECT_LE(r, 16384);
}

// Entry i of each half holds the nine leading mantissa bits of the root of
// (1 + i/512) times 1 or 2: checked against the exact floor formula and
// against the single-precision route (double root rounded to float), which
// agree for all 1,024 entries.
TEST(Sqrt, AllEntries) {
  EXPECT_EQ(Sqrt.T[0], 0);
  EXPECT_EQ(Sqrt.T[511], 211);
  EXPECT_EQ(Sqrt.T[512], 212);
  EXPECT_EQ(Sqrt.T[1023], 511);
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 512; ++i) {
      const long double arg = (1 + half) * (1.0L + i / 512.0L);
      const word exact = word(std::floor((std::sqrt(arg) - 1.0L) * 512.0L));
      const float f = std::bit_cast<float>(std::uint32_t(127 + half) << 23 | std::uint32_t(i) << 14);
      const word single = word((std::bit_cast<std::uint32_t>(float(std::sqrt(double(f)))) >> 14) & 0x1FF);
      ASSERT_EQ(Sqrt.T[half * 512 + i], exact) << "half " << half << " entry " << i;
      ASSERT_EQ(Sqrt.T[half * 512 + i], single) << "half " << half << " entry " << i;
    }
  }
}

}  // namespace
