// SearchPath along the append path, and device file names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using qpx::test::TempDir;

using qpx::test::WriteFile;

// Each test has a directory of its own. here.dat exists both there and in pb, so the search order
// shows; only.dat exists in pb alone, and pa stays empty.
class SearchPath : public ::testing::Test {
 protected:
  void SetUp() override {
    qpx::core::ResetForTests(1u << 20);
    WriteFile("here.dat", "cwd");
    WriteFile("pb/here.dat", "pb");
    WriteFile("pb/only.dat", "pb");
    fs::create_directories("pa");
    UseAppendPath("pa;;pb\\");
  }
  // Sets the flag too, since a path without it is not searched. strcpy checks no length, so path
  // must fit AppendPath.
  static void UseAppendPath(const char* path) {
    std::strcpy(QPXSystem::AppendPath, path);
    QPXSystem::AppendPathSet = 1;
  }
  TempDir dir_;
  // SearchPath may fill 1024 + 512 bytes; the last 64 are guard bytes that must keep their '#'.
  char result_[1024 + 512 + 64];
};

TEST_F(SearchPath, FoundUnderItsOwnNameFirst) {
  EXPECT_EQ(QPXSystem::SearchPath(result_, "here.dat"), result_);
  EXPECT_STREQ(result_, "here.dat");
}

TEST_F(SearchPath, FoundInAnAppendDirectoryPointsAtTheFileName) {
  for (const char* path : {"pa;;pb\\", "pa;pb", "missing;pb;pa"}) {
    UseAppendPath(path);
    for (const char* name : {"only.dat", "sub\\only.dat", "C:\\X\\only.dat", "D:only.dat"}) {
      char* file = QPXSystem::SearchPath(result_, name);
      ASSERT_EQ(file, result_ + 3) << path << " " << name;
      EXPECT_STREQ(result_, "pb\\only.dat");
      *file = '\0';
      EXPECT_STREQ(result_, "pb\\");  // the driver directory, as callers take it
    }
  }
}

TEST_F(SearchPath, NotFoundLeavesTheName) {
  EXPECT_EQ(QPXSystem::SearchPath(result_, "none.dat"), nullptr);
  EXPECT_STREQ(result_, "none.dat");
  QPXSystem::AppendPathSet = 0;
  EXPECT_EQ(QPXSystem::SearchPath(result_, "only.dat"), nullptr);
  EXPECT_STREQ(result_, "only.dat");
}

TEST_F(SearchPath, LongNamesStayInTheBuffer) {
  const std::string name(4000, 'n');
  std::memset(result_, '#', sizeof result_);
  EXPECT_EQ(QPXSystem::SearchPath(result_, name.c_str()), nullptr);
  // The 4000 characters are cut to 1535, which with the zero byte fill indexes 0 to 1535.
  EXPECT_EQ(std::strlen(result_), 1024u + 511);
  EXPECT_EQ(result_[1024 + 512], '#');
  // A directory and name that would not fit are not tried cut short.
  UseAppendPath((std::string(1000, 'd') + ";pb").c_str());
  const std::string wide(600, 'o');
  std::memset(result_, '#', sizeof result_);
  EXPECT_EQ(QPXSystem::SearchPath(result_, wide.c_str()), nullptr);
  EXPECT_EQ(std::string(result_), wide);
  for (std::size_t i = 1024 + 512; i < sizeof result_; ++i) ASSERT_EQ(result_[i], '#');
}

TEST(AsDeviceName, EightThreeNames) {
  qpx::core::ResetForTests(1u << 20);
  setenv("QPXT_DRV", "C:\\LIB", 1);
  // The input has 19 characters, so strlen + 8 gives 27 bytes; the expanded result needs 100 + 13
  // + 1 = 114.
  setenv("QPXT_DEEP", std::string(100, 'd').c_str(), 1);
  // The base name is cut or padded with underscores to four characters before QV9M, and everything
  // is upper case: joy gives JOY_QV9M.
  const std::pair<const char*, std::string> cases[] = {
      {"mcga.drv", "MCGAQV9M.DRV"},
      {"vesa.drv", "VESAQV9M.DRV"},
      {"joy.dll", "JOY_QV9M.DLL"},
      {"svgadrv.drv", "SVGAQV9M.DRV"},
      {"%QPXT_DRV%\\vga.drv", "C:\\LIB\\VGA_QV9M.DRV"},
      {"dir/a.b", "DIR/A___QV9M.B"},
      {"x", "X___QV9M"},
      {".drv", "____QV9M.DRV"},
      {"%QPXT_DEEP%\\vga.drv", std::string(100, 'D') + "\\VGA_QV9M.DRV"},
  };
  for (const auto& [name, want] : cases) {
    char out[256];
    EXPECT_EQ(QPXSystem::AsDeviceName(out, name), out);
    EXPECT_EQ(std::string(out), want) << name;
    // Allocated: strlen + 8 bytes, or what the result needs.
    char* fresh = QPXSystem::AsDeviceName(nullptr, name);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(std::string(fresh), want);
    EXPECT_GE(QPXMem::GetPtrSize(fresh), std::max(std::strlen(name) + 8, want.size() + 1));
    QPXMEMTmp::Free(fresh);
  }
  std::string why;
  EXPECT_TRUE(qpx::core::HeapSelfCheck(&why)) << why;
  unsetenv("QPXT_DRV");
  unsetenv("QPXT_DEEP");
}

}  // namespace
