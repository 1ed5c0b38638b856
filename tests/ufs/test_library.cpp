// QPXUFSLib: shared data and access counts, copies, file objects over
// entries, adding disk trees, extracting, mounting from the registry, and
// saving when the disk says no.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <random>

#include "tests/support/disk_faults.h"
#include "ufs_test.h"

namespace {

using namespace ufs_test;
using ::testing::ExitedWithCode;

// The engine's sequence is fixed by the standard, so the same size and seed give the same bytes
// every time. A test can therefore call Pattern again for its expected value instead of keeping
// the first string. The bytes may include zeros, so compare whole strings, not C strings.
std::string Pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Reads an entry through getData, copies the bytes out, then gives the access back, so the entry's
// count ends where it began. The string outlives the unload. With no dir the name may be a full
// path such as "/DIR/C", because unload without a dir searches the whole tree for the data.
std::string Data(QPXUFSLib& lib, const char* name, const char* dir = nullptr) {
  HAny<void> h = lib.getData(name, dir);
  std::string s = Bytes(h, lib.getSize(name, dir));
  lib.unload(h, dir);
  return s;
}

// An image: /A (100 bytes), /DIR/ {SUB/, P.PIC, B (7 bytes), C (9 bytes)}.
class Library : public UfsTest {
 protected:
  void SetUp() override {
    UfsTest::SetUp();
    Put("disk/A", Pattern(100, 1));
    // The empty .keep file is what makes SUB exist on disk, and it goes into the image with it.
    Put("disk/DIR/SUB/.keep", "");
    Put("disk/DIR/P.PIC", "pic");
    Put("disk/DIR/B", "bbbbbbb");
    Put("disk/DIR/C", "ccccccccc");
    {
      // The image is written by a library of its own that is gone before lib_ opens the file. The
      // entries in lib_ thus start as stored and not loaded, which the isLoaded checks below
      // depend on.
      QPXUFSLib lib;
      ASSERT_TRUE(lib.open("game.ufs"));
      ASSERT_TRUE(lib.add("disk/A"));
      ASSERT_TRUE(lib.add("disk/DIR"));
      ASSERT_TRUE(lib.save());
    }
    ASSERT_TRUE(lib_.open("game.ufs"));
  }
  void TearDown() override {
    // lib_ is a member and would outlive the base TearDown, so it is closed by hand first.
    lib_.close();
    UfsTest::TearDown();
  }
  QPXUFSLib lib_;
};

// The count goes 2, 1, 0 and the block stays in memory until it reaches 0. Both getData calls
// answer the same handle, so either copy of it may be used for either unload.
TEST_F(Library, GetDataIsSharedAndCountedUntilTheLastUnload) {
  HAny<void> first = lib_.getData("A");
  // The working directory is the root, so "A" and "/A" name the same entry.
  HAny<void> second = lib_.getData("/A");
  ASSERT_TRUE(first.isSet());
  EXPECT_EQ(first.handle, second.handle);
  EXPECT_EQ(lib_.getAccess("A"), 2);
  EXPECT_EQ(Bytes(first, 100), Pattern(100, 1));
  lib_.unload(first);
  EXPECT_EQ(lib_.getAccess("A"), 1);
  EXPECT_TRUE(lib_.findEntry("A")->isLoaded());
  lib_.unload(first);
  EXPECT_EQ(lib_.getAccess("A"), 0);
  EXPECT_FALSE(lib_.findEntry("A")->isLoaded());
  lib_.unload(first);  // nothing left to give back
  EXPECT_EQ(lib_.getAccess("A"), 0);
  EXPECT_FALSE(lib_.getData("missing").isValid());
  EXPECT_FALSE(lib_.getData("DIR").isValid());  // not a file
}

// A dir that is given and found limits the search to that directory, while no dir means the whole
// tree. A caller that passes the wrong dir keeps the data loaded.
TEST_F(Library, UnloadFindsTheDataInDirOrAnywhere) {
  HAny<void> b = lib_.getData("B", "/DIR");
  HAny<void> c = lib_.getData("/DIR/C");
  lib_.unload(b, "/DIR");
  EXPECT_FALSE(lib_.findEntry("/DIR/B")->isLoaded());
  lib_.unload(c, "/DIR/SUB");  // given and found, but C is not there
  EXPECT_TRUE(lib_.findEntry("/DIR/C")->isLoaded());
  lib_.unload(c);  // anywhere in the tree
  EXPECT_FALSE(lib_.findEntry("/DIR/C")->isLoaded());
  // The count is back at 0 here, so this load makes it 1 and a single unloadName is enough to drop
  // the data.
  lib_.getData("C", "/DIR");
  lib_.unloadName("C", "/DIR");
  EXPECT_FALSE(lib_.findEntry("/DIR/C")->isLoaded());
}

// copyData hands out a block that the entry knows nothing about: the entry is not left loaded and
// its count does not move. The caller has to release the block, since no unload will.
TEST_F(Library, CopyDataBelongsToTheCaller) {
  HAny<void> copy = lib_.copyData("B", "/DIR");
  ASSERT_TRUE(copy.isSet());
  EXPECT_EQ(Bytes(copy, 7), "bbbbbbb");
  EXPECT_FALSE(lib_.findEntry("/DIR/B")->isLoaded());
  EXPECT_EQ(lib_.getAccess("B", "/DIR"), 0);
  HAny<void> shared = lib_.getData("B", "/DIR");
  EXPECT_NE(shared.handle, copy.handle);
  // Writing through the shared handle changes the entry's own bytes. The copy taken earlier keeps
  // "bbbbbbb", and a copy taken from now on starts from the loaded bytes, not from the image.
  static_cast<char*>(shared.ptr())[0] = 'X';
  EXPECT_EQ(Bytes(copy, 7), "bbbbbbb");
  HAny<void> copy_of_loaded = lib_.copyData("B", "/DIR");
  EXPECT_EQ(Bytes(copy_of_loaded, 7), "Xbbbbbb");
  // The 1 comes from the getData above; neither copyData call added to it.
  EXPECT_EQ(lib_.getAccess("B", "/DIR"), 1);
  copy.release();
  copy_of_loaded.release();
}

TEST_F(Library, SizesNamesAndAccessByNameAndByData) {
  EXPECT_EQ(lib_.getSize("/DIR/C"), 9u);
  EXPECT_EQ(lib_.getSize("DIR"), 0u);  // a directory
  EXPECT_EQ(lib_.getSize("SUB", "/DIR"), 0u);
  HAny<void> c = lib_.getData("C", "/DIR");
  EXPECT_EQ(lib_.getSize(c, "/DIR"), 9u);
  EXPECT_EQ(lib_.getSize(c), 0u);  // the data forms look in the working directory only
  EXPECT_STREQ(lib_.getName(c, "/DIR"), "C");
  EXPECT_EQ(lib_.getAccess(c, "/DIR"), 1);
  // setSize answers the size it replaces: 9 becomes 4 and answers 9, then 4 becomes 5 and answers
  // 4. A name that is not found answers 0.
  EXPECT_EQ(lib_.setSize("C", 4, "/DIR"), 9u);
  EXPECT_EQ(lib_.setSize(c, 5, "/DIR"), 4u);
  EXPECT_EQ(lib_.getSize("/DIR/C"), 5u);
  EXPECT_EQ(lib_.setSize("nothing", 5), 0u);
}

// The extension is compared whole and without regard to case, and it starts at the first dot. So
// "X.pic" matches, "V.PICT" does not match as a longer form of PIC, and "A.B.PIC" fails.
TEST_F(Library, DataOfPicHigAndTopIsSwapable) {
  struct Case {
    const char* name;
    sbyte swapable;
  };
  const Case cases[] = {{"X.pic", 1}, {"Y.HIG", 1}, {"Z.Top", 1},
                        {"W.BIN", 0}, {"V.PICT", 0}, {"A.B.PIC", 0},  // the extension is B.PIC
                        {"U", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(lib_.add("disk/DIR/B", c.name));
    EXPECT_EQ(QPXMem::IsSwapable(lib_.findEntry(c.name)->data), c.swapable);  // added: in memory
  }
  // The mark has to be set on both ways into memory: by add, as in the loop above, and by loading
  // from the image, as here.
  EXPECT_EQ(QPXMem::IsSwapable(lib_.getData("/DIR/P.PIC")), 1);  // loaded from the image
  EXPECT_EQ(QPXMem::IsSwapable(lib_.getData("/DIR/B")), 0);
}

// With memory 1 the file object covers just the entry, from 0 to 100. With memory 0 it reads from
// the image itself, starting where the entry's data lies.
TEST_F(Library, OpenBinGivesAMemoryFileOrAViewIntoTheImage) {
  const dword position = lib_.findEntry("A")->position;
  HClass<QPXFile> mem = lib_.openBin("A", nullptr, 1);
  ASSERT_TRUE(mem.isSet());
  auto* m = dynamic_cast<QPXMemFile*>(mem.ptr());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->size(), 100);
  EXPECT_EQ(m->position, 0);
  EXPECT_EQ(m->start, 0);
  std::string bytes(100, '\0');
  EXPECT_EQ(m->read(bytes.data(), 1, 100), 100u);
  EXPECT_EQ(bytes, Pattern(100, 1));
  mem.destroy();

  HClass<QPXFile> disk = lib_.openBin("A", nullptr, 0);
  ASSERT_TRUE(disk.isSet());
  auto* d = dynamic_cast<QPXDiskFile*>(disk.ptr());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->position, sdword(position));
  EXPECT_EQ(d->start, sdword(position));
  // The view does not end where the entry ends, so the reader must bring the length itself, as the
  // read below does with getSize. Reading on would run into whatever follows A in the image.
  EXPECT_EQ(d->size(), long(fs::file_size("game.ufs")));  // the whole image
  // Cleared so that the comparison below cannot pass on bytes left over from the memory file.
  bytes.assign(100, '\0');
  EXPECT_EQ(d->read(bytes.data(), 1, lib_.getSize("A")), 100u);
  EXPECT_EQ(bytes, Pattern(100, 1));
  disk.destroy();
  // The library's stream is still open.
  EXPECT_EQ(Data(lib_, "/DIR/C"), "ccccccccc");
}

