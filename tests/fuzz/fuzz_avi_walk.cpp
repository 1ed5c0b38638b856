// The movie container's chunk walk on arbitrary bytes: crashes and reads
// outside the buffer are failures, and so is a frame or sound chunk the
// walk reports that does not lie inside the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "riff.h"

namespace {

struct Check : qpx::avi::WalkEvents {
  explicit Check(std::size_t n) : n(n) {}
  bool frame(std::uint32_t offset, std::uint32_t size) override { return inside(offset, size); }
  bool sound(std::uint32_t offset, std::uint32_t size) override { return inside(offset, size); }
  bool inside(std::uint32_t offset, std::uint32_t size) {
    if (std::uint64_t(offset) + size > n) {
      std::fprintf(stderr, "chunk %u+%u outside %zu bytes\n", offset, size, n);
      std::abort();
    }
    return true;
  }
  std::size_t n;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  qpx::avi::MemorySource src(data, n);
  qpx::avi::MovieHeader h;
  Check c(n);
  const qpx::avi::WalkResult r = qpx::avi::Walk(src, h, c);
  if (r.error == qpx::avi::WalkError::kNone && (!h.haveVideo || h.video.colourCount > 256 || h.video.width <= 0))
    std::abort();
  return 0;
}
