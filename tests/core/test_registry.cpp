// The registry object: the writing rules, the exact bytes written, section
// accessors, separate objects, write-back failures and bad input.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <strings.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "file_internal.h"
#include "internal.h"
#include "tests/support/disk_faults.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using namespace std::string_literals;

using qpx::test::TempDir;

// The parent is taken from the absolute path because a bare "oxa.ini" has an empty parent, which
// create_directories cannot make. The stream is a temporary, so the bytes are flushed and the file
// closed before the function returns.
void WriteFile(const fs::path& name, const std::string& bytes) {
  fs::create_directories(fs::absolute(name).parent_path());
  std::ofstream(name, std::ios::binary) << bytes;
}

// A file that does not exist reads as an empty string, the same as an empty file, so tests that
// care about the difference ask fs::exists as well.
std::string ReadFile(const fs::path& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads through the statics, so it sees what is on disk and not what an open registry object still
// holds. The default "<def>" tells an absent key from one with an empty value.
std::string Get(const char* section, const char* key, const char* file = "oxa.ini") {
  char buffer[1024];
  QPXSystem::GetRegistryString(section, key, "<def>", buffer, sizeof buffer, file);
  return buffer;
}

// The tests name files relative to the working directory and also count the entries of dir_, so
// they depend on TempDir having made its directory the current one.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    qpx::core::ResetForTests(1u << 20);
    // The calls without a section use this name: writes go to [GAME], and reads look there before
    // they fall back to [System].
    std::strcpy(QPXSystem::AppName, "GAME");
  }
  // Runs even when a test stops at a failed ASSERT, so an armed write-back failure cannot leak
  // into the next test.
  void TearDown() override { qpx::core::SetWriteBackFailureForTests(-1); }
  TempDir dir_;
};

// --- the writing rules ---------------------------------------------------------------

struct WriteCase {
  // Printed with a failed check, as the cases share one loop.
  const char* why;
  std::string before;
  const char* section;
  const char* key;    // null: the section is deleted
  const char* value;  // null: the key is deleted
  // The whole file after destroy, byte for byte, so a changed line end or a lost line elsewhere
  // fails the case too.
  std::string after;
};

