// LoadLibraryA / GetProcAddress / FreeLibrary over the host's dynamic loader.
//
// A DOS program names a driver "V400QV9M.DRV"; the build holds
// libv400qv9m.so. The name is tried under the DOS file rules first, then in
// the plug-in directories as BASE.EXT, libBASE.so and BASE.so.
#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos.h"
#include "dos/names.h"
#include "extender/extender.h"
#include "settings.h"

namespace qpx::pc {
namespace {

// Module handles as Win32 hands them out: below 32 is an error code.
constexpr std::uintptr_t kErrFileNotFound = 2;
constexpr std::uintptr_t kErrOutOfMemory = 8;
constexpr std::uintptr_t kErrBadFormat = 11;
constexpr std::uintptr_t kFirstHandle = 32;
constexpr std::size_t kMaxModules = 256;

struct Module {
  void* dl;
  unsigned refs;
};
constinit Module g_modules[kMaxModules] = {};
constinit std::mutex g_mutex;

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> PluginDirectories() {
  std::vector<std::string> dirs;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&LoadLibraryA), &info) && info.dli_fname) {
    char real[PATH_MAX];
    const std::string self = ::realpath(info.dli_fname, real) ? real : info.dli_fname;
    const std::string dir = DirectoryOf(self);
    dirs.push_back(dir);
    dirs.push_back(dir + "/../lib");
    dirs.push_back(dir + "/../plugins");
  }
  std::string extra;
  if (GetSetting("PLUGIN_PATH", &extra)) {
    for (std::size_t start = 0; start <= extra.size();) {
      const std::size_t colon = std::min(extra.find(':', start), extra.size());
      if (colon > start) dirs.push_back(extra.substr(start, colon - start));
      start = colon + 1;
    }
  }
  return dirs;
}

bool FindLibraryFile(const char* dos_name, std::string* path) {
  if (!dos_name || !*dos_name) return false;
  if (dos::ResolvePath(dos_name, path) && IsRegularFile(*path)) return true;
  // In the plug-in directories only the file-name part counts.
  std::string_view file(dos_name);
  if (const std::size_t cut = file.find_last_of("\\/:"); cut != std::string_view::npos)
    file.remove_prefix(cut + 1);
  if (file.empty()) return false;
  const std::string_view base = file.substr(0, file.rfind('.'));
  const std::string candidates[] = {std::string(file), "lib" + std::string(base) + ".so",
                                    std::string(base) + ".so"};
  for (const std::string& dir : PluginDirectories()) {
    for (const std::string& name : candidates) {
      std::string entry;
      if (dos::FindEntryNoCase(dir, name, &entry) && IsRegularFile(dos::JoinPath(dir, entry))) {
        *path = dos::JoinPath(dir, entry);
        return true;
      }
    }
  }
  return false;
}

Module* ModuleOf(std::uintptr_t handle) {
  if (handle < kFirstHandle || handle >= kFirstHandle + kMaxModules) return nullptr;
  Module* m = &g_modules[handle - kFirstHandle];
  return m->dl ? m : nullptr;
}

}  // namespace

std::uintptr_t LoadLibraryA(const char* file_name) {
  std::string path;
  if (!FindLibraryFile(file_name, &path)) return kErrFileNotFound;
  // A path without "/" would send dlopen searching the host's library path.
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real)) path = real;
  if (path.find('/') == std::string::npos) path = "./" + path;
  void* dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) return kErrBadFormat;
  std::lock_guard<std::mutex> lock(g_mutex);
  // The host loader hands back the same handle for the same file and counts
  // each dlopen; one FreeLibrary per LoadLibraryA then balances it.
  Module* free_slot = nullptr;
  for (Module& m : g_modules) {
    if (m.dl == dl) {
      ++m.refs;
      return kFirstHandle + std::uintptr_t(&m - g_modules);
    }
    if (!m.dl && !free_slot) free_slot = &m;
  }
  if (!free_slot) {
    ::dlclose(dl);
    return kErrOutOfMemory;
  }
  *free_slot = {dl, 1};
  return kFirstHandle + std::uintptr_t(free_slot - g_modules);
}

void* GetProcAddress(std::uintptr_t module, const char* entry) {
  // Win32 takes small values as ordinals; there are none here, and they are
  // not pointers.
  if (reinterpret_cast<std::uintptr_t>(entry) < 0x10000) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  Module* m = ModuleOf(module);
  return m ? ::dlsym(m->dl, entry) : nullptr;
}

int FreeLibrary(std::uintptr_t module) {
  void* dl = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Module* m = ModuleOf(module);
    if (!m) return 0;
    dl = m->dl;
    if (--m->refs == 0) *m = {};
  }
  // Unlocked: the plug-in's destructors may load or free libraries themselves.
  return ::dlclose(dl) == 0 ? 1 : 0;
}

}  // namespace qpx::pc
