// Contracts between the parts of mem_qv9m (heap, handles, system). Not
// installed; tests may include it (the MEM_QV9M_API entries are exported for
// them).
#pragma once
#include <cstdint>
#include <string>

#include "mem_qv9m.h"

namespace qpx::core {

// --- heap (heap*.cpp) ---------------------------------------------------------
void EnsureHeap(bool report = false);  // set up once (library load with the report, or first use)
bool HeapUsable();           // set up, not shut down, no fatal stop
bool InHeap(const void* p);  // inside the managed region
bool IsValidBlock(const void* p);  // the valid-block test
void MarkMovable(void* p);         // only for a valid, non-free block
void ClearMovableSwapable(void* p);
bool BlockIsMovable(const void* p);
bool BlockIsSwapable(const void* p);
bool BlockIsVolatile(const void* p);
void SetSwapableMark(void* p);   // valid, movable block only
void ClearSwapableMark(void* p);
void ClearCompactionFlag();
// Volatile registry: keys are the owner's variable address, or handle | top bit.
constexpr std::uintptr_t kHandleKey = std::uintptr_t(1) << (sizeof(std::uintptr_t) * 8 - 1);
sbyte VolatileRegister(std::uintptr_t key, void* block);  // SetVolatile rules
void VolatileUnregisterKey(std::uintptr_t key, void* block);  // clears the mark too
void VolatileEmpty();         // registry emptied, blocks stay allocated
void ShutDownHeap();          // allocations null, frees and checks do nothing
// Recovery request state, shared with QPXSystem::IsMallocRequestDone.
bool RequestDone();

// --- handles (handles*.cpp, swap*.cpp) ---------------------------------------------
// Swap-out choice of the recovery sequence for n bytes; true when it freed enough.
bool SwapOutFor(dword n);
// Swap out the block at this address through the handle that holds it.
bool SwapOutBlock(void* block);
// The handle whose entry holds exactly this address, or 0xFFFF.
word FindHandleOf(const void* block);
// Reserves the entry array at load (GetPtr indexes it without a bounds test).
void ReserveHandleTable();

// --- system (system*.cpp) -----------------------------------------------------------
std::size_t CleanUpHookCount();
QPXCleanUpHook CleanUpHookAt(std::size_t i);
sdword& CleanUpRoundRobin();
// Heap set-up step 9: "debug" and (once) "append".
void ReadStartupKeys();
// Reads key "memory" from "oxa.ini" directly, without the registry (which
// needs the heap); false when absent.
bool ReadMemoryKey(dword* kb);
// Removes the "SWAP" directory and everything in it.
void RemoveSwapDirectory();
// Parts of ResetForTests owned by the handle table and the system services.
void ResetHandlesForTests();
void ResetSystemForTests();

// --- for tests ---------------------------------------------------------------------
// Throws away the heap, the handle table, the volatile registry and the
// hooks, and sets up a fresh heap of the given size. Not for games.
MEM_QV9M_API void ResetForTests(dword heap_bytes);
// Full structural check of the heap; false with a reason on the first fault.
MEM_QV9M_API bool HeapSelfCheck(std::string* why);
MEM_QV9M_API dword HeapSize();
MEM_QV9M_API dword UntouchedSpace();
MEM_QV9M_API const void* HeapBase();
MEM_QV9M_API std::size_t VolatileCount();

}  // namespace qpx::core