// Each case goes through a registry object of its own: load the file, make one change, check that
// the disk is untouched, destroy, then compare the bytes.
TEST_F(Registry, WritingRules) {
  // 605 characters, longer than the 511 that a read takes as one line, to show that copying does
  // not cut where reading does.
  const std::string long_line = "long=" + std::string(600, 'v');
  // Headers are looked for in pieces of 119 characters. "[X]" and 116 y's fill one piece exactly,
  // so "[A]zz" begins the next and counts as a header. "[" with 118 L's fills one too, so the
  // other 12 L's become a line of their own. A key is hidden when a blank line stands before it:
  // the search stops there, so a write adds a new line at the top of the section, where it is
  // found first.
  const WriteCase cases[] = {
      {"replace a key", "[A]\r\na=1\r\nb=2\r\n", "A", "b", "9", "[A]\r\na=1\r\nb=9\r\n"},
      {"the given spellings are written", "[A]\r\nKEY=1\r\n", "a", "key", "2", "[a]\r\nkey=2\r\n"},
      {"a new key goes to the top of its section", "[A]\r\na=1\r\n[B]\r\n", "A", "c", "3",
       "[A]\r\nc=3\r\na=1\r\n[B]\r\n"},
      {"a hidden key gets a new line at the top", "[A]\r\na=1\r\n\r\nh=old\r\n", "A", "h", "new",
       "[A]\r\nh=new\r\na=1\r\n\r\nh=old\r\n"},
      {"spaces belong to the key", "[A]\r\nk = 1\r\n", "A", "k", "2", "[A]\r\nk=2\r\nk = 1\r\n"},
      {"only the first of two sections", "[A]\r\na=1\r\n[A]\r\na=2\r\n", "A", "a", "3",
       "[A]\r\na=3\r\n[A]\r\na=2\r\n"},
      {"a missing section is appended", "[A]\r\na=1\r\n", "B", "k", "v",
       "[A]\r\na=1\r\n\r\n\r\n[B]\r\nk=v\r\n"},
      {"appended to an empty file", "", "B", "k", "v", "\r\n\r\n[B]\r\nk=v\r\n"},
      {"an empty value", "[A]\r\nk=1\r\n", "A", "k", "", "[A]\r\nk=\r\n"},
      {"delete a key", "[A]\r\na=1\r\nb=2\r\nc=3\r\n", "A", "b", nullptr, "[A]\r\na=1\r\nc=3\r\n"},
      {"delete a missing key", "[A]\na=1\n", "A", "z", nullptr, "[A]\r\na=1\r\n"},
      {"delete a hidden key: it stays", "[A]\r\n\r\nh=1\r\n", "A", "h", nullptr,
       "[A]\r\n\r\nh=1\r\n"},
      {"delete in a missing section leaves its header", "[A]\r\n", "B", "k", nullptr,
       "[A]\r\n\r\n\r\n[B]\r\n"},
      {"delete the first section, hidden lines too", "[A]\r\na=1\r\n\r\nh=2\r\n[B]\r\nb=1\r\n", "A",
       nullptr, nullptr, "[B]\r\nb=1\r\n"},
      {"delete a middle section", "[A]\r\na=1\r\n[B]\r\nb=1\r\n[C]\r\nc=1\r\n", "b", nullptr,
       nullptr, "[A]\r\na=1\r\n[C]\r\nc=1\r\n"},
      {"delete the last section", "x\r\n[A]\r\na=1\r\n[B]\r\nb=1", "B", nullptr, nullptr,
       "x\r\n[A]\r\na=1\r\n"},
      {"other headers lose what follows ]", "[A] note\r\na=1\r\n[B]junk\r\nb=1\r\n[C\r\n", "B", "b",
       "2", "[A]\r\na=1\r\n[B]\r\nb=2\r\n[C]\r\n"},
      {"CR line ends", "[A]\ra=1\rb=2", "A", "a", "5", "[A]\r\na=5\r\nb=2\r\n"},
      {"LF line ends", "[A]\na=1\n\nx\n", "A", "b", "2", "[A]\r\nb=2\r\na=1\r\n\r\nx\r\n"},
      {"LF CR is two line ends", "x=1\n\r[A]\r\n", "A", "k", "v", "x=1\r\n\r\n[A]\r\nk=v\r\n"},
      {"long lines are copied whole", "[A]\r\n" + long_line + "\r\n", "B", "k", "v",
       "[A]\r\n" + long_line + "\r\n\r\n\r\n[B]\r\nk=v\r\n"},
      {"a header found in the rest of a long header line",
       "[X]" + std::string(116, 'y') + "[A]zz\r\nk=1\r\n", "A", "n", "2",
       "[X]\r\n[A]\r\nn=2\r\nk=1\r\n"},
      {"a header line past its piece goes on as a line of its own",
       "[" + std::string(130, 'L') + "\r\n", "A", "k", "v",
       "[" + std::string(118, 'L') + "]\r\n" + std::string(12, 'L') + "\r\n\r\n\r\n[A]\r\nk=v\r\n"},
      {"zero bytes are copied", "[Z]\r\nn=a\0b\r\n"s, "Z", "k", "v", "[Z]\r\nk=v\r\nn=a\0b\r\n"s},
  };
  for (const WriteCase& c : cases) {
    WriteFile("oxa.ini", c.before);
    // Opened anew for each case, because the object works on the copy it took of the file.
    HClass<IQPXRegistry> r = QPXSystem::GetRegistry("oxa.ini");
    ASSERT_TRUE(r.isSet());
    // A null key has to go to DeleteKey, since WriteString refuses one. There a null key drops the
    // whole section, while a null value in the table drops a single key.
    const dword result = c.key ? (c.value ? r->WriteString(c.section, c.key, c.value)
                                          : r->DeleteKey(c.section, c.key))
                               : r->DeleteKey(c.section, nullptr);
    // Deleting a key or section entry that is not there also answers 1; the result tells that the
    // request was accepted, not that something was found.
    EXPECT_EQ(result, 1u) << c.why;
    EXPECT_EQ(ReadFile("oxa.ini"), c.before) << c.why << ": written before destroy";
    // The write-back happens here, so the file may be compared with the new bytes only after this
    // call.
    r.destroy();
    EXPECT_EQ(ReadFile("oxa.ini"), c.after) << c.why;
    if (c.key && c.value) {
      // A fresh read from disk proves that the written line can be found again, even where an
      // older hidden line with the same key remains below it. Deletions have no value to compare.
      EXPECT_EQ(Get(c.section, c.key), c.value) << c.why;
    }
  }
}

