// The asset tools' picture reader on arbitrary bytes: the header checks made
// before SDL2_image decodes, the decoders themselves, and the conversion to
// RGBA and to palette indices. Crashes, reads outside buffers and hangs are
// failures; so is a picture whose buffers disagree with its size.
// Built only where SDL2_image is found; otherwise this target is empty.
#if !QPX_FUZZ_PICTURE
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
#else
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/common/picture.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under TMPDIR: scripts/fuzz.sh gives each run its own and removes it.
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/qpxfuzzpicXXXXXX";
  char* dir = scratch.data();
  if (!::mkdtemp(dir) || ::chdir(dir) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen("in.pic", "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  qpxtool::Picture pic;
  std::string error;
  if (!qpxtool::ReadPicture("in.pic", pic, error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  const std::size_t n = std::size_t(pic.w) * std::size_t(pic.h);
  if (pic.w <= 0 || pic.h <= 0 || pic.rgba.size() != n * 4) std::abort();
  if (pic.indexed && pic.index.size() != n) std::abort();
  (void)qpxtool::IndicesFit(pic, pic.palette.data());
  return 0;
}
#endif