// The index skips the parent link and subdirectories. DIR holds five entries but three files, so
// index 0 is B although ".." comes before it, and index 3 is already past the end.
TEST_F(Library, OpenBinByIndexCountsFilesOnly) {
  // DIR: "..", B, C, P.PIC, SUB (in byte order) -> files B, C, P.PIC
  struct Case {
    int index;
    const char* bytes;
  };
  for (const Case& c : {Case{0, "bbbbbbb"}, Case{1, "ccccccccc"}, Case{2, "pic"}}) {
    HClass<QPXFile> f = lib_.openBin(c.index, "/DIR", 1);
    ASSERT_TRUE(f.isSet()) << c.index;
    std::string bytes(f->size(), '\0');
    f->read(bytes.data(), 1, bytes.size());
    EXPECT_EQ(bytes, c.bytes);
    f.destroy();
  }
  EXPECT_FALSE(lib_.openBin(3, "/DIR", 1).isSet());
  EXPECT_FALSE(lib_.openBin(-1, "/DIR", 1).isSet());
}

// An entry made with newEntry has its data in memory but no place in the image until a save. Both
// forms refuse it, the memory form included, and both conditions matter to code that opens an
// entry it has just made.
TEST_F(Library, OpenBinNeedsStoredData) {
  HAny<void> h;
  h.resize(3);
  ASSERT_TRUE(lib_.newEntry(h, 3, "NEW"));
  EXPECT_FALSE(lib_.openBin("NEW", nullptr, 1).isSet());
  EXPECT_FALSE(lib_.openBin("NEW", nullptr, 0).isSet());
  EXPECT_FALSE(lib_.openBin("DIR", nullptr, 1).isSet());
}