// Several writes through the statics from no file at all, byte for byte.
TEST_F(Registry, GoldenSequence) {
  // No section is given, so the key lands in [GAME], which is appended to a file that does not
  // exist yet.
  EXPECT_EQ(QPXSystem::WriteRegistryString("memory", "4096"), 1u);
  EXPECT_EQ(QPXSystem::WriteRegistryString("System", "debug", "3", "oxa.ini"), 1u);
  // Stored as given: the %QPX% is still there in the final bytes, so writing does not expand
  // variables.
  EXPECT_EQ(QPXSystem::WriteRegistryString("append", "C:\\LIB;%QPX%"), 1u);
  EXPECT_EQ(QPXSystem::WriteRegistryString("memory", "8192"), 1u);
  // A null value deletes the key but leaves the [System] header, which the later writes then fill.
  EXPECT_EQ(QPXSystem::WriteRegistryString("System", "debug", nullptr, "oxa.ini"), 1u);
  HClass<IQPXRegistry> r = QPXSystem::GetRegistry("oxa.ini");
  EXPECT_EQ(r->WriteInt("System", "level", -7), 1u);
  EXPECT_EQ(r->WriteFloat("System", "gamma", 1.5f), 1u);
  EXPECT_EQ(r->WriteInt("lives", 3), 1u);
  r.destroy();
  // New keys go to the top, so each section lists them newest first: lives, append, memory. The
  // second write of memory replaced its line in place. Two blank lines stand before each appended
  // section, including the first one in the file.
  EXPECT_EQ(ReadFile("oxa.ini"),
            "\r\n\r\n"
            "[GAME]\r\nlives=3\r\nappend=C:\\LIB;%QPX%\r\nmemory=8192\r\n"
            "\r\n\r\n"
            "[System]\r\ngamma=1.500000\r\nlevel=-7\r\n");
  EXPECT_EQ(QPXSystem::GetRegistryInt("memory", 0), 8192);
  // [GAME] has no level, so the value comes from [System].
  EXPECT_EQ(QPXSystem::GetRegistryInt("level", 0), -7);
  // The deleted key is found in neither section, so the default comes back.
  EXPECT_EQ(QPXSystem::GetRegistryInt("debug", 11), 11);
}

TEST_F(Registry, ObjectReads) {
  WriteFile("oxa.ini",
            "[GAME]\r\ng=2.5\r\nempty=\r\nn=12abc\r\n[System]\r\ng=9\r\nempty=4\r\nsys=0.25\r\n");
  // The file was written in lower case, so this also shows that the case of "oxa.ini" does not
  // matter when it is opened.
  HClass<IQPXRegistry> r = QPXSystem::GetRegistry("OXA.INI");
  EXPECT_FLOAT_EQ(r->GetFloat("g", -1.0f), 2.5f);
  // Not in [GAME], so it is taken from [System]; "g" above is in both, and the [GAME] value won.
  EXPECT_FLOAT_EQ(r->GetFloat("sys", -1.0f), 0.25f);
  EXPECT_FLOAT_EQ(r->GetFloat("none", -1.0f), -1.0f);
  // With a section named there is no fallback: the key exists, its empty text converts to 0, and
  // the default is not used.
  EXPECT_FLOAT_EQ(r->GetFloat("GAME", "empty", -1.0f), 0.0f);
  EXPECT_EQ(r->GetInt("empty", -1), 4);  // an empty application value falls back
  EXPECT_EQ(r->GetInt("GAME", "empty", 7), 0);
  // Conversion stops at the first character that is not part of the number, so "12abc" gives 12.
  EXPECT_EQ(r->GetInt("n", 0), 12);
  char buffer[8];
  EXPECT_EQ(r->GetString("empty", "dflt", buffer, sizeof buffer), 1u);
  EXPECT_STREQ(buffer, "4");
  // A default is cut to the buffer like a value: 8 bytes hold 7 characters and the terminator. The
  // result counts what was copied, 7, not the 12 characters of the default.
  EXPECT_EQ(r->GetString("GAME", "none", "default text", buffer, sizeof buffer), 7u);
  EXPECT_STREQ(buffer, "default");
  r.destroy();
}

TEST_F(Registry, SectionAccessor) {
  WriteFile("oxa.ini", "[Snd]\r\nrate=22050\r\n");
  HClass<IQPXRegistry> r = QPXSystem::GetRegistry("oxa.ini");
  // The file spells it [Snd]; the lookup ignores case, and the accessor's later writes put its own
  // spelling into the header.
  HClass<IQPXRegistrySection> s = r->GetSection("snd");
  ASSERT_TRUE(s.isSet());
  EXPECT_EQ(s->GetInt("rate", 0), 22050);
  EXPECT_EQ(s->WriteInt("bits", 16), 1u);
  EXPECT_EQ(s->WriteFloat("vol", 0.5f), 1u);
  EXPECT_EQ(s->WriteString("name", "sb16"), 1u);
  // The accessor's null-free form of deletion: rate goes, while the three keys written above it
  // stay.
  EXPECT_EQ(s->DeleteKey("rate"), 1u);
  EXPECT_EQ(r->GetInt("snd", "bits", 0), 16);  // the registry sees what the accessor wrote
  EXPECT_FLOAT_EQ(s->GetFloat("vol", 0.0f), 0.5f);
  char buffer[16];
  EXPECT_EQ(s->GetString("name", "", buffer, sizeof buffer), 4u);
  EXPECT_STREQ(buffer, "sb16");
  s.destroy();  // leaves the registry alone
  EXPECT_EQ(r->GetInt("snd", "bits", 0), 16);
  // Taken while the registry is alive and kept past its end, for the checks at the bottom.
  HClass<IQPXRegistrySection> late = r->GetSection("snd");
  r.destroy();
  // Each new key went to the top, so bits, vol, name were written in that order and stand
  // reversed. The header now reads [snd], as the accessor was asked for it.
  EXPECT_EQ(ReadFile("oxa.ini"), "[snd]\r\nname=sb16\r\nvol=0.500000\r\nbits=16\r\n");
  // An accessor that outlived its registry answers defaults and stores nothing.
  EXPECT_EQ(late->GetInt("bits", -1), -1);
  // The default "gone" is copied and its length, 4, returned, just as for an absent key.
  EXPECT_EQ(late->GetString("name", "gone", buffer, sizeof buffer), 4u);
  EXPECT_EQ(late->WriteInt("bits", 8), 0u);
  // The accessor has its own lifetime and still has to be destroyed, though its registry is gone.
  late.destroy();
}

