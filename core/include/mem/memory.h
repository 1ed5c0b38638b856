// The managed heap: one contiguous region taken from the process heap at
// library load, blocks with marks, the temporary allocator with its free list
// and size-class index, volatile memory, compaction.
//
// Block layout (64-bit hosts): a 32-bit size word, the data, a 32-bit footer
// equal to the size word. Marks live in the size word: bit 0 free, bit 1
// volatile, bit 30 swapable, bit 31 movable; bits 2-29 are the data size.
// Sizes are rounded up to multiples of 8 (the pointer width) and every data
// pointer is 8-byte aligned, so a block can hold any object with pointers;
// the smallest block is 8 bytes, which also holds a free block's
// pointer-wide free-list link.
#pragma once
#include "export.h"
#include "types.h"

template <class T> class HAny;

// Progress of QPXMEMTmp::Compress: (0,0,0) start, (1,pos,total) per block, (2,0,0) end.
using QPXCompressCallback = void (*)(sdword phase, sdword position, sdword total);

class MEM_QV9M_API QPXMem {
 public:
  static sbyte InitMem();
  static void DeinitMem(sbyte unused = 0);

  static dword GetPtrSize(const void* p);
  static dword GetLatentFreePtrSize(const void* p);
  static void* GetBase(const void* p);
  static void* GetPtrData(const void* p);              // always null
  static void SetPtrData(const void* p, const char* label);  // a debug label; no effect

  static sbyte IsVolatile(const void* p);
  // Volatile under the owner's pointer variable, which must stay put while
  // the block is volatile; discarding frees the block and nulls the variable.
  static sbyte SetVolatile(void** owner);
  template <class T> static sbyte SetVolatile(T*& owner) {
    return SetVolatile(reinterpret_cast<void**>(&owner));
  }
  // Volatile under a handle; discarding FreePtr's it (handle stays valid).
  static sbyte SetVolatile(HAny<void> h);
  static void ClrVolatile(void** owner);
  template <class T> static void ClrVolatile(T*& owner) {
    ClrVolatile(reinterpret_cast<void**>(&owner));
  }
  static void ClrVolatile(HAny<void> h);

  // Lets the block go to a swap file when memory runs short; the next
  // GetPtr reads it back. A block read back from swap (and one resized with
  // ReallocPtr) is no longer swapable: mark it again after each GetPtr that
  // may have swapped it in, or it stays in memory for good and a program
  // that cycles through more data than the heap holds runs out of memory.
  static void SetSwapable(HAny<void> h);
  static sbyte IsSwapable(HAny<void> h);
  static void ClrSwapable(HAny<void> h);
  static void ClrMovable(HAny<void> h);

  static void CheckEnd(sbyte verbose);
  // The fatal stop.
  static void CallDebugger();

  static sdword MallocCount;
  static sdword FreeCount;
  static sdword GlobalSize;
};

class MEM_QV9M_API QPXMEMTmp {
 public:
  static void* Malloc(dword size);
  static void* Malloc(dword size, const char* file, int line);
  static void* Realloc(void* p, dword size);
  static void* Realloc(void* p, dword size, const char* file, int line);
  static void Free(void* p);
  static void Free(void* p, const char* file, int line);

  static void MallocVolatile(void** var, dword size, const char* file = nullptr, int line = 0);
  static void ReallocVolatile(void** var, dword size, const char* file = nullptr, int line = 0);
  static void FreeVolatile(void** var, const char* file = nullptr, int line = 0);
  template <class T> static void MallocVolatile(T*& var, dword size) {
    MallocVolatile(reinterpret_cast<void**>(&var), size);
  }
  template <class T> static void ReallocVolatile(T*& var, dword size) {
    ReallocVolatile(reinterpret_cast<void**>(&var), size);
  }
  template <class T> static void FreeVolatile(T*& var) {
    FreeVolatile(reinterpret_cast<void**>(&var));
  }

  static void AddNotDeletable(const void* p);
  static void RemoveNotDeletable(const void* p);

  static sbyte IsValid(const void* p);
  static void* FindBase(const void* p);
  static dword Memfree();
  static dword FreeSize();
  static dword GetLargestBlock();
  static void Compress(sdword needed, QPXCompressCallback callback);

  static void ShowUsed(sbyte verbose);
  static void DumpMem();
  static void Check(const char* label);
  static void UpdateList();
};

class MEM_QV9M_API QPXDebug {
 public:
  static dword Flags;  // key "debug": bit 0 remember unknown pointers, bit 1 detailed checks

  static void* Move(void* dest, const void* source, sdword count);
  static int Cmp(const void* a, const void* b, sdword count);
  static void* Copy(void* dest, const void* source, sdword count);
  static void* Move(void* dest, const void* source, sdword count, const char* file, int line);
  static int Cmp(const void* a, const void* b, sdword count, const char* file, int line);
  static void* Copy(void* dest, const void* source, sdword count, const char* file, int line);
};
