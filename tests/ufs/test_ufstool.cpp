// ufstool, run as the program a game maker runs: a disk tree into an image
// and back, editing commands, checking, and extraction of hostile names.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <random>

#include "tests/support/disk_faults.h"
#include "ufs_test.h"

namespace {

using namespace ufs_test;

struct Result {
  int status;
  std::string out, err;
};

Result Tool(const std::string& args) {
  const std::string command =
      std::string(UFSTOOL_PATH) + " " + args + " >tool.out 2>tool.err </dev/null";
  const int raw = std::system(command.c_str());
  Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Get("tool.out"), Get("tool.err")};
  fs::remove("tool.out");
  fs::remove("tool.err");
  return r;
}

// The same as an unprivileged user (the suites run as root).
Result ToolAsNobody(const std::string& args) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    const std::string command =
        std::string(UFSTOOL_PATH) + " " + args + " >tool.out 2>tool.err </dev/null";
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(98);
  }
  int raw = 0;
  ::waitpid(child, &raw, 0);
  Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Get("tool.out"), Get("tool.err")};
  fs::remove("tool.out");
  fs::remove("tool.err");
  return r;
}

// Every file and directory below root, relative, with the bytes of files.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    tree[rel] = e.is_directory() ? "<dir>" : Get(e.path());
  }
  return tree;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

using UfsTool = UfsTest;

TEST_F(UfsTool, DiskTreeIntoAnImageAndBack) {
  Put("src/big.bin", Pattern(5u << 20, 11));
  Put("src/empty", "");
  Put("src/one/two/three/deep.txt", "deep\n");
  Put("src/one/two/empty2", "");
  Put("src/one/x.DAT", Pattern(3000, 12));
  fs::create_directories("src/one/emptydir");
  Result r = Tool("create game.ufs src");
  ASSERT_EQ(r.status, 0) << r.err;

  r = Tool("list game.ufs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("   5242880  /big.bin\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("         5  /one/two/three/deep.txt\n"), std::string::npos);
  EXPECT_NE(r.out.find("     <dir>  /one/emptydir/\n"), std::string::npos);
  EXPECT_NE(r.out.find("5 files, 4 directories, 5245885 bytes\n"), std::string::npos);

  r = Tool("extract game.ufs out");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Tree("src") == Tree("out"));

  r = Tool("check game.ufs");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("game.ufs: 5 files, 0 problems"), std::string::npos);
}

TEST_F(UfsTool, EditingCommands) {
  Put("src/A", "aaa");
  Put("src/D/B", "bbb");
  Put("new.txt", "new!");
  ASSERT_EQ(Tool("create game.ufs src").status, 0);
  struct Step {
    const char* args;
    int status;
  };
  const Step steps[] = {
      {"mkdir game.ufs /D/SUB", 0},
      {"mkdir game.ufs /D/SUB", 1},       // exists already
      {"mkdir game.ufs /NO/SUB", 1},      // no parent
      {"add game.ufs new.txt /D/SUB", 0},
      {"add game.ufs new.txt --as N2", 0},
      {"replace game.ufs /A new.txt", 0},
      {"replace game.ufs /NONE new.txt", 1},
      {"delete game.ufs /D/B", 0},
      {"delete game.ufs /D/B", 1},
      {"add game.ufs missing.txt", 1},
  };
  for (const Step& s : steps) {
    const Result r = Tool(s.args);
    EXPECT_EQ(r.status, s.status) << s.args << "\n" << r.err;
    if (s.status) {
      EXPECT_NE(r.err.find("ufstool: "), std::string::npos) << s.args;
    }
  }
  QPXUFSLib lib;
  ASSERT_TRUE(lib.open("game.ufs"));
  EXPECT_EQ(lib.getSize("/A"), 4u);
  EXPECT_EQ(lib.getSize("/N2"), 4u);
  EXPECT_EQ(lib.getSize("/D/SUB/new.txt"), 4u);
  EXPECT_FALSE(lib.findEntry("/D/B").isSet());
}