TEST_F(Registry, ObjectsKeepTheirChangesApart) {
  WriteFile("oxa.ini", "[S]\r\nx=1\r\n");
  HClass<IQPXRegistry> a = QPXSystem::GetRegistry("oxa.ini");
  // Both objects must be open before the first write, so that each starts from the same file with
  // x=1.
  HClass<IQPXRegistry> b = QPXSystem::GetRegistry("oxa.ini");
  EXPECT_EQ(a->WriteString("S", "k", "a"), 1u);
  char buffer[8];
  b->GetString("S", "k", "none", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "none");
  a.destroy();
  // The write-back of a has reached the disk, so a new read finds it, while b does not.
  EXPECT_EQ(Get("S", "k"), "a");
  b->GetString("S", "k", "none", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "none");  // b still reads its own copy
  EXPECT_EQ(b->WriteString("S", "j", "b"), 1u);
  b.destroy();  // and the last one destroyed wins
  // The copy held by b never contained k=a, so writing it back drops that line. Only j, added at
  // the top of the section, joins the original x.
  EXPECT_EQ(ReadFile("oxa.ini"), "[S]\r\nj=b\r\nx=1\r\n");
}

TEST_F(Registry, WritesBackOnlyWhatChanged) {
  // Bare LF line ends make a rewrite visible, because a write-back turns them into CR LF.
  WriteFile("oxa.ini", "[S]\nx=1\n");
  HClass<IQPXRegistry> r = QPXSystem::GetRegistry("oxa.ini");
  EXPECT_EQ(r->GetInt("S", "x", 0), 1);
  r.destroy();
  EXPECT_EQ(ReadFile("oxa.ini"), "[S]\nx=1\n");  // not rewritten with CR LF

  fs::remove("oxa.ini");
  // A file that does not exist still gives a usable object: reads answer defaults, and a write
  // starts from empty content.
  r = QPXSystem::GetRegistry("oxa.ini");
  EXPECT_EQ(r->GetInt("S", "x", 5), 5);
  EXPECT_EQ(r->WriteInt("S", "x", 2), 1u);
  EXPECT_FALSE(fs::exists("oxa.ini"));  // made by the write-back, not before
  r.destroy();
  EXPECT_EQ(ReadFile("oxa.ini"), "\r\n\r\n[S]\r\nx=2\r\n");
  // One entry in the directory: the write-back leaves no helper file beside oxa.ini.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(Registry, DataDirectoryFileIsWrittenWhereItWasFound) {
  // With QPX set to the root directory, oxa.ini is also looked for under QPX/DATA there.
  const fs::path data = dir_.path() / "root" / "QPX" / "DATA" / "oxa.ini";
  WriteFile(data, "[System]\r\nk=1\r\n");
  setenv("QPX", (dir_.path() / "root").c_str(), 1);
  EXPECT_EQ(QPXSystem::WriteRegistryString("System", "k", "2", "oxa.ini"), 1u);
  // Removed right after the one call that needs it, so that later tests do not find a file through
  // it.
  unsetenv("QPX");
  // A copy made here would hide the data file from later reads, since the current directory is
  // looked at first.
  EXPECT_FALSE(fs::exists("oxa.ini"));
  EXPECT_EQ(ReadFile(data), "[System]\r\nk=2\r\n");
}

