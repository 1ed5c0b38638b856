// Guarded memory moves, compares and copies (the end-of-run report is
// heap_trace.cpp).
#include <cstdint>
#include <cstring>

#include "internal.h"

dword QPXDebug::Flags = 0;

namespace {

// Inclusive: regions that merely touch count as overlapping.
bool InRange(const void* low, const void* x, const void* high) {
  const auto l = reinterpret_cast<std::uintptr_t>(low);
  const auto v = reinterpret_cast<std::uintptr_t>(x);
  const auto h = reinterpret_cast<std::uintptr_t>(high);
  return l <= v && v <= h;
}

const void* Offset(const void* p, sdword count) {
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) +
                                       std::uintptr_t(std::intptr_t(count)));
}

void CheckCount(sdword count, const char* file, int line) {
  if (count < 0) QPXMemRequestFailed(file, line, QPXStrCountNotNegative);
}

}  // namespace

void* QPXDebug::Move(void* dest, const void* source, sdword count) {
  if (count > 0) std::memmove(dest, source, std::size_t(count));
  return dest;
}

int QPXDebug::Cmp(const void* a, const void* b, sdword count) {
  return count > 0 ? std::memcmp(a, b, std::size_t(count)) : 0;
}

// A plain copy; memmove, so that overlapping regions still give a defined result.
void* QPXDebug::Copy(void* dest, const void* source, sdword count) {
  if (count > 0) std::memmove(dest, source, std::size_t(count));
  return dest;
}

// In debugger mode a failed check returns: the remaining checks and then the
// operation follow, the operation only for a count that makes sense.
void* QPXDebug::Move(void* dest, const void* source, sdword count, const char* file, int line) {
  CheckCount(count, file, line);
  return Move(dest, source, count);
}

int QPXDebug::Cmp(const void* a, const void* b, sdword count, const char* file, int line) {
  CheckCount(count, file, line);
  return Cmp(a, b, count);
}

void* QPXDebug::Copy(void* dest, const void* source, sdword count, const char* file, int line) {
  CheckCount(count, file, line);
  if (InRange(dest, source, Offset(dest, count)))
    QPXMemRequestFailed(file, line, QPXStrDestInSource);
  if (InRange(source, dest, Offset(source, count)))
    QPXMemRequestFailed(file, line, QPXStrSourceInDest);
  return Copy(dest, source, count);
}