TEST_F(Library, LoadAllInLoadsWhatOverlaps) {
  // B takes the bytes b to b + 6 and C starts at b + 7, so the range b + 6 to b + 7 touches one
  // byte of each. Touching one byte is enough to load the whole entry.
  const dword b = lib_.findEntry("/DIR/B")->position;
  lib_.loadAllIn(b + 6, 2);  // the last byte of B, the first of C
  EXPECT_TRUE(lib_.findEntry("/DIR/B")->isLoaded());
  EXPECT_TRUE(lib_.findEntry("/DIR/C")->isLoaded());
  EXPECT_FALSE(lib_.findEntry("/A")->isLoaded());
  EXPECT_FALSE(lib_.findEntry("/DIR/P.PIC")->isLoaded());
}

// A library that was never opened has no tree. Each call must answer its failure value (an invalid
// handle, 0 or null) without reaching for a root, and getDirName still writes "/" into the buffer.
TEST_F(Library, OperationsWithoutAnImageDoNothing) {
  QPXUFSLib none;
  EXPECT_FALSE(none.getData("A").isValid());
  EXPECT_FALSE(none.copyData("A").isValid());
  EXPECT_FALSE(none.openBin("A").isValid());
  EXPECT_EQ(none.getSize("A"), 0u);
  EXPECT_EQ(none.getName("A"), nullptr);
  EXPECT_FALSE(none.save());
  EXPECT_FALSE(none.mkdir("X"));
  EXPECT_FALSE(none.add("disk/A"));
  EXPECT_FALSE(none.addFix("game.ufs"));
  EXPECT_EQ(none.getDirEntries(), 0);
  char buffer[QPXUFSLib::kMaxPath];
  none.getDirName(buffer);
  EXPECT_STREQ(buffer, "/");
  // The entry is handed over with adopt, so the library has to dispose of it even though it has no
  // directory to put it in.
  none.add(HClass<QPXUFSEntry>::adopt(new QPXUFSEntry));  // freed
}

