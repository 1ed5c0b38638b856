// The mkturbulen tool: a loadable, smooth, tileable "turbulen.bin".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Mathqv9m.h"

namespace fs = std::filesystem;

namespace {

#ifdef QPX_MKTURBULEN
// The build passes the tool's path in this macro; without it kTool is null and SetUp skips the
// tests of this fixture.
constexpr const char* kTool = QPX_MKTURBULEN;
#else
constexpr const char* kTool = nullptr;
#endif

constexpr int kW = 1024, kH = 512;

// Each test works inside its own new directory, because the tool's default output and "log" are
// relative names that would otherwise land in the caller's directory.
class MkTurbulen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kTool) GTEST_SKIP() << "mkturbulen is not part of this build";
    std::string templ = (fs::temp_directory_path() / "qpx-mkturbulen-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    home_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when home_ and dir_ are still empty paths.
    if (!kTool) return;
    disablePerturbation();
    // Leave the directory before it is removed, so that the process does not keep a deleted
    // working directory.
    fs::current_path(home_);
    fs::remove_all(dir_);
  }

  // Exit status of the tool with these arguments; its output goes to "log".
  static int Run(const std::string& args) {
    // Only the tool's path is quoted. The shell splits args, so "one.bin two.bin" gives two
    // arguments and "''" gives one empty argument. Each run overwrites "log".
    const int status = std::system((std::string("'") + kTool + "' " + args + " >log 2>&1").c_str());
    // A tool killed by a signal gives -1, which matches no status expected here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::vector<unsigned char> Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::string Log() {
    const std::vector<unsigned char> b = Read("log");
    return std::string(b.begin(), b.end());
  }

  fs::path dir_, home_;
};

// Mean absolute step between horizontally and vertically adjacent bytes,
// over the interior or across the wrap-around seams only.
struct Steps {
  double interior, seams;
};
Steps MeasureSteps(const std::vector<unsigned char>& f) {
  // The modulo makes the field wrap: at(1024, y) reads column 0 and at(x, 512) reads row 0.
  auto at = [&](int x, int y) { return int(f[std::size_t(y % kH) * kW + std::size_t(x % kW)]); };
  double interior = 0, seams = 0;
  long n_interior = 0, n_seams = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // Adds the steps to the right and lower neighbours: differences of 2 and 3 count as 5.
      const double step = std::abs(at(x, y) - at(x + 1, y)) + std::abs(at(x, y) - at(x, y + 1));
      // The last column and last row share their corner, which makes 1024 + 512 - 1 = 1535 seam
      // bytes.
      if (x == kW - 1 || y == kH - 1) {
        seams += step;
        ++n_seams;
      } else {
        interior += step;
        ++n_interior;
      }
    }
  }
  return {interior / n_interior, seams / n_seams};
}

TEST_F(MkTurbulen, WritesASmoothTileableFieldThatTheLibraryLoads) {
  ASSERT_EQ(Run(""), 0) << Log();
  const std::vector<unsigned char> field = Read("turbulen.bin");
  ASSERT_EQ(field.size(), 524288u);

  const auto [lo, hi] = std::minmax_element(field.begin(), field.end());
  EXPECT_EQ(*lo, 0);
  EXPECT_EQ(*hi, 255);
  const Steps s = MeasureSteps(field);
  EXPECT_LT(s.interior, 6.0);  // smooth: neighbours differ by a few levels
  EXPECT_GT(s.interior, 0.5);  // but it is not flat
  // The limit scales with the field's own roughness: an interior mean of 3 allows seams below 7.
  EXPECT_LT(s.seams, 2 * s.interior + 1);  // no edge where the field wraps

  ASSERT_EQ(enablePerturbation(), sbyte(-1));
  EXPECT_TRUE(std::equal(field.begin(), field.end(), iPerturbationTable));
}

// The two option spellings and the hexadecimal form of 42 must give identical files, while 43 must
// give another field.
TEST_F(MkTurbulen, SeedChoosesTheFieldReproducibly) {
  ASSERT_EQ(Run("--seed 42 a.bin"), 0) << Log();
  ASSERT_EQ(Run("--seed=42 b.bin"), 0) << Log();
  ASSERT_EQ(Run("--seed 0x2a c.bin"), 0) << Log();
  ASSERT_EQ(Run("--seed 43 d.bin"), 0) << Log();
  const std::vector<unsigned char> a = Read("a.bin");
  ASSERT_EQ(a.size(), 524288u);
  EXPECT_EQ(Read("b.bin"), a);
  EXPECT_EQ(Read("c.bin"), a);
  const std::vector<unsigned char> d = Read("d.bin");
  ASSERT_EQ(d.size(), a.size());
  std::size_t same = 0;
  for (std::size_t i = 0; i < a.size(); ++i) same += a[i] == d[i];
  // Some bytes agree by chance, so fewer than 52428 equal positions are accepted instead of none.
  EXPECT_LT(same, a.size() / 10);
}

TEST_F(MkTurbulen, HelpDescribesTheBytes) {
  ASSERT_EQ(Run("--help"), 0);
  EXPECT_NE(Log().find("1024 x 512"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Exit status: 0 done, 1 failed"), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists("turbulen.bin"));
}

// Status 2 stands for a rejected command line, 1 for a file that cannot be created or written. The
// long seed is 2^64, one more than 64 unsigned bits hold.
TEST_F(MkTurbulen, BadArgumentsAndWriteFailuresExitNonZero) {
  struct Case {
    const char* args;
    int status;
  } const cases[] = {
      {"--seed", 2},         {"--seed x", 2},           {"--seed -1", 2},
      {"--seed 12abc", 2},   {"--seed 18446744073709551616", 2},
      {"--bogus", 2},        {"one.bin two.bin", 2},    {"''", 2},
      {"no/such/dir/t.bin", 1},
      {"/dev/full", 1},      // creating works, writing does not
  };
  for (const Case& c : cases) {
    if (std::string(c.args) == "/dev/full" && !fs::exists("/dev/full")) continue;
    EXPECT_EQ(Run(c.args), c.status) << c.args;
    EXPECT_NE(Log().find("mkturbulen: "), std::string::npos) << c.args;
  }
  // Checked after all the cases: none of them may fall back to the default output name.
  EXPECT_FALSE(fs::exists("turbulen.bin"));
}

}  // namespace
