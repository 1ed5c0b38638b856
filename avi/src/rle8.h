// The 8-bit run-length decoder (the Windows BI_RLE8 scheme), kept apart
// from the container: it sees only one frame's bytes and a target.
//
// Codes: (n > 0, v) writes v n times; (0, 0) ends the line; (0, 1) ends the
// frame; (0, 2, dx, dy) moves right dx and up dy, leaving the pixels it
// passes as they were; (0, n >= 3) copies the next n bytes, padded to an
// even count. Rows are decoded from the bottom (height - 1) up to 0.
//
// Movies may rely on two rules of the original player: a run or copy that
// passes the end of a row goes on at the start of the row above, and an end
// of line after the column has moved past the width (by a delta) goes up as
// many rows as the column passed, plus one.
//
// Safety: the decoder reads only the n bytes it is given and writes only
// inside the target's width x height (a movie wider or taller than the
// target is clipped, never wrapped into the next row). Decoding stops at the
// end code, when the row goes above the top, or when the bytes run out.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qpx::avi {

struct Rle8Target {
  std::uint8_t* pixels = nullptr;  // row 0, column 0
  std::size_t stride = 0;          // bytes from one row to the next
  std::int64_t width = 0;          // columns that may be written
  std::int64_t height = 0;         // rows that may be written
};

// Decodes one frame of a movie of movie_width x movie_height pixels.
// Returns the number of code bytes used.
std::size_t DecodeRle8(const std::uint8_t* code, std::size_t n, std::int64_t movie_width,
                       std::int64_t movie_height, const Rle8Target& target);

}  // namespace qpx::avi
