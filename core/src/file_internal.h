// Test hooks of the file classes. Not installed; not for games.
#pragma once
#include "mem_qv9m.h"

namespace qpx::core {

// Makes every memory-file write-back fail after `bytes` bytes have gone to
// its temporary file, as a full disk would; -1 turns the failure off.
MEM_QV9M_API void SetWriteBackFailureForTests(long bytes);

}  // namespace qpx::core
