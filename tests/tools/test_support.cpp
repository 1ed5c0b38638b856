// The tools' shared pieces: output files written whole or not at all, and
// the filter that turns the libraries' reports into a tool's messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/common/engine_lines.h"
#include "tools/common/tool_support.h"

namespace fs = std::filesystem;

namespace {

std::string Get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::vector<std::string> Entries() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before a test compares them with
  // a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}
mode_t Mode(const char* path) {
  struct stat st {};
  ::stat(path, &st);
  return st.st_mode & 07777;
}

class OutputFiles : public ::testing::Test {
 protected:
  qpx::test::TempDir dir_;
};

TEST_F(OutputFiles, ReplaceWholeKeepingModeAndLinks) {
  std::string error;
  ASSERT_TRUE(qpx::tool::WriteWholeFile("new.bin", "abc", 3, &error)) << error;
  EXPECT_EQ(Get("new.bin"), "abc");
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the new file must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(Mode("new.bin"), 0666 & ~mask);

  qpx::test::WriteFile("old.bin", "old contents");
  ::chmod("old.bin", 0640);
  // A rename onto link.bin itself would turn the link into a regular file and leave old.bin with
  // its old contents, so the write has to follow the link and replace its target.
  fs::create_symlink("old.bin", "link.bin");
  ASSERT_TRUE(qpx::tool::WriteWholeFile("link.bin", "new", 3, &error)) << error;
  EXPECT_TRUE(fs::is_symlink("link.bin"));
  EXPECT_EQ(Get("old.bin"), "new");
  EXPECT_EQ(Mode("old.bin"), 0640u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"link.bin", "new.bin", "old.bin"}));

  // A device is written where it is, never renamed over.
  ASSERT_TRUE(qpx::tool::WriteWholeFile("/dev/null", "x", 1, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(OutputFiles, FailuresLeaveTheOldFileAndNoScratch) {
  qpx::test::WriteFile("keep.bin", "precious");
  {
    qpx::tool::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.open("keep.bin", &error));
    std::fputs("half a res", out.stream());
    // Destroyed without a commit: as if the tool had failed half-way.
  }
  EXPECT_EQ(Get("keep.bin"), "precious");
  std::string error;
  EXPECT_FALSE(qpx::tool::WriteBeside(
      "keep.bin",
      [](const std::string& temp, std::string* e) {
        std::ofstream(temp) << "partial";
        *e = temp + ": the writer gave up";
        return false;
      },
      &error));
  EXPECT_EQ(error, "keep.bin: the writer gave up");  // the user's name, not the scratch one
  EXPECT_FALSE(qpx::tool::WriteWholeFile("no/such/dir/x.bin", "x", 1, &error));
  EXPECT_NE(error.find("no/such/dir/x.bin"), std::string::npos) << error;
  EXPECT_FALSE(qpx::tool::WriteWholeFile(".", "x", 1, &error));
  // One listing answers for the four failures above: the uncommitted output, the writer that gave
  // up, the missing directory and the directory given as target.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"keep.bin"}));

  // Unfinished outputs go when a tool leaves without unwinding.
  qpx::tool::OutputFile* stranded = new qpx::tool::OutputFile;
  // The object is on the heap, so no destructor closes it before DiscardUnfinishedOutputs has to
  // find it. The delete at the end then destroys an output that was already discarded.
  ASSERT_TRUE(stranded->open("late.bin", &error));
  qpx::tool::DiscardUnfinishedOutputs();
  EXPECT_EQ(Entries(), (std::vector<std::string>{"keep.bin"}));
  delete stranded;
}

TEST_F(OutputFiles, ADirectoryWithoutWritePermission) {
  fs::create_directory("ro");
  qpx::test::WriteFile("ro/file", "old");
  ::chmod("ro", 0555);
  // Root passes over permission bits, so the write is tried in a child that gives up root.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string error;
    // The exit status tells the parent what happened: 0 for the expected refusal, 1 for a write
    // that went through, 2 for a wrong message. _exit also keeps the child out of the fixture's
    // destructor, which would remove the directory under the parent.
    const bool ok = qpx::tool::WriteWholeFile("ro/file", "new", 3, &error);
    ::_exit(ok ? 1 : error.find("ro/file: Permission denied") != std::string::npos ? 0 : 2);
  }
  // ro is made writable again before an assertion can return early; TempDir gives back write
  // permission on its own directory but not on those inside it.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod("ro", 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Get("ro/file"), "old");
}