// A write-back that fails part-way leaves the old file whole, says so, and
// the static write answers 0.
TEST_F(Registry, FailedWriteBackKeepsTheOldFile) {
  const std::string old = "[GAME]\r\nmemory=4096\r\n" + std::string(4000, '#') + "\r\n";
  WriteFile("oxa.ini", old);
  // Stays armed until it is set to -1, so both write-backs below fail.
  qpx::core::SetWriteBackFailureForTests(10);
  CaptureStdout();
  // The static opens, writes and destroys in one call, so it can report the failed write-back
  // itself.
  EXPECT_EQ(QPXSystem::WriteRegistryString("memory", "1"), 0u);
  HClass<IQPXRegistry> r = QPXSystem::GetRegistry("oxa.ini");
  // Answers 1 because it changes the copy in memory. The failure comes later, in destroy, where
  // the printed line is what reveals it.
  EXPECT_EQ(r->WriteString("debug", "1"), 1u);
  r.destroy();
  const std::string out = GetCapturedStdout();
  qpx::core::SetWriteBackFailureForTests(-1);
  // Searching backwards from position 0 can match only at the start, so this means "begins with
  // ERROR". The next check looks from position 1 for the second message, one for each failed
  // write-back.
  EXPECT_EQ(out.rfind("ERROR: ", 0), 0u) << out;
  EXPECT_NE(out.find("ERROR: ", 1), std::string::npos) << out;
  EXPECT_EQ(ReadFile("oxa.ini"), old);
  // The half-written output is gone too; oxa.ini is the single entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  // The same call succeeds once the failure is switched off, so nothing of it lingers.
  EXPECT_EQ(QPXSystem::WriteRegistryString("memory", "1"), 1u);
  EXPECT_EQ(QPXSystem::GetRegistryInt("memory", 0), 1);
}

// What could not be read back as written is refused, and nothing changes.
TEST_F(Registry, RefusedWrites) {
  // LF line ends again, so even a write-back that changed no key would show in the comparison.
  const std::string before = "[S]\nk=1\n";
  const std::string key_509(509, 'k');
  // One too long: "[" and 118 characters fill the 119 of a header piece, leaving no room for "]".
  const std::string long_name(118, 's');
  // Each case would read back differently. An "=" in the key moves the split, a leading "[" makes
  // the line a header, a line end breaks it in two, and "]" ends the section name early. An empty
  // key gives "=v", whose leading "=" is skipped, leaving no key. The 510-character key with "=v"
  // makes 512 characters, one more than a line may have.
  struct Refused {
    const char* section;
    std::string key;
    const char* value;
  } cases[] = {
      {"S", "", "v"},         {"S", "a=b", "v"},   {"S", "[x", "v"},  {"S", "a\nb", "v"},
      {"S", "k", "x\r\ny"},   {"a]b", "k", "v"},   {"S\n", "k", "v"},
      {long_name.c_str(), "k", "v"},  {"S", key_509 + "x", "v"},
      {nullptr, "k", "v"},
  };
  for (const Refused& c : cases) {
    WriteFile("oxa.ini", before);
    HClass<IQPXRegistry> r = QPXSystem::GetRegistry("oxa.ini");
    EXPECT_EQ(r->WriteString(c.section, c.key.c_str(), c.value), 0u) << c.key;
    r.destroy();
    EXPECT_EQ(ReadFile("oxa.ini"), before) << c.key;
  }
  HClass<IQPXRegistry> r = QPXSystem::GetRegistry("oxa.ini");
  EXPECT_EQ(r->WriteString("S", nullptr, "v"), 0u);  // only DeleteKey drops sections
  // The longest that still reads back: a 511-character line, a 117-character name.
  const std::string name(117, 'n');
  // The sums come out exactly: "[" + 117 + "]" is 119, and 509 + "=" + "v" is 511.
  EXPECT_EQ(r->WriteString(name.c_str(), key_509.c_str(), "v"), 1u);
  char buffer[8];
  EXPECT_EQ(r->GetString(name.c_str(), key_509.c_str(), "", buffer, sizeof buffer), 1u);
  r.destroy();
}

// A plain piece-by-piece reader, as the rules are written down, against the
// registry's own search on random files full of brackets, line ends and long
// lines.
bool PlainRead(const std::string& file, const std::string& section, const std::string& key,
               std::string* value) {
  // Shared by both loops below. Keys are read on from where the header piece stopped, so the rest
  // of a header line longer than 119 characters becomes the first key line.
  std::size_t at = 0;
  // Takes at most max characters and stops before a line end; false means the file is used up.
  auto piece = [&](std::size_t max, std::string* line) {
    if (at >= file.size()) return false;
    std::size_t n = 0;
    while (n < max && at + n < file.size() && file[at + n] != '\r' && file[at + n] != '\n') ++n;
    *line = file.substr(at, n);
    at += n;
    // A line end right after a full piece belongs to that piece, so a line of exactly max
    // characters leaves no empty line behind. If there is none, the next call goes on in the same
    // line.
    if (at < file.size() && (file[at] == '\r' || file[at] == '\n')) {
      // CR LF counts as one line end. After an LF nothing more is taken, so LF CR gives two, with
      // an empty line between them.
      if (file[at++] == '\r' && at < file.size() && file[at] == '\n') ++at;
    }
    // The position has already moved past the whole piece; just the text is cut.
    line->resize(std::strlen(line->c_str()));  // a zero byte ends the text
    return true;
  };
  // Comparing the lengths first keeps a prefix from matching a longer name.
  auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
  };
  std::string line;
  for (;;) {
    if (!piece(119, &line)) return false;
    // Without a "]" find gives npos, and npos - 1 is still large enough to take the rest of the
    // piece as the name. An empty line is no problem, as line[0] is then the terminating zero.
    if (line[0] == '[' && same(line.substr(1, line.find(']') - 1), section)) break;
  }
  while (piece(511, &line)) {
    // Leading "=" are skipped: in "==k=v" the key starts at 2 and the split is at 3. A line that
    // is empty or all "=" has no key start, and eq becomes npos as well.
    const std::size_t k = line.find_first_not_of('=');
    const std::size_t eq = k == std::string::npos ? k : line.find('=', k);
    // A new header, a blank line or a line without a key ends the section for good; keys further
    // down are not found.
    if (line[0] == '[' || eq == std::string::npos) return false;
    if (same(line.substr(k, eq - k), key)) {
      *value = line.substr(eq + 1);
      return true;
    }
  }
  return false;
}

