// Contracts of the memory debugging code (heap_debug.cpp, heap_trace.cpp,
// handles_debug.cpp, pointer_checks.cpp) with the heap and the handle table.
#pragma once
#include <cstdint>

#include "mem/export.h"
#include "mem/types.h"

namespace qpx::core {

// --- allocation statistics (heap_trace.cpp) --------------------------------------
// The allocator's paths report every block handed out (once carved), freed
// (just before it is released) and resized in place (once resized), for the
// maxima of QPXMem::CheckEnd. Blocks are named by their size word. Cheap: a
// few adds.
void* TraceMalloc(std::uintptr_t block);  // returns the data pointer
void TraceFree(std::uintptr_t block);
void TraceResize(dword old_size, dword new_size);
void ResetAllocationStatsForTests();
// The leak-trace table of the report, from the process heap (once).
void ReserveTraceTable();

// --- pointer checks (pointer_checks.cpp) -------------------------------------------
// InitMem: one walk of the process heap (damage is reported on standard
// error) and the leak-trace table.
void InitMemDebug();

// --- dumps (heap_debug.cpp) ----------------------------------------------------------
// Every block as a dump line, from the first up to the top or to damage.
void DumpAllBlocks();
// The valid-block test, safe on a damaged heap: free blocks are looked up on
// the free list by a bounded walk from its head that never leaves the heap.
bool SafeValidBlock(const void* data);
// Offset of an address from the heap start, as the dumps print it.
std::uintptr_t HeapOffset(const void* p);

// --- for tests -------------------------------------------------------------------------
// The 32 words of the size-class index, to damage on purpose.
MEM_QV9M_API std::uintptr_t* SizeClassIndexForTests();

}  // namespace qpx::core
