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
// Deletes the swap file of a swapped-out entry (its value: number * 2 + 1).
void RemoveSwapFile(std::uintptr_t entry_value);
// Swap counter, directory flag and the recorded sizes back to their load
// state; also resets the allocation statistics of the memory debugging code.
void ResetSwapForTests();

// --- for tests ----------------------------------------------------------------
// Swap files take at most this many bytes each from now on, as a full disk
// would (a negative limit: no limit).
MEM_QV9M_API void SetSwapWriteLimitForTests(long bytes);
// The next swap number to be handed out.
MEM_QV9M_API dword SwapCounterForTests();

}  // namespace qpx::core
