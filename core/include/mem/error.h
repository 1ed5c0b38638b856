// Error reporting: the engine error codes, the error-position stack and the
// fatal stop.
//
// Errors are not thrown. A library prints a report on standard output and
// either returns a failure value or performs the fatal stop: in debugger mode
// a breakpoint and return; otherwise a pause of QPX_FATAL_PAUSE_MS (default
// 5000 ms) flushing every stream, then a longjmp to QPXSystem::JumpBuf when
// the game has set QPXSystem::JumpSet, else exit status 1.
#pragma once
#include <iosfwd>

#include "export.h"
#include "types.h"

// Engine error codes: index into QPXSystem::EngineErrorCodeStrings.
enum QPXEngineError : dword {
  QPX_ERR_NONE = 0,
  QPX_ERR_OUT_OF_MEMORY = 1,
  QPX_ERR_DATA_CORRUPT = 2,
  QPX_ERR_FILE_NOT_FOUND = 3,
  QPX_ERR_IMPOSSIBLE = 4,
  QPX_ERR_WRONG_INIT = 5,
  QPX_ERR_ENSURE_FAILED = 6,
  QPX_ERR_REQUEST_FAILED = 7,
  QPX_ERR_NOT_IMPLEMENTED = 8,
  QPX_ERR_FILE_READ = 9,
  QPX_ERR_FILE_WRITE = 10,
};

// One error record: a source position. The stack QPXError::Error is an array
// of these that inline code in every library indexes directly, so the layout
// (line, then file) is fixed. On 64-bit hosts a record is 16 bytes.
class MEM_QV9M_API QPXError {
 public:
  sdword line;
  const char* file;

  // Pushes (line, file) unless the system is going down.
  inline QPXError(sdword line_, const char* file_);
  // Pops unless the system is going down.
  inline ~QPXError();
  QPXError(const QPXError&) = delete;
  QPXError& operator=(const QPXError&) = delete;

  // "File: <file or <NONAME>>, Line: <line>\n", flushed.
  void printOn(std::ostream& os) const;

  // The shared engine error report: sets QPXSystem::EngineErrors, prints
  // "ERROR: <code text>\n<message>", pushes (line, file), prints the trace,
  // performs the fatal stop, pops. Returns only in debugger mode.
  static void Report(dword code, const char* message, sdword line, const char* file);
  // Prints the trace: ErrorCopy when the stack is empty, else newest first.
  static void PrintTrace();

  static QPXError* Error;   // the stack, oldest first, in the temporary heap
  static sdword NError;     // records on the stack
  static sdword NMaxError;  // capacity in records
  static QPXError ErrorCopy;  // most recent push; line -1, no file at load
  static sbyte GoingDown;   // set by every fatal stop, never cleared

  // Grows the stack by 512 records (label "QPXError").
  static void Grow();

 private:
  struct CopyTag {};
  constexpr QPXError(CopyTag) : line(-1), file(nullptr) {}
};

// Texts shared with the inline code of other libraries.
MEM_QV9M_API extern const char QPXStrNewLine[];           // "\n"
MEM_QV9M_API extern const char QPXStrLine[];              // ", Line: "
MEM_QV9M_API extern const char QPXStrExpression[];        // "\nExpression: "
MEM_QV9M_API extern const char QPXStrMemRequestFailed[];  // "ERROR: MEMREQUEST failed! File: "
MEM_QV9M_API extern const char QPXStrCountNotNegative[];  // "( sdword ) count >= 0"
MEM_QV9M_API extern const char QPXStrDestInSource[];      // "!inRange( ( sdword ) dest, ..."
MEM_QV9M_API extern const char QPXStrSourceInDest[];      // "!inRange( ( sdword ) source, ..."

// The guarded-request failure report followed by the fatal stop.
MEM_QV9M_API void QPXMemRequestFailed(const char* file, int line, const char* expression);
