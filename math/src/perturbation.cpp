// The optional perturbation table: the first 524,288 bytes of "turbulen.bin",
// unchanged, in a block of the temporary heap. Every failure is silent: the
// answer is false, the pointer null and no file left open.
#include <cstdio>

#include "Mathqv9m.h"
#include "dos/dos.h"

extern "C" {
constinit byte* iPerturbationTable = nullptr;
}

namespace {
constexpr const char* kFileName = "turbulen.bin";
constexpr sbyte kTrue = sbyte(-1);  // 0xFF
// QPXSystem::SearchPath needs room for a 1,024-character directory and a
// 512-character name.
constexpr int kPathBuffer = 1024 + 512;
}  // namespace

extern "C" sbyte enablePerturbation() {
  if (iPerturbationTable) return kTrue;

  std::FILE* f = qpx::pc::dos::Fopen(kFileName, "rb");
  if (!f) {
    char path[kPathBuffer];
    // The result is the full path whenever the answer is not null.
    if (QPXSystem::SearchPath(path, kFileName)) f = qpx::pc::dos::Fopen(path, "rb");
  }
  if (!f) return 0;

  void* block = QPXMEMTmp::Malloc(kQPXPerturbationTableSize);
  if (!block) {
    std::fclose(f);
    return 0;
  }
  QPXMem::SetPtrData(block, "iPerturbationTable");
  iPerturbationTable = static_cast<byte*>(block);

  const std::size_t got = std::fread(block, 1, kQPXPerturbationTableSize, f);
  std::fclose(f);
  if (got == kQPXPerturbationTableSize) return kTrue;

  QPXMEMTmp::Free(block);
  iPerturbationTable = nullptr;
  return 0;
}

extern "C" void disablePerturbation() {
  if (!iPerturbationTable) return;
  QPXMEMTmp::Free(iPerturbationTable);
  iPerturbationTable = nullptr;
}
