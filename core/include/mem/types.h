// The engine's integer names. Bit widths are those of the 32-bit original:
// sizes and counters stay 32-bit, handles 16-bit; only words that hold an
// address are pointer-wide (std::uintptr_t).
#pragma once
#include <cstddef>
#include <cstdint>

using byte = std::uint8_t;
// Boolean results are signed bytes: 0 false, anything else true. The
// graphics library answers 0xFF for true, which a signed byte holds as -1;
// the other libraries answer 1. Test a result for non-zero
// (if (!QPXVideo::init(...))), never compare it with 0xFF or 1.
using sbyte = signed char;
using word = std::uint16_t;
using sword = std::int16_t;
using dword = std::uint32_t;
using sdword = std::int32_t;
using qword = std::uint64_t;
