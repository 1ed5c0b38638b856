// A fresh temporary directory that a test works in: created with mkdtemp,
// made current, and removed (with the old current directory restored) at the
// end.
#pragma once
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings.h"

namespace qpx::test {

// Writes `text` to `name` (relative to the current directory or absolute),
// creating parent directories. Written beside and renamed into place, so a
// test process running at the same time in the same directory (ctest -j)
// never reads the file half-written.
inline void WriteFile(const std::filesystem::path& name, const std::string& text) {
  const auto full = std::filesystem::absolute(name);
  std::filesystem::create_directories(full.parent_path());
  auto beside = full;
  beside += ".~" + std::to_string(::getpid());
  std::ofstream(beside, std::ios::binary) << text;
  std::filesystem::rename(beside, full);
}

class TempDir {
 public:
  TempDir() : old_(std::filesystem::current_path()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qpxtestXXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    std::filesystem::current_path(path_);
    qpx::pc::ReloadSettings();  // oxa.ini is read from the current directory
  }
  ~TempDir() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    // Tests take write permission away to inject failures: give it back.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
    qpx::pc::ReloadSettings();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `text` to `relative` (creating parent directories).
  void Write(const std::filesystem::path& relative, const std::string& text) const {
    const auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
  }

 private:
  std::filesystem::path old_;
  std::filesystem::path path_;
};

// Sets (or, with null, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
    qpx::pc::ReloadSettings();
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
    qpx::pc::ReloadSettings();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace qpx::test