TEST_F(UfsTool, UsageAndErrors) {
  struct Case {
    const char* args;
    int status;
    const char* says;  // on the standard error, or the output for --help
  };
  Put("file", "x");
  const Case cases[] = {
      {"--help", 0, "usage: ufstool COMMAND IMAGE"},
      {"--help", 0, "Exit status: 0 done, 1 failed"},
      {"", 2, "no command"},
      {"frobnicate x.ufs", 2, "unknown command frobnicate"},
      {"list", 2, "needs an IMAGE"},
      {"list a.ufs b c", 2, "list IMAGE [PATH]"},
      {"list nothing.ufs", 1, "no such image: nothing.ufs"},
      {"create x.ufs nodir", 1, "no such directory: nodir"},
      {"create file .", 1, "file exists (--force replaces it)"},
      {"list --bogus x.ufs", 2, "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    const Result r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.args << "\n" << r.err;
  }
  EXPECT_FALSE(fs::exists("nothing.ufs"));  // reading never creates an image
  EXPECT_FALSE(fs::exists("x.ufs"));
}

TEST_F(UfsTool, ExtractionNeverLeavesTheDestination) {
  // Names a hostile or broken image may hold, beside a good file and a good
  // directory whose own content is hostile too.
  const std::string names[] = {"..", ".", "a/b", "a\\b", "C:EVIL", "", "x\ny"};
  std::string records;
  std::string data;
  const dword n = dword(std::size(names)) + 2;
  dword at = 4 + 24 * n + 48;  // after the root table and SUB's table
  for (const std::string& name : names) {
    records += Record(4, at + dword(data.size()), name, 0);
    data += "evil";
  }
  records += Record(4, at + dword(data.size()), "GOOD", 0);
  data += "good";
  records += Record(48, 4 + 24 * n, "SUB", 1);
  const std::string sub = Record(0, 0, "..", 2) + Record(4, at + dword(data.size()), "..", 1);
  data += "evil";
  Put("bad.ufs", Le32(24 * n) + records + sub + data);
  fs::create_directories("dest");

  const Result r = Tool("extract bad.ufs dest");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refused entry '..' in /: not a plain file name"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("refused entry 'C:EVIL'"), std::string::npos);
  EXPECT_NE(r.err.find("refused entry 'x\\x0ay'"), std::string::npos);
  EXPECT_NE(r.err.find("the rest is extracted"), std::string::npos);
  EXPECT_EQ(Get("dest/GOOD"), "good");
  EXPECT_TRUE(fs::is_directory("dest/SUB"));
  // Nothing but GOOD and SUB anywhere: not beside dest, not inside it.
  std::vector<std::string> here;
  for (const auto& e : fs::recursive_directory_iterator(".")) here.push_back(e.path().string());
  std::sort(here.begin(), here.end());
  EXPECT_EQ(here, (std::vector<std::string>{"./bad.ufs", "./dest", "./dest/GOOD", "./dest/SUB"}));

  const Result check = Tool("check bad.ufs");
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("not a plain file name"), std::string::npos);
}

TEST_F(UfsTool, CheckFindsOverlapsAndDamage) {
  Put("overlap.ufs", Le32(48) + Record(6, 52, "A", 0) + Record(6, 54, "B", 0) + "abcdefgh");
  Result r = Tool("check overlap.ufs");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("/A and /B overlap"), std::string::npos) << r.out;

  Put("past.ufs", Le32(24) + Record(100, 28, "A", 0) + "abc");
  r = Tool("check past.ufs");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("/A: data past the end of the image"), std::string::npos) << r.out;

  Put("cut.ufs", Le32(24 * 3) + Record(1, 0, "A", 0));
  r = Tool("check cut.ufs");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ufstool: cut.ufs: UFS File is corrupt: file read (end of file reached)\n");
}

// The standard output carries the listing and nothing else (no start-up
// report of the memory manager, no engine reports); messages go to the
// standard error, name the file and the problem, and never a source file
// of the build.
TEST_F(UfsTool, OutputIsTheResultAndMessagesNameTheFile) {
  Put("src/A", "aaa");
  Put("src/D/B", std::string(5000, 'b'));
  ASSERT_EQ(Tool("create game.ufs src").status, 0);
  Result r = Tool("list game.ufs");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "         3  /A\n     <dir>  /D/\n      5000  /D/B\n"
                   "2 files, 1 directories, 5003 bytes\n");
  EXPECT_EQ(r.err, "");

  Put("junk.ufs", std::string(1000, '\x7f'));
  r = Tool("list junk.ufs");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ufstool: junk.ufs: UFS File is corrupt: file read (end of file reached)\n");

  // An image cut inside a file's data: that file is not extracted at all.
  const std::string whole = Get("game.ufs");
  Put("cut.ufs", whole.substr(0, whole.size() - 100));
  r = Tool("extract cut.ufs out");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find(".cpp"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ufstool: "), std::string::npos) << r.err;
  EXPECT_EQ(Get("out/A"), "aaa");
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator("out")) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out/A", "out/D"}));

  // Read-only: said as such, and the image stays as it was.
  fs::permissions("game.ufs", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(".", fs::perms::all);
  r = ToolAsNobody("delete game.ufs /A");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ufstool: cannot change game.ufs: Permission denied; the image is as it was\n");
  EXPECT_EQ(Get("game.ufs"), whole);
  r = ToolAsNobody("list game.ufs");
  EXPECT_EQ(r.status, 0) << r.err;  // reading needs no more
  fs::permissions("game.ufs", fs::perms::none);
  r = ToolAsNobody("list game.ufs");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ufstool: cannot open game.ufs: Permission denied\n");
}

