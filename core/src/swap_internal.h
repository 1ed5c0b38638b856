// Swap-file helpers shared by the handle table and the swapping code, and the
// swapping code's test entries.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mem/export.h"
#include "mem/types.h"

namespace qpx::core {

// "SWAP\\%08X.SWP" of a swap number (the 32-bit "%p" form); a buffer of at
// least 20 characters.
void SwapFileName(std::uintptr_t number, char* buffer, std::size_t size);
// Deletes the swap file of swapped-out entry `index` (its value: number * 2 + 1).
void RemoveSwapFile(dword index, std::uintptr_t entry_value);
// Swap counter, directory flag and the recorded sizes back to their load
// state; also resets the allocation statistics of the memory debugging code.
void ResetSwapForTests();

// --- who holds a block (owners.cpp) ------------------------------------------------
// Every write of a handle entry in the core reports here: value as stored.
// is_block: the value is known to be a used block's data (fresh from the heap).
void OwnersAdd(dword index, std::uintptr_t value, bool is_block = false);
void OwnersRemove(dword index, std::uintptr_t value);
// Compaction moved the block an entry holds (or points into).
void OwnersMove(dword index, std::uintptr_t from, std::uintptr_t to);
void OwnersReset();
constexpr dword kNoOwner = 0x10000;
// The entry that alone holds the block at `data`, exactly and without a
// guard, or kNoOwner. *unsure: entries pointing inside blocks exist, and only
// a scan of the table can answer.
dword OwnerOf(std::uintptr_t data, bool* unsure);
// An entry holding exactly `data` (guarded or not), or kNoOwner.
dword OwnedHandleOf(std::uintptr_t data);

// --- for tests ----------------------------------------------------------------
// Swap files take at most this many bytes each from now on, as a full disk
// would (a negative limit: no limit).
MEM_QV9M_API void SetSwapWriteLimitForTests(long bytes);
// The next swap number to be handed out.
MEM_QV9M_API dword SwapCounterForTests();
// The owner index agrees with a scan of the handle table.
MEM_QV9M_API bool OwnersMatchTableForTests();

}  // namespace qpx::core