// --- the libraries' reports -------------------------------------------------------------

struct Said {
  std::vector<std::string> lines;
  // The callback holds this, so a Said must stay at the address where it was built. lines is
  // declared first, so it outlives the filter.
  qpx::tool::EngineLines filter{[this](const std::string& l) { lines.push_back(l); }};
  void put(const std::string& text) { filter.write(text.data(), text.size()); }
};

TEST(EngineLines, ReportsBecomeOneLineWithoutSourcePositions) {
  struct Case {
    const char* printed;
    const char* report;  // what take() tells
    std::vector<std::string> passed;  // what went through at once
  };
  const Case cases[] = {
      // The engine error report: code text, message, trace.
      {"ERROR: file read ( end of file reached )\nUFS File is corrupt.\n\n"
       "File: /build/ufs/src/image_read.cpp, Line: 147\nFile: x.cpp, Line: -1\n",
       "UFS File is corrupt: file read (end of file reached)", {}},
      // Allocator reports carry debug lines and positions of their own.
      {"\n\nERROR: QPXMEMTmp::Malloc, There is not enough memory available.\n"
       "DEBUG: File: a.cpp, Line: 3\nDEBUG: size: 100\n\n",
       "QPXMEMTmp::Malloc, There is not enough memory available", {}},
      {"ERROR: MEMREQUEST failed! File: /src/x.cpp, Line: 12\nExpression: a > b\n",
       "MEMREQUEST failed!", {}},
      // Plain lines go through as they come.
      {"Changing directory to: '/A'.\n", "", {"Changing directory to: '/A'."}},
  };
  for (const Case& c : cases) {
    Said s;
    s.put(c.printed);
    EXPECT_EQ(s.lines, c.passed) << c.printed;
    // In the first case the line after ERROR becomes the message and the code text follows it,
    // with the full stop and the spaces inside the parentheses gone; the trace lines are dropped.
    EXPECT_EQ(s.filter.take(), c.report) << c.printed;
    EXPECT_EQ(s.filter.take(), "");
  }
}

TEST(EngineLines, HeldLinesComeOutWhenNobodyTakesThem) {
  Said s;
  s.put("ERROR: registry 'oxa.ini' cannot be written\n");
  EXPECT_TRUE(s.lines.empty());
  s.put("next line\nERROR: data is corrupt\nbroken\nFile: f.cpp, Line: 1\npartial");
  // The text ends without a newline, so flush must let "partial" out as it stands. It comes ahead
  // of the report about "broken", which was printed earlier but held.
  s.filter.flush();
  EXPECT_EQ(s.lines, (std::vector<std::string>{"ERROR: registry 'oxa.ini' cannot be written",
                                               "next line", "partial", "broken: data is corrupt"}));
}

TEST(EngineLines, TheSwapDirectoryIsNamedWithItsProblem) {
  qpx::test::TempDir dir;
  // The blocking file is lower-case while the message names SWAP, so the search for what is in the
  // way has to ignore case.
  qpx::test::WriteFile("swap", "a file where the directory should go");
  Said s;
  s.put("Cannot create directory SWAP at destination.\n");
  EXPECT_EQ(s.filter.take(), "cannot create the swap directory " + fs::current_path().string() +
                                 "/SWAP: a file of that name is in the way");
  fs::remove("swap");
  ::chmod(".", 0555);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    Said t;
    t.put("Cannot create directory SWAP at destination.\n");
    ::_exit(t.filter.take().find("/SWAP: Permission denied") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(".", 0755);
  // On failure this prints the raw wait status, not the exit code: a child that left with 3 shows
  // as 768.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
