// The RLE8 decoder on arbitrary codes, movie sizes and targets: the first
// bytes choose the sizes, the rest are the frame. The frame and the target
// are heap blocks of exactly their size, so any read past the codes or
// write outside the target is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rle8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  if (n < 6) return 0;
  const std::int64_t mw = 1 + (data[0] | data[1] << 8) % 1024, mh = 1 + data[2] % 64;
  const std::int64_t tw = 1 + data[3] % 96, th = 1 + data[4] % 64;
  const std::size_t stride = std::size_t(tw) + data[5] % 4;
  std::vector<std::uint8_t> target(stride * std::size_t(th - 1) + std::size_t(tw));
  std::uint8_t* codes = static_cast<std::uint8_t*>(std::malloc(n - 6 ? n - 6 : 1));
  std::memcpy(codes, data + 6, n - 6);
  const qpx::avi::Rle8Target t{target.data(), stride, tw, th};
  if (qpx::avi::DecodeRle8(codes, n - 6, mw, mh, t) > n - 6) std::abort();
  std::free(codes);
  return 0;
}
