// DOS file semantics on the host file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "dos/dos.h"
#include "tests/support/temp_dir.h"

using namespace qpx::pc;
using qpx::test::ScopedEnv;
using qpx::test::TempDir;

namespace {

// A failed lookup is reported with EXPECT, because gtest's ASSERT macros can't be used in a
// function that returns a value. The caller then compares whatever out holds.
std::string Resolve(const char* dos_name) {
  std::string out;
  EXPECT_TRUE(dos::ResolvePath(dos_name, &out)) << dos_name;
  return out;
}

std::string ReadAll(std::FILE* f) {
  std::string text;
  // The character is kept as an int until it is tested, so that a byte of 255 is not taken for
  // EOF.
  for (int c; (c = std::fgetc(f)) != EOF;) text += char(c);
  return text;
}

TEST(DosNames, ComponentsAreFoundWithoutRegardToCase) {
  // The relative names in these tests are looked up from this directory, as TempDir also makes it
  // the current one.
  TempDir dir;
  dir.Write("swap/00000000.swp", "block");
  dir.Write("Data/Sub/File.Txt", "x");
  // This pair needs a host file system that tells case apart; on one that doesn't, the second
  // write would replace the first.
  dir.Write("both/ab", "lower");
  dir.Write("both/AB", "upper");
  const struct {
    const char* dos;
    const char* host;
  } cases[] = {
      {"SWAP\\00000000.SWP", "swap/00000000.swp"},
      {"swap/00000000.swp", "swap/00000000.swp"},
      {"DATA\\SUB\\FILE.TXT", "Data/Sub/File.Txt"},
      {"data\\\\sub\\", "Data/Sub"},                      // doubled and trailing separators
      {".\\DATA\\.\\SUB", "Data/Sub"},
      {"DATA\\SUB\\..\\SUB\\FILE.TXT", "Data/Sub/../Sub/File.Txt"},
      {"SWAP\\NEW.TMP", "swap/NEW.TMP"},                  // new files keep their case
      {"NoSuch\\Dir\\data", "NoSuch/Dir/data"},           // lookups stop at the first miss
      {"both\\ab", "both/ab"},                            // as written when it exists
      {"both\\Ab", "both/AB"},                            // else the first match in byte order
      {".", "."},
  };
  // For both\Ab there is no exact match, and "AB" sorts before "ab" because 'A' is 41h and 'a' is
  // 61h. A component that isn't found is kept as written along with what follows it, so
  // ResolvePath succeeds for files that don't exist yet.
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.dos), c.host) << c.dos;

  std::FILE* f = dos::Fopen("SWAP\\00000000.SWP", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(f), "block");
  std::fclose(f);

  // An absolute host path keeps working, its case looked up the same way.
  const std::string abs = dir.path().string() + "\\SWAP\\00000000.SWP";
  EXPECT_EQ(Resolve(abs.c_str()), (dir.path() / "swap/00000000.swp").string());
}

TEST(DosNames, DriveLettersMapToHostDirectories) {
  TempDir dir;
  dir.Write("cdrive/game/oxa.ini", "[System]\n");
  const std::string root = (dir.path() / "cdrive").string();
  // Drive C is mapped to cdrive, while null leaves the variable for Q unset, so Q is a drive with
  // no directory behind it.
  ScopedEnv c("QPX_DRIVE_C", root.c_str()), q("QPX_DRIVE_Q", nullptr);

  EXPECT_EQ(Resolve("C:\\GAME\\OXA.INI"), root + "/game/oxa.ini");
  // Without a separator after the colon the name is still taken from the drive's root directory.
  EXPECT_EQ(Resolve("c:GAME"), root + "/game");
  EXPECT_TRUE(dos::IsDirectory("C:\\GAME"));

  std::string out = "untouched";
  // On an unmapped drive each call fails with its own error value, and none falls back to the
  // current directory.
  EXPECT_FALSE(dos::ResolvePath("Q:\\GAME\\OXA.INI", &out));
  EXPECT_EQ(dos::Fopen("Q:\\NEW.TXT", "wb"), nullptr);
  EXPECT_EQ(dos::Remove("Q:\\X"), -1);
  EXPECT_EQ(dos::Mkdir("Q:\\X"), -1);
  EXPECT_EQ(dos::Chdir("Q:\\"), -1);
  EXPECT_FALSE(dos::Exists("Q:\\"));
  // The drive prefix must not end up as an ordinary host directory named "Q:".
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Q:"));
}

