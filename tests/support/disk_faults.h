// Faults a user meets on disk, for tests: a small file system that fills
// up, a program killed at its Nth write, and running as an unprivileged
// user.
#pragma once
#include <grp.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace qpx::test {

// A tmpfs of `kb` kilobytes mounted on a fresh directory, when we may mount
// (root); ok() is false otherwise and the test skips.
class SmallDisk {
 public:
  explicit SmallDisk(unsigned kb) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qpxdiskXXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    path_ = tmpl;
    const std::string options = "size=" + std::to_string(kb) + "k,mode=0777";
    ok_ = ::geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool ok() const { return ok_; }
  const std::filesystem::path& path() const { return path_; }

  std::uint64_t Free() const {
    struct statvfs st;
    return ::statvfs(path_.c_str(), &st) == 0 ? std::uint64_t(st.f_bavail) * st.f_frsize : 0;
  }
  // Fills the disk with a file until at most `leave` bytes stay free.
  void FillLeaving(std::uint64_t leave) {
    std::ofstream out(path_ / "filler", std::ios::binary | std::ios::app);
    const std::string page(4096, 'f');
    while (Free() > leave + page.size() && out.write(page.data(), page.size())) out.flush();
    out.close();
  }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
};

// Runs a shell command under strace with SIGKILL injected at its Nth write
// (counting every write of the process and its children). True when the
// command was killed there, false when it finished first.
inline bool KillAtWrite(const std::string& command, int n) {
  const std::string line = "strace -f -qq -o /dev/null -e trace=write -e inject=write:signal=SIGKILL:when=" +
                           std::to_string(n) + " sh -c '" + command + "' >/dev/null 2>&1";
  const int raw = std::system(line.c_str());
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 137;  // the shell reports its child's kill
}
inline bool HaveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// Runs fn in a child that dropped to the user "nobody" (also when we are
// root, as in CI); the child's exit status, or -1 when it could not drop.
inline int AsNobody(const std::function<int()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      std::_Exit(200);
    std::fflush(nullptr);
    const int status = fn();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  int raw = 0;
  if (pid < 0 || ::waitpid(pid, &raw, 0) != pid || !WIFEXITED(raw)) return -1;
  return WEXITSTATUS(raw) == 200 ? -1 : WEXITSTATUS(raw);
}

}  // namespace qpx::test
