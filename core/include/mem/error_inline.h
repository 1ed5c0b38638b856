// Inline parts of QPXError: every library compiles its own copy of the push
// and pop, reading the core's exported stack directly.
#pragma once
#include "error.h"
#include "memory.h"

inline QPXError::QPXError(sdword line_, const char* file_) : line(line_), file(file_) {
  if (GoingDown) return;
  ErrorCopy.line = line_;
  ErrorCopy.file = file_;
  ++NError;
  if (NError > NMaxError) Grow();
  if (Error && NError <= NMaxError) {
    Error[NError - 1].line = line_;
    Error[NError - 1].file = file_;
  }
}

inline QPXError::~QPXError() {
  if (!GoingDown) --NError;
}
