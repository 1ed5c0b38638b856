// System services: the application name, start-up and shutdown, the exit
// hooks and the clean-up hooks.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "extender/extender.h"
#include "internal.h"

char QPXSystem::AppName[80] = "System";
char QPXSystem::AppendPath[1024] = "";
sbyte QPXSystem::AppendPathSet = 0;
qword QPXSystem::ApplSettings = 0;

namespace {

// Storage that is never destroyed: the hook list must outlive every static
// destructor that might still remove a hook, and its block belongs to a heap
// that is gone by then anyway.
template <class T> union NoDestroy {
  constexpr NoDestroy() : value() {}
  ~NoDestroy() {}
  T value;
};

constexpr int kExitHookSlots = 64;
constinit QPXExitHook g_exit_hooks[kExitHookSlots] = {};
constinit int g_exit_count = 0;

constinit NoDestroy<MArray<QPXCleanUpHook, 16>> g_cleanup;
constinit sdword g_cleanup_round_robin = 0;

void CopyName(const char* name, std::size_t length) {
  constexpr std::size_t kMax = sizeof QPXSystem::AppName - 1;
  if (length > kMax) length = kMax;
  std::memmove(QPXSystem::AppName, name, length);
  QPXSystem::AppName[length] = '\0';
}

// Re-reads "append" from the registry; an empty value keeps what is there.
void RefreshAppendPath() {
  char value[sizeof QPXSystem::AppendPath];
  QPXSystem::GetRegistryString("append", "", value, sizeof value);
  if (!value[0]) return;
  QPXSystem::ExpandEnvironment(QPXSystem::AppendPath, value, 1, sizeof QPXSystem::AppendPath);
  QPXSystem::AppendPathSet = 1;
}

}  // namespace

// --- the application name ---------------------------------------------------------

void QPXSystem::InitSystem(const char* app_name) {
  if (!QPXMem::InitMem()) std::exit(1);
  SetApplicationName(app_name);
}

void QPXSystem::SetApplicationName(const char* app_name) {
  if (app_name) CopyName(app_name, std::strlen(app_name));
  RefreshAppendPath();
}

void QPXSystem::SetApplicationNameFromArg0(const char* program_path) {
  if (program_path) {
    const char* name = program_path;
    for (const char* p = program_path; *p; ++p)
      if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
    const char* dot = std::strchr(name, '.');
    CopyName(name, dot ? std::size_t(dot - name) : std::strlen(name));
    for (char* c = AppName; *c; ++c) *c = char(std::toupper(static_cast<unsigned char>(*c)));
  }
  RefreshAppendPath();
}

void QPXSystem::DeinitSystem() {
  g_cleanup.value.clear();
  // A hook may remove itself or others while the list is walked.
  for (int i = g_exit_count - 1; i >= 0; --i)
    if (i < g_exit_count && g_exit_hooks[i]) g_exit_hooks[i](QPXError::GoingDown);
  g_exit_count = 0;
  qpx::core::VolatileEmpty();
  qpx::core::RemoveSwapDirectory();
  qpx::core::ShutDownHeap();
}

// --- exit hooks ---------------------------------------------------------------------

sbyte QPXSystem::AddExitHook(QPXExitHook hook) {
  if (g_exit_count + 1 >= kExitHookSlots) return 0;
  g_exit_hooks[g_exit_count++] = hook;
  return 1;
}

sbyte QPXSystem::RemoveExitHook(QPXExitHook hook) {
  for (int i = 0; i < g_exit_count; ++i) {
    if (g_exit_hooks[i] != hook) continue;
    std::memmove(&g_exit_hooks[i], &g_exit_hooks[i + 1],
                 std::size_t(g_exit_count - i - 1) * sizeof(QPXExitHook));
    g_exit_hooks[--g_exit_count] = nullptr;
    return 1;
  }
  return 0;
}

sbyte QPXSystem::ContainsExitHook(QPXExitHook hook) {
  for (int i = 0; i < g_exit_count; ++i)
    if (g_exit_hooks[i] == hook) return 1;
  return 0;
}

// --- clean-up hooks -------------------------------------------------------------------

sbyte QPXSystem::AddCleanUpHook(QPXCleanUpHook hook) {
  g_cleanup.value.add(hook);
  return 1;
}

sbyte QPXSystem::RemoveCleanUpHook(QPXCleanUpHook hook) {
  return g_cleanup.value.remove(hook) ? 1 : 0;
}

sbyte QPXSystem::ContainsCleanUpHook(QPXCleanUpHook hook) {
  return g_cleanup.value.contains(hook) ? 1 : 0;
}

sbyte QPXSystem::IsMallocRequestDone() { return qpx::core::RequestDone() ? 1 : 0; }

namespace qpx::core {

std::size_t CleanUpHookCount() { return g_cleanup.value.count(); }

QPXCleanUpHook CleanUpHookAt(std::size_t i) {
  if (i >= g_cleanup.value.count()) return nullptr;
  const QPXCleanUpHook* hooks = g_cleanup.value.data();
  return hooks ? hooks[i] : nullptr;
}

sdword& CleanUpRoundRobin() { return g_cleanup_round_robin; }

void ResetSystemForTests() {
  // The heap that held the hook list and the error stack is being thrown
  // away: forget both without freeing.
  new (&g_cleanup.value) MArray<QPXCleanUpHook, 16>();
  g_cleanup_round_robin = 0;
  for (auto& hook : g_exit_hooks) hook = nullptr;
  g_exit_count = 0;

  QPXError::Error = nullptr;
  QPXError::NError = 0;
  QPXError::NMaxError = 0;
  QPXError::ErrorCopy.line = -1;
  QPXError::ErrorCopy.file = nullptr;
  QPXError::GoingDown = 0;
  QPXSystem::EngineErrors = 0;
  QPXSystem::JumpSet = 0;
  QPXSystem::JumpCount = 0;
  QPXSystem::IsNT = qpx::pc::ProbeExtender() ? 0 : 1;

  std::strcpy(QPXSystem::AppName, "System");
  QPXSystem::AppendPath[0] = '\0';
  QPXSystem::AppendPathSet = 0;
  QPXSystem::ApplSettings = 0;
  QPXDebug::Flags = 0;
}

}  // namespace qpx::core