TEST_F(UfsTool, LargeTreesShowProgress) {
  for (int i = 0; i < 1100; ++i) Put("src/d" + std::to_string(i % 10) + "/f" + std::to_string(i), "x");
  const Result r = Tool("create game.ufs src");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\rufstool: added 1100 of 1100 files\n"), std::string::npos) << r.err;
  const Result x = Tool("extract game.ufs out");
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_NE(x.err.find("\rufstool: extracted 1100 of 1100 files\n"), std::string::npos);
}

// A tree that cannot go in whole leaves no image: the next run finds none.
TEST_F(UfsTool, NamesTheImageCannotHoldLeaveNoImage) {
  Put("src/a_name_longer_than_14", "x");
  Put("src/Case", "1");
  Put("src/CASE", "2");
  Put("src/ok", "ok");
  const Result r = Tool("create game.ufs src");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'a_name_longer_than_14' is not a library name"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("clashes with 'CASE'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists("game.ufs"));
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);  // src
  fs::remove("src/a_name_longer_than_14");
  fs::remove("src/Case");
  const Result again = Tool("create game.ufs src");
  EXPECT_EQ(again.status, 0) << again.err;
}

}  // namespace

namespace {

using namespace ufs_test;
using UfsTool = UfsTest;

// A save killed at its Nth write, for a spread of N, leaves the image byte
// for byte as it was before or as the finished command makes it.
TEST_F(UfsTool, KilledSavesLeaveTheOldImageOrTheNew) {
  if (!qpx::test::HaveStrace()) GTEST_SKIP() << "strace is not installed";
  for (int i = 0; i < 12; ++i) Put("src/D/F" + std::to_string(i), Pattern(3000 + 7000 * i, i));
  Put("src/A", Pattern(50000, 50));
  Put("new.bin", Pattern(90000, 90));
  Put("src2/ONLY", Pattern(70000, 70));
  ASSERT_EQ(Tool("create base.ufs src").status, 0);
  const std::string base = Get("base.ufs");
  const std::string tool = UFSTOOL_PATH;
  const char* commands[] = {"delete img.ufs /A", "add img.ufs new.bin /D",
                            "replace img.ufs /D/F3 new.bin", "create img.ufs src2 --force"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    Put("img.ufs", base);
    ASSERT_EQ(Tool(command).status, 0);
    const std::string after = Get("img.ufs");
    ASSERT_NE(after, base);
    int killed = 0;
    for (int n = 1; n < 400; n += 1 + n / 4) {
      Put("img.ufs", base);
      if (!qpx::test::KillAtWrite(tool + " " + command, n)) break;
      ++killed;
      const std::string now = Get("img.ufs");
      EXPECT_TRUE(now == base || now == after) << "killed at write " << n;
    }
    EXPECT_GE(killed, 3);
  }
  // A killed create leaves no image, or the whole one.
  ASSERT_EQ(Tool("create whole.ufs src").status, 0);
  const std::string whole = Get("whole.ufs");
  int killed = 0;
  for (int n = 1; n < 400; n += 1 + n / 4) {
    fs::remove("fresh.ufs");
    if (!qpx::test::KillAtWrite(tool + " create fresh.ufs src", n)) break;
    ++killed;
    EXPECT_TRUE(!fs::exists("fresh.ufs") || Get("fresh.ufs") == whole) << "killed at write " << n;
  }
  EXPECT_GE(killed, 3);
}

// More data than the managed heap holds packs, streaming.
TEST_F(UfsTool, TreeLargerThanTheHeapPacks) {
  // 24 MB in files of 2 MB through a heap of about 6 MB.
  for (int i = 0; i < 12; ++i) Put("src/F" + std::to_string(i), Pattern(2u << 20, 100 + i));
  ::setenv("QPX_RAM_KB", "8192", 1);
  const Result r = Tool("create game.ufs src");
  const Result x = Tool("extract game.ufs out");
  const Result c = Tool("check game.ufs");
  ::unsetenv("QPX_RAM_KB");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_TRUE(Tree("src") == Tree("out"));
  EXPECT_EQ(c.status, 0) << c.out << c.err;
}

// --force replaces only a regular file (through a link to one), and only
// once the new image is complete.
TEST_F(UfsTool, ForceReplacesOnlyARegularFile) {
  Put("src/A", "new");
  Put("old/B", "old");
  ASSERT_EQ(Tool("create real.ufs old").status, 0);
  const std::string old = Get("real.ufs");
  fs::create_symlink("real.ufs", "link.ufs");
  fs::create_directory("dir.ufs");
  ASSERT_EQ(::mkfifo("fifo.ufs", 0644), 0);

  EXPECT_EQ(Tool("create real.ufs src").status, 1);  // no --force
  EXPECT_EQ(Get("real.ufs"), old);
  for (const char* image : {"dir.ufs", "fifo.ufs"}) {
    const Result r = Tool(std::string("create ") + image + " src --force");
    EXPECT_EQ(r.status, 1) << image;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_directory("dir.ufs"));
  EXPECT_TRUE(fs::is_fifo("fifo.ufs"));

  ASSERT_EQ(Tool("create link.ufs src --force").status, 0);
  EXPECT_TRUE(fs::is_symlink("link.ufs"));
  QPXUFSLib lib;
  ASSERT_TRUE(lib.open("real.ufs"));
  EXPECT_EQ(lib.getSize("/A"), 3u);
  EXPECT_FALSE(lib.findEntry("/B").isSet());
}

// Up to the record cap an image packs, mounts, lists and checks; one record
// more is refused, saying so.
TEST_F(UfsTool, ImagesUpToTheRecordCap) {
  const int dirs = 50;
  const int files = int(QPXUFSLib::kMaxRecords) / dirs - 2;  // each directory: itself and ".."
  for (int d = 0; d < dirs; ++d) {
    fs::create_directories("src/D" + std::to_string(d));
    for (int f = 0; f < files; ++f)
      std::ofstream("src/D" + std::to_string(d) + "/F" + std::to_string(f)) << char('a' + f % 26);
  }
  Result r = Tool("create game.ufs src");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Tool("list game.ufs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::to_string(dirs * files) + " files, 50 directories"), std::string::npos);
  r = Tool("check game.ufs");
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000) << r.err;

  // The same tree added into an image: saved in time on the way, so the
  // handle table never runs out; up to the cap, and not one record past it.
  fs::remove("src/D0/F0");
  fs::remove("src/D0/F1");  // room for "src" and its ".."
  fs::create_directory("none");
  ASSERT_EQ(Tool("create added.ufs none").status, 0);
  r = Tool("add added.ufs src");
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000) << r.err;
  r = Tool("list added.ufs");
  EXPECT_NE(r.out.find(std::to_string(dirs * files - 2) + " files, 51 directories"), std::string::npos);
  Put("one.txt", "1");
  r = Tool("add added.ufs one.txt");
  EXPECT_EQ(r.status, 1);
  // The library says so on the standard error.
  EXPECT_NE(r.err.find("more than the 45000 a library holds"), std::string::npos) << r.err;
  EXPECT_EQ(Tool("check added.ufs").status, 0);

