// enablePerturbation / disablePerturbation against real files, each test in
// a fresh temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Mathqv9m.h"

namespace fs = std::filesystem;

namespace {

// The table's size in bytes; a longer file contributes only its first kTable bytes, a shorter one
// is refused.
constexpr std::size_t kTable = 524288;

// Bytes that differ from their neighbours, so a shifted or partial read shows.
std::vector<char> Pattern(std::size_t size, unsigned salt) {
  std::vector<char> bytes(size);
  // Keeps bits 13 to 20 of the product: with salt 1 the first two bytes are 0xBB and 0x77. The
  // salt moves the starting point, so files written with different salts can be told apart.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = char(((i + salt) * 2654435761u) >> 13);
  return bytes;
}

void WriteFile(const fs::path& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // A failed ASSERT returns from this helper only; the calling test goes on, with the failure
  // recorded.
  ASSERT_TRUE(out.good()) << path;
}

// The vector must hold at least kTable bytes, as memcmp reads that many; anything after them is
// ignored. Without a table the result is false.
bool TableHolds(const std::vector<char>& bytes) {
  return iPerturbationTable && std::memcmp(iPerturbationTable, bytes.data(), kTable) == 0;
}

// The count includes the descriptor that the directory iterator itself opens, so only the
// difference between two calls means anything.
std::size_t OpenFiles() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class Perturbation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is global to the process. One left by an earlier test would let enablePerturbation
    // succeed without reading a file.
    ASSERT_EQ(iPerturbationTable, nullptr);
    std::string templ = (fs::temp_directory_path() / "qpx-math-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    home_ = fs::current_path();
    fs::current_path(dir_);
    // The append path and its flag are global too: they are saved here, cleared so that a test
    // starts with the current directory alone, and put back in TearDown.
    std::memcpy(saved_path_, QPXSystem::AppendPath, sizeof saved_path_);
    saved_set_ = QPXSystem::AppendPathSet;
    QPXSystem::AppendPath[0] = '\0';
    QPXSystem::AppendPathSet = 0;
  }
  void TearDown() override {
    disablePerturbation();
    std::memcpy(QPXSystem::AppendPath, saved_path_, sizeof saved_path_);
    QPXSystem::AppendPathSet = saved_set_;
    fs::current_path(home_);
    fs::remove_all(dir_);
  }

  fs::path dir_, home_;
  char saved_path_[sizeof QPXSystem::AppendPath];
  sbyte saved_set_ = 0;
};

TEST_F(Perturbation, ExactAndLongerFilesLoadTheFirstBlockFromTheTemporaryHeap) {
  // The size is also the salt, so the second pass expects other bytes than the first and cannot
  // pass on old contents.
  for (std::size_t size : {kTable, kTable + 1000}) {
    SCOPED_TRACE(size);
    const std::vector<char> bytes = Pattern(size, unsigned(size));
    WriteFile("turbulen.bin", bytes);
    const std::size_t open_before = OpenFiles();
    EXPECT_EQ(enablePerturbation(), sbyte(-1));  // 0xFF
    EXPECT_TRUE(TableHolds(bytes));
    EXPECT_TRUE(QPXMEMTmp::IsValid(iPerturbationTable));
    EXPECT_EQ(OpenFiles(), open_before);
    disablePerturbation();
    EXPECT_EQ(iPerturbationTable, nullptr);
  }
}

// Missing, empty, one byte short, or not a file at all: false, no table, no
// file left open, nothing printed.
TEST_F(Perturbation, UnusableFilesFailSilently) {
  struct Case {
    const char* what;
    long size;  // -1: absent, -2: a directory of that name
  } const cases[] = {{"missing", -1}, {"empty", 0}, {"one byte short", long(kTable) - 1}, {"directory", -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, be it a file or a directory; nothing there is no error.
    fs::remove_all("turbulen.bin");
    if (c.size == -2) fs::create_directory("turbulen.bin");
    if (c.size >= 0) WriteFile("turbulen.bin", Pattern(std::size_t(c.size), 1));
    // Both counts are taken outside the stdout capture, which holds a descriptor of its own while
    // it runs.
    const std::size_t open_before = OpenFiles();
    testing::internal::CaptureStdout();
    const sbyte loaded = enablePerturbation();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(iPerturbationTable, nullptr);
    EXPECT_EQ(OpenFiles(), open_before);
  }
}

TEST_F(Perturbation, SecondEnableKeepsTheTableWithoutReading) {
  const std::vector<char> bytes = Pattern(kTable, 7);
  WriteFile("turbulen.bin", bytes);
  ASSERT_EQ(enablePerturbation(), sbyte(-1));
  byte* const first = iPerturbationTable;
  fs::remove("turbulen.bin");  // a second read would now fail
  EXPECT_EQ(enablePerturbation(), sbyte(-1));
  // The same address shows that the table was neither freed nor allocated again.
  EXPECT_EQ(iPerturbationTable, first);
  EXPECT_TRUE(TableHolds(bytes));
}

TEST_F(Perturbation, DisableWithoutTableDoesNothing) {
  disablePerturbation();
  EXPECT_EQ(iPerturbationTable, nullptr);
  WriteFile("turbulen.bin", Pattern(kTable, 3));
  ASSERT_EQ(enablePerturbation(), sbyte(-1));
  disablePerturbation();
  disablePerturbation();  // twice: no double free
  EXPECT_EQ(iPerturbationTable, nullptr);
}

// The current directory comes first; otherwise the append directories are
// searched, and only while the append path is set.
TEST_F(Perturbation, FoundThroughTheSearchPath) {
  fs::create_directory("data");
  const std::vector<char> in_data = Pattern(kTable, 11);
  WriteFile("data/turbulen.bin", in_data);
  // The list is separated by semicolons; a missing directory and an empty entry come first, and
  // the search must get past both.
  std::strcpy(QPXSystem::AppendPath, "nowhere;;data");

  EXPECT_EQ(enablePerturbation(), 0);  // append path not set
  EXPECT_EQ(iPerturbationTable, nullptr);

  QPXSystem::AppendPathSet = 1;
  EXPECT_EQ(enablePerturbation(), sbyte(-1));
  EXPECT_TRUE(TableHolds(in_data));
  // Needed before the next load, since an enable with a table present would keep the old bytes.
  disablePerturbation();

  // Both files now exist and the append path is still set. Salt 12 against 11 shows which one was
  // read.
  const std::vector<char> here = Pattern(kTable, 12);
  WriteFile("turbulen.bin", here);
  EXPECT_EQ(enablePerturbation(), sbyte(-1));
  EXPECT_TRUE(TableHolds(here));
}

}  // namespace
