// bezPatchCoeff: bicubic Bernstein patches, control values row by row.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "Mathqv9m.h"

namespace {

double Bernstein(int i, double t) {
  const double s = 1.0 - t;
  switch (i) {
    case 0: return s * s * s;
    case 1: return 3 * t * s * s;
    case 2: return 3 * t * t * s;
    default: return t * t * t;
  }
}

float Patch(float u, float v, const float (&c)[16]) {
  return bezPatchCoeff(u, v, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10],
                       c[11], c[12], c[13], c[14], c[15]);
}

// Control values with no symmetry, so that swapping u and v or reading the
// rows in another order shows.
constexpr float kControls[16] = {3.5f,  -1.25f, 7.0f,  0.5f,  -4.0f, 2.75f, 9.5f, -6.0f,
                                 1.0f,  8.25f,  -2.5f, 5.0f,  0.25f, -7.5f, 4.0f, 6.5f};

TEST(BezPatch, MatchesDoublePrecisionSumInsideAndOutsideTheUnitSquare) {
  for (float u = -0.5f; u <= 1.5f; u += 0.125f) {
    for (float v = -0.5f; v <= 1.5f; v += 0.125f) {
      double ref = 0, magnitude = 0;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          const double term = Bernstein(i, u) * Bernstein(j, v) * kControls[4 * j + i];
          ref += term;
          magnitude += std::fabs(term);
        }
      }
      // Single precision: a few float ulps of the terms' total magnitude.
      EXPECT_NEAR(Patch(u, v, kControls), ref, 8 * FLT_EPSILON * magnitude) << "u " << u << " v " << v;
    }
  }
}

// The corners interpolate their control values exactly; along an edge only
// that edge's four controls count.
TEST(BezPatch, CornersAndEdges) {
  const float(&c)[16] = kControls;
  EXPECT_EQ(Patch(0, 0, c), c[0]);
  EXPECT_EQ(Patch(1, 0, c), c[3]);
  EXPECT_EQ(Patch(0, 1, c), c[12]);
  EXPECT_EQ(Patch(1, 1, c), c[15]);
  float edge_only[16] = {};
  for (int i = 0; i < 4; ++i) edge_only[i] = c[i];  // the row v = 0
  EXPECT_FLOAT_EQ(Patch(0.3f, 0, c), Patch(0.3f, 0, edge_only));
}

}  // namespace
