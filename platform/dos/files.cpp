// DOS file names on the host: separators, drive letters, and names found
// component by component without regard to case.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include <atomic>

#include "dos/dos.h"
#include "dos/mounts.h"
#include "dos/names.h"
#include "settings.h"

namespace qpx::pc::dos {
namespace {

constinit std::atomic<const MountedDrives*> g_mounts{nullptr};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool StatResolved(const char* dos_name, struct stat* st) {
  std::string path;
  return ResolvePath(dos_name, &path) && ::stat(path.c_str(), st) == 0;
}

}  // namespace

void SetMountedDrives(const MountedDrives* drives) { g_mounts.store(drives); }

const MountedDrives* MountedDriveOf(const char* dos_name, char* letter, std::string_view* rest) {
  const MountedDrives* m = g_mounts.load();
  if (!m || !dos_name || !std::isalpha(static_cast<unsigned char>(dos_name[0])) || dos_name[1] != ':')
    return nullptr;
  const char l = char(std::toupper(static_cast<unsigned char>(dos_name[0])));
  if (!m->claims(l)) return nullptr;
  *letter = l;
  *rest = std::string_view(dos_name + 2);
  return m;
}

bool ResolvePath(const char* dos_name, std::string* host_path) {
  if (!dos_name) return false;
  char letter;
  std::string_view mounted;
  if (MountedDriveOf(dos_name, &letter, &mounted)) return false;  // no host path behind it
  std::string_view rest(dos_name);
  std::string out;
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    // One directory per drive: "C:FOO" (relative to the drive's current
    // directory under DOS) is taken from the drive's root.
    const char key[] = {'D', 'R', 'I', 'V', 'E', '_',
                        char(std::toupper(static_cast<unsigned char>(rest[0]))), '\0'};
    if (!GetSetting(key, &out) || out.empty()) return false;
    rest.remove_prefix(2);
  } else if (!rest.empty() && IsSeparator(rest.front())) {
    out = "/";
  }
  bool found_so_far = true;  // once a component is missing, the rest stays as written
  while (!rest.empty()) {
    const std::size_t end = [&] {
      std::size_t i = 0;
      while (i < rest.size() && !IsSeparator(rest[i])) ++i;
      return i;
    }();
    const std::string_view comp = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // Left to the host, so ".." past a symbolic link goes where it would in a shell.
      out = JoinPath(out, comp);
      continue;
    }
    std::string entry;
    if (found_so_far && FindEntryNoCase(out, comp, &entry)) {
      out = JoinPath(out, entry);
    } else {
      found_so_far = false;
      out = JoinPath(out, comp);
    }
  }
  if (out.empty() && *dos_name) out = ".";
  if (host_path) *host_path = std::move(out);
  return true;
}

std::FILE* Fopen(const char* dos_name, const char* mode) {
  char letter;
  std::string_view mounted;
  if (const MountedDrives* m = MountedDriveOf(dos_name, &letter, &mounted))
    return mode ? m->open(letter, mounted, mode) : nullptr;
  std::string path;
  if (!mode || !ResolvePath(dos_name, &path)) return nullptr;
  return std::fopen(path.c_str(), mode);
}

int Remove(const char* dos_name) {
  std::string path;
  // DOS deletes files only; directories go through Rmdir.
  return ResolvePath(dos_name, &path) && ::unlink(path.c_str()) == 0 ? 0 : -1;
}

int Rename(const char* from_dos_name, const char* to_dos_name) {
  std::string from, to;
  if (!ResolvePath(from_dos_name, &from) || !ResolvePath(to_dos_name, &to)) return -1;
  // DOS refuses to rename onto an existing name; replacing it silently, as
  // POSIX rename does, would lose that file.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;  // file systems without RENAME_NOREPLACE
  if (::lstat(to.c_str(), &st) == 0) return -1;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int ReplaceFile(const char* from_dos_name, const char* to_dos_name) {
  std::string from, to;
  if (!ResolvePath(from_dos_name, &from) || !ResolvePath(to_dos_name, &to)) return -1;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int Chdir(const char* dos_name) {
  std::string path;
  return ResolvePath(dos_name, &path) && ::chdir(path.c_str()) == 0 ? 0 : -1;
}

int Mkdir(const char* dos_name) {
  std::string path;
  return ResolvePath(dos_name, &path) && ::mkdir(path.c_str(), 0777) == 0 ? 0 : -1;
}

int Rmdir(const char* dos_name) {
  std::string path;
  return ResolvePath(dos_name, &path) && ::rmdir(path.c_str()) == 0 ? 0 : -1;
}

bool Exists(const char* dos_name) {
  char letter;
  std::string_view mounted;
  bool dir;
  std::uint32_t size;
  if (const MountedDrives* m = MountedDriveOf(dos_name, &letter, &mounted))
    return m->stat(letter, mounted, &dir, &size);
  struct stat st;
  return StatResolved(dos_name, &st);
}

bool IsDirectory(const char* dos_name) {
  char letter;
  std::string_view mounted;
  bool dir = false;
  std::uint32_t size;
  if (const MountedDrives* m = MountedDriveOf(dos_name, &letter, &mounted))
    return m->stat(letter, mounted, &dir, &size) && dir;
  struct stat st;
  return StatResolved(dos_name, &st) && S_ISDIR(st.st_mode);
}

long FileLength(std::FILE* f) {
  if (!f) return -1;
  // Bytes still in the stream's buffer belong to the file too. Only a writing
  // stream is flushed: flushing one that reads a pipe would drop its input.
  if (__fwriting(f)) std::fflush(f);
  if (::fileno(f) < 0) {  // a stream of a mounted drive: no descriptor, but it seeks
    const long at = std::ftell(f);
    if (at < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long end = std::ftell(f);
    std::fseek(f, at, SEEK_SET);
    return end;
  }
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0) return -1;
  return long(st.st_size);
}

bool FileTime(std::FILE* f, std::int64_t* time_ns) {
  if (!f || !time_ns) return false;
  if (__fwriting(f)) std::fflush(f);
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0) return false;
  *time_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

}  // namespace qpx::pc::dos
