// The movie index file's reader on arbitrary bytes (the movie taken as long
// as the input): crashes and reads outside the buffer are failures, and so
// is anything reported that the bytes cannot hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pca.h"

namespace {

struct Check : qpx::avi::PcaEvents {
  explicit Check(std::size_t n) : n(n) {}
  bool header(const qpx::avi::PcaHeader& h, const qpx::avi::ColourReg*, std::uint32_t count, bool,
              std::uint32_t) override {
    if (count > 256 || h.width <= 0 || h.height <= 0) std::abort();
    return true;
  }
  bool sound(std::uint32_t, std::uint32_t size, std::uint64_t offset) override {
    if (offset + size > n) std::abort();
    return true;
  }
  bool frame(std::uint32_t kind, std::uint32_t offset, std::uint32_t size) override {
    if (kind == qpx::avi::kFrameData && std::uint64_t(offset) + size > n) std::abort();
    return true;
  }
  std::size_t n;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  qpx::avi::MemorySource src(data, n);
  Check c(n);
  qpx::avi::ReadPca(src, n, c);
  return 0;
}
