// Error reporting: the engine error table, the error-position stack, the
// shared report and trace, the guarded-request failure and the fatal stop.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "extender/extender.h"
#include "internal.h"
#include "settings.h"

// --- exported data -------------------------------------------------------------------

QPXError* QPXError::Error = nullptr;
sdword QPXError::NError = 0;
sdword QPXError::NMaxError = 0;
QPXError QPXError::ErrorCopy{QPXError::CopyTag{}};
sbyte QPXError::GoingDown = 0;

dword QPXSystem::EngineErrors = 0;
char QPXSystem::EngineErrorCodeStrings[11][80] = {
    "no error",
    "out of memory",
    "data is corrupt",
    "file not found",
    "impossible ?!?",
    "wrong initialization",
    "ensure failed",
    "request failed",
    "not yet implemented",
    "file read ( end of file reached )",
    "file write ( not enough space on device )",
};
std::jmp_buf QPXSystem::JumpBuf;
sbyte QPXSystem::JumpSet = 0;
sdword QPXSystem::JumpCount = 0;
sbyte QPXSystem::IsNT = 0;

const char QPXStrNewLine[] = "\n";
const char QPXStrLine[] = ", Line: ";
const char QPXStrExpression[] = "\nExpression: ";
const char QPXStrMemRequestFailed[] = "ERROR: MEMREQUEST failed! File: ";
const char QPXStrCountNotNegative[] = "( sdword ) count >= 0";
const char QPXStrDestInSource[] =
    "!inRange( ( sdword ) dest, ( sdword ) source, ( sdword ) ( char * ) dest+count )";
const char QPXStrSourceInDest[] =
    "!inRange( ( sdword ) source, ( sdword ) dest, ( sdword ) ( char * ) source+count )";

namespace {
constexpr sdword kErrorStackStep = 512;
constexpr long kDefaultFatalPauseMs = 5000;

const char* FileOrNoName(const char* file) { return file ? file : "<NONAME>"; }

void FlushAllStreams() {
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
}
}  // namespace

// --- the error stack -----------------------------------------------------------------

void QPXError::printOn(std::ostream& os) const {
  os << "File: " << FileOrNoName(file) << QPXStrLine << line << QPXStrNewLine << std::flush;
}

// Called by the inline push once NError has passed the capacity. When the
// heap refuses (shut down, or after a fatal stop) the old stack is kept and
// the capacity stays below NError, so the push stores nothing.
void QPXError::Grow() {
  const sdword capacity = NMaxError + kErrorStackStep;
  void* grown = QPXMEMTmp::Realloc(Error, dword(capacity) * dword(sizeof(QPXError)));
  if (!grown) return;
  Error = static_cast<QPXError*>(grown);
  NMaxError = capacity;
  QPXMem::SetPtrData(Error, "QPXError");
}

void QPXError::PrintTrace() {
  if (NError <= 0) {
    ErrorCopy.printOn(std::cout);
    return;
  }
  for (sdword i = NError - 1; i >= 0; --i) {
    // Records that could not be stored (the stack could not grow) are skipped.
    if (Error && i < NMaxError) Error[i].printOn(std::cout);
  }
}

void QPXError::Report(dword code, const char* message, sdword line, const char* file) {
  QPXSystem::EngineErrors = code;
  const char* text = code < 11 ? QPXSystem::EngineErrorCodeStrings[code] : "unknown error";
  std::cout << "ERROR: " << text << QPXStrNewLine << (message ? message : "") << std::flush;
  QPXError position(line, file);
  PrintTrace();
  QPXMem::CallDebugger();
}

void QPXMemRequestFailed(const char* file, int line, const char* expression) {
  std::cout << QPXStrMemRequestFailed << FileOrNoName(file) << QPXStrLine << line
            << QPXStrExpression << (expression ? expression : "") << QPXStrNewLine << std::flush;
  QPXMem::CallDebugger();
}

// --- the fatal stop ------------------------------------------------------------------

void QPXMem::CallDebugger() {
  QPXError::GoingDown = 1;
  if (QPXSystem::IsNT) {
    qpx::pc::DebugBreak();
    return;
  }
  // Keep the messages on the screen for a while, flushing everything, as the
  // DOS console would otherwise be cleared by whatever runs next.
  long pause_ms = qpx::pc::GetSettingInt("FATAL_PAUSE_MS", kDefaultFatalPauseMs);
  if (pause_ms < 0) pause_ms = 0;
  std::int64_t frequency = 0;
  std::int64_t start = 0;
  qpx::pc::QueryPerformanceFrequency(&frequency);
  qpx::pc::QueryPerformanceCounter(&start);
  if (frequency > 0) {
    for (;;) {
      std::int64_t now = 0;
      qpx::pc::QueryPerformanceCounter(&now);
      if ((now - start) * 1000 / frequency >= pause_ms) break;
      FlushAllStreams();
      // A millisecond between passes keeps the output flowing without
      // burning a core for five seconds. It is the extender's Sleep, so
      // under the virtual clock the pause passes on the clock at once.
      qpx::pc::Sleep(1);
    }
  }
  FlushAllStreams();
  if (QPXSystem::JumpSet) {
    ++QPXSystem::JumpCount;
    std::longjmp(QPXSystem::JumpBuf, QPXSystem::JumpCount);
  }
  std::exit(1);
}