TEST_F(Registry, SearchMatchesAPlainReader) {
  // A fixed seed gives the same files on each run, so a mismatch can be repeated.
  std::mt19937 random(5);
  // Repeated characters are drawn more often. The zero at the end is meant to be drawn as well:
  // sizeof - 1 below drops the terminator the compiler adds, not this one.
  const char alphabet[] = "[[[]]A=x\r\n\n \0";
  for (int round = 0; round < 1000; ++round) {
    std::string file;
    const int parts = int(random() % 40);
    for (int i = 0; i < parts; ++i) {
      // Kinds 4 and 5 both add a single character from the alphabet, so about a third of the parts
      // are loose characters.
      const unsigned kind = random() % 6;
      if (kind == 0) file += "[A]";
      if (kind == 1) file += "x=" + std::to_string(i);
      // Runs that put what follows at or near a piece boundary.
      static const int kRuns[] = {1, 114, 116, 117, 118, 119, 120, 235, 236, 238, 509, 511, 600};
      // For example, "[A]" and 116 y's end exactly at the 119-character header piece, and "x="
      // with 509 fills a 511-character line.
      if (kind == 2) file += std::string(kRuns[random() % std::size(kRuns)], 'y');
      if (kind == 3) file += "\r\n";
      if (kind >= 4) file += alphabet[random() % (sizeof alphabet - 1)];
    }
    WriteFile("oxa.ini", file);
    // "System" cannot be formed from the parts, so it checks that no header is matched wrongly.
    // "y" can arise from a run of length 1 between brackets.
    for (const char* section : {"A", "System", "y"}) {
      std::string want = "<def>";
      // Leaves want at "<def>" when nothing is found, the same answer that Get gives.
      PlainRead(file, section, "x", &want);
      // ASSERT stops at the first difference and prints the file with its control characters
      // escaped.
      ASSERT_EQ(Get(section, "x"), want) << testing::PrintToString(file);
    }
  }
}

// --- bad input ---------------------------------------------------------------------------

struct BadInput {
  const char* why;
  std::string file;
  const char* key;       // read in section A
  std::string want;      // what the reading rules give
  // An empty string is found in any file, so such cases check only the reads and the write.
  std::string survives;  // bytes that must still be in the file after a write
};

TEST_F(Registry, BadInput) {
  std::mt19937 random(11);
  std::string garbage(32 * 1024, '\0');
  for (char& c : garbage) c = char(random());
  // With "k=" or a pair of brackets this makes exactly 10,000 characters.
  const std::string x(9998, 'x');
  // The first 511 characters of the long line are "k=" and 509 x's, hence the expected value. What
  // remains has no "=", so it ends the section and z is hidden. When written, the line must
  // nevertheless keep all 9998 x's, and a last line without a line end gains CR LF.
  const BadInput cases[] = {
      {"binary garbage", garbage, "k", "<def>", ""},
      {"a line of 10,000 characters", "[A]\r\nk=" + x + "\r\nz=1\r\n", "k", x.substr(0, 509), x},
      {"its rest hides the keys after it", "[A]\r\nk=" + x + "\r\nz=1\r\n", "z", "<def>", x},
      {"a header of 10,000 characters", "[" + x + "]\r\n[A]\r\nk=v", "k", "v", ""},
      {"no final line end", "[A]\r\nk=v", "k", "v", "k=v\r\n"},
      {"zero bytes", "[A]\r\nk=a\0b\r\nz=1\r\n"s, "z", "1", "k=a\0b\r\n"s},
      {"a zero byte cuts the value", "[A]\r\nk=a\0b\r\n"s, "k", "a", "k=a\0b\r\n"s},
      {"only brackets", std::string(20000, '['), "k", "<def>", ""},
  };
  for (const BadInput& c : cases) {
    WriteFile("oxa.ini", c.file);
    EXPECT_EQ(Get("A", c.key), c.want) << c.why;
    EXPECT_EQ(QPXSystem::WriteRegistryString("A", "new", "1", "oxa.ini"), 1u) << c.why;
    EXPECT_EQ(Get("A", "new"), "1") << c.why;
    // The new key goes to the top of [A], which must not change what was found or hidden below it.
    EXPECT_EQ(Get("A", c.key), c.want) << c.why;
    EXPECT_NE(ReadFile("oxa.ini").find(c.survives), std::string::npos) << c.why;
  }
}

