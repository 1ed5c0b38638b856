// Test hooks of the CD-ROM interface. Not installed.
#pragma once
#include "mem/export.h"

namespace qpx::core {

// Forgets the cached MSCDEX version (tests change the version setting).
MEM_QV9M_API void ResetCdromForTests();

}  // namespace qpx::core
