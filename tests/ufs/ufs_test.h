// Helpers of the UFS tests: a fresh working directory, file contents, raw
// image bytes, and capturing what the library prints.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/src/internal.h"
#include "ufs/src/internal.h"
#include "ufs_qv9m.h"

namespace ufs_test {

namespace fs = std::filesystem;

// A fresh directory to work in, current for the test's duration.
class TempDir {
 public:
  TempDir() : old_(fs::current_path()) {
    std::string tmpl = (fs::temp_directory_path() / "qpxufsXXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    fs::current_path(path_);
  }
  ~TempDir() {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path old_;
  fs::path path_;
};

inline void Put(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string Get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Little-endian words and 24-byte directory records, for hand-made images.
inline std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char((v >> (8 * i)) & 0xFF);
  return s;
}
inline std::uint32_t ReadLe32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(s.at(at + i));
  return v;
}
inline std::string Record(std::uint32_t size, std::uint32_t pos, const std::string& name,
                          std::uint8_t type) {
  std::string r = Le32(size) + Le32(pos);
  std::string n = name.substr(0, 14);
  n.resize(15, '\0');  // name field and byte 22
  return r + n + char(type);
}

// Every test starts from a fresh heap, in normal (not debugger) mode.
class UfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QPX_FATAL_PAUSE_MS", "0", 1);
    qpx::core::ResetForTests(32u << 20);
    QPXSystem::IsNT = 0;
  }
  void TearDown() override {
    QPXUFSLib::Lib.destroy();
    qpx::ufs::SetWriteObserverForTests(nullptr, nullptr);
    QPXSystem::IsNT = 0;
  }
  TempDir dir_;
};

// Bytes of a handle's block.
inline std::string Bytes(HAny<void> h, std::size_t n) {
  const char* p = static_cast<const char*>(h.ptr());
  return p ? std::string(p, n) : std::string();
}

// Sends what the library prints on the standard output to the standard
// error, where a death test's matcher looks.
inline void StdoutToStderr() { std::cout.rdbuf(std::cerr.rdbuf()); }

// Occurrences of a text.
inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

}  // namespace ufs_test
