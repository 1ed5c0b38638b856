// The engine's integer names. Bit widths are those of the 32-bit original:
// sizes and counters stay 32-bit, handles 16-bit; only words that hold an
// address are pointer-wide (std::uintptr_t).
#pragma once
#include <cstddef>
#include <cstdint>

using byte = std::uint8_t;
using sbyte = signed char;  // boolean results: 0 false, anything else true
using word = std::uint16_t;
using sword = std::int16_t;
using dword = std::uint32_t;
using sdword = std::int32_t;
using qword = std::uint64_t;
