// The font loader on arbitrary bytes, then measuring and line breaking with
// the loaded font. A glyph that cannot be read is an engine error, whose
// fatal stop returns here through the game's recovery point; crashes and
// reads outside a block are failures.
// Until the fuzz project builds the graphics library this target is empty;
// with grafqv9m on its include path and linked, it is the real one.
#if !__has_include("grafqv9m.h")
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
#else
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <iostream>

#include "core/src/internal.h"
#include "grafqv9m.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under TMPDIR: scripts/fuzz.sh gives each run its own and removes it.
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/qpxfuzzfontXXXXXX";
  char* dir = scratch.data();
  if (!::mkdtemp(dir) || ::chdir(dir) != 0) std::abort();
  std::cout.setstate(std::ios::failbit);  // engine error reports
  setenv("QPX_FATAL_PAUSE_MS", "0", 1);   // the fatal stop returns at once
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qpx::core::ResetForTests(4u << 20);
  QPXError::GoingDown = 0;
  QPXFont::fonts = HSimple<dword>();
  QPXFont::nFonts = 0;
  QPXFont::currentFont = HClass<Fonts>();
  std::FILE* f = std::fopen("in.fnt", "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  static QPXDiskFile* disk;
  disk = new QPXDiskFile;
  if (!disk->open("in.fnt", QPX_FILE_READ)) std::abort();
  static HClass<QPXFile> file;
  file = HClass<QPXFile>::adopt(disk);
  if (setjmp(QPXSystem::JumpBuf) == 0) {
    QPXSystem::JumpSet = 1;
    const int slot = QPXFont::load(file);
    QPXSystem::JumpSet = 0;
    if (slot >= 0) {
      QPXFont::setFont(slot);
      const char text[] = "The quick\tbrown fox\n\x80\xC8\xFF jumps";
      sdword count = 0;
      QPXFont::getWidth(text);
      QPXFont::getHeight(text);
      QPXFont::countVisibleChars(text, count, 40);
      QPXFont::countVisibleWords(text, count, 40);
    }
  }
  QPXSystem::JumpSet = 0;
  disk->close();
  QPXFont::unloadAll();
  return 0;
}
#endif
