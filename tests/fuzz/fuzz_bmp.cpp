// The BMP loader, and the loader that tries BMP then the engine format, on
// arbitrary bytes. Crashes and reads outside buffers are failures; so is a
// loaded bitmap whose header disagrees with its block.
// Until the fuzz project builds the graphics library this target is empty;
// with grafqv9m on its include path and linked, it is the real one.
#if !__has_include("grafqv9m.h")
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
#else
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <iostream>

#include "core/src/internal.h"
#include "grafqv9m.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "bmp invariant broken: %s\n", what);
  std::abort();
}

void Verify(HClass<QPXBitmap> b) {
  if (!b.ptr()) return;
  const std::uint64_t pixels = std::uint64_t(b->width) * std::uint64_t(b->height);
  Check(b->width >= 0 && b->height >= 0, "negative size");
  Check(QPXMem::GetPtrSize(b.ptr()) >= pixels + 20, "block smaller than its pixels");
  for (std::uint64_t i = 0; i < pixels; ++i) (void)*(volatile byte*)&b->pixels()[i];
  b->createLineIndexes();
  b->releaseAttachment();
  HAny<void>(b.handle).release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under TMPDIR: scripts/fuzz.sh gives each run its own and removes it.
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/qpxfuzzbmpXXXXXX";
  char* dir = scratch.data();
  if (!::mkdtemp(dir) || ::chdir(dir) != 0) std::abort();
  std::cout.setstate(std::ios::failbit);  // the loader's messages
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qpx::core::ResetForTests(4u << 20);
  std::FILE* f = std::fopen("in.bmp", "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  for (byte type : {byte(2), byte(0)}) {
    QPXDiskFile file;
    if (!file.open("in.bmp", QPX_FILE_READ)) std::abort();
    Verify(QPXBitmap::Load(file, type));
    file.close();
  }
  return 0;
}
#endif
