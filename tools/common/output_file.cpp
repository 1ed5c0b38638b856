// Output files of the tools: written beside the destination, then renamed
// over it once complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tool_support.h"

namespace fs = std::filesystem;

namespace qpx::tool {

std::string Problem(const std::string& path, int error_number) {
  return path + ": " + std::strerror(error_number);
}

namespace {

// The file a write to path replaces: path itself, or where its links lead.
std::string Target(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

// Files being written, for DiscardUnfinishedOutputs.
std::vector<std::string>& Unfinished() {
  static auto* names = new std::vector<std::string>;
  return *names;
}
void Forget(const std::string& temp) {
  auto& names = Unfinished();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == temp) {
      names.erase(names.begin() + std::ptrdiff_t(i));
      return;
    }
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path, std::string* error) {
  discard();
  target_ = Target(path);
  const fs::path t(target_);
  std::error_code ec;
  if (fs::is_directory(t, ec)) {
    *error = path + ": is a directory";
    return false;
  }
  struct stat old {};
  const bool exists = ::stat(target_.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    // A device or a pipe is written as it is: renaming over it would
    // replace the node itself.
    stream_ = std::fopen(target_.c_str(), "wb");
    if (!stream_) *error = "cannot open " + path + ": " + std::strerror(errno);
    return stream_ != nullptr;
  }
  const fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
  std::string name = (dir / ("." + t.filename().string() + ".XXXXXX")).string();
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back(0);
  const int fd = ::mkstemp(buffer.data());
  if (fd < 0) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  temp_ = buffer.data();
  Unfinished().push_back(temp_);
  if (exists) {
    // Owner first: changing it may clear the set-id bits the mode restores.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Not ours to give away: the new file keeps our own owner.
    }
    ::fchmod(fd, old.st_mode & 07777);
  } else {
    ::fchmod(fd, NewFileMode());
  }
  stream_ = ::fdopen(fd, "wb");
  if (!stream_) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    ::close(fd);
    discard();
    return false;
  }
  return true;
}

bool OutputFile::commit(std::string* error) {
  if (!stream_) {
    *error = target_ + ": nothing written";
    return false;
  }
  bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
  int problem = ok ? 0 : errno;
  if (temp_.empty()) {  // written in place (a device or a pipe)
    if (std::fclose(stream_) != 0 && ok) ok = false, problem = errno;
    stream_ = nullptr;
    if (!ok) *error = "cannot write " + target_ + ": " + std::strerror(problem ? problem : EIO);
    return ok;
  }
  if (ok && ::fsync(::fileno(stream_)) != 0) ok = false, problem = errno;
  if (std::fclose(stream_) != 0 && ok) ok = false, problem = errno;
  stream_ = nullptr;
  if (ok && std::rename(temp_.c_str(), target_.c_str()) != 0) ok = false, problem = errno;
  if (!ok) {
    *error = "cannot write " + target_ + ": " + std::strerror(problem ? problem : EIO);
    discard();
    return false;
  }
  Forget(temp_);
  temp_.clear();
  // The rename is only durable once the directory is synced too.
  const fs::path t(target_);
  const std::string dir = t.has_parent_path() ? t.parent_path().string() : ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

void OutputFile::discard() {
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    Forget(temp_);
    temp_.clear();
  }
}

void DiscardUnfinishedOutputs() {
  for (const std::string& name : Unfinished()) ::unlink(name.c_str());
  Unfinished().clear();
}

bool WriteWholeFile(const std::string& path, const void* data, std::size_t n, std::string* error) {
  OutputFile out;
  if (!out.open(path, error)) return false;
  if (n && std::fwrite(data, 1, n, out.stream()) != n) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return out.commit(error);
}

bool WriteBeside(const std::string& path,
                 const std::function<bool(const std::string& temp, std::string* error)>& fill,
                 std::string* error) {
  OutputFile out;
  if (!out.open(path, error)) return false;
  const std::string temp = out.tempPath().empty() ? path : out.tempPath();
  if (!fill(temp, error)) {
    // The message names the file the user asked for, not our scratch name.
    for (std::size_t at; (at = error->find(temp)) != std::string::npos;)
      error->replace(at, temp.size(), path);
    return false;
  }
  // fill wrote through its own stream: this one only syncs and renames.
  return out.commit(error);
}

}  // namespace qpx::tool
