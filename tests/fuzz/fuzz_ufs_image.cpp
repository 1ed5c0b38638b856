// The image reader and everything that reads entries, on arbitrary bytes.
//
// Runs in debugger mode, where the engine error report returns instead of
// ending the process, so that one input can go through many reports. Each
// input gets a fresh heap (the fatal stop leaves the system going down).
// Crashes, reads outside buffers, hangs and huge allocations are failures;
// reports are not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/src/internal.h"
#include "ufs_qv9m.h"

namespace {

std::string g_image;

// Every file below dir: data in all the ways the library hands it out.
void Walk(QPXUFSLib& lib, HClass<QPXUFSDir> dir, int depth) {
  const QPXUFSDir* d = dir.ptr();
  if (!d || depth > QPXUFSLib::kMaxDepth + 1) return;
  const dword n = d->count();
  int file_index = 0;
  for (dword i = 0; i < n; ++i) {
    HClass<QPXUFSEntry> e = dir->at(i);
    const QPXUFSEntry* p = e.ptr();
    if (!p) continue;
    if (p->type == QPX_UFS_DIR) {
      Walk(lib, HClass<QPXUFSDir>(e.handle), depth + 1);
      continue;
    }
    if (p->type != QPX_UFS_FILE) continue;
    lib.current = dir;
    const std::string name = p->name;
    HAny<void> data = lib.getData(name.c_str());
    lib.unload(data);
    HAny<void> copy = lib.copyData(name.c_str());
    copy.release();
    for (sbyte memory = 0; memory < 2; ++memory) {
      HClass<QPXFile> f = lib.openBin(file_index, nullptr, memory);
      if (QPXFile* file = f.ptr()) {
        char buffer[64];
        file->read(buffer, 1, sizeof buffer);
      }
      f.destroy();
    }
    ++file_index;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under TMPDIR: scripts/fuzz.sh gives each run its own and removes it.
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/qpxfuzzXXXXXX";
  char* dir = scratch.data();
  if (!::mkdtemp(dir)) std::abort();
  g_image = std::string(dir) + "/image.ufs";
  std::cout.rdbuf(nullptr);  // the reports
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  qpx::core::ResetForTests(8u << 20);
  QPXSystem::IsNT = 1;
  std::FILE* f = std::fopen(g_image.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(bytes, 1, size, f);
  std::fclose(f);
  {
    QPXUFSLib lib;
    if (lib.open(g_image.c_str())) {
      Walk(lib, lib.root, 0);
      char path[QPXUFSLib::kMaxPath];
      lib.getDirName(path);
      lib.loadAllIn(0, 0xFFFFFFFFu);
      // The writer on whatever tree the reader made, then the reader again.
      if (!QPXError::GoingDown && lib.save()) Walk(lib, lib.root, 0);
    }
  }
  return 0;
}