TEST(DosFiles, DirectoryAndFileOperations) {
  TempDir dir;
  ASSERT_EQ(dos::Mkdir("SWAP"), 0);
  EXPECT_TRUE(dos::IsDirectory("swap"));
  // The name has to resolve to the existing SWAP first; passed on as written, it would create a
  // second directory beside it on a host that tells case apart.
  EXPECT_EQ(dos::Mkdir("swap"), -1) << "exists already (case ignored)";

  std::FILE* f = dos::Fopen("SWAP\\A.SWP", "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("hello", f);
  // Asked before fclose on purpose: the five bytes may still be in the stdio buffer, where the
  // host's own file size would not show them.
  EXPECT_EQ(dos::FileLength(f), 5) << "bytes still buffered count";
  std::fclose(f);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "SWAP/A.SWP"));
  dir.Write("SWAP/b.swp", "keep me");

  // The host's rename would silently replace the target. B.SWP resolves to b.swp, which exists, so
  // the call must fail and leave both files alone; the read below checks the contents of b.swp,
  // and the next rename needs a.swp still in place.
  EXPECT_EQ(dos::Rename("swap\\a.swp", "SWAP\\B.SWP"), -1) << "DOS does not rename onto a file";
  f = dos::Fopen("swap\\b.swp", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(f), "keep me");
  std::fclose(f);
  EXPECT_EQ(dos::Rename("swap\\a.swp", "SWAP\\C.SWP"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "SWAP/C.SWP"));

  EXPECT_EQ(dos::Rmdir("SWAP"), -1) << "not empty";
  EXPECT_EQ(dos::Remove("SWAP"), -1) << "Remove deletes files only";
  EXPECT_EQ(dos::Remove("SWAP\\C.SWP"), 0);
  EXPECT_EQ(dos::Remove("SWAP\\B.SWP"), 0);
  EXPECT_EQ(dos::Remove("SWAP\\B.SWP"), -1);
  // Chdir moves the whole process, so the test has to go back with ".." before Rmdir can find
  // "swap" by its relative name.
  EXPECT_EQ(dos::Chdir("Swap"), 0);
  EXPECT_EQ(std::filesystem::current_path(), dir.path() / "SWAP");
  EXPECT_EQ(dos::Chdir(".."), 0);
  EXPECT_EQ(dos::Rmdir("swap"), 0);
  EXPECT_FALSE(dos::Exists("SWAP"));
  EXPECT_EQ(dos::FileLength(nullptr), -1);
}

// Collects the names in the order the search returns them. FindFirst already fills in the first
// match, hence the do loop. With no match the handle is negative, and there is nothing to close.
std::vector<std::string> List(const char* pattern) {
  std::vector<std::string> names;
  dos::FindData fd;
  const long h = dos::FindFirst(pattern, &fd);
  if (h < 0) return names;
  do names.push_back(fd.name);
  while (dos::FindNext(h, &fd) == 0);
  EXPECT_NE(dos::FindNext(h, &fd), 0) << "stays at its end";
  dos::FindClose(h);
  return names;
}

