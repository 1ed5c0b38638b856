// Writing a file whole: a new file beside the old one, synced, then renamed
// over it, so that a crash, a kill or a full disk leaves either the old file
// or the new one, never a mix. The new file takes the old one's mode and
// owner; a symbolic link is written through to its target (the link stays a
// link); a read-only file, or one that is not a regular file, is never
// replaced, also for root.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dos/dos.h"

namespace qpx::pc::dos {
namespace {

std::string DirectoryOf(const std::string& path) {
  const std::size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

// Follows a chain of symbolic links to its end (which may not exist yet).
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return path;
    target[n] = 0;
    path = target[0] == '/' ? std::string(target) : DirectoryOf(path) + "/" + target;
  }
  return path;
}

}  // namespace

FileFacts Inspect(const char* dos_name) {
  FileFacts facts;
  std::string path;
  if (!ResolvePath(dos_name, &path)) return facts;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return facts;
  facts.exists = true;
  facts.regular = S_ISREG(st.st_mode);
  facts.size = std::uint64_t(st.st_size);
  facts.read_only = !facts.regular || (st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0;
  return facts;
}

bool WriteTarget(const char* dos_name, std::string* host_path) {
  std::string path;
  if (!ResolvePath(dos_name, &path)) return false;
  *host_path = FollowLinks(path);
  return true;
}

std::FILE* CreateBeside(const std::string& host_path, bool text, std::string* temp_path) {
  struct stat old;
  const bool exists = ::stat(host_path.c_str(), &old) == 0;
  if (exists && (!S_ISREG(old.st_mode) || (old.st_mode & 0222) == 0 ||
                 ::access(host_path.c_str(), W_OK) != 0)) {
    errno = EACCES;
    return nullptr;
  }
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 32 && fd < 0; ++attempt) {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) return nullptr;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".~%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5]);
    temp = host_path + suffix;
    // 0666 less the umask, as a file made by fopen would be.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return nullptr;
  }
  if (fd < 0) return nullptr;
  if (exists) {
    // The owner first: chown clears the set-id bits that fchmod then restores.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Not ours to give away (we are not root): the file stays ours, and
      // the group if we may.
      if (::fchown(fd, uid_t(-1), old.st_gid) != 0) { /* keep our own group */ }
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return nullptr;
    }
  }
  std::FILE* f = ::fdopen(fd, text ? "w" : "wb");
  if (!f) {
    ::close(fd);
    ::unlink(temp.c_str());
    return nullptr;
  }
  *temp_path = temp;
  return f;
}

bool SyncFile(std::FILE* f) {
  if (!f || std::fflush(f) != 0) return false;
  return ::fsync(::fileno(f)) == 0 || errno == EINVAL;  // EINVAL: a file system without sync
}

bool CommitBeside(const std::string& temp_path, const std::string& host_path) {
  if (::rename(temp_path.c_str(), host_path.c_str()) != 0) return false;
  // The new name is on the disk only once its directory is.
  const int dir = ::open(DirectoryOf(host_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

void DiscardBeside(const std::string& temp_path) {
  if (!temp_path.empty()) ::unlink(temp_path.c_str());
}

}  // namespace qpx::pc::dos
