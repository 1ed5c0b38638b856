// The directory tree: name and path lookup, cd, mkdir, replacing and
// removing entries, paths, and the listing and dump pages.
#include <fcntl.h>

#include <cstring>

#include "ufs_test.h"

namespace {

using namespace ufs_test;

// Empty text gives a handle that is not set instead of a block of size 0. ListPagesEvery24Lines
// uses this for FILE0.
HAny<void> Block(const std::string& text) {
  HAny<void> h;
  if (!text.empty()) {
    h.resize(dword(text.size()));
    std::memcpy(h.ptr(), text.data(), text.size());
  }
  return h;
}

// Standard input from a text while the object lives (list and type read
// their page keys from it).
class StdinFrom {
 public:
  // Swaps descriptor 0 itself, so code that knows nothing of the test reads the keys. The old
  // descriptor is kept in a duplicate, and fd can be closed at once because 0 then refers to the
  // same open file.
  explicit StdinFrom(const std::string& keys) {
    Put("keys.txt", keys);
    saved_ = ::dup(0);
    const int fd = ::open("keys.txt", O_RDONLY);
    ::dup2(fd, 0);
    ::close(fd);
  }
  // Puts the old input back, so objects must end in the reverse order of their making if they are
  // ever nested.
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

class Tree : public UfsTest {
 protected:
  // root: Sound/ {A}  SOUND/ {B}  F  D/ {E/ {G}}. Two names that differ in
  // case only come from an image: adding one replaces the other.
  void SetUp() override {
    UfsTest::SetUp();
    // Each directory other than the root begins with such a link, which is why their tables are
    // one record longer than their contents.
    const std::string link = Record(0, 0, "..", 2);
    // The image is laid out by hand, with arguments in the order size, position, name, type (0
    // file, 1 directory, 2 link). A record takes 24 bytes: the root table is 4 * 24 = 96 and
    // follows a 4 byte length, so the first directory starts at 100. Its two records take 48,
    // which puts A at 148 and SOUND at 149. Changing one size moves every position after it.
    Put("tree.ufs", Le32(96) + Record(48, 100, "Sound", 1) + Record(48, 149, "SOUND", 1) +
                        Record(1, 198, "F", 0) + Record(48, 199, "D", 1) +
                        link + Record(1, 148, "A", 0) + "a" +
                        link + Record(1, 197, "B", 0) + "b" + "f" +
                        link + Record(48, 247, "E", 1) +
                        link + Record(3, 295, "G", 0) + "ggg");
    ASSERT_TRUE(lib_.open("tree.ufs"));
  }
  void TearDown() override {
    lib_.close();
    UfsTest::TearDown();
  }
  std::string Where() {
    char buffer[QPXUFSLib::kMaxPath];
    lib_.getDirName(buffer);
    return buffer;
  }
  QPXUFSLib lib_;
};

TEST_F(Tree, PathLookups) {
  struct Case {
    const char* from;
    const char* path;
    const char* found;  // path of what is found (from the root), or null
  };
  const Case cases[] = {
      {"/D", "", "/D"},                // the directory asked
      {"/D/E", "/", "/"},              // the root
      {"/", "SOUND", "/SOUND"},        // the exact match beats the one without case
      {"/", "sound", "/Sound"},        // the first without case
      {"/", "sOuNd/b", nullptr},       // "Sound" is taken, and it holds no B
      {"/", "D/E/G", "/D/E/G"},
      {"/", "D\\E\\G", "/D/E/G"},
      {"/D/E", "//D//E/G", "/D/E/G"},  // empty components are skipped
      {"/", "F/x/y", "/F"},            // a file ends the walk
      {"/D/E", "../E/G", "/D/E/G"},    // through the parent link
      {"/", "D/X", nullptr},
      {"/", "..", nullptr},            // the root has no parent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " : " + c.path);
    // The lookup starts from the directory of the case. A relative path depends on this, and an
    // absolute one must not.
    lib_.cd(c.from);
    HClass<QPXUFSEntry> e = lib_.findEntry(c.path);
    if (!c.found) {
      EXPECT_FALSE(e.isSet());
      continue;
    }
    // A path of "" or "/" names a directory, which findDir answers.
    HClass<QPXUFSEntry> want;
    // The expected entry is looked up from the root by its full path, and the comparison is by
    // handle, so it must be the very same entry and not one with an equal name.
    lib_.cd("/");
    if (std::strcmp(c.found, "/") == 0)
      want = HClass<QPXUFSEntry>(lib_.root.handle);
    else
      want = lib_.findEntry(c.found);
    ASSERT_TRUE(want.isSet());
    // Back to the starting directory, because findDir with "" answers the working directory.
    lib_.cd(c.from);
    if (!*c.path || std::strcmp(c.path, "/") == 0)
      EXPECT_EQ(lib_.findDir(c.path).handle, want.handle);
    else
      EXPECT_EQ(e.handle, want.handle);
  }
}

// findEntry stops at a file and answers it, as "F/x/y" shows above, but findDir answers nothing
// once the path meets a file. Parent links are followed in the middle of a path too: D/E/../..
// ends at the root.
TEST_F(Tree, FindDirFollowsDirectoriesAndLinksOnly) {
  EXPECT_FALSE(lib_.findDir("F").isSet());
  EXPECT_FALSE(lib_.findDir("F/x").isSet());
  EXPECT_EQ(lib_.findDir("D/E/../..").handle, lib_.root.handle);
  lib_.cd("D/E");
  EXPECT_EQ(lib_.findDir("..").handle, lib_.findDir("/D").handle);
}

TEST_F(Tree, CdAndGetDirName) {
  EXPECT_EQ(Where(), "/");
  lib_.cd("D/E");
  EXPECT_EQ(Where(), "/D/E");
  lib_.cd("..");
  EXPECT_EQ(Where(), "/D");
  // A cd that finds no directory leaves the working directory as it was and reports nothing back,
  // so callers have to ask getDirName.
  lib_.cd("nowhere");
  EXPECT_EQ(Where(), "/D");
  lib_.cd("F");  // a file: unchanged
  EXPECT_EQ(Where(), "/D");
  lib_.cd("..");
  lib_.cd("..");  // in the root: unchanged
  EXPECT_EQ(Where(), "/");
}

TEST_F(Tree, GetDirEntriesCountsFilesOnly) {
  ASSERT_TRUE(lib_.newEntry(Block("h"), 1, "H", "/D"));
  ASSERT_TRUE(lib_.newEntry(Block("i"), 1, "I", "/D"));
  // D: "..", E, H, I
  EXPECT_EQ(lib_.findDir("/D")->count(), 4u);
  EXPECT_EQ(lib_.getDirEntries("/D"), 2);
  EXPECT_EQ(lib_.getDirEntries(), 1);           // the root: F
  EXPECT_EQ(lib_.getDirEntries("nowhere"), 1);  // falls back to the current one
}

// G is loaded and its access never given back, yet its block goes with the tree. A handle from
// getData does not keep an entry alive, so g must not be used after the replacement.
TEST_F(Tree, ReplacingADirectoryByAFileFreesEverythingBelow) {
  HAny<void> g = lib_.getData("/D/E/G");
  ASSERT_TRUE(g.isSet());
  const word g_data = g.handle;
  const word e_dir = lib_.findDir("/D/E").handle;
  lib_.verbose = 1;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(lib_.newEntry(Block("new"), 3, "D"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The messages name what goes from below D, from the top down. D itself gets no line, as its
  // place is taken by the new file.
  EXPECT_EQ(out,
            "Deleting directrory: 'E' in directory: 'D'.\n"
            "Deleting entry: 'G' in directory: 'E'.\n");
  HClass<QPXUFSEntry> d = lib_.findEntry("D");
  ASSERT_TRUE(d.isSet());
  EXPECT_EQ(d->type, QPX_UFS_FILE);
  // Handles count from 1, so handle n has its slot at n - 1.
  EXPECT_TRUE(QPXMemHandles::Handles.entries[g_data - 1].isFree());
  EXPECT_TRUE(QPXMemHandles::Handles.entries[e_dir - 1].isFree());
  EXPECT_EQ(lib_.root->count(), 4u);  // same slot, same size
}

TEST_F(Tree, VerboseMessagesOfAddUpdateDelete) {
  lib_.verbose = 1;
  ::testing::internal::CaptureStdout();
  lib_.newEntry(Block("1"), 1, "N");
  lib_.newEntry(Block("2"), 1, "N");
  lib_.del("N");
  lib_.del("SOUND");
  lib_.del("nothing");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Adding entry: 'N' in directory: 'TREE'.\n"
            "Updating entry: 'N' in directory: 'TREE'.\n"
            "Deleting entry: 'N' in directory: 'TREE'.\n"
            "Deleting directrory: 'SOUND' in directory: 'TREE'.\n"
            "Deleting entry: 'B' in directory: 'SOUND'.\n");
  // With the exact name gone, the lookup falls back to the first match without case, which is
  // Sound.
  EXPECT_EQ(lib_.findEntry("SOUND").handle, lib_.findEntry("Sound").handle);
}

// The file F gives way to a directory that holds just its parent link and reads from the same
// image as the root.
TEST_F(Tree, MkdirReplacesAnEntryOfThatName) {
  ASSERT_TRUE(lib_.mkdir("F"));
  HClass<QPXUFSDir> f = lib_.findDir("F");
  ASSERT_TRUE(f.isSet());
  ASSERT_EQ(f->count(), 1u);
  EXPECT_EQ(f->at(0)->type, QPX_UFS_LINK);
  EXPECT_EQ(f->image, lib_.root->image);
}

TEST_F(Tree, NamesTheImageCannotHoldAreRefused) {
  // "FIFTEEN_CHARS_X" is one character over the limit of 14. Both slashes separate path
  // components, so a name holding one could not be looked up again.
  const char* bad[] = {"", ".", "..", "FIFTEEN_CHARS_X", "A/B", "A\\B"};
  ::testing::internal::CaptureStdout();
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(lib_.mkdir(name));
    EXPECT_FALSE(lib_.newEntry(Block("x"), 1, name));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: "), std::string::npos);
  EXPECT_EQ(lib_.root->count(), 4u);
  // ".." is still the parent link of every directory.
  lib_.cd("D");
  lib_.cd("..");
  EXPECT_EQ(Where(), "/");
}

// The working directory need not be the one removed: E goes because D above it goes, and the
// library moves to the directory that held D. Replacing the current directory with a file has the
// same result.
TEST_F(Tree, RemovingTheDirectoryAboveTheCurrentOneLeavesItsContainerCurrent) {
  lib_.cd("/D/E");
  lib_.del("D", "/");
  EXPECT_EQ(Where(), "/");
  EXPECT_FALSE(lib_.findDir("/D").isSet());
  lib_.cd("/Sound");
  ASSERT_TRUE(lib_.newEntry(Block("s"), 1, "Sound", "/"));  // replaces the current one
  EXPECT_EQ(Where(), "/");
  // The files in the root are now F and the new Sound.
  EXPECT_EQ(lib_.getDirEntries(), 2);
}

TEST_F(Tree, NestingStopsAtTheDepthLimit) {
  lib_.cd("/");
  int made = 0;
  ::testing::internal::CaptureStdout();
  // The five extra rounds let the loop end even if no limit stops it, and made then shows how far
  // it went.
  for (int i = 0; i < QPXUFSLib::kMaxDepth + 5; ++i) {
    if (!lib_.mkdir("N")) break;
    lib_.cd("N");
    ++made;
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(made, QPXUFSLib::kMaxDepth);
  EXPECT_NE(out.find("nested deeper than"), std::string::npos);
  char buffer[QPXUFSLib::kMaxPath];
  lib_.getDirName(buffer);
  // Each level adds "/N", two characters, so the deepest path still fits a buffer of kMaxPath.
  EXPECT_EQ(std::strlen(buffer), std::size_t(2 * QPXUFSLib::kMaxDepth));
}

TEST_F(Tree, ListPagesEvery24Lines) {
  lib_.mkdir("L");
  lib_.cd("L");
  for (int i = 0; i < 29; ++i) {
    const std::string name = "FILE" + std::to_string(i);
    ASSERT_TRUE(lib_.newEntry(Block(std::string(std::size_t(i), 'x')), i, name.c_str()));
  }
  struct Case {
    const char* keys;
    int lines;  // entry lines shown
  };
  // The 29 files and the parent link make 30 lines. After 24 the listing asks for a key: "x" ends
  // it there, a space shows the other 6. Those do not fill a page, so the prompt appears once in
  // both cases.
  for (const Case& c : {Case{"x", 24}, Case{" ", 30}}) {
    SCOPED_TRACE(c.keys);
    StdinFrom keys(c.keys);
    ::testing::internal::CaptureStdout();
    lib_.list();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("DIRECTORY: 'L', nEntries: 30.\n", 0), 0u) << out;
    EXPECT_EQ(Count(out, "\n   "), c.lines);
    EXPECT_EQ(Count(out, "Press space to continue...\n"), 1);
    EXPECT_NE(out.find("   DIRECTORY: '..', nEntries: 0.\n"), std::string::npos);
    EXPECT_NE(out.find("   FILE3         , size:       3, pos: NOT SET, data: 0x"),
              std::string::npos)
        << out;
  }
}

TEST_F(Tree, ListingLineOfAStoredFile) {
  // F gets its new position from the save, so the expected text is built from the entry
  // afterwards. Its data is not loaded, hence the 0x0 and the access of 0.
  ASSERT_TRUE(lib_.save());
  char position[16];
  std::snprintf(position, sizeof position, "%7u", lib_.findEntry("F")->position);
  StdinFrom keys(" ");
  ::testing::internal::CaptureStdout();
  lib_.list();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(std::string("\n   F             , size:       1, pos: ") + position +
                     ", data: 0x0, access: 0\n"),
            std::string::npos)
      << out;
}

TEST_F(Tree, TypeDumpsSixteenBytesALine) {
  // 12 characters and the bytes 0 to 7 make 20, so the second line is 4 bytes long. Its text must
  // still line up with the first: 12 missing bytes at 3 columns each, 1 for the gap between the
  // halves and 2 before the text give the 39 spaces. Bytes that cannot be printed show as dots.
  std::string bytes = "Hello, dump!";
  for (int i = 0; i < 8; ++i) bytes += char(i);
  ASSERT_TRUE(lib_.newEntry(Block(bytes), int(bytes.size()), "H"));
  StdinFrom keys(" ");
  ::testing::internal::CaptureStdout();
  lib_.type("H");
  lib_.type("D");  // not a file
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Hex dump from entry: 'H'.\n"
            "00000000  48 65 6c 6c 6f 2c 20 64  75 6d 70 21 00 01 02 03  Hello, dump!....\n"
            "00000010  04 05 06 07" + std::string(39, ' ') + "....\n"
            "\n\nERROR: QPXUFSDir::type, Entry: 'D' is not member of this directory.\n\n");
}

}  // namespace