TEST(DosFind, PatternsMatchTheDosWay) {
  TempDir dir;
  for (const char* name : {"A.TXT", "b.txt", "README", "readme.md", "x1.dat", "x22.dat", "SUB/inner.swp"})
    dir.Write(name, "1234");
  using Names = std::vector<std::string>;
  // The expected lists are in byte order, upper case before lower. "*.*" also takes names without
  // a dot, as DOS does, and '?' stands for one character here, so X?.DAT leaves out x22.dat.
  const struct {
    const char* pattern;
    Names names;
  } cases[] = {
      {"*.*", {"A.TXT", "README", "SUB", "b.txt", "readme.md", "x1.dat", "x22.dat"}},
      {"*", {"A.TXT", "README", "SUB", "b.txt", "readme.md", "x1.dat", "x22.dat"}},
      {"*.TXT", {"A.TXT", "b.txt"}},
      {"X?.DAT", {"x1.dat"}},
      {"x*.d?t", {"x1.dat", "x22.dat"}},
      {"README.*", {"README", "readme.md"}},
      {"*.", {"README", "SUB"}},  // names without an extension
      {"readme", {"README"}},
      {"SUB\\*.SWP", {"inner.swp"}},
      {"sub/*.*", {"inner.swp"}},
      {"*.zip", {}},
      {"NOSUCH\\*.*", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(List(c.pattern), c.names) << c.pattern;

  dos::FindData fd;
  const long h = dos::FindFirst("s*", &fd);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(fd.is_directory);
  dos::FindClose(h);
  ASSERT_GE(dos::FindFirst("a.txt", &fd), 0);
  EXPECT_EQ(fd.size, 4u);
  EXPECT_FALSE(fd.is_directory);
  // Handles that no search returned give -1, whether negative or merely unknown.
  EXPECT_EQ(dos::FindNext(-1, &fd), -1);
  EXPECT_EQ(dos::FindNext(12345, &fd), -1);
}

TEST(DosTemp, TemporaryFilesAreUniquePrivateAndInTmpdir) {
  TempDir dir;
  const std::string tmp = dir.path().string();
  ScopedEnv env("TMPDIR", tmp.c_str());
  std::set<std::string> paths;
  std::vector<std::FILE*> files;
  // All eight files stay open until the end, so a name can't be unique merely because an earlier
  // file was closed.
  for (int i = 0; i < 8; ++i) {
    std::string path;
    std::FILE* f = dos::CreateTempFile(&path);
    ASSERT_NE(f, nullptr);
    files.push_back(f);
    paths.insert(path);
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path());
    // st_mode also carries the file type, so only the permission bits are compared.
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "created for this user only";
  }
  EXPECT_EQ(paths.size(), 8u);

  // Opened for update: what is written reads back.
  std::fputs("scratch", files[0]);
  // C requires a reposition or a flush between writing and reading on the same update stream.
  std::rewind(files[0]);
  EXPECT_EQ(ReadAll(files[0]), "scratch");
  for (std::FILE* f : files) std::fclose(f);

  std::string a, b;
  // Because the first call leaves an empty file behind, the second can't be handed the same name.
  ASSERT_TRUE(dos::TempName(&a));
  ASSERT_TRUE(dos::TempName(&b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::filesystem::exists(a)) << "the name is reserved by creating the file";
  EXPECT_EQ(std::filesystem::file_size(a), 0u);
  EXPECT_FALSE(paths.count(a));
}

TEST(DosConsole, GetchReadsBytesThenEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Three bytes fit in the pipe, so the write can't block with no reader yet. The write end is
  // then closed, without which the fourth Getch would wait forever instead of seeing the end.
  ASSERT_EQ(::write(fds[1], "a \xFF", 3), 3);
  ::close(fds[1]);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  // Results are only stored here and checked once the real standard input is back. The declarators
  // run from left to right, so each variable gets its own byte.
  const int a = dos::Getch(), space = dos::Getch(), ff = dos::Getch(), end = dos::Getch();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(a, 'a');
  EXPECT_EQ(space, ' ');
  EXPECT_EQ(ff, 0xFF) << "a byte of 255 is not the end";
  EXPECT_EQ(end, -1);
}

}  // namespace
