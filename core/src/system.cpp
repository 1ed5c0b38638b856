// STUB: errors, system services, hooks, handles (to be written).
#include <cstdlib>
#include "internal.h"

QPXError* QPXError::Error = nullptr;
sdword QPXError::NError = 0;
sdword QPXError::NMaxError = 0;
QPXError QPXError::ErrorCopy{QPXError::CopyTag{}};
sbyte QPXError::GoingDown = 0;
void QPXError::printOn(std::ostream&) const {}
void QPXError::Report(dword, const char*, sdword, const char*) {}
void QPXError::PrintTrace() {}
void QPXError::Grow() {}

dword QPXSystem::EngineErrors = 0;
char QPXSystem::EngineErrorCodeStrings[11][80] = {};
std::jmp_buf QPXSystem::JumpBuf;
sbyte QPXSystem::JumpSet = 0;
sdword QPXSystem::JumpCount = 0;
sbyte QPXSystem::IsNT = 0;
char QPXSystem::AppName[80] = "System";
char QPXSystem::AppendPath[1024] = "";
sbyte QPXSystem::AppendPathSet = 0;
qword QPXSystem::ApplSettings = 0;
void QPXMem::CallDebugger() { std::exit(1); }
void QPXMem::CheckEnd(sbyte) {}

QPXMemHandles::Array QPXMemHandles::Handles = {nullptr, 0, 0};
word QPXMemHandles::NextFree = 0xFFFF;
dword QPXMemHandles::NGetPtr = 0;
dword QPXMemHandles::NAddCheckPtr = 0;
void* QPXMemHandles::SwapInPtr(word) { return nullptr; }

namespace qpx::core {
bool SwapOutFor(dword) { return false; }
bool SwapOutBlock(void*) { return false; }
word FindHandleOf(const void*) { return 0xFFFF; }
std::size_t CleanUpHookCount() { return 0; }
QPXCleanUpHook CleanUpHookAt(std::size_t) { return nullptr; }
sdword& CleanUpRoundRobin() { static sdword r = 0; return r; }
void ReadStartupKeys() {}
bool ReadMemoryKey(dword*) { return false; }
void RemoveSwapDirectory() {}
void ResetHandlesForTests() {}
void ResetSystemForTests() {}
}  // namespace qpx::core
