// Writes small valid images, made by the library itself, into a directory:
// the seed corpus of fuzz_ufs_image.
#include <cstdio>
#include <cstring>
#include <string>

#include "ufs_qv9m.h"

namespace {

// The length comes from strlen, so text can't carry zero bytes, and the size given to newEntry has
// to equal it. Empty text returns a handle that was never resized.
HAny<void> Block(const char* text) {
  HAny<void> h;
  const dword n = dword(std::strlen(text));
  if (n) {
    h.resize(n);
    std::memcpy(h.ptr(), text, n);
  }
  return h;
}

bool Image(const std::string& path, void (*build)(QPXUFSLib&)) {
  // Removed before open, so an image left by an earlier run can't add its entries to this one.
  std::remove(path.c_str());
  QPXUFSLib lib;
  if (!lib.open(path.c_str())) return false;
  build(lib);
  return lib.save();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  // The &= doesn't short-circuit: a failed image still lets the later ones be written, and the
  // exit code becomes 1.
  ok &= Image(dir + "/empty.ufs", [](QPXUFSLib&) {});
  ok &= Image(dir + "/one_file.ufs", [](QPXUFSLib& lib) { lib.newEntry(Block("hello"), 5, "A"); });
  ok &= Image(dir + "/nested.ufs", [](QPXUFSLib& lib) {
    lib.newEntry(Block("root file"), 9, "README.TXT");
    lib.mkdir("CDDATA");
    lib.cd("CDDATA");
    lib.mkdir("SOUNDS");
    lib.newEntry(Block("\x01\x02\x03\x04"), 4, "SHOT.RAW", "SOUNDS");
    lib.newEntry(Block(""), 0, "EMPTY", "SOUNDS");
    lib.mkdir("SYSTEM");
    lib.newEntry(Block("palette bytes"), 13, "GAME.PAL", "SYSTEM");
    lib.newEntry(Block("ABCDEFGHIJKLMN"), 14, "ABCDEFGHIJKLMN");
  });
  ok &= Image(dir + "/many.ufs", [](QPXUFSLib& lib) {
    for (int i = 0; i < 12; ++i) {
      // Each file holds its own name, so F0 to F9 are two bytes long and F10 and F11 three.
      const std::string name = "F" + std::to_string(i);
      lib.newEntry(Block(name.c_str()), int(name.size()), name.c_str());
    }
    lib.mkdir("D");
    lib.cd("D");
    lib.mkdir("E");
    lib.cd("E");
    lib.newEntry(Block("deep"), 4, "DEEP");
  });
  return ok ? 0 : 1;
}
