// The card's built-in 8x16 text font.
#pragma once
#include <cstdint>

namespace qpx::pc::video {

// Pixels of one scan line (0 to 15) of a character cell; bit 7 is the
// leftmost pixel.
std::uint8_t FontRow(std::uint8_t code, int row);

}  // namespace qpx::pc::video
