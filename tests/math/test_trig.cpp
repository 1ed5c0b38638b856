// iSin and iCos on binary angles (65,536 a turn), 12.20 results.
#include <gtest/gtest.h>

#include <cmath>

#include "Mathqv9m.h"

namespace {

constexpr sdword kOne = 0x100000;

TEST(Trig, KnownValues) {
  struct Case {
    sdword angle;
    sdword sin, cos;
  } const cases[] = {
      {0, 0, kOne},
      {8192, 741455, 741455},   // 45 degrees
      {16384, kOne, 0},         // right angle: no table entry
      {32768, 0, -kOne},
      {49152, -kOne, 0},
      {-16384, -kOne, 0},       // negative angles wrap
      {65536 + 8192, 741455, 741455},  // bits 16 and up are ignored
      {16380, kOne, 402},              // the last entries round to 1.0
      {1, 101, kOne},
      {-1, -101, kOne},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iSin(c.angle), c.sin) << "angle " << c.angle;
    EXPECT_EQ(iCos(c.angle), c.cos) << "angle " << c.angle;
  }
}

// Every table entry, read through the first quadrant, is the correctly
// rounded sin(2 pi i / 65536) * 2^20. The reference is long double; it is
// trusted only where it is far from a rounding tie, which the test checks.
TEST(Trig, WholeQuarterIsCorrectlyRounded) {
  const long double pi = 3.141592653589793238462643383279502884L;
  long double nearest_tie = 1.0L;
  for (sdword i = 1; i < 16384; ++i) {
    const long double exact = std::sin(2.0L * pi * i / 65536.0L) * 1048576.0L;
    nearest_tie = std::min(nearest_tie, std::fabs(exact - std::floor(exact) - 0.5L));
    ASSERT_EQ(iSin(i), sdword(std::llround(exact))) << "entry " << i;
  }
  EXPECT_GT(nearest_tie, 1e-9L);
}

// The other three quadrants follow from the first by symmetry, for every
// angle; cosine is sine a right angle on; large and negative angles wrap.
TEST(Trig, SymmetryAndWrapOverFullTurn) {
  for (sdword a = 0; a < 16384; ++a) {
    const sdword s = iSin(a);
    SCOPED_TRACE(a);
    ASSERT_EQ(iSin(32768 - a), s);
    ASSERT_EQ(iSin(32768 + a), -s);
    ASSERT_EQ(iSin(65536 - a), -s);
    ASSERT_EQ(iCos(a), iSin(a + 16384));
    ASSERT_EQ(iSin(a - 65536), s);
    ASSERT_EQ(iSin(a + 0x7FFF0000), s);
  }
  // The angle's top bits never leak into the result, even at the extremes.
  EXPECT_EQ(iSin(INT32_MIN), 0);
  EXPECT_EQ(iSin(INT32_MAX), -101);
  EXPECT_EQ(iCos(INT32_MAX), kOne);  // INT32_MAX + 16384 wraps; low bits 0x3FFF
}

}  // namespace