TEST_F(Library, AddReportsWhatItCannotAdd) {
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(lib_.add("disk/nothing"));
  // The source file exists, so the 19 character name is the sole reason for the refusal.
  EXPECT_FALSE(lib_.add("disk/A", "NAME_LONGER_THAN_14"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n\nERROR: File(s) or directory: 'disk/nothing' not found.\n\n"),
            std::string::npos);
  EXPECT_NE(out.find("ERROR: Can not add 'disk/A' as 'NAME_LONGER_THAN_14'"), std::string::npos);
  // These are the first 14 characters of the refused name: a name that is too long must not be
  // stored cut short.
  EXPECT_FALSE(lib_.findEntry("NAME_LONGER_TH").isSet());
}

TEST_F(Library, AddWithFlagsReportsAndStillAdds) {
  // The report ends the process with code 1 here, so the call runs in a child. If the report
  // returned, the exit(0) after it would fail the expected code. A death test matches stderr,
  // hence the redirection of stdout.
  EXPECT_EXIT(
      {
        StdoutToStderr();
        lib_.add("disk/DIR/B", "F2", 1);
        std::exit(0);
      },
      ExitedWithCode(1), "ERROR: not yet implemented\nFlags not supported now.\n\n");
  QPXSystem::IsNT = 1;  // the report returns
  ::testing::internal::CaptureStdout();
  // Once the report returns, the add goes on and stores the entry as if no flags had been given.
  EXPECT_TRUE(lib_.add("disk/DIR/B", "FLAGGED", 1));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Flags not supported now"), std::string::npos);
  EXPECT_EQ(lib_.getSize("FLAGGED"), 7u);
  EXPECT_EQ(Data(lib_, "FLAGGED"), "bbbbbbb");
}

// Extracting loads the entry but takes no access, so the data stays in memory with a count of 0.
TEST_F(Library, ExtractWritesTheFile) {
  ASSERT_TRUE(lib_.extract("/DIR/C", "out.bin"));
  EXPECT_EQ(Get("out.bin"), "ccccccccc");
  EXPECT_TRUE(lib_.findEntry("/DIR/C")->isLoaded());  // stays loaded
  EXPECT_EQ(lib_.getAccess("/DIR/C"), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(lib_.extract("/DIR/C", "no/such/dir/out.bin"));
  // The entry is looked up before the output is created, so a name that is not there leaves no
  // empty x.bin behind.
  EXPECT_FALSE(lib_.extract("/DIR/nothing", "x.bin"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n\nERROR: Cannot create file: 'no/such/dir/out.bin'.\n\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists("x.bin"));
}

TEST_F(Library, ExtractToAFullDiskSaysSo) {
  ::testing::internal::CaptureStdout();
  // /dev/full opens like a normal file and fails writes for lack of space, so creating the output
  // works and the error has to come from the writing.
  EXPECT_FALSE(lib_.extract("/A", "/dev/full"));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "ERROR: Not enough space on device while writing file: '/dev/full'"),
            std::string::npos);
}

// A disk tree with nested directories, empty files and a 5 MB file goes
// into an image and comes back byte for byte.
TEST_F(Library, RoundTripOfADiskTree) {
  // The sizes cover 0 bytes, 4 bytes, 4097 bytes and 5242880 bytes, spread over directories up to
  // four deep.
  std::vector<std::pair<std::string, std::string>> files = {
      {"tree/big.bin", Pattern(5u << 20, 7)},
      {"tree/empty", ""},
      {"tree/a/b/c/deep.txt", "deep"},
      {"tree/a/b/empty2", ""},
      {"tree/a/x.dat", Pattern(4097, 9)},
  };
  for (const auto& [path, bytes] : files) Put(path, bytes);
  fs::create_directories("tree/a/emptydir");
  {
    // Saved by one library and read by another, so the bytes compared come from the image and not
    // from blocks still in memory.
    QPXUFSLib lib;
    ASSERT_TRUE(lib.open("round.ufs"));
    ASSERT_TRUE(lib.add("tree"));
    ASSERT_TRUE(lib.save());
  }
  QPXUFSLib lib;
  ASSERT_TRUE(lib.open("round.ufs"));
  for (const auto& [path, bytes] : files) {
    const std::string inside = "/" + path;
    EXPECT_EQ(lib.getSize(inside.c_str()), bytes.size()) << inside;
    if (!bytes.empty()) {
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, up
      // to 5 MB each.
      EXPECT_TRUE(Data(lib, inside.c_str()) == bytes) << inside;
    }
  }
  HClass<QPXUFSDir> empty = lib.findDir("/tree/a/emptydir");
  ASSERT_TRUE(empty.isSet());
  EXPECT_EQ(empty->count(), 1u);  // its parent link
  // The image holds the data once, and nothing else.
  std::uintmax_t data = 0;
  for (const auto& f : files) data += f.second.size();
  // The 4096 bytes leave room for the directory records. They are too few for a second copy of
  // x.dat (4097 bytes), let alone of big.bin.
  EXPECT_LT(fs::file_size("round.ufs"), data + 4096);
}

// --- mounting and the registry ----------------------------------------------------------

TEST_F(Library, MountedImagesAreReadFromTheirOwnStreamAndGoAtSave) {
  {
    QPXUFSLib other;
    ASSERT_TRUE(other.open("sounds.ufs"));
    ASSERT_TRUE(other.add("disk/A", "S1"));
    ASSERT_TRUE(other.save());
  }
  // addFix mounts into the working directory, so this cd is what puts the image at /DIR/SOUNDS.
  lib_.cd("DIR");
  ASSERT_TRUE(lib_.addFix("sounds.ufs", "SOUNDS"));
  lib_.cd("/");
  HClass<QPXUFSDir> mounted = lib_.findDir("/DIR/SOUNDS");
  ASSERT_TRUE(mounted.isSet());
  // Positions of mounted entries count from the start of sounds.ufs, so the mounted directory must
  // carry that stream instead of the one its parent uses.
  EXPECT_NE(mounted->image, lib_.root->image);
  EXPECT_EQ(Data(lib_, "S1", "/DIR/SOUNDS"), Pattern(100, 1));
  EXPECT_EQ(Data(lib_, "/DIR/SOUNDS/S1"), Pattern(100, 1));  // through the path too
  // The root of a mounted image gets a parent link into the directory that holds it, so ".." leads
  // back out to /DIR.
  lib_.cd("/DIR/SOUNDS/..");
  char buffer[QPXUFSLib::kMaxPath];
  lib_.getDirName(buffer);
  EXPECT_STREQ(buffer, "/DIR");
  // The working directory is put inside the mount on purpose: the save removes that directory, and
  // the library must fall back to the root instead of keeping a handle to something that is gone.
  lib_.cd("/DIR/SOUNDS");
  ASSERT_TRUE(lib_.save());
  EXPECT_FALSE(lib_.findDir("/DIR/SOUNDS").isSet());
  lib_.getDirName(buffer);
  EXPECT_STREQ(buffer, "/");
  EXPECT_EQ(Data(lib_, "/DIR/B"), "bbbbbbb");
  ::testing::internal::CaptureStdout();
  // A mount needs an image that exists, unlike open, which answers true for a file still to be
  // written, as in SetUp.
  EXPECT_FALSE(lib_.addFix("nothing.ufs", "N"));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "\n\nERROR: Can not open the library image: 'nothing.ufs'.\n\n"),
            std::string::npos);
}

