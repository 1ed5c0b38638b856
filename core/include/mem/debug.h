// Pointer plausibility checks for a game's debug code.
//
// Each check classifies an address and reports (on standard output, never
// stopping the program) what it finds wrong: a null or out-of-range
// address, a pointer into the managed heap that no used block holds or whose
// range runs past its block, a range past the end of a program or library
// image's static data, or, with bit 1 of QPXDebug::Flags, a process-heap
// pointer that no process-heap entry holds or whose range runs past its
// entry. Addresses on the calling thread's live stack are accepted. With bit
// 0 of the flags an unknown process-heap pointer is reported once and then
// accepted while the size asked for does not grow.
//
// Arguments: the pointer, the size of the range used from it, the class and
// operation names and the caller's file and line for the report, and (for
// the isValid forms) the start of the block the pointer should lie in, or
// null. No check is made before the heap is set up.
#pragma once
#include "export.h"
#include "types.h"

// The pointer, or null when it is proven bad.
MEM_QV9M_API void* __isValid(const void* pointer, dword size, const char* class_name,
                             const char* operation, const void* base, const char* file, int line);
// The same for a process-heap pointer (the process heap is walked whatever
// the flags say).
MEM_QV9M_API void* __isValidHeap(const void* pointer, dword size, const char* class_name,
                                 const char* operation, const void* base, const char* file,
                                 int line);
// The start of the block that holds the pointer (a managed block's data, a
// process-heap entry); the pointer itself where no block can be told (stack,
// static data, the process heap without bit 1); null when it is proven bad
// or unknown.
MEM_QV9M_API void* __findBase(const void* pointer, const char* class_name, const char* operation,
                              const char* file, int line);
MEM_QV9M_API void* __findHeapBase(const void* pointer, const char* class_name,
                                  const char* operation, const char* file, int line);
