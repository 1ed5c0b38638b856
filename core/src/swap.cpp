// Swapping handle-owned blocks to files in "SWAP". Blocks are not swapped
// out yet: the choice of blocks reports failure, so no entry is ever in the
// swapped-out state, and meeting one means the table is damaged.
#include <cstdio>
#include <iostream>

#include "dos/dos.h"
#include "internal.h"
#include "swap_internal.h"

namespace qpx::core {

void SwapFileName(std::uintptr_t number, char* buffer, std::size_t size) {
  std::snprintf(buffer, size, "swap\\%08lX.swp", static_cast<unsigned long>(number));
}

void RemoveSwapFile(std::uintptr_t entry_value) {
  char name[32];
  SwapFileName(entry_value >> 1, name, sizeof name);
  qpx::pc::dos::Remove(name);
}

void ResetSwapForTests() {}

bool SwapOutFor(dword) { return false; }

bool SwapOutBlock(void*) { return false; }

// Shutdown: every file in "SWAP", then the directory itself. Without a
// "SWAP" directory only the removal is tried.
void RemoveSwapDirectory() {
  namespace dos = qpx::pc::dos;
  if (dos::Chdir("SWAP") == 0) {
    dos::FindData found;
    const long search = dos::FindFirst("*.*", &found);
    if (search >= 0) {
      do {
        if (!found.is_directory) dos::Remove(found.name);
      } while (dos::FindNext(search, &found) == 0);
      dos::FindClose(search);
    }
    dos::Chdir("..");
  }
  dos::Rmdir("SWAP");
}

}  // namespace qpx::core

void QPXMemHandles::Array::VoidPointer::swapOut() {}

void QPXMemHandles::Array::VoidPointer::swapIn() {
  if (!isSwapped()) return;
  std::cout << "\n\nERROR: QPXMemHandles, swap-in of entry " << value
            << ", but no block has been swapped out.\n\n"
            << std::flush;
  QPXMem::CallDebugger();
}
