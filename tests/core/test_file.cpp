// QPXDiskFile and QPXMemFile: open modes, the shared-stream position
// discipline, the memory file's reading, writing and line rules, and its
// write-back at close.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "file_internal.h"
#include "internal.h"
#include "mem_qv9m.h"
#include "tests/support/disk_faults.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using qpx::test::TempDir;

void Put(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string Get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
std::string Contents(QPXMemFile& f) {
  return std::string(reinterpret_cast<const char*>(f.dataPtr()), std::size_t(f.size()));
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qpx::core::ResetForTests(8u << 20);
    QPXSystem::AppendPathSet = 0;
    QPXSystem::AppendPath[0] = 0;
  }
  void TearDown() override {
    qpx::core::SetWriteBackFailureForTests(-1);
    QPXSystem::AppendPathSet = 0;
    QPXSystem::AppendPath[0] = 0;
  }
  TempDir dir_;
};

// --- disk files ----------------------------------------------------------------------

TEST_F(FileTest, DiskViewsSharingOneStreamKeepTheirOwnPositions) {
  Put("lib.img", "0123456789abcdefghij");
  std::FILE* shared = qpx::pc::dos::Fopen("lib.img", "rb");
  ASSERT_NE(shared, nullptr);
  QPXDiskFile a(shared, 0), b(shared, 10);
  std::string got_a, got_b;
  for (int i = 0; i < 5; ++i) {
    got_a += char(a.getc());
    char two[2];
    ASSERT_EQ(b.read(two, 1, 2), 2u);
    got_b.append(two, 2);
  }
  EXPECT_EQ(got_a, "01234");
  EXPECT_EQ(got_b, "abcdefghij");
  EXPECT_EQ(a.position, 5);
  EXPECT_EQ(b.position, 20);
  EXPECT_EQ(b.start, 10);
  EXPECT_EQ(a.size(), 20);
  b.position = b.start;  // rewinding
  EXPECT_EQ(b.getc(), 'a');
  EXPECT_EQ(a.getc(), '5');
  // ungetc only when the stream is still where this view left it.
  EXPECT_EQ(b.ungetc('a'), -1);
  EXPECT_EQ(a.ungetc('Z'), 'Z');
  EXPECT_EQ(a.getc(), 'Z');
  std::fclose(shared);  // destroying the views did not, and must not, close it
}

TEST_F(FileTest, DiskFileWordsLinesAndFormattedOutput) {
  QPXDiskFile f;
  ASSERT_TRUE(f.open("words.bin", QPX_FILE_CREATE_UPDATE));
  EXPECT_EQ(f.putw(0x01020304), 0x01020304);
  EXPECT_EQ(f.putw(-2), -2);
  EXPECT_GE(f.puts("abc"), 0);
  EXPECT_EQ(f.printf("%d|%s\n", 42, "x"), 5);
  EXPECT_EQ(f.putc('!'), '!');
  EXPECT_EQ(f.size(), 8 + 3 + 5 + 1);  // counts what the stream still buffers
  f.position = 0;
  EXPECT_EQ(f.getw(), 0x01020304);
  EXPECT_EQ(f.getw(), -2);
  char line[32];
  ASSERT_NE(f.gets(line, sizeof line), nullptr);
  EXPECT_STREQ(line, "abc42|x\n");  // fgets keeps the newline
  EXPECT_FALSE(f.atEnd());
  EXPECT_EQ(f.getc(), '!');
  EXPECT_EQ(f.getc(), -1);
  EXPECT_TRUE(f.atEnd());
  EXPECT_EQ(f.getw(), -1);
  EXPECT_EQ(f.flush(), 0);
  EXPECT_TRUE(f.close());
  EXPECT_EQ(f.position, -1);
  EXPECT_EQ(f.start, -1);
  EXPECT_FALSE(f.close());
  EXPECT_EQ(Get("words.bin"), std::string("\x04\x03\x02\x01\xfe\xff\xff\xff" "abc42|x\n!", 17));
}

