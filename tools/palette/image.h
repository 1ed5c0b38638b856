// Writing PNG for the asset tools, through libpng's simplified API. Pictures
// are read by tools/common/picture.h.
#pragma once
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qpxtool {

struct Image {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;  // w * h * 4
};

inline bool WritePng(const std::string& path, const Image& img, std::string& error) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = png_uint_32(img.w), png.height = png_uint_32(img.h);
  png.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&png, path.c_str(), 0, img.rgba.data(), 0, nullptr)) {
    error = path + ": " + png.message;
    return false;
  }
  return true;
}

}  // namespace qpxtool
