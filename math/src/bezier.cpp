// Bicubic Bezier patches in Bernstein form, single precision throughout.
#include "Mathqv9m.h"

extern "C" float bezPatchCoeff(float u, float v, float c0, float c1, float c2, float c3, float c4,
                               float c5, float c6, float c7, float c8, float c9, float c10,
                               float c11, float c12, float c13, float c14, float c15) {
  const float su = 1.0f - u, sv = 1.0f - v;
  const float bu[4] = {su * su * su, 3.0f * u * su * su, 3.0f * u * u * su, u * u * u};
  const float bv[4] = {sv * sv * sv, 3.0f * v * sv * sv, 3.0f * v * v * sv, v * v * v};
  const float c[16] = {c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15};
  float sum = 0.0f;
  for (int j = 0; j < 4; ++j) {
    // One row of constant v: u runs fastest.
    const float row = bu[0] * c[4 * j] + bu[1] * c[4 * j + 1] + bu[2] * c[4 * j + 2] + bu[3] * c[4 * j + 3];
    sum += bv[j] * row;
  }
  return sum;
}
