// Run-time library services beyond files: temporary files, the environment,
// and one key press without echo.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "dos/dos.h"

namespace qpx::pc::dos {
namespace {

// mkstemp creates the file exclusively (O_EXCL) with an unpredictable name,
// so nothing can claim or pre-create it between naming and opening.
int MakeTemp(std::string* path) {
  const char* dir = std::getenv("TMPDIR");
  std::string name = (dir && *dir) ? dir : "/tmp";
  if (name.back() != '/') name += '/';
  name += "qpxXXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd >= 0) *path = std::move(name);
  return fd;
}

}  // namespace

std::FILE* CreateTempFile(std::string* host_path) {
  std::string path;
  const int fd = MakeTemp(&path);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "w+b");
  if (!f) {
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  if (host_path)
    *host_path = std::move(path);
  else
    ::unlink(path.c_str());  // nobody can name it: it goes when it is closed
  return f;
}

bool TempName(std::string* host_path) {
  if (!host_path) return false;
  const int fd = MakeTemp(host_path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

const char* Getenv(const char* name) { return name ? std::getenv(name) : nullptr; }

int Getch() {
  termios saved;
  const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios raw = saved;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  unsigned char c = 0;
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, &c, 1);
  } while (n < 0 && errno == EINTR);
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return n == 1 ? int(c) : -1;
}

}  // namespace qpx::pc::dos