class Registry : public Library {
 protected:
  // Writes an image holding the 7 bytes of disk/DIR/B under the given name. An ASSERT that fails
  // here returns from this helper alone: the test is marked as failed, but its body runs on.
  void Image(const char* name, const char* entry) {
    QPXUFSLib lib;
    ASSERT_TRUE(lib.open(name));
    ASSERT_TRUE(lib.add("disk/DIR/B", entry));
    ASSERT_TRUE(lib.save());
  }
};

// Init reads UFSAdd1, UFSAdd2 and so on, each naming a section, and stops at the first number that
// has no key. Here UFSAdd2 is absent, so UFSAdd3 is not looked at, and Init still answers true.
TEST_F(Registry, InitMountsUntilTheFirstMissingUFSAdd) {
  Image("one.ufs", "ONE");
  Image("three.ufs", "THREE");
  Put("oxa.ini",
      "[System]\r\nUFSMain=game.ufs\r\nUFSAdd1=First\r\nUFSAdd3=Third\r\n\r\n"
      "[First]\r\nsource=one.ufs\r\nname=M1\r\npath=DIR\r\n\r\n"
      "[Third]\r\nsource=three.ufs\r\n\r\n");
  ASSERT_TRUE(QPXUFSLib::Init());
  QPXUFSLib& lib = *QPXUFSLib::Lib.ptr();
  // The root takes its name from the image file, without the extension and in upper case: game.ufs
  // gives "GAME".
  EXPECT_STREQ(lib.root->name, "GAME");
  EXPECT_TRUE(lib.findDir("/DIR/M1").isSet());
  EXPECT_EQ(lib.getSize("/DIR/M1/ONE"), 7u);
  // three.ufs does exist, so it is the gap in the numbers that keeps it out, not a failed mount.
  EXPECT_FALSE(lib.findDir("/Third").isSet());
  char buffer[QPXUFSLib::kMaxPath];
  lib.getDirName(buffer);
  EXPECT_STREQ(buffer, "/DIR");  // where the last mount put it
}

