// The engine bitmap loader on arbitrary bytes, then line indexes and the
// unscaled and scaled draws of what it loaded into a small target through a
// clip region taken from the input. Crashes and reads or writes outside a
// block are failures.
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
#include <cstring>

#include "core/src/internal.h"
#include "grafqv9m.h"

namespace {

sdword Take(const std::uint8_t*& p, std::size_t& n) {
  sdword v = 0;
  for (int i = 0; i < 4 && n; ++i, ++p, --n) v |= sdword(dword(*p) << (8 * i));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under TMPDIR: scripts/fuzz.sh gives each run its own and removes it.
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/qpxfuzzbitmapXXXXXX";
  char* dir = scratch.data();
  if (!::mkdtemp(dir) || ::chdir(dir) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qpx::core::ResetForTests(4u << 20);
  // 36 bytes of draw parameters, then the file.
  const std::uint8_t* p = data;
  std::size_t n = size;
  const sdword x = Take(p, n) % 200, y = Take(p, n) % 200;
  const dword scale = dword(Take(p, n)) & 0x3FFFF;
  QPXClipRgn r{Take(p, n) % 100, Take(p, n) % 100, Take(p, n) % 100, Take(p, n) % 100,
               Take(p, n) % 100, Take(p, n) % 100, QPX_NULL_HANDLE};
  std::FILE* f = std::fopen("in.bin", "wb");
  if (!f) std::abort();
  if (n) std::fwrite(p, 1, n, f);
  std::fclose(f);

  QPXDiskFile file;
  if (!file.open("in.bin", QPX_FILE_READ)) std::abort();
  HClass<QPXBitmap> b = QPXBitmap::LoadQPXBitmap(file);
  file.close();
  if (!b.ptr()) return 0;
  HClass<QPXBitmap> target = QPXBitmap::Create(37, 23);
  std::memset(target->pixels(), 0, 37 * 23);
  pushClipRgn(AsBitmap(target), r);
  b->put({x, y}, byte(scale), AsBitmap(target));
  b->zoom({x, y}, scale, AsBitmap(target));
  b->createLineIndexes();
  b->zoom({x, y}, scale, AsBitmap(target));
  target->releaseAttachment();
  b->releaseAttachment();
  HAny<void>(target.handle).release();
  HAny<void>(b.handle).release();
  return 0;
}
#endif
