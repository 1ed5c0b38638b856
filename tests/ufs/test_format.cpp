// The image format: the bytes the writer produces, reading them back, the
// save (nothing written when nothing moves, else a whole new image put in
// place), and damaged images.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <utility>

#include "ufs_test.h"

namespace {

using namespace ufs_test;
using ::testing::ExitedWithCode;

// A data block holding the text.
HAny<void> Block(const std::string& text) {
  HAny<void> h;
  // No text gives an unset handle rather than a block of no bytes; AddText then makes an entry of
  // size 0, as for E in WriterLayouts.
  if (text.empty()) return h;
  h.resize(dword(text.size()));
  std::memcpy(h.ptr(), text.data(), text.size());
  return h;
}

void AddText(QPXUFSLib& lib, const char* name, const std::string& text, const char* dir = nullptr) {
  ASSERT_TRUE(lib.newEntry(Block(text), int(text.size()), name, dir));
}

std::string Data(QPXUFSLib& lib, const char* name, const char* dir = nullptr) {
  HAny<void> h = lib.getData(name, dir);
  std::string s = Bytes(h, lib.getSize(name, dir));
  lib.unload(h, dir);
  return s;
}

// What the library prints while f runs in debugger mode, where reports
// return instead of ending the process.
std::string InDebuggerMode(const std::function<void()>& f) {
  // The flag and the capture are both process-wide, so f has to return normally for them to be
  // undone, and it must not capture stdout itself: gtest allows one capture at a time.
  QPXSystem::IsNT = 1;
  ::testing::internal::CaptureStdout();
  f();
  QPXSystem::IsNT = 0;
  return ::testing::internal::GetCapturedStdout();
}

using Format = UfsTest;

TEST_F(Format, EmptyImageOpensEmptyAndSavesAsFourZeroBytes) {
  Put("empty.ufs", "");
  QPXUFSLib lib;
  ASSERT_TRUE(lib.open("empty.ufs"));
  EXPECT_EQ(lib.root->size, 0u);
  EXPECT_EQ(lib.getDirEntries(), 0);
  ASSERT_TRUE(lib.save());
  // The file had not even a header, so this save has something to write: the root table's size,
  // zero, as four bytes.
  EXPECT_EQ(Get("empty.ufs"), std::string(4, '\0'));
}

TEST_F(Format, MissingImageIsCreatedEmpty) {
  QPXUFSLib lib;
  ASSERT_TRUE(lib.open("new.ufs"));
  EXPECT_TRUE(fs::exists("new.ufs"));
  EXPECT_FALSE(lib.isReadOnly());
  // The root takes its name from the file name, upper-cased and without the extension.
  EXPECT_STREQ(lib.root->name, "NEW");
}

// The writer's layout, byte for byte, and the reader's view of it.
TEST_F(Format, WriterLayouts) {
  struct Case {
    const char* what;
    std::function<void(QPXUFSLib&)> build;
    std::string bytes;
  };
  // The image starts with the root table's size in four bytes; the table follows at 4, 24 bytes a
  // record. For D the root table ends at 4 + 24 = 28, where D's own table of two records (48
  // bytes) starts, so F's data lies at 28 + 48 = 76. In the last case two root records end at 4 +
  // 48 = 52, and G starts there because E takes no space.
  const Case cases[] = {
      {"one file A of 5 bytes in the root",
       [](QPXUFSLib& lib) { AddText(lib, "A", "hello"); },
       Le32(24) + Record(5, 28, "A", 0) + "hello"},
      {"a subdirectory D with a file of 3 bytes",
       [](QPXUFSLib& lib) {
         ASSERT_TRUE(lib.mkdir("D"));
         lib.cd("D");
         AddText(lib, "F", "xyz");
       },
       Le32(24) + Record(48, 28, "D", 1) + Record(0, 76, "..", 2) + Record(3, 76, "F", 0) + "xyz"},
      {"a name of exactly 14 characters",
       [](QPXUFSLib& lib) { AddText(lib, "ABCDEFGHIJKLMN", "z"); },
       Le32(24) + Record(1, 28, "ABCDEFGHIJKLMN", 0) + "z"},
      {"an empty file keeps its unset position and takes no space",
       [](QPXUFSLib& lib) {
         AddText(lib, "E", "");
         AddText(lib, "G", "g");
       },
       Le32(48) + Record(0, QPX_UFS_NOT_SET, "E", 0) + Record(1, 52, "G", 0) + "g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("img.ufs");
    {
      QPXUFSLib lib;
      ASSERT_TRUE(lib.open("img.ufs"));
      c.build(lib);
      ASSERT_TRUE(lib.save());
    }
    EXPECT_EQ(Get("img.ufs"), c.bytes);
  }
}

TEST_F(Format, ReaderRebuildsTheTreeWithFreshParentLinks) {
  // The ".." record's stored values are junk: the reader ignores them.
  Put("img.ufs", Le32(24) + Record(48, 28, "D", 1) + Record(77, 12345, "..", 2) +
                     Record(3, 76, "F", 0) + "xyz");
  QPXUFSLib lib;
  ASSERT_TRUE(lib.open("img.ufs"));
  HClass<QPXUFSDir> d = lib.findDir("/D");
  ASSERT_TRUE(d.isSet());
  EXPECT_EQ(d->count(), 2u);
  EXPECT_EQ(d->position, 28u);
  HClass<QPXUFSEntry> link = d->at(0);
  EXPECT_EQ(link->type, QPX_UFS_LINK);
  EXPECT_EQ(link->size, 4u);
  // The link holds the handle of the live root, so a path through ".." ends at the same object and
  // not at a second copy read from the record.
  EXPECT_EQ(link->data.handle, lib.root.handle);
  EXPECT_EQ(lib.findDir("/D/..").handle, lib.root.handle);
  EXPECT_EQ(Data(lib, "/D/F"), "xyz");
  EXPECT_EQ(lib.getAccess("/D/F"), 0);
}

TEST_F(Format, RecordsOfUnknownTypeAreKeptAsPlainEntries) {
  Put("img.ufs", Le32(24) + Record(2, 28, "Q", 7) + "qq");
  {
    QPXUFSLib lib;
    ASSERT_TRUE(lib.open("img.ufs"));
    HClass<QPXUFSEntry> q = lib.findEntry("Q");
    ASSERT_TRUE(q.isSet());
    EXPECT_EQ(q->type, 7);
    EXPECT_EQ(lib.getSize("Q"), 0u);  // not a file
    ASSERT_TRUE(lib.save());
  }
  // Compares the header and the one record, 4 + 24 = 28 bytes; the two data bytes behind them are
  // outside this check.
  EXPECT_EQ(Get("img.ufs").substr(0, 28), Le32(24) + Record(2, 28, "Q", 7));
}

// --- saving -------------------------------------------------------------------

struct Span {
  dword offset, length;
  bool operator==(const Span& o) const { return offset == o.offset && length == o.length; }
};

void RecordSpan(dword offset, dword length, void* context) {
  static_cast<std::vector<Span>*>(context)->push_back({offset, length});
}

// root: X (10 bytes), S/ { .., Y (20 bytes), Z (30 bytes) }
// header 0-3, root table 4-51, X 52-61, S's table 62-133, Y 134-153, Z 154-183
void BuildNested() {
  QPXUFSLib lib;
  ASSERT_TRUE(lib.open("img.ufs"));
  AddText(lib, "X", std::string(10, 'x'));
  ASSERT_TRUE(lib.mkdir("S"));
  AddText(lib, "Y", std::string(20, 'y'), "S");
  AddText(lib, "Z", std::string(30, 'z'), "S");
  ASSERT_TRUE(lib.save());
  // 4 for the header, 48 for the root table, 10 for X, 72 for S's three records, 20 for Y and 30
  // for Z make 184; the lengths in SaveWritesNothingInPlace start from this number.
  ASSERT_EQ(Get("img.ufs").size(), 184u);
}

// A save that moves nothing writes nothing; any other writes the whole new
// image beside the old one, front to back, and renames it over.
TEST_F(Format, SaveWritesNothingInPlace) {
  struct Case {
    const char* what;
    std::function<void(QPXUFSLib&)> change;
    dword length;  // of the new image; 0: nothing written
    std::vector<std::pair<const char*, std::string>> after;
  };
  const std::string x(10, 'x'), y(20, 'y'), z(30, 'z');
  // Lengths worked from 184: Z shrinks from 30 to 5 bytes, 159; Y goes with its 24-byte record and
  // 20 bytes of data, 140; W brings a record and one byte, 209, and pushes what lies behind the
  // root table 24 bytes on.
  const Case cases[] = {
      {"nothing changed", [](QPXUFSLib&) {}, 0, {{"/X", x}, {"/S/Y", y}, {"/S/Z", z}}},
      {"the last file replaced by a shorter one",
       [](QPXUFSLib& lib) { AddText(lib, "Z", "12345", "S"); },
       159,
       {{"/X", x}, {"/S/Y", y}, {"/S/Z", "12345"}}},
      {"a file deleted", [](QPXUFSLib& lib) { lib.del("Y", "S"); }, 140, {{"/X", x}, {"/S/Z", z}}},
      {"a root entry added",
       [](QPXUFSLib& lib) { AddText(lib, "W", "w"); },
       209,
       {{"/X", x}, {"/S/Y", y}, {"/S/Z", z}, {"/W", "w"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("img.ufs");
    BuildNested();
    // Tells an untouched file from one renamed over it. Old and new image exist side by side until
    // the rename, so they cannot share an inode number.
    const auto inode = [] {
      struct stat st;
      return ::stat("img.ufs", &st) == 0 ? st.st_ino : 0;
    };
    const auto before = inode();
    std::vector<Span> spans;
    {
      QPXUFSLib lib;
      ASSERT_TRUE(lib.open("img.ufs"));
      c.change(lib);
      qpx::ufs::SetWriteObserverForTests(&RecordSpan, &spans);
      ASSERT_TRUE(lib.save());
      qpx::ufs::SetWriteObserverForTests(nullptr, nullptr);
      for (const auto& [path, bytes] : c.after) EXPECT_EQ(Data(lib, path), bytes) << path;
    }
    if (c.length == 0) {
      EXPECT_TRUE(spans.empty());
      EXPECT_EQ(inode(), before);  // the same file, untouched
      continue;
    }
    EXPECT_NE(inode(), before);  // a new file in its place
    EXPECT_EQ(fs::file_size("img.ufs"), c.length);
    dword at = 0;  // one forward pass without gaps
    // A write must begin where the one before it ended, from 0 up to the image's length, which
    // rules out seeking back, gaps and overlaps.
    for (const Span& s : spans) {
      EXPECT_EQ(s.offset, at);
      at = s.offset + s.length;
    }
    EXPECT_EQ(at, c.length);
    EXPECT_TRUE(fs::is_empty(fs::current_path()) == false);
    for (const auto& e : fs::directory_iterator(fs::current_path()))
      EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
  }
}

TEST_F(Format, SecondSaveKeepsEveryRecordAndWritesNothing) {
  BuildNested();
  const std::string first = Get("img.ufs");
  std::vector<Span> spans;
  {
    QPXUFSLib lib;
    ASSERT_TRUE(lib.open("img.ufs"));
    qpx::ufs::SetWriteObserverForTests(&RecordSpan, &spans);
    ASSERT_TRUE(lib.save());
  }
  EXPECT_EQ(Get("img.ufs"), first);
  EXPECT_TRUE(spans.empty());
}

TEST_F(Format, DataMovedOverOtherStoredDataIsPulledInFirst) {
  // B's table grows over A's data, A's new place over B's, and so on: the
  // protection step must load each before it is overwritten.
  {
    QPXUFSLib lib;
    ASSERT_TRUE(lib.open("img.ufs"));
    // The lengths run from 7 to 26 and each file has a letter of its own, so data read from a
    // wrong place shows up as wrong text.
    for (int i = 0; i < 20; ++i)
      AddText(lib, ("F" + std::to_string(i)).c_str(), std::string(7 + i, char('a' + i)));
    ASSERT_TRUE(lib.save());
  }
  QPXUFSLib lib;
  ASSERT_TRUE(lib.open("img.ufs"));
  lib.del("F0");
  AddText(lib, "F5", std::string(100, '5'));
  ASSERT_TRUE(lib.mkdir("NEW"));
  ASSERT_TRUE(lib.save());
  // Opened again so that the checks below read the saved image and not what the library held from
  // before.
  ASSERT_TRUE(lib.open("img.ufs"));
  EXPECT_FALSE(lib.findEntry("F0").isSet());
  for (int i = 1; i < 20; ++i) {
    const std::string name = "F" + std::to_string(i);
    const std::string want = i == 5 ? std::string(100, '5') : std::string(7 + i, char('a' + i));
    EXPECT_EQ(Data(lib, name.c_str()), want) << name;
  }
  // Twenty root records (F1 to F19 and NEW) are 480 bytes, the header 4, NEW's table 24 for its
  // ".." alone, and the data 100 + 311 = 411, which makes 919. A larger file would mean that space
  // of F0 or the old F5 was kept.
  EXPECT_EQ(std::uintmax_t(fs::file_size("img.ufs")), lib.root->size + 4 + 24 + [&] {
    std::uintmax_t n = 100;
    for (int i = 1; i < 20; ++i)
      if (i != 5) n += 7 + i;
    return n;
  }());
}

// --- damaged images ------------------------------------------------------------------------

// A chain of directories, each table one record leading to the next.
std::string DeepChain(int levels) {
  std::string image = Le32(24);
  // Record i lies at 4 + 24 * i and points at the record right behind it: the first, at 4, leads
  // to 28, the next to 52. The 80 levels used below fit in 4 + 81 * 24 = 1948 bytes.
  for (int i = 0; i < levels; ++i) image += Record(24, dword(4 + 24 * (i + 1)), "D", 1);
  return image + Record(0, 0, "END", 0);
}

// Tables of two records that both lead to the next table: read naively,
// 2^levels directories from a couple of kilobytes.
std::string Diamonds(int levels) {
  std::string image = Le32(48);
  for (int i = 0; i < levels; ++i) {
    const dword next = dword(4 + 48 * (i + 1));
    image += Record(48, next, "L", 1) + Record(48, next, "R", 1);
  }
  // The last pair points at 4 + 48 * levels, so 48 zero bytes are put there: that table exists,
  // and the fault left to report is the sharing, not a read past the end.
  return image + std::string(48, '\0');
}

struct Damage {
  const char* what;
  std::string image;
  int reports;  // "UFS File is corrupt" reports in debugger mode
};

std::vector<Damage> Damages() {
  // The first image claims 96 bytes of table but has 34: one whole record and 10 bytes of a
  // second, hence two reports. The second has 24 of 72 and stops between records, hence one. In
  // the cycle, position 4 is the root table itself; in the next image, B inside A's table points
  // back at 28, where that table starts.
  return {
      {"a table running past the end: the record cut by the end, then the rest",
       Le32(24 * 4) + Record(1, 0, "A", 0) + std::string(10, 'x'), 2},
      {"a table that ends exactly where the file does, short by two records",
       Le32(24 * 3) + Record(0, 0, "A", 0), 1},
      {"a subdirectory whose table is the root's (a cycle)",
       Le32(24) + Record(24, 4, "LOOP", 1), 1},
      {"a subdirectory whose table is its parent's",
       Le32(24) + Record(24, 28, "A", 1) + Record(24, 28, "B", 1), 1},
      {"a forged root size of four gigabytes", Le32(0xFFFFFFF0u) + Record(0, 0, "A", 0), 1},
      {"a subdirectory table far past the end", Le32(24) + Record(240000, 0x7FFFFF00u, "D", 1),
       1},
      {"diamonds that would multiply the directories", Diamonds(40), 1},
  };
}

TEST_F(Format, DamagedImagesReportAndStillOpenInDebuggerMode) {
  for (const Damage& d : Damages()) {
    SCOPED_TRACE(d.what);
    qpx::core::ResetForTests(32u << 20);
    Put("bad.ufs", d.image);
    QPXUFSLib lib;
    sbyte opened = 0;
    const std::string out = InDebuggerMode([&] { opened = lib.open("bad.ufs"); });
    EXPECT_TRUE(opened);
    EXPECT_EQ(Count(out, "UFS File is corrupt.\n"), d.reports) << out;
    EXPECT_EQ(Count(out, "ERROR: file read ( end of file reached )\n"), d.reports);
    lib.close();
  }
}

TEST_F(Format, DamagedImageEndsInTheFatalStop) {
  for (const Damage& d : Damages()) {
    SCOPED_TRACE(d.what);
    Put("bad.ufs", d.image);
    // The body runs in a child process, and gtest matches its standard error, hence
    // StdoutToStderr. The exit(0) is reached if open returns instead of stopping the process, and
    // then fails the expected status 1.
    EXPECT_EXIT(
        {
          StdoutToStderr();
          QPXUFSLib lib;
          lib.open("bad.ufs");
          std::exit(0);
        },
        ExitedWithCode(1), "ERROR: file read \\( end of file reached \\)\nUFS File is corrupt");
  }
}

// Past our own limits the image is refused, and the report says which limit.
TEST_F(Format, ImagesPastTheLimitsAreRefusedSayingWhy) {
  // One record over the limit, each empty and without a position, so that the count is the one
  // thing wrong. The loop runs to <= to match the size given here.
  std::string many = Le32(24 * (QPXUFSLib::kMaxRecords + 1));
  for (dword i = 0; i <= QPXUFSLib::kMaxRecords; ++i)
    many += Record(0, QPX_UFS_NOT_SET, ("F" + std::to_string(i)).c_str(), 0);
  const std::pair<std::string, const char*> cases[] = {
      {DeepChain(80), "UFS File nests deeper than 64 levels, more than a library holds"},
      {many, "UFS File holds more than 45000 records, more than a library holds"},
  };
  for (const auto& [image, message] : cases) {
    SCOPED_TRACE(message);
    Put("big.ufs", image);
    EXPECT_EXIT(
        {
          StdoutToStderr();
          QPXUFSLib lib;
          lib.open("big.ufs");
          std::exit(0);
        },
        ExitedWithCode(1), std::string("ERROR: data is corrupt.*\n") + message);
  }
}

TEST_F(Format, ForgedDataRangesAreReportedNotAllocated) {
  struct Case {
    const char* what;
    std::string image;
    const char* message;
  };
  // In the first case position plus size, 28 + 0xFFFFFFF0, wraps in 32 bits to 12, which looks
  // inside the 31-byte file, so a check on such a sum would let the range through. The tables
  // themselves are sound in these images; the fault is in the data range a record claims.
  const Case cases[] = {
      {"a size of four gigabytes", Le32(24) + Record(0xFFFFFFF0u, 28, "A", 0) + "abc",
       "UFS File is corrupt"},
      {"data past the end", Le32(24) + Record(3, 1000, "A", 0) + "abc", "UFS File is corrupt"},
      {"data cut by the end", Le32(24) + Record(30, 28, "A", 0) + "abc", "UFS File is corrupt"},
      {"data with no position", Le32(24) + Record(3, QPX_UFS_NOT_SET, "A", 0),
       "File position is incorrect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qpx::core::ResetForTests(32u << 20);
    Put("bad.ufs", c.image);
    QPXUFSLib lib;
    // Outside debugger mode a report would end the process, so open must not complain here: the
    // range is judged when the data is asked for.
    ASSERT_TRUE(lib.open("bad.ufs"));
    HAny<void> data;
    HAny<void> copy;
    const std::string out = InDebuggerMode([&] {
      data = lib.getData("A");
      copy = lib.copyData("A");
      HClass<QPXFile> file = lib.openBin("A", nullptr, 1);
      EXPECT_FALSE(file.isSet());
    });
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_FALSE(copy.isSet());
    // Bounded before anything was allocated.
    EXPECT_EQ(out.find("out of memory"), std::string::npos) << out;
    lib.close();
  }
}

}  // namespace