TEST_F(Registry, InitReadsSectionDefaultsAndAnswersFalseForAFailedMount) {
  Image("one.ufs", "ONE");
  Put("oxa.ini",
      "[System]\r\nUFSMain=game.ufs\r\nUFSAdd1=Snd\r\nUFSAdd2=Bad\r\n\r\n"
      "[Snd]\r\nsource=one.ufs\r\n\r\n[Bad]\r\nsource=missing.ufs\r\n\r\n");
  ::testing::internal::CaptureStdout();
  // False does not mean that there is no library: Lib is set and the mount made before the bad one
  // stays usable. Callers have to look at Lib itself to tell this from a missing UFSMain.
  EXPECT_FALSE(QPXUFSLib::Init());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(QPXUFSLib::Lib.isSet());
  EXPECT_EQ(QPXUFSLib::Lib->getSize("/Snd/ONE"), 7u);  // name: the section, path: "/"
}

TEST_F(Registry, UFSMainWithAnEnvironmentVariable) {
  fs::create_directories("data");
  // With the image moved away from the working directory, it can be found through the variable
  // alone. The value must have %QPXUFSTESTDIR% replaced, the backslash taken as a separator, and
  // "Game.Ufs" matched to game.ufs.
  fs::rename("game.ufs", "data/game.ufs");
  ::setenv("QPXUFSTESTDIR", (dir_.path() / "data").c_str(), 1);
  Put("oxa.ini", "[System]\r\nUFSMain=%QPXUFSTESTDIR%\\Game.Ufs\r\n\r\n");
  ASSERT_TRUE(QPXUFSLib::Init());
  EXPECT_STREQ(QPXUFSLib::Lib->root->name, "GAME");
  EXPECT_EQ(QPXUFSLib::Lib->getSize("/DIR/C"), 9u);
  ::unsetenv("QPXUFSTESTDIR");
}

TEST_F(Registry, InitWithoutUFSMainMakesNoLibrary) {
  Put("oxa.ini", "[System]\r\nmemory=4096\r\n\r\n");
  EXPECT_FALSE(QPXUFSLib::Init());
  EXPECT_FALSE(QPXUFSLib::Lib.isValid());
}

TEST_F(Registry, InitKeepsThePreviousLibrary) {
  Put("oxa.ini", "[System]\r\nUFSMain=game.ufs\r\n\r\n");
  ASSERT_TRUE(QPXUFSLib::Init());
  const word first = QPXUFSLib::Lib.handle;
  // A second Init does not end the library it replaces. The new one links to it through previous,
  // so the old one is still alive and is ended here through the handle kept in first.
  ASSERT_TRUE(QPXUFSLib::Init());
  EXPECT_NE(QPXUFSLib::Lib.handle, first);
  EXPECT_EQ(QPXUFSLib::Lib->previous.handle, first);
  HClass<QPXUFSLib>(first).destroy();
}

