// Pictures for the asset tools, as paint programs write them, read through
// SDL2_image.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

// For the tools' --help.
#define QPX_PICTURE_FORMATS                                                  \
  "pictures: PNG; BMP (1, 4, 8, 16, 24 and 32 bits, RLE4 and RLE8, OS/2 and\n" \
  "  V4/V5 headers, top-down rows); PCX; ILBM/LBM (IFF); GIF; TGA (found by\n" \
  "  trying it last: the format has no signature). An 8-bit picture keeps\n"    \
  "  its own palette and indices; its transparent colour (GIF, PNG) becomes\n"  \
  "  index 0, trading places with the colour there. At most 8192 x 8192\n"      \
  "  pixels (67,108,864).\n"

namespace qpxtool {

struct Picture {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;  // w * h * 4, alpha 0 where transparent
  // 8-bit pictures (a palette of at most 256 entries): the palette and each
  // pixel's index, with the transparent colour moved to entry 0. Entries
  // past the picture's own are black.
  bool indexed = false;
  std::array<std::uint8_t, 768> palette{};
  std::vector<std::uint8_t> index;  // w * h
};

// False with a message naming the file for a file that cannot be opened, is
// none of the formats above, or is damaged.
bool ReadPicture(const std::string& path, Picture& pic, std::string& error);

// True when the picture is 8-bit and every colour it uses (the transparent
// index aside) is the entry of the same index in `palette` (768 bytes): its
// indices then stand as they are.
bool IndicesFit(const Picture& pic, const std::uint8_t* palette);

}  // namespace qpxtool
