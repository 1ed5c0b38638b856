// Swap-file helpers shared by the handle table and the swapping code.
#pragma once
#include <cstdint>

#include "mem/types.h"

namespace qpx::core {

// "swap\\%08X.swp" of a swap number; buffer of at least 20 characters.
void SwapFileName(std::uintptr_t number, char* buffer, std::size_t size);
// Deletes the swap file of a swapped-out entry (its value: number * 2 + 1).
void RemoveSwapFile(std::uintptr_t entry_value);
// Swap counter and directory flag back to their load state.
void ResetSwapForTests();

}  // namespace qpx::core