// The library object, its files and its tree live in the managed heap and
// end through their handles, leaving nothing behind.
TEST_F(Registry, LibraryAndItsFilesEndThroughTheirHandles) {
  Put("oxa.ini", "[System]\r\nUFSMain=game.ufs\r\n\r\n");
  // Blocks of the fixture's lib_ are live at this point too, so the test compares differences of
  // the counters and does not expect zero.
  const sdword live = QPXMem::MallocCount - QPXMem::FreeCount;
  ASSERT_TRUE(QPXUFSLib::Init());
  EXPECT_TRUE(QPXMEMTmp::IsValid(QPXUFSLib::Lib.ptr()));
  // Both kinds of file object, the memory file and the view into the image, must come from the
  // managed heap. destroy also sets the handle it is called on to null.
  for (sbyte memory : {1, 0}) {
    HClass<QPXFile> f = QPXUFSLib::Lib->openBin("A", nullptr, memory);
    ASSERT_TRUE(f.isSet());
    EXPECT_TRUE(QPXMEMTmp::IsValid(f.ptr()));
    f.destroy();
    EXPECT_EQ(f.handle, QPX_NULL_HANDLE);
  }
  QPXUFSLib::Lib.destroy();
  EXPECT_EQ(QPXMem::MallocCount - QPXMem::FreeCount, live);
  std::string why;
  EXPECT_TRUE(qpx::core::HeapSelfCheck(&why)) << why;
}

// --- saving when the disk says no --------------------------------------------------------

// A device is read, never replaced by a save (that would put a file where
// /dev/full was).
TEST_F(Library, SaveOverADeviceIsRefusedAndKeepsTheData) {
  QPXUFSLib full;
  ASSERT_TRUE(full.open("/dev/full"));
  // The device is recognised when it is opened, not first at the save. Adding still works, because
  // a new entry lives in memory.
  EXPECT_TRUE(full.isReadOnly());
  ASSERT_TRUE(full.add("disk/DIR/C", "C"));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(full.save());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("it is read-only"), std::string::npos);
  EXPECT_EQ(Data(full, "C"), "ccccccccc");
  struct stat st;
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A save writes through a link to the image and keeps its mode and owner.
TEST_F(Library, SaveKeepsLinksModeAndOwner) {
  lib_.close();
  fs::create_directory("real");
  fs::rename("game.ufs", "real/game.ufs");
  fs::create_symlink("real/game.ufs", "game.ufs");
  ::chmod("real/game.ufs", 0604);
  // Giving a file to another owner takes root, so the owner checks run under root and the rest of
  // the test runs for anybody.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown("real/game.ufs", 65534, 65534), 0);
  }
  QPXUFSLib lib;
  ASSERT_TRUE(lib.open("game.ufs"));
  // Deleting an entry gives the save an image with different contents to write.
  lib.del("A");
  ASSERT_TRUE(lib.save());
  EXPECT_TRUE(fs::is_symlink("game.ufs"));
  EXPECT_FALSE(lib.findEntry("A").isSet());
  EXPECT_EQ(Data(lib, "/DIR/C"), "ccccccccc");
  struct stat st;
  ASSERT_EQ(::stat("real/game.ufs", &st), 0);
  // 0604 is not a mode the usual umasks give a new file, so finding it means that the mode was
  // carried over. The mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // One name in the directory: the save left no working file beside the image.
  EXPECT_EQ(std::distance(fs::directory_iterator("real"), fs::directory_iterator()), 1);
}

// A nearly full disk: the save fails, the old image stays byte for byte,
// nothing is left beside it, and the same tree saves once there is room.
TEST_F(Library, SaveOnANearlyFullDiskKeepsTheOldImageWhole) {
  // The old image holds six files of 30000 bytes and the new one adds 20000. Growing by that much
  // would fit in the 100000 bytes left free, but a complete second image of over 200000 does not,
  // so the save runs out of room while the old image is still whole.
  qpx::test::SmallDisk disk(512);
  if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const fs::path image = disk.path() / "game.ufs";
  {
    QPXUFSLib lib;
    ASSERT_TRUE(lib.open(image.c_str()));
    for (int i = 0; i < 6; ++i) {
      Put("disk/F" + std::to_string(i), Pattern(30000, unsigned(i)));
      ASSERT_TRUE(lib.add(("disk/F" + std::to_string(i)).c_str()));
    }
    ASSERT_TRUE(lib.save());
  }
  const std::string old = Get(image);
  disk.FillLeaving(100000);
  Put("disk/NEW", Pattern(20000, 99));
  QPXUFSLib lib;
  ASSERT_TRUE(lib.open(image.c_str()));
  ASSERT_TRUE(lib.add("disk/NEW"));
  QPXSystem::IsNT = 1;  // the write report returns
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(lib.save());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("not enough space on device"), std::string::npos) << out;
  EXPECT_EQ(Get(image), old);
  // Files the save writes beside the image carry ".~" in their names, and a failed save has to
  // remove them.
  for (const auto& e : fs::directory_iterator(disk.path()))
    EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
  fs::remove(disk.path() / "filler");
  QPXError::GoingDown = 0;  // carry on as a game would after its recovery point
  // This is the same library object, so the failed save must have left its tree usable: F5 still
  // has to be found in the old image, and NEW in memory.
  ASSERT_TRUE(lib.save());
  EXPECT_EQ(Data(lib, "NEW"), Pattern(20000, 99));
  EXPECT_EQ(Data(lib, "F5"), Pattern(30000, 5));
}

