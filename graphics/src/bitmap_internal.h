// Shared by the bitmap, BMP and font sources: the destination window of a
// draw, the row copies, size checks for loaders, little-endian fields.
#pragma once
#include <cstdint>

#include "graf/bitmap.h"
#include "graf/clip.h"

namespace qpx::graf::img {

// The largest pixel count a bitmap block may hold: the heap's blocks carry a
// 28-bit size field in 4-byte units (just under 1 GB), and 20 bytes go to
// the header.
constexpr std::uint64_t kMaxBitmapPixels = (std::uint64_t(1) << 30) - 64;

// Where a draw may write in a target bitmap: the target's top clip region
// (kind 1) or the whole target, always intersected with the target's own
// pixels so that a forged region cannot send writes outside the block.
struct Window {
  std::int64_t left, top, right, bottom;  // bitmap pixels, right/bottom exclusive
  std::int64_t originX, originY;          // region origin (caller offsets)
  std::int64_t clipLeft, clipTop;         // the region's left/top before the intersection
  byte* pixels;
  std::int64_t stride;  // target width
  bool empty() const { return left >= right || top >= bottom; }
};

// False for an empty target handle.
bool TargetWindow(HClass<Bitmap> target, Window& w);

// Copies a w x h source (rows `srcStride` apart) with its top-left at target
// column x, row y (already translated), clipped to the window. Transparent:
// value 0 skipped.
void BlitClipped(const byte* src, std::int64_t srcStride, std::int64_t w, std::int64_t h,
                 std::int64_t x, std::int64_t y, const Window& win, bool transparent);

// Size of a w x h bitmap's pixels, or -1 when it cannot be a block.
inline std::int64_t PixelCount(std::int64_t w, std::int64_t h) {
  if (w < 0 || h < 0) return -1;
  if (w > std::int64_t(kMaxBitmapPixels) || h > std::int64_t(kMaxBitmapPixels)) return -1;
  const std::uint64_t n = std::uint64_t(w) * std::uint64_t(h);
  return n > kMaxBitmapPixels ? -1 : std::int64_t(n);
}

// Bytes left between the file's position and its end; -1 when unknown.
std::int64_t BytesLeft(QPXFile& file);

inline sdword ReadLE32(const byte* p) {
  return sdword(dword(p[0]) | dword(p[1]) << 8 | dword(p[2]) << 16 | dword(p[3]) << 24);
}
inline word ReadLE16(const byte* p) { return word(p[0] | p[1] << 8); }

// Reads n bytes; true only when all arrived.
inline bool ReadAll(QPXFile& file, void* buf, std::size_t n) {
  return n == 0 || file.read(buf, 1, n) == n;
}

// The handle whose entry holds `object`, 0xFFFF when none does. Lets a member
// function find its block again after an allocation that may move it.
word HandleOf(const void* object);

}  // namespace qpx::graf::img
