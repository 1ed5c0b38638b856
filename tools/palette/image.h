// Reading pictures for the asset tools: PNG through libpng's simplified API,
// BMP through the graphics library's own loader (8-bit Windows BMP 3.0).
// Writing PNG.
#pragma once
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "grafqv9m.h"

namespace qpxtool {

struct Image {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;  // w * h * 4
};

inline bool ReadPng(const std::string& path, Image& img, std::string& error) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    error = path + ": " + png.message;
    return false;
  }
  png.format = PNG_FORMAT_RGBA;
  img.w = int(png.width), img.h = int(png.height);
  img.rgba.assign(PNG_IMAGE_SIZE(png), 0);
  if (!png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr)) {
    error = path + ": " + png.message;
    png_image_free(&png);
    return false;
  }
  return true;
}

inline bool ReadBmp(const std::string& path, Image& img, std::string& error) {
  QPXDiskFile f;
  if (!f.open(path.c_str(), QPX_FILE_READ)) {
    error = "cannot open " + path;
    return false;
  }
  HClass<QPXBitmap> b = QPXBitmap::LoadWinBmp30(f);
  f.close();
  if (!b.ptr()) {
    error = path + ": not an 8-bit uncompressed Windows BMP 3.0 file";
    return false;
  }
  const auto* pal = static_cast<const std::uint8_t*>(QPXMemHandles::GetPtr(b->attachment));
  img.w = b->width, img.h = b->height;
  img.rgba.resize(std::size_t(img.w) * std::size_t(img.h) * 4);
  for (std::size_t i = 0; i < std::size_t(img.w) * std::size_t(img.h); ++i) {
    const std::uint8_t p = b->pixels()[i];
    img.rgba[i * 4] = pal[p * 3], img.rgba[i * 4 + 1] = pal[p * 3 + 1];
    img.rgba[i * 4 + 2] = pal[p * 3 + 2], img.rgba[i * 4 + 3] = 255;
  }
  b->releaseAttachment();
  HAny<void>(b.handle).release();
  return true;
}

// By content: PNG signature or "BM".
inline bool ReadImage(const std::string& path, Image& img, std::string& error) {
  std::uint8_t sig[8] = {};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot open " + path;
    return false;
  }
  const std::size_t n = std::fread(sig, 1, sizeof sig, f);
  std::fclose(f);
  if (n == 8 && png_sig_cmp(sig, 0, 8) == 0) return ReadPng(path, img, error);
  if (n >= 2 && sig[0] == 'B' && sig[1] == 'M') return ReadBmp(path, img, error);
  error = path + ": neither PNG nor BMP";
  return false;
}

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