TEST_F(Library, SaveStoppedByTheFileSizeLimitCanBeDoneAgain) {
  // Deleting A moves everything down; a new, larger Z at the end runs into
  // the limit after the rest has moved. The tree must still be able to
  // write itself whole once the limit is gone.
  const std::uintmax_t before = fs::file_size("game.ufs");
  Put("disk/Z", Pattern(5000, 3));
  // The limit and the ignored signal stay in the child. SIGXFSZ is ignored so that a write past
  // the limit fails instead of killing the process. Just the soft limit is lowered, which lets the
  // child raise it again; hard holds that soft value. Z starts at before - 100 and the limit is
  // before + 10, so 110 of its 5000 bytes fit. Exit code 9 means that the add failed.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t hard = limit.rlim_cur;
        lib_.del("A");
        if (!lib_.add("disk/Z")) std::exit(9);
        limit.rlim_cur = before + 10;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        QPXSystem::IsNT = 1;  // the report returns
        ::testing::internal::CaptureStdout();
        const sbyte first = lib_.save();
        const std::string out = ::testing::internal::GetCapturedStdout();
        limit.rlim_cur = hard;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Carry on as a game would after its recovery point.
        QPXError::GoingDown = 0;
        const sbyte second = lib_.save();
        std::fprintf(stderr, "first=%d second=%d %s\n", first, second,
                     out.find("While writing entry:    Z ") != std::string::npos ? "Z" : out.c_str());
        std::exit(0);
      },
      ExitedWithCode(0), "first=0 second=1 Z");
  QPXUFSLib back;
  ASSERT_TRUE(back.open("game.ufs"));
  EXPECT_FALSE(back.findEntry("A").isSet());
  EXPECT_EQ(Data(back, "Z"), Pattern(5000, 3));
  EXPECT_EQ(Data(back, "/DIR/B"), "bbbbbbb");
  EXPECT_EQ(Data(back, "/DIR/C"), "ccccccccc");
  EXPECT_EQ(Data(back, "/DIR/P.PIC"), "pic");
  // A takes 100 bytes away and Z brings 5000. One record goes and one comes, so the directory
  // tables keep their size.
  EXPECT_EQ(fs::file_size("game.ufs"), before - 100 + 5000);
}

TEST_F(Library, SaveOfAReadOnlyImageIsRefused) {
  lib_.close();
  const std::string image = Get("game.ufs");
  // Readable by everybody (the dropped user keeps root's group), writable
  // by nobody but root, which the child stops being.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::permissions("game.ufs",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root may write in spite of the permission bits, so the child gives up root before it opens the
  // image. The exit codes tell the failures apart: 3 for setuid, 4 for an image not opened as
  // read-only, 5 for a save that went through. C is read after the refusal to show that the
  // library still works.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::exit(3);
        StdoutToStderr();
        QPXUFSLib ro;
        if (!ro.open("game.ufs") || !ro.isReadOnly()) std::exit(4);
        ro.del("A");
        const sbyte saved = ro.save();
        std::fprintf(stderr, "saved=%d, C=%s\n", saved, Data(ro, "/DIR/C").c_str());
        std::exit(saved ? 5 : 0);
      },
      ExitedWithCode(0), "ERROR: Can not save the library image: 'game.ufs', it is read-only"
                         "(.|\n)*saved=0, C=ccccccccc");
  EXPECT_EQ(Get("game.ufs"), image);
}

}  // namespace