TEST_F(FileTest, DiskFileModes) {
  struct Case {
    int mode;
    bool exists_before;
    bool opens;
    sdword position;
    std::string after;  // disk content after writing "X" and closing
  } cases[] = {
      {1, true, true, 0, "old"},       {1, false, false, 0, ""},
      {2, true, true, 0, "X"},         {3, true, true, 3, "oldX"},
      {3, false, true, 0, "X"},        {4, true, true, 0, "Xld"},
      {4, false, false, 0, ""},        {5, true, true, 0, "X"},
      {6, true, true, 3, "oldX"},      {7, true, true, 0, "X"},
      {17, true, true, 0, "old"},      {19, true, true, 3, "oldX"},
      {20, true, true, 0, "Xld"},      {22, true, true, 3, "oldX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove("f.dat");
    if (c.exists_before) Put("f.dat", "old");
    QPXDiskFile f;
    ASSERT_EQ(f.open(c.exists_before ? "F.DAT" : "f.dat", c.mode), c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(f.position, c.position);
    EXPECT_EQ(f.start, c.position);
    f.write("X", 1, 1);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(Get("f.dat"), c.after);
  }
}

TEST_F(FileTest, NumbersThatAreNotModes) {
  for (int mode : {0, 8, 16, 24, -1}) {
    QPXDiskFile disk;
    EXPECT_FALSE(disk.open("new.dat", mode)) << mode;
    QPXMemFile mem;
    EXPECT_FALSE(mem.open("new.dat", mode)) << mode;
    EXPECT_FALSE(mem.name.isSet());
    EXPECT_FALSE(mem.isOpen());
  }
  EXPECT_FALSE(fs::exists("new.dat"));
  // On an open disk file such an open changes nothing and answers true.
  QPXDiskFile disk;
  ASSERT_TRUE(disk.open("new.dat", 2));
  disk.write("ab", 1, 2);
  EXPECT_TRUE(disk.open("other.dat", 8));
  EXPECT_EQ(disk.position, 2);
  EXPECT_TRUE(disk.close());
  EXPECT_FALSE(fs::exists("other.dat"));
}

TEST_F(FileTest, OperationsOnFilesThatAreNotOpen) {
  char buf[8];
  QPXDiskFile d;
  EXPECT_FALSE(d.isOpen());
  EXPECT_TRUE(d.atEnd());
  EXPECT_EQ(d.size(), -1);
  EXPECT_EQ(d.read(buf, 1, 1), 0u);
  EXPECT_EQ(d.write(buf, 1, 1), 0u);
  EXPECT_EQ(d.gets(buf, 8), nullptr);
  EXPECT_EQ(d.printf("x"), 0);
  for (int r : {d.getc(), d.getw(), d.putc('a'), d.putw(1), d.puts("a"), d.ungetc('a')})
    EXPECT_EQ(r, -1);
  EXPECT_EQ(d.flush(), 0);
  EXPECT_FALSE(d.close());

  QPXMemFile m;
  EXPECT_FALSE(m.isOpen());
  EXPECT_TRUE(m.atEnd());
  EXPECT_EQ(m.size(), 0);
  EXPECT_EQ(m.read(buf, 1, 1), 0u);
  EXPECT_EQ(m.write(buf, 1, 1), 0u);
  EXPECT_EQ(m.gets(buf, 8), nullptr);
  for (int r : {m.getc(), m.getw(), m.putc('a'), m.putw(1), m.puts("a"), m.ungetc('a'),
                m.printf("x")})
    EXPECT_EQ(r, -1);
  EXPECT_FALSE(m.close());
}

TEST_F(FileTest, DosNamesAndTheSearchPath) {
  Put("data/oxa.ini", "[System]\r\n");
  Put("far/away.dat", "found");
  std::strcpy(QPXSystem::AppendPath, "nowhere;FAR");
  QPXSystem::AppendPathSet = 1;

  QPXDiskFile d;
  ASSERT_TRUE(d.open("DATA\\OXA.INI", QPX_FILE_READ));
  EXPECT_EQ(d.size(), 10);
  d.close();
  ASSERT_TRUE(d.open("SUB\\AWAY.DAT", QPX_FILE_READ));  // by its file-name part
  EXPECT_EQ(d.getc(), 'f');
  d.close();

  QPXMemFile m;
  ASSERT_TRUE(m.open("DATA\\OXA.INI", QPX_FILE_UPDATE));
  EXPECT_STREQ(m.name.text(), "DATA\\OXA.INI");
  EXPECT_EQ(Contents(m), "[System]\r\n");
  ASSERT_TRUE(m.close());
  EXPECT_EQ(Get("data/oxa.ini"), "[System]\r\n");

  // Found along the search path: written back where it was found. (The
  // append modes would create the file as named instead.)
  ASSERT_TRUE(m.open("away.dat", QPX_FILE_UPDATE));
  EXPECT_STRNE(m.name.text(), "away.dat");
  m.position = sdword(m.size());
  m.puts("!");
  ASSERT_TRUE(m.close());
  EXPECT_EQ(Get("far/away.dat"), "found!\r\n");
  EXPECT_FALSE(fs::exists("away.dat"));

  // Mode 7 creates where the search path finds the name, else under it.
  ASSERT_TRUE(m.open("away.dat", QPX_FILE_WRITE_SEARCH));
  m.write("new", 1, 3);
  ASSERT_TRUE(m.close());
  EXPECT_EQ(Get("far/away.dat"), "new");
  ASSERT_TRUE(d.open("fresh.dat", QPX_FILE_WRITE_SEARCH));
  d.close();
  EXPECT_TRUE(fs::exists("fresh.dat"));
}

// --- memory files ----------------------------------------------------------------------

TEST_F(FileTest, MemFileReadsWholeItemsAndStopsAtTheEnd) {
  Put("ten.bin", "0123456789");
  QPXMemFile f;
  ASSERT_TRUE(f.open("ten.bin", QPX_FILE_READ));
  EXPECT_EQ(f.position, 0);
  EXPECT_EQ(f.size(), 10);
  char buf[12] = {};
  EXPECT_EQ(f.read(buf, 3, 4), 3u);  // the partial fourth item is copied, not counted
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(f.position, 10);
  EXPECT_TRUE(f.atEnd());
  EXPECT_EQ(f.read(buf, 1, 1), 0u);
  EXPECT_EQ(f.getc(), -1);
  f.position = f.start;
  EXPECT_EQ(f.read(buf, 0, 5), 0u);
  EXPECT_EQ(f.position, 0);
  f.position = 99;  // set past the end by hand
  EXPECT_TRUE(f.atEnd());
  EXPECT_EQ(f.read(buf, 1, 1), 0u);
}

TEST_F(FileTest, MemFileBytesAndWords) {
  QPXMemFile f;
  f.name = "bytes";
  f.position = f.start = 0;
  const byte raw[] = {0xFF, 0xFE, 0xFF, 0x01, 0x00, 0x7F};
  ASSERT_EQ(f.write(raw, 1, sizeof raw), sizeof raw);
  f.position = 0;
  EXPECT_EQ(f.getc(), 255);
  EXPECT_EQ(f.getw(), -2);
  EXPECT_EQ(f.getw(), 1);
  EXPECT_EQ(f.getw(), -1);  // one byte left
  EXPECT_EQ(f.getc(), 0x7F);

  f.position = 0;
  EXPECT_EQ(f.putw(0x12345678), 0x12345678);
  EXPECT_EQ(f.putc(0x1FF), 0x1FF);
  EXPECT_EQ(Contents(f), "\x78\x56\xff");
  EXPECT_EQ(f.ungetc('Q'), 'Q');
  EXPECT_EQ(Contents(f), "\x78\x56Q");
  EXPECT_EQ(f.position, 2);
  f.position = 0;
  EXPECT_EQ(f.ungetc('Q'), -1);
}

TEST_F(FileTest, MemFileWritesCutTheFileAtThePosition) {
  Put("ten.bin", "0123456789");
  QPXMemFile f;
  ASSERT_TRUE(f.open("ten.bin", QPX_FILE_UPDATE));
  f.position = 2;
  EXPECT_EQ(f.write("abc", 1, 3), 3u);
  EXPECT_EQ(Contents(f), "01abc");
  EXPECT_EQ(f.position, 5);
  f.position = 1;
  EXPECT_EQ(f.write("", 1, 0), 0u);  // a write of nothing cuts
  EXPECT_EQ(Contents(f), "0");
  f.position = 3;  // past the end: the gap reads as zero bytes
  EXPECT_EQ(f.write("z", 1, 1), 1u);
  EXPECT_EQ(Contents(f), std::string("0\0\0z", 4));
  EXPECT_EQ(f.write("abcdefg", 3, 2), 2u);
  EXPECT_EQ(f.size(), 10);
  // A source inside the file's own data.
  f.position = 4;
  EXPECT_EQ(f.write(f.dataPtr(), 1, 10), 10u);
  EXPECT_EQ(Contents(f), std::string("0\0\0z0\0\0zabcdef", 14));
}

TEST_F(FileTest, MemFileBlockGrowsAndShrinksIn512ByteSteps) {
  QPXMemFile f;
  f.name = "steps";
  f.position = f.start = 0;
  EXPECT_EQ(f.capacity(), 0u);
  std::string big(1500, 'x');
  struct Step {
    sdword position;
    std::size_t bytes;
    dword capacity;
  } steps[] = {{0, 1, 512}, {1, 511, 512}, {512, 1, 1024}, {0, 1500, 1536}, {700, 0, 1024},
               {0, 0, 0}};
  for (const Step& s : steps) {
    f.position = s.position;
    f.write(big.data(), 1, s.bytes);
    EXPECT_EQ(f.capacity(), s.capacity) << s.position << "+" << s.bytes;
    EXPECT_EQ(f.size(), long(s.position + s.bytes));
  }
  EXPECT_FALSE(f.dataHandle().isValid());  // freed at size 0
  for (int i = 0; i < 600; ++i) f.putc('a');
  EXPECT_EQ(f.capacity(), 1024u);
  EXPECT_TRUE(QPXMem::IsSwapable(f.dataHandle()));
}

TEST_F(FileTest, MemFileLines) {
  struct Case {
    std::string data;
    int max;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\n\n", 80, {"a", "b", ""}},
      {"a\rb\r", 80, {"a", "b"}},
      {"a\n\rb", 80, {"a", "", "b"}},  // LF CR: the CR ends an empty line
      {"a\r\rb", 80, {"a", "", "b"}},
      {"last", 80, {"last"}},
      {"abcdefg\nh", 4, {"abc", "def", "g", "h"}},
      {"abc\r\nd", 4, {"abc", "d"}},  // exactly max - 1: the line end goes with it
      {"", 80, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    QPXMemFile f;
    f.name = "lines";
    f.position = f.start = 0;
    f.write(c.data.data(), 1, c.data.size());
    f.position = 0;
    std::vector<std::string> got;
    char buf[80];
    std::memset(buf, '#', sizeof buf);
    while (const char* line = f.gets(buf, c.max)) {
      got.emplace_back(line);
      ASSERT_LT(got.size(), 10u);
    }
    EXPECT_EQ(got, c.lines);
  }
}

// The line rules, spelled out byte by byte, against gets on long mixed data
// (the memory file looks for CRs a window ahead and must forget that window
// whenever the data changes).
std::vector<std::string> ReferenceLines(const std::string& d, std::size_t max) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < d.size()) {
    std::string line;
    while (pos < d.size() && line.size() < max - 1 && d[pos] != '\r' && d[pos] != '\n')
      line += d[pos++];
    if (pos < d.size() && d[pos] == '\r') {
      ++pos;
      if (pos < d.size() && d[pos] == '\n') ++pos;
    } else if (pos < d.size() && d[pos] == '\n') {
      ++pos;
    }
    lines.push_back(line);
  }
  return lines;
}
std::vector<std::string> ReadLines(QPXMemFile& f, int max) {
  std::vector<std::string> lines;
  std::vector<char> buf(std::size_t(max) + 8, '#');
  while (const char* line = f.gets(buf.data(), max)) lines.emplace_back(line);
  return lines;
}

TEST_F(FileTest, MemFileLinesOnLongMixedData) {
  std::string data;
  unsigned seed = 7;
  const char* ends[] = {"\n", "\r\n", "\r", "\n\r", "\n\n"};
  while (data.size() < 20000) {
    seed = seed * 1103515245u + 12345u;
    data.append(std::size_t(seed >> 16) % 90, char('a' + seed % 26));
    // Long stretches with LF only, so that CRs lie beyond the look-ahead window.
    data += ends[(seed >> 8) % 64 < 60 ? 0 : (seed >> 20) % 5];
  }
  QPXMemFile f;
  f.name = "mixed";
  f.position = f.start = 0;
  ASSERT_EQ(f.write(data.data(), 1, data.size()), data.size());
  for (int max : {2, 7, 64, 512}) {
    f.position = 0;
    EXPECT_EQ(ReadLines(f, max), ReferenceLines(data, std::size_t(max))) << max;
  }

  // Changes through every path that can change the bytes.
  f.position = 0;
  ASSERT_NE(f.gets(std::vector<char>(600).data(), 600), nullptr);
  f.dataPtr()[2] = '\r';
  data[2] = '\r';
  f.position = 0;
  EXPECT_EQ(ReadLines(f, 512), ReferenceLines(data, 512));
  f.position = 4;
  ASSERT_EQ(f.ungetc('\r'), '\r');
  data[3] = '\r';
  f.position = 0;
  EXPECT_EQ(ReadLines(f, 512), ReferenceLines(data, 512));
  f.position = 0;
  ReadLines(f, 512);
  f.position = 1;
  f.write("b\rc", 1, 3);
  f.position = 0;
  EXPECT_EQ(ReadLines(f, 512), ReferenceLines(data.substr(0, 1) + "b\rc", 512));
}

TEST_F(FileTest, MemFilePutsAndPrintf) {
  QPXMemFile f;
  ASSERT_TRUE(f.open("out.txt", QPX_FILE_WRITE));
  EXPECT_EQ(f.puts("abc"), 5);
  EXPECT_EQ(f.size(), 5);
  EXPECT_EQ(f.printf("%s=%d\r\n", "key", 7), 7);
  std::string longer(3000, 'L');
  EXPECT_EQ(f.printf("<%s>", longer.c_str()), 3002);  // past the 1024-byte buffer, whole
  EXPECT_EQ(Contents(f), "abc\r\nkey=7\r\n<" + longer + ">");
  ASSERT_TRUE(f.close());
  EXPECT_EQ(Get("out.txt"), "abc\r\nkey=7\r\n<" + longer + ">");

  QPXDiskFile d;
  ASSERT_TRUE(d.open("disk.txt", QPX_FILE_WRITE));
  d.puts("abc");
  d.close();
  EXPECT_EQ(Get("disk.txt"), "abc");
}

TEST_F(FileTest, MemFileModes) {
  struct Case {
    int mode;
    bool exists_before;
    bool opens;
    long size;
    sdword position;
    std::string after;  // disk content after writing "X" at the position and closing
  } cases[] = {
      {1, true, true, 3, 0, "old"},       {1, false, false, 0, -1, ""},
      {2, true, true, 0, 0, "X"},         {2, false, true, 0, 0, "X"},
      {3, true, true, 3, 3, "oldX"},      {3, false, true, 0, 0, "X"},
      {4, true, true, 3, 0, "X"},         {4, false, false, 0, -1, ""},
      {5, true, true, 0, 0, "X"},         {6, true, true, 3, 3, "oldX"},
      {7, true, true, 0, 0, "X"},         {17, true, true, 3, 0, "old"},
      {18, true, true, 0, 0, "X"},        {19, true, true, 3, 3, "oldX"},
      {20, true, true, 3, 0, "X"},        {21, true, true, 0, 0, "X"},
      {22, true, true, 3, 3, "oldX"},     {23, false, true, 0, 0, "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << (c.exists_before ? "" : " new"));
    fs::remove("f.dat");
    if (c.exists_before) Put("f.dat", "old");
    QPXMemFile f;
    ASSERT_EQ(f.open(c.exists_before ? "F.DAT" : "f.dat", c.mode), c.opens);
    EXPECT_EQ(f.size(), c.size);
    EXPECT_EQ(f.position, c.position);
    EXPECT_EQ(f.start, c.position);
    if (!c.opens) {
      EXPECT_FALSE(f.name.isSet());
      EXPECT_FALSE(fs::exists("f.dat"));
      continue;
    }
    EXPECT_EQ(f.mode, c.mode);
    if (c.mode != 1 && c.mode != 17) {
      EXPECT_TRUE(fs::exists("f.dat"));  // created at open
    }
    f.write("X", 1, 1);
    ASSERT_TRUE(f.close());
    EXPECT_EQ(Get("f.dat"), c.after);
    EXPECT_EQ(Entries("."), std::vector<std::string>{"f.dat"});  // no temporary left
  }
}

TEST_F(FileTest, MemFileCloseDiscardsButKeepsTheName) {
  Put("f.dat", "old");
  QPXMemFile f;
  ASSERT_TRUE(f.open("f.dat", QPX_FILE_WRITE));
  EXPECT_EQ(Get("f.dat"), "old");  // left whole until the write-back
  ASSERT_TRUE(f.close());          // nothing written: an empty file
  EXPECT_EQ(Get("f.dat"), "");
  EXPECT_STREQ(f.name.text(), "f.dat");
  EXPECT_TRUE(f.isOpen());  // the name is kept
  EXPECT_EQ(f.position, -1);
  EXPECT_EQ(f.start, -1);
  EXPECT_FALSE(f.dataHandle().isValid());

  // A second close must not overwrite what the first one wrote.
  Put("f.dat", "changed since");
  EXPECT_FALSE(f.close());
  EXPECT_EQ(f.write("x", 1, 1), 0u);
  EXPECT_FALSE(f.close());
  EXPECT_EQ(Get("f.dat"), "changed since");

  // Reopening works as on a new object.
  ASSERT_TRUE(f.open("f.dat", QPX_FILE_READ));
  EXPECT_EQ(Contents(f), "changed since");
  ASSERT_TRUE(f.close());
}

TEST_F(FileTest, MemFileFilledInMemoryIsNeverWrittenBack) {
  QPXMemFile f;  // as the library-image reader makes them: no name, mode 0
  std::memcpy(f.resizeData(4), "data", 4);
  f.position = f.start = 0;
  EXPECT_TRUE(f.isOpen());
  char buf[8] = {};
  EXPECT_EQ(f.gets(buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "data");
  QPXMemFile other;
  other.swapData(f);
  EXPECT_EQ(f.size(), 0);
  EXPECT_EQ(Contents(other), "data");
  f.swapData(other);
  EXPECT_TRUE(f.close());
  EXPECT_FALSE(f.isOpen());
  EXPECT_TRUE(Entries(".").empty());
}

// --- write-back that fails ---------------------------------------------------------------

class WriteBackFailure : public FileTest {
 protected:
  // Opens "keep.dat" (holding "old content") for update with new data.
  void OpenWithNewData(QPXMemFile& f) {
    Put("keep.dat", "old content");
    ASSERT_TRUE(f.open("keep.dat", QPX_FILE_UPDATE));
    f.write("new content that is longer", 1, 26);
  }
  // The report names `name`; `file` still holds `old`.
  void ExpectFailedClose(QPXMemFile& f, const char* name, const fs::path& file,
                         const std::string& old) {
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(f.close());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("ERROR: ", 0), 0u) << out;
    EXPECT_NE(out.find(name), std::string::npos) << out;
    EXPECT_EQ(Get(file), old);
    // Nothing is lost: the data is still there.
    EXPECT_EQ(Contents(f), "new content that is longer");
  }
};

TEST_F(WriteBackFailure, PartWayThroughTheWrite) {
  QPXMemFile f;
  OpenWithNewData(f);
  qpx::core::SetWriteBackFailureForTests(5);
  ExpectFailedClose(f, "keep.dat", "keep.dat", "old content");
  EXPECT_EQ(Entries("."), std::vector<std::string>{"keep.dat"});

  qpx::core::SetWriteBackFailureForTests(-1);
  ASSERT_TRUE(f.close());  // the retry succeeds
  EXPECT_EQ(Get("keep.dat"), "new content that is longer");
  EXPECT_EQ(Entries("."), std::vector<std::string>{"keep.dat"});
}

TEST_F(WriteBackFailure, DestinationIsADirectory) {
  QPXMemFile f;
  OpenWithNewData(f);
  fs::remove("keep.dat");
  fs::create_directory("keep.dat");
  Put("keep.dat/inside", "old content");
  ExpectFailedClose(f, "keep.dat", "keep.dat/inside", "old content");
  EXPECT_TRUE(fs::is_directory("keep.dat"));
  EXPECT_EQ(Entries("."), std::vector<std::string>{"keep.dat"});
}

// The writing modes load nothing but leave the old file whole: a failed
// write-back keeps every byte of it.
TEST_F(WriteBackFailure, WritingModesKeepTheOldFileUntilTheWriteBack) {
  for (int mode : std::initializer_list<int>{QPX_FILE_WRITE, QPX_FILE_CREATE_UPDATE,
                                             QPX_FILE_WRITE_SEARCH, 18, 21}) {
    SCOPED_TRACE(mode);
    Put("keep.dat", "old content");
    QPXMemFile f;
    ASSERT_TRUE(f.open("keep.dat", mode));
    EXPECT_EQ(f.size(), 0);
    EXPECT_EQ(Get("keep.dat"), "old content");
    f.write("new content that is longer", 1, 26);
    qpx::core::SetWriteBackFailureForTests(5);
    ExpectFailedClose(f, "keep.dat", "keep.dat", "old content");
    qpx::core::SetWriteBackFailureForTests(-1);
  }
}

// The write-back keeps the file's mode and owner and goes through a link to
// its target; a read-only file is never replaced, also by root.
TEST_F(WriteBackFailure, ModeOwnerLinksAndReadOnlyFiles) {
  Put("data/target.dat", "old");
  fs::create_symlink("data/target.dat", "link.dat");
  ::chmod("data/target.dat", 0640);
  ASSERT_EQ(::chown("data/target.dat", 65534, 65534) == 0, ::geteuid() == 0);
  QPXMemFile f;
  ASSERT_TRUE(f.open("link.dat", QPX_FILE_UPDATE));
  f.write("new", 1, 3);
  ASSERT_TRUE(f.close());
  EXPECT_TRUE(fs::is_symlink("link.dat"));
  EXPECT_EQ(Get("data/target.dat"), "new");
  struct stat st;
  ASSERT_EQ(::stat("data/target.dat", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(Entries("data"), std::vector<std::string>{"target.dat"});

  Put("ro.dat", "old content");
  ::chmod("ro.dat", 0444);
  QPXMemFile ro;
  EXPECT_FALSE(ro.open("ro.dat", QPX_FILE_WRITE));  // refused at once
  QPXMemFile upd;
  ASSERT_TRUE(upd.open("ro.dat", QPX_FILE_READ));
  upd.mode = QPX_FILE_UPDATE;  // as a registry switches to writing
  upd.write("new content that is longer", 1, 26);
  ExpectFailedClose(upd, "ro.dat", "ro.dat", "old content");
}

TEST_F(WriteBackFailure, ReadOnlyDirectory) {
  fs::create_directory("ro");
  Put("ro/keep.dat", "old content");
  fs::permissions("ro/keep.dat", fs::perms::all);
  fs::permissions(".", fs::perms::all);
  fs::permissions("ro", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // As an unprivileged user, for whom the directory is read-only.
  const int status = qpx::test::AsNobody([] {
    QPXMemFile f;
    if (!f.open("RO\\KEEP.DAT", QPX_FILE_UPDATE)) return 1;
    f.write("new content that is longer", 1, 26);
    if (f.close()) return 2;
    return Get("ro/keep.dat") == "old content" ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Entries("ro"), std::vector<std::string>{"keep.dat"});
}

// --- the fatal stop ------------------------------------------------------------------------

TEST_F(FileTest, LoadingMoreThanTheHeapHoldsEndsInTheFatalStop) {
  Put("big.bin", std::string(3u << 20, 'b'));
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        ::dup2(2, 1);  // the report goes to standard output
        qpx::core::ResetForTests(1u << 20);
        QPXMemFile f;
        f.open("big.bin", QPX_FILE_READ);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "not enough memory");
}

}  // namespace

// --- ending through the handle -------------------------------------------------------

// Every kind of object the core hands out as a handle ends through destroy()
// and gives all its memory back: files with their data and name, registry
// objects with their copy of the file, strings, lists with what they own.
TEST_F(FileTest, ObjectsOfEveryKindEndThroughTheirHandles) {
  Put("data.bin", std::string(3000, 'd'));
  Put("oxa.ini", "[System]\r\nkey=value\r\n");
  const auto ended = [&](const char* what, auto make) {
    const sdword live = QPXMem::MallocCount - QPXMem::FreeCount;
    auto h = make();
    ASSERT_TRUE(h.isSet()) << what;
    EXPECT_GT(QPXMem::MallocCount - QPXMem::FreeCount, live) << what;
    h.destroy();
    EXPECT_EQ(h.handle, QPX_NULL_HANDLE) << what;
    EXPECT_EQ(QPXMem::MallocCount - QPXMem::FreeCount, live) << what;
  };
  ended("memory file", [] {
    auto* f = new QPXMemFile;
    EXPECT_TRUE(f->open("data.bin", QPX_FILE_READ));
    return HClass<QPXFile>::adopt(f);
  });
  ended("disk file", [] {
    auto* f = new QPXDiskFile;
    EXPECT_TRUE(f->open("data.bin", QPX_FILE_READ));
    f->close();  // destroying forgets the stream; close() closes it
    return HClass<QPXFile>::adopt(f);
  });
  ended("registry", [] { return QPXSystem::GetRegistry("oxa.ini"); });
  HClass<IQPXRegistry> r = QPXSystem::GetRegistry("oxa.ini");
  ended("registry section", [&] { return r->GetSection("System"); });
  r.destroy();
  ended("string", [] { return HClass<Obj>::adopt(new String("some text")); });
  ended("list", [] {
    HClass<ObjList> h = HClass<ObjList>::adopt(new ObjList);
    auto never = [](const void*, HClass<Obj>) { return 1; };
    h->addUnique(HClass<Obj>::adopt(new String("owned")), never);
    h->addUnique(HClass<Obj>(HClass<String>::make("made")), never);
    return h;
  });
  EXPECT_EQ(Get("oxa.ini"), "[System]\r\nkey=value\r\n");
}
