// Mathqv9m: integer trigonometry on binary angles and precomputed math
// tables. A game includes this one header and links qpx::Mathqv9m.
// Where to start: iSin and iCos (sine and cosine of a binary angle), the
// tables Atan and Sqrt, bezPatchCoeff, and the perturbation table
// ("turbulen.bin", made by mkturbulen) behind enablePerturbation.
//
// Binary angles: only the low 16 bits of an angle count, 65,536 units make a
// full turn (16,384 a right angle), so any integer is a valid angle.
// Sine values are 12.20 fixed point: 1.0 is 0x100000.
//
// Every name here is a plain C name so that callers in any language (and any
// compiler) find it; QPXAtan::lookup is inline and reads the exported table.
#pragma once
#include <bit>
#include <cstdint>

#include "mem_qv9m.h"

#define MATHQV9M_API __attribute__((visibility("default")))

// Arc tangent of a 16.16 fixed-point ratio, in binary-angle units.
//
// T holds 32 groups of 4 entries, one group per power of two: entry 4k+j
// belongs to the ratio 2^k + j * 2^k/4 (in 16.16) and holds its arc tangent,
// nudged by a correction pass at load so that interpolating between
// neighbours lands nearer the true curve at 1.125 * 2^k.
//
// Ratios of magnitude 1 and 2 are below the table's resolution: the lookup
// answers them with the fixed values 14 and 29 (signed like the argument)
// without reading the table. The correction pass samples exactly those two
// ratios for groups 0 and 1, which therefore end at -7 (entries 0-3) and -14
// (entries 4-7); the ratio 3, the only one that reads entry 4, yields -14.
// Nothing from the ratio 4 upwards depends on this choice.
//
// The most negative ratio (-2^31) has no 32-bit magnitude and no defined
// result (it reads the wrapped group 31 and does not fault).
class QPXAtan {
 public:
  sdword T[128];

  sdword lookup(sdword x) const;
};

// Square-root mantissa table for N kept mantissa bits: entries 0 .. 2^N - 1
// belong to arguments in [1, 2), the next 2^N to arguments in [2, 4); entry i
// of a half holds the N leading mantissa bits of the root of the argument
// whose N leading mantissa bits are i. How a caller combines a number's
// exponent with an entry is the caller's affair.
template <int N>
class QPXSqrt {
 public:
  static constexpr int kEntries = 2 << N;
  word T[2 << N];
};

static_assert(sizeof(QPXAtan) == 128 * 4, "QPXAtan is its table alone");
static_assert(sizeof(QPXSqrt<9>) == 1024 * 2, "QPXSqrt<9> is its table alone");

extern "C" {
// Sine and cosine of a binary angle, 2^20 = 1.0. Integer work and one table
// read; they cannot fail.
MATHQV9M_API sdword iSin(sdword angle);
MATHQV9M_API sdword iCos(sdword angle);

// Bicubic Bernstein patch at (u, v) over 16 control values given row by row
// (u runs fastest within a row of constant v). Single precision; u and v are
// not clamped, values outside [0, 1] extrapolate.
MATHQV9M_API float bezPatchCoeff(float u, float v, float c0, float c1, float c2, float c3,
                                 float c4, float c5, float c6, float c7, float c8, float c9,
                                 float c10, float c11, float c12, float c13, float c14,
                                 float c15);

// Loads the first 524,288 bytes of "turbulen.bin" (current directory, then
// the search path) into a block of the temporary heap that
// iPerturbationTable points to. True (0xFF) when a table is loaded on return;
// a second call does not read again. Failures answer 0 and print nothing.
MATHQV9M_API sbyte enablePerturbation();
// Frees the table; does nothing when none is loaded. Call it before the
// memory manager shuts down: nothing frees the table on unload.
MATHQV9M_API void disablePerturbation();

// Filled at load, Sqrt first, then Atan; never changed afterwards.
MATHQV9M_API extern QPXAtan Atan;
MATHQV9M_API extern QPXSqrt<9> Sqrt;
// 524,288 bytes while loaded, null otherwise. The bytes mean what the game
// makes of them.
MATHQV9M_API extern byte* iPerturbationTable;
}

inline constexpr dword kQPXPerturbationTableSize = 0x80000;

inline sdword QPXAtan::lookup(sdword x) const {
  const bool negative = x < 0;
  // Unsigned magnitude: -2^31 stays 2^31 instead of overflowing.
  const dword m = negative ? 0u - dword(x) : dword(x);
  sdword r;
  if (m == 0) {
    return 0;
  } else if (m == 1) {
    r = 14;
  } else if (m == 2) {
    r = 29;
  } else {
    const int b = std::bit_width(m) - 1;  // 1 .. 30 (31 only for -2^31)
    const dword top = dword(1) << b;
    const dword q = top / 4;  // 0 for b = 1
    // The two bits below the highest; for b = 1 the count wraps to 31 as the
    // 32-bit shifter does, giving s = 0.
    const dword s = (m >> ((b - 2) & 31)) & 3;
    const int idx = 4 * b + int(s);
    const dword base = s == 0 ? top : s == 1 ? top + q : s == 2 ? top + top / 2 : top + 3 * q;
    r = T[idx];
    const sdword d = T[idx + 1] - r;
    // Where neighbours differ by at most one unit the entry is the answer.
    // q is 0 only for the ratio 3, whose group has d = 0; the test keeps a
    // replaced table from dividing by zero.
    if (d > 1 && q != 0) r += sdword(std::int64_t(m - base) * d / std::int64_t(q));
  }
  return negative ? -r : r;
}
