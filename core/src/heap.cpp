// STUB: the managed heap and the temporary allocator (to be written).
#include <cstdlib>
#include "internal.h"

sdword QPXMem::MallocCount = 0;
sdword QPXMem::FreeCount = 0;
sdword QPXMem::GlobalSize = 0;

namespace qpx::core {
void EnsureHeap(bool) {}
bool HeapUsable() { return true; }
bool InHeap(const void*) { return false; }
bool IsValidBlock(const void*) { return false; }
void MarkMovable(void*) {}
void ClearMovableSwapable(void*) {}
bool BlockIsMovable(const void*) { return false; }
bool BlockIsSwapable(const void*) { return false; }
bool BlockIsVolatile(const void*) { return false; }
void SetSwapableMark(void*) {}
void ClearSwapableMark(void*) {}
void ClearCompactionFlag() {}
sbyte VolatileRegister(std::uintptr_t, void*) { return 0; }
void VolatileUnregisterKey(std::uintptr_t, void*) {}
void VolatileEmpty() {}
void ShutDownHeap() {}
bool RequestDone() { return false; }
void ResetForTests(dword) {}
bool HeapSelfCheck(std::string*) { return true; }
dword HeapSize() { return 0; }
dword UntouchedSpace() { return 0; }
const void* HeapBase() { return nullptr; }
std::size_t VolatileCount() { return 0; }
}  // namespace qpx::core

sbyte QPXMem::InitMem() { return 1; }
void QPXMem::DeinitMem(sbyte) {}
dword QPXMem::GetPtrSize(const void*) { return 0; }
dword QPXMem::GetLatentFreePtrSize(const void*) { return 0; }
void* QPXMem::GetBase(const void*) { return nullptr; }
void* QPXMem::GetPtrData(const void*) { return nullptr; }
void QPXMem::SetPtrData(const void*, const char*) {}
sbyte QPXMem::IsVolatile(const void*) { return 0; }
sbyte QPXMem::SetVolatile(void**) { return 0; }
sbyte QPXMem::SetVolatile(HAny<void>) { return 0; }
void QPXMem::ClrVolatile(void**) {}
void QPXMem::ClrVolatile(HAny<void>) {}
void QPXMem::SetSwapable(HAny<void>) {}
sbyte QPXMem::IsSwapable(HAny<void>) { return 0; }
void QPXMem::ClrSwapable(HAny<void>) {}
void QPXMem::ClrMovable(HAny<void>) {}

void* QPXMEMTmp::Malloc(dword size) { return std::malloc(size); }
void* QPXMEMTmp::Malloc(dword size, const char*, int) { return std::malloc(size); }
void* QPXMEMTmp::Realloc(void* p, dword size) { return std::realloc(p, size); }
void* QPXMEMTmp::Realloc(void* p, dword size, const char*, int) { return std::realloc(p, size); }
void QPXMEMTmp::Free(void* p) { std::free(p); }
void QPXMEMTmp::Free(void* p, const char*, int) { std::free(p); }
void QPXMEMTmp::MallocVolatile(void**, dword, const char*, int) {}
void QPXMEMTmp::ReallocVolatile(void**, dword, const char*, int) {}
void QPXMEMTmp::FreeVolatile(void**, const char*, int) {}
void QPXMEMTmp::AddNotDeletable(const void*) {}
void QPXMEMTmp::RemoveNotDeletable(const void*) {}
sbyte QPXMEMTmp::IsValid(const void*) { return 0; }
void* QPXMEMTmp::FindBase(const void*) { return nullptr; }
dword QPXMEMTmp::Memfree() { return 0; }
dword QPXMEMTmp::FreeSize() { return 0; }
dword QPXMEMTmp::GetLargestBlock() { return 0; }
void QPXMEMTmp::Compress(sdword, QPXCompressCallback) {}
void QPXMEMTmp::UpdateList() {}
