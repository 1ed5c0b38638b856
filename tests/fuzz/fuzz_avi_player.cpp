// QPXAVI::Init on arbitrary movie bytes, twice (the second reads the index
// file the first wrote), each played a few steps and ended: crashes, reads
// outside buffers and the heap's fatal stop (a movie that asked for more
// than there is) are failures, and so is any block left allocated.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "avi_qv9m.h"
#include "clock/clock.h"
#include "core/src/internal.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/qpxfuzzaviXXXXXX";
  if (!::mkdtemp(dir) || ::chdir(dir) != 0) std::abort();
  std::cout.setstate(std::ios::failbit);  // the player's messages
  std::cerr.setstate(std::ios::failbit);
  qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qpx::core::ResetForTests(4u << 20);
  std::remove("in.PCA");
  std::FILE* f = std::fopen("in.avi", "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  const dword free_before = QPXMEMTmp::Memfree();
  for (int round = 0; round < 2; ++round) {
    if (QPXAVI::Init("in.avi", nullptr)) {
      for (int i = 0; i < 8 && !QPXAVI::NextState(); ++i) {
      }
      QPXAVI::Deinit();
    }
    if (QPXMEMTmp::Memfree() != free_before) {
      std::fprintf(stderr, "a block was left allocated\n");
      std::abort();
    }
  }
  return 0;
}
