// Checks and dumps of the handle table: QPXMemHandles::Check and
// DumpHandles, and the per-table and per-entry forms.
//
// An entry is checked by what it holds: a free entry's link must be 0xFFFF
// or below the used count; a resident entry whose address lies in the
// managed heap must name a valid block. Empty and swapped-out entries and
// addresses outside the heap (aliases of memory owned elsewhere) pass.
// Addresses in the heap are printed as offsets from the heap start, as the
// heap's own dumps print them.
#include <cinttypes>
#include <cstdio>

#include "internal.h"
#include "memdebug_internal.h"

namespace {

void StopAfterDumps() {
  qpx::core::DumpAllBlocks();
  QPXMemHandles::DumpHandles();
  QPXMem::CallDebugger();
}

}  // namespace

sbyte QPXMemHandles::Array::VoidPointer::check(dword index, word count) const {
  if (isFree()) {
    if (isValidHandle(count)) return 1;
    std::printf("Handle: %" PRIu32 " is not valid free handle: %u\n", index, unsigned(value & 0xFFFF));
    std::fflush(stdout);
    StopAfterDumps();
    return 0;
  }
  if (value == 0 || isSwapped()) return 1;
  const void* p = address();
  if (!qpx::core::InHeap(p) || qpx::core::SafeValidBlock(p)) return 1;
  std::printf("Handle: %" PRIu32 " is not valid ptr: %08" PRIXPTR "\n", index,
              qpx::core::HeapOffset(p));
  std::fflush(stdout);
  StopAfterDumps();
  return 0;
}

void QPXMemHandles::Array::VoidPointer::dump() const {
  if (isFree()) {
    std::printf("Handle: %u", unsigned(value & 0xFFFF));
  } else if (value == 0) {
    std::fputs("Pointer: NULL", stdout);
  } else if (isSwapped()) {
    std::printf("Swapped: %08" PRIXPTR, value >> 1);
  } else {
    const void* p = address();
    const std::uintptr_t shown =
        qpx::core::InHeap(p) ? qpx::core::HeapOffset(p) : reinterpret_cast<std::uintptr_t>(p);
    std::printf("Pointer: %08" PRIXPTR, shown);
  }
}

sbyte QPXMemHandles::Array::check() const {
  for (dword i = 0; entries && i < used; ++i)
    if (!entries[i].check(i, used)) return 0;
  return 1;
}

void QPXMemHandles::Array::dump() const {
  std::printf("used: %u, size: %u\n", unsigned(used), unsigned(capacity));
  for (dword i = 0; entries && i < used; ++i) {
    std::printf("%" PRIu32 "\t", i);
    entries[i].dump();
    std::fputs("\n", stdout);
  }
  std::fflush(stdout);
  for (int i = 0; i < 20; ++i) std::fputs("\n", stdout);
  std::fflush(stdout);
}

// Skipped once the system is going down, as every consistency check is.
sbyte QPXMemHandles::Check() {
  if (QPXError::GoingDown) return 1;
  if (!Handles.check()) return 0;
  if (NextFree != QPX_NULL_HANDLE && NextFree >= Handles.used) {
    std::fputs("NextFree is not valid\n", stdout);
    std::fflush(stdout);
    StopAfterDumps();
    return 0;
  }
  return 1;
}

void QPXMemHandles::DumpHandles() {
  std::printf("Handles: NextFree: %u\n--------\n", unsigned(NextFree));
  Handles.dump();
}
