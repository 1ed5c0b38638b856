/*
 * Encodes packed RGB pixels as PNG files without replacing an existing file. Both writers refuse
 * an empty size before touching the disk, create the file exclusively, encode into the open
 * stream, then close it and remove it if encoding or closing failed.
 */
#include "png_writer.h"

#include "display.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(QPX_HAVE_PNG)
#include <png.h>
#endif

namespace qpx::pc::host {
namespace {

// "x" makes fopen fail on an existing file, so two processes writing into
// one directory never share a number.
std::FILE* CreateExclusive(const std::string& path) { return std::fopen(path.c_str(), "wbx"); }

bool WriteTo(std::FILE* f, int width, int height, const std::uint8_t* rgb) {
#if defined(QPX_HAVE_PNG)
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_RGB;
  // Row stride 0 means rows without padding, so rgb must hold width * height * 3 bytes: 192000 for
  // 320x200.
  const bool ok = png_image_write_to_stdio(&image, f, 0, rgb, 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
#else
  (void)f, (void)width, (void)height, (void)rgb;
  return false;
#endif
}

bool Finish(std::FILE* f, const std::string& path, bool ok) {
  // fclose comes first so the stream is closed even when ok is already false; its result counts
  // because buffered bytes may be written only here.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::remove(path.c_str());
  return ok;
}

}  // namespace

bool PngSupported() {
#if defined(QPX_HAVE_PNG)
  return true;
#else
  return false;
#endif
}

bool WritePng(const std::string& path, int width, int height, const std::uint8_t* rgb) {
  if (!PngSupported() || width <= 0 || height <= 0) return false;
  std::FILE* f = CreateExclusive(path);
  if (f == nullptr) return false;
  return Finish(f, path, WriteTo(f, width, height, rgb));
}

bool WriteNumberedPng(const std::string& dir, int width, int height, const std::uint8_t* rgb,
                      std::string* path) {
  if (!PngSupported() || width <= 0 || height <= 0) return false;
  const std::string prefix = dir.empty() ? std::string("./") : (dir.back() == '/' ? dir : dir + "/");
  for (int n = 1; n <= 99999; ++n) {
    char name[32];  // room for any int, so the compiler can prove no cut
    std::snprintf(name, sizeof name, "qpx-%05d.png", n);
    const std::string candidate = prefix + name;
    std::FILE* f = CreateExclusive(candidate);
    if (f == nullptr) {
      // Only a taken name moves on to the next number: with 00001 and 00002 present, 00003 is
      // used. Other errors, such as a missing directory, end the search at once.
      if (errno == EEXIST) continue;
      return false;
    }
    if (!Finish(f, candidate, WriteTo(f, width, height, rgb))) return false;
    if (path != nullptr) *path = candidate;
    return true;
  }
  return false;
}

}  // namespace qpx::pc::host