TEST_F(Registry, UnreadableFileIsNeverReplaced) {
  fs::create_directory("oxa.ini");  // exists, but no file can be read from it
  // Makes the directory non-empty and serves as a witness that nothing inside was removed.
  WriteFile("oxa.ini/keep", "x");
  EXPECT_EQ(QPXSystem::GetRegistryInt("k", 3), 3);
  CaptureStdout();
  EXPECT_EQ(QPXSystem::WriteRegistryString("k", "1"), 0u);
  HClass<IQPXRegistry> r = QPXSystem::GetRegistry("oxa.ini");
  // Refused at once, unlike a write-back that fails later: the object already knows that its file
  // could not be read.
  EXPECT_EQ(r->WriteString("k", "1"), 0u);
  r.destroy();
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(out.rfind("ERROR: registry 'oxa.ini' is not a regular file", 0), 0u) << out;
  EXPECT_NE(out.find("ERROR: registry 'oxa.ini' cannot be read, so it is not written"),
            std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory("oxa.ini"));
  EXPECT_TRUE(fs::exists("oxa.ini/keep"));
}

// Permissions as an unprivileged user meets them: the child drops to
// "nobody" (CI runs as root), in a directory anybody may write.
TEST_F(Registry, PermissionsAsAnUnprivilegedUser) {
  // The directory allows everything, so the refusals below come from the file's own mode.
  fs::permissions(".", fs::perms::all);
  // No read permission: never created anew over the old one.
  WriteFile("locked.ini", "[S]\r\nk=1\r\n");
  // Write permission alone, and for the owner alone, so the other user can neither read nor write
  // the file.
  fs::permissions("locked.ini", fs::perms::owner_write);
  // The child's exit code names the step that went wrong: 1 for the read, 2 for the write or its
  // message.
  EXPECT_EQ(qpx::test::AsNobody([] {
              if (Get("S", "k", "locked.ini") != "<def>") return 1;
              CaptureStdout();
              const dword wrote = QPXSystem::WriteRegistryString("S", "k", "2", "locked.ini");
              return wrote == 0 && GetCapturedStdout().rfind("ERROR: ", 0) == 0 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(ReadFile("locked.ini"), "[S]\r\nk=1\r\n");

  // A directory the user cannot write: the write-back fails and says so.
  WriteFile("sub/oxa.ini", "[S]\r\nk=0\r\n");
  // The file itself is open to everybody. What stops the write is the directory, so the write-back
  // needs write access there and not just to the file.
  fs::permissions("sub/oxa.ini", fs::perms::all);
  fs::permissions("sub", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(qpx::test::AsNobody([] {
              CaptureStdout();
              const dword wrote = QPXSystem::WriteRegistryString("S", "k", "1", "sub/oxa.ini");
              if (wrote != 0 || GetCapturedStdout().rfind("ERROR: ", 0) != 0) return 1;
              // The old value must still be readable after the failed write.
              return Get("S", "k", "sub/oxa.ini") == "0" ? 0 : 2;
            }),
            0);
}

// A read-only file is not written, by an unprivileged user nor by root.
TEST_F(Registry, ReadOnlyFileIsNotWritten) {
  const std::string old = "[GAME]\r\nk=0\r\n";
  // Here the directory would permit replacing the file, so its read-only mode alone has to prevent
  // that.
  fs::permissions(".", fs::perms::all);
  WriteFile("oxa.ini", old);
  fs::permissions("oxa.ini", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Run once in the child and once in this process; 1 means the write was not refused as expected,
  // 2 that the read failed.
  const auto attempt = [] {
    CaptureStdout();
    const dword wrote = QPXSystem::WriteRegistryString("k", "1");
    const std::string out = GetCapturedStdout();
    if (wrote != 0 || out.rfind("ERROR: registry 'oxa.ini' is read-only", 0) != 0) return 1;
    // The stored 0 differs from the default 5, so this shows that a read-only file is still read.
    return QPXSystem::GetRegistryInt("k", 5) == 0 ? 0 : 2;
  };
  EXPECT_EQ(qpx::test::AsNobody(attempt), 0);
  // The system lets root write regardless of the mode bits, so the refusal has to come from the
  // registry looking at them itself.
  EXPECT_EQ(attempt(), 0);  // as ourselves, root in CI
  EXPECT_EQ(ReadFile("oxa.ini"), old);
}

// What is not a regular file is not read: a FIFO would hang the start and a
// link to /dev/zero grow without end. Each in a child with a time limit
// (and a memory limit where no sanitizer needs the address space).
void ReadBounded(const char* name) {
  ::alarm(10);
#if !defined(__SANITIZE_ADDRESS__)
  // 1 GB of address space: reading without end then fails in this child instead of using up the
  // machine's memory.
  const rlimit limit{rlim_t(1) << 30, rlim_t(1) << 30};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
  // The children share the directory, so the link left by the previous name has to go first.
  // Removing a link does not touch its target.
  fs::remove("oxa.ini");
  fs::create_symlink(name, "oxa.ini");
  CaptureStdout();
  // Two ways to the same file: by its own name, and through the oxa.ini link in the section-less
  // form. Both must give the default, so the sum is 7 + 7 = 14.
  const int k = QPXSystem::GetRegistryInt("S", "k", 7, name) + QPXSystem::GetRegistryInt("k", 7);
  const dword wrote = QPXSystem::WriteRegistryString("S", "k", "2", name);
  const std::string out = GetCapturedStdout();
  // EXPECT_EXIT compares standard error, while the registry prints to standard output, so the
  // captured text is passed on here.
  std::fprintf(stderr, "k=%d wrote=%u %s", k, unsigned(wrote), out.c_str());
  // A normal exit is told apart from the alarm, which would end the child by a signal and fail the
  // test.
  std::exit(0);
}

TEST_F(Registry, OnlyRegularFilesOfBoundedSizeAreRead) {
  ASSERT_EQ(::mkfifo("fifo.ini", 0644), 0);
  fs::create_symlink("/dev/zero", "zero.ini");
  // Ten bytes of valid text and 2 MB of filler, over the 1 MB limit, so even a key near the start
  // is not served.
  WriteFile("huge.ini", "[S]\r\nk=1\r\n" + std::string(2u << 20, ';'));
  for (const char* name : {"fifo.ini", "zero.ini", "huge.ini"}) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(
        ReadBounded(name),
        ::testing::ExitedWithCode(0), "k=14 wrote=0 ERROR: registry '.*' is (not a regular file|larger than 1 MB)");
  }
  // The refused writes must not have put a regular file in place of the FIFO or the link, nor
  // shortened the large file.
  EXPECT_TRUE(fs::is_fifo("fifo.ini"));
  EXPECT_TRUE(fs::is_symlink("zero.ini"));
  EXPECT_EQ(fs::file_size("huge.ini"), (2u << 20) + 10);
}

// A nearly full disk: the write-back fails, the old file stays whole.
TEST_F(Registry, WriteOnANearlyFullDiskKeepsTheOldFile) {
  qpx::test::SmallDisk disk(256);
  if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string file = (disk.path() / "oxa.ini").string();
  std::string old = "[S]\r\n";
  // The lines add up to about 27 KB, more than three times the 8192 passed to FillLeaving, so a
  // full new copy does not fit.
  for (int i = 0; i < 2000; ++i) old += "key" + std::to_string(i) + "=" + std::to_string(i * 7) + "\r\n";
  WriteFile(file, old);
  disk.FillLeaving(8192);
  CaptureStdout();
  EXPECT_EQ(QPXSystem::WriteRegistryString("S", "new", "1", file.c_str()), 0u);
  EXPECT_EQ(GetCapturedStdout().rfind("ERROR: ", 0), 0u);
  EXPECT_EQ(ReadFile(file), old);
  // No unfinished file with ".~" in its name may remain to take up the scarce space.
  for (const auto& e : fs::directory_iterator(disk.path()))
    EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
}

// After shut-down the heap refuses all work: reads still answer from the
// file, writes report 0.
TEST_F(Registry, AfterShutDown) {
  WriteFile("oxa.ini", "[System]\r\nk=4\r\n");
  QPXSystem::DeinitSystem();
  // Checked both without and with a section, as the two forms are separate calls.
  EXPECT_EQ(QPXSystem::GetRegistryInt("k", 0), 4);
  EXPECT_EQ(Get("System", "k"), "4");
  CaptureStdout();
  EXPECT_EQ(QPXSystem::WriteRegistryString("System", "k", "5", "oxa.ini"), 0u);
  EXPECT_EQ(GetCapturedStdout().rfind("ERROR: ", 0), 0u);
  // An object cannot be made any more, so callers have to test isSet before they use the handle.
  EXPECT_FALSE(QPXSystem::GetRegistry("oxa.ini").isSet());
  EXPECT_EQ(ReadFile("oxa.ini"), "[System]\r\nk=4\r\n");
}

TEST(RegistryLegacy, FindHelpersAnswerNothing) {
  // Needs no fixture: both helpers are called with a null second argument and simply answer 0 and
  // null.
  EXPECT_EQ(QPXSystem::_FindSection("System", nullptr), 0);
  EXPECT_EQ(QPXSystem::_FindKey("memory", nullptr), nullptr);
}

}  // namespace