  Put("src/ONE_MORE", "x");
  Put("src/D0/F0", "x");
  Put("src/D0/F1", "x");
  fs::remove("game.ufs");
  r = Tool("create game.ufs src");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a library holds at most 45000"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists("game.ufs"));
}

// A nearly full disk: add fails and every old file keeps its bytes.
TEST_F(UfsTool, AddOnANearlyFullDiskKeepsTheImage) {
  qpx::test::SmallDisk disk(1024);
  if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  for (int i = 0; i < 8; ++i) Put("src/F" + std::to_string(i), Pattern(40000, 200 + i));
  const std::string image = (disk.path() / "game.ufs").string();
  ASSERT_EQ(Tool("create " + image + " src").status, 0);
  const std::string old = Get(image);
  disk.FillLeaving(200000);
  Put("big.bin", Pattern(150000, 7));
  const Result r = Tool("add " + image + " big.bin");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Get(image), old);
  EXPECT_EQ(Tool("check " + image).status, 0);
}

}  // namespace

namespace {

using namespace ufs_test;
using UfsTool = UfsTest;

// A program starts whatever "oxa.ini" is: a FIFO does not hang it, a link to
// /dev/zero does not eat its memory (time and memory are limited here).
TEST_F(UfsTool, StartsWhateverOxaIniIs) {
  for (const char* kind : {"fifo", "zero"}) {
    SCOPED_TRACE(kind);
    fs::remove("oxa.ini");
    if (std::string(kind) == "fifo")
      ASSERT_EQ(::mkfifo("oxa.ini", 0644), 0);
    else
      fs::create_symlink("/dev/zero", "oxa.ini");
    const std::string command = std::string("timeout 20 ") + UFSTOOL_PATH +
                                " list none.ufs >tool.out 2>&1 </dev/null";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1) << Get("tool.out");  // no such image, not a time-out (124)
    EXPECT_NE(Get("tool.out").find("'oxa.ini' is not a regular file"), std::string::npos);
  }
}

}  // namespace
