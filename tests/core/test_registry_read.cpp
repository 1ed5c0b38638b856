// Reading "oxa.ini" through the QPXSystem statics, the start-up keys, and
// the expansion of environment variables.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "internal.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

using qpx::test::TempDir;

using qpx::test::WriteFile;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives each test a fresh heap of 1 MB, whatever an earlier test did to the global state.
    qpx::core::ResetForTests(1u << 20);
    std::strcpy(QPXSystem::AppName, "GAME");
  }
  // A null section picks the section-less call, which looks in [GAME] and then [System]; otherwise
  // that one section is read. The returned count is checked against the text in the first form.
  static std::string Read(const char* section, const char* key, const char* def = "<def>") {
    // Larger than the longest value a 511-character line can hold, so the helper itself cuts
    // nothing.
    char buffer[600];
    if (!section) {
      const dword n = QPXSystem::GetRegistryString(key, def, buffer, sizeof buffer);
      EXPECT_EQ(n, std::strlen(buffer));
      return buffer;
    }
    QPXSystem::GetRegistryString(section, key, def, buffer, sizeof buffer, "oxa.ini");
    return buffer;
  }
  TempDir dir_;
};

// One file and one lookup; "<def>" as the wanted text means that the key must not be found.
struct ReadCase {
  const char* why;
  std::string file;
  const char* section;  // null: application section, then "System"
  const char* key;
  std::string want;
};

TEST_F(Registry, ReadingRules) {
  const std::string long_value(600, 'v');
  const std::string exact_line = "k=" + std::string(509, 'e');  // 511 characters
  // In the long-line cases "k=" and 600 v's make 602 characters. The first piece holds 511 of
  // them, so k reads as 509 v's. The other 91 form a line without "=", which ends the section and
  // hides z. A line of exactly 511 leaves no rest, and z is found. The 300 x's before a header are
  // likewise split, but no piece of them begins with "[".
  const ReadCase cases[] = {
      {"falls back to System", "[System]\r\nmemory=4096\r\n[GAME]\r\nother=1\r\n", nullptr,
       "memory", "4096"},
      {"application first", "[System]\r\nk=sys\r\n[GAME]\r\nk=game\r\n", nullptr, "k", "game"},
      {"empty value falls back", "[GAME]\r\ndebug=\r\n[System]\r\ndebug=5\r\n", nullptr, "debug",
       "5"},
      {"empty value in the section form", "[GAME]\r\ndebug=\r\n[System]\r\ndebug=5\r\n", "GAME",
       "debug", ""},
      {"spaces belong to the key", "[System]\r\nmemory = 4096\r\n", "System", "memory", "<def>"},
      {"the key with its space", "[System]\r\nmemory = 4096\r\n", "System", "memory ", " 4096"},
      {"blank line ends the keys", "[System]\r\na=1\r\n\r\nb=2\r\n", "System", "b", "<def>"},
      {"line without a key ends them", "[System]\nnote\nb=2\n", "System", "b", "<def>"},
      {"keys before the blank line", "[System]\r\na=1\r\n\r\nb=2\r\n", "System", "a", "1"},
      {"CR line ends", "[System]\rx=1\ry=2\r", "System", "y", "2"},
      {"LF line ends", "[System]\nx=1\ny=2\n", "System", "y", "2"},
      {"no final newline", "[System]\nx=last", "System", "x", "last"},
      {"names and keys ignore case", "[sYsTeM]\nMeMoRy=1\n", "SYSTEM", "memory", "1"},
      {"next header ends the section", "[A]\nx=1\n[B]\ny=2\n", "A", "y", "<def>"},
      {"only the first section of a name", "[A]\n\n[A]\ny=2\n", "A", "y", "<def>"},
      {"text after ] is ignored", "[A] comment\ny=2\n", "A", "y", "2"},
      {"leading = are skipped", "[A]\n==k=v\n", "A", "k", "v"},
      {"value kept as written", "[A]\nk= a=b \n", "A", "k", " a=b "},
      {"header without ]", "[A\nk=v\n", "A", "k", "v"},
      {"a long line is several lines", "[A]\nk=" + long_value + "\nz=1\n", "A", "z", "<def>"},
      {"its first piece", "[A]\nk=" + long_value + "\n", "A", "k", std::string(509, 'v')},
      {"a line of exactly 511 is one line", "[A]\n" + exact_line + "\nz=1\n", "A", "z", "1"},
      {"long line before the header", std::string(300, 'x') + "\n[A]\nk=v\n", "A", "k", "v"},
      {"missing section", "[B]\nk=v\n", "A", "k", "<def>"},
  };
  for (const ReadCase& c : cases) {
    WriteFile("oxa.ini", c.file);
    EXPECT_EQ(Read(c.section, c.key), c.want) << c.why;
  }
}

TEST_F(Registry, IntegerReads) {
  WriteFile("oxa.ini",
            "[GAME]\r\ndebug=\r\nlevel=12abc\r\nneg=-7\r\nbig=99999999999\r\n"
            "[System]\r\ndebug=5\r\nmemory=4096\r\n");
  // The empty value in [GAME] counts as absent in this form, so [System] supplies 5.
  EXPECT_EQ(QPXSystem::GetRegistryInt("debug", 0), 5);
  // With the section named, the same empty value is used as it is and converts to 0 instead of the
  // default 7.
  EXPECT_EQ(QPXSystem::GetRegistryInt("GAME", "debug", 7, "oxa.ini"), 0);
  EXPECT_EQ(QPXSystem::GetRegistryInt("memory", 0), 4096);
  EXPECT_EQ(QPXSystem::GetRegistryInt("level", 0), 12);
  EXPECT_EQ(QPXSystem::GetRegistryInt("neg", 0), -7);
  // 99999999999 does not fit an int; the result stops at the largest value and does not wrap
  // round.
  EXPECT_EQ(QPXSystem::GetRegistryInt("big", 0), INT_MAX);
  EXPECT_EQ(QPXSystem::GetRegistryInt("missing", 33), 33);
  EXPECT_EQ(QPXSystem::GetRegistryInt("GAME", "missing", -2, "oxa.ini"), -2);
}

TEST_F(Registry, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(Read(nullptr, "k", "dflt"), "dflt");
  EXPECT_EQ(QPXSystem::GetRegistryInt("k", 9), 9);
  EXPECT_EQ(QPXSystem::GetRegistryInt("A", "k", 9, "other.ini"), 9);
  // Reading must not leave an empty file behind, which would hide one in the data directory.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(Registry, OxaIniFallsBackToTheDataDirectory) {
  WriteFile(dir_.path() / "root" / "QPX" / "DATA" / "oxa.ini", "[System]\nk=data\n");
  // Same place and same content as oxa.ini, so the file name alone decides whether the fallback
  // applies.
  WriteFile(dir_.path() / "root" / "QPX" / "DATA" / "other.ini", "[System]\nk=data\n");
  setenv("QPX", (dir_.path() / "root").c_str(), 1);
  EXPECT_EQ(Read(nullptr, "k"), "data");
  char buffer[16];
  // The fallback also accepts the name in capitals.
  QPXSystem::GetRegistryString("System", "k", "none", buffer, sizeof buffer, "OXA.INI");
  EXPECT_STREQ(buffer, "data");
  QPXSystem::GetRegistryString("System", "k", "none", buffer, sizeof buffer, "other.ini");
  EXPECT_STREQ(buffer, "none");  // only "oxa.ini" has the fallback
  WriteFile("oxa.ini", "[System]\nk=here\n");
  // QPX is still set, so this shows that a file in the current directory wins over the data
  // directory.
  EXPECT_EQ(Read(nullptr, "k"), "here");
  unsetenv("QPX");
}

TEST_F(Registry, CopiesAreBoundedByTheBuffer) {
  WriteFile("oxa.ini", "[System]\nk=abcdef\n");
  char buffer[8];
  // The filler shows whether a copy wrote past the size it was given.
  std::memset(buffer, '#', sizeof buffer);
  // Size 4 leaves room for "abc" and the terminator. The result is the 3 characters copied, not
  // the 6 of the full value.
  EXPECT_EQ(QPXSystem::GetRegistryString("k", "", buffer, 4), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], '#');
  // With size 0 not even a terminator is written, so the 'a' from the previous call is still
  // there.
  EXPECT_EQ(QPXSystem::GetRegistryString("k", "", buffer, 0), 0u);
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_EQ(QPXSystem::GetRegistryString("k", "", nullptr, 10), 0u);
  // The default obeys the same limit: 5 bytes hold "long" and the terminator.
  EXPECT_EQ(QPXSystem::GetRegistryString("System", "none", "long default", buffer, 5, "oxa.ini"),
            4u);
  EXPECT_STREQ(buffer, "long");
  // The 80-character buffer of the section-less integer read.
  WriteFile("oxa.ini", "[GAME]\nn=" + std::string(78, '0') + "12\n");
  // The value has 80 characters, 78 zeros and "12". The buffer holds 79 and the terminator, so the
  // final 2 is lost and the number reads as 1.
  EXPECT_EQ(QPXSystem::GetRegistryInt("n", -1), 1);
}

// Anything may be in the file: garbage must give defaults, never a crash or
// an overrun (the sanitizer build watches).
TEST_F(Registry, GarbageIsHarmless) {
  std::mt19937 random(7);
  std::string noise(64 * 1024, '\0');
  for (char& c : noise) {
    const unsigned r = random() % 16;
    // Five of sixteen draws give a character that matters to the reader, so the noise forms many
    // lines, headers and keys instead of one long run.
    c = r == 0 ? '\n' : r == 1 ? '\r' : r == 2 ? '[' : r == 3 ? '=' : r == 4 ? ']' : char(random());
  }
  WriteFile("oxa.ini", noise);
  (void)Read(nullptr, "k");
  (void)QPXSystem::GetRegistryInt("k", 0);
  // The length 20 is passed because the text contains a zero byte, at which a plain string
  // constructor would stop.
  WriteFile("oxa.ini", std::string("[System]\nk\0ey=1\nk=2\n", 20) + std::string(5000, '\0'));
  // The cut line is just "k". Having no "=", it ends the section, so the k=2 after it is not
  // reached.
  EXPECT_EQ(Read("System", "k"), "<def>");  // the NUL cut the line: no key there
  WriteFile("oxa.ini", std::string(100000, '['));
  EXPECT_EQ(Read(nullptr, "k"), "<def>");
}

// Set-up as at library load: "memory" read directly from the file, then
// "debug" and "append" through the registry reads.
TEST_F(Registry, StartupKeys) {
  // Must be set before the reset below, which expands the append value.
  setenv("QPXT_REG_DIR", "C:\\LIB", 1);
  WriteFile("oxa.ini", "[System]\r\nmemory=2048\r\ndebug=3\r\nappend=%QPXT_REG_DIR%;D:\\\r\n");
  CaptureStdout();
  // A size of 0 makes the set-up take the heap size from the memory key; the other tests pass a
  // fixed size.
  qpx::core::ResetForTests(0);
  GetCapturedStdout();
  // The key counts kilobytes, so 2048 becomes 2 MB.
  EXPECT_EQ(qpx::core::HeapSize(), 2048u * 1024);
  EXPECT_EQ(QPXDebug::Flags, 3u);
  EXPECT_STREQ(QPXSystem::AppendPath, "C:\\LIB;D:\\");
  EXPECT_EQ(QPXSystem::AppendPathSet, 1);

  // The space belongs to the key, so "memory" is not found and the heap gets another size. With
  // debug and append gone as well, their earlier results must be cleared and not carried over.
  WriteFile("oxa.ini", "[System]\r\nmemory =2048\r\n");
  CaptureStdout();
  qpx::core::ResetForTests(0);
  GetCapturedStdout();
  EXPECT_NE(qpx::core::HeapSize(), 2048u * 1024);
  EXPECT_EQ(QPXDebug::Flags, 0u);
  EXPECT_EQ(QPXSystem::AppendPathSet, 0);
  unsetenv("QPXT_REG_DIR");
}

struct Expansion {
  const char* source;
  // Governs the message about an unknown variable. The one about a failed replacement is printed
  // even when this is 0, as the "abc%" case shows.
  sbyte warnings;
  const char* result;
  const char* out;  // standard output
  const char* err;  // standard error
};

TEST(ExpandEnvironment, Rules) {
  setenv("QPXT_VAL", "value", 1);
  unsetenv("QPXT_UNSET");
  // "%%" stands for one percent sign, but not where the first "%" closes a name:
  // "%QPXT_VAL%%QPXT_VAL%" is two variables. Names are turned to capitals before the lookup, and
  // one without a closing "%" runs to the end of the text. In "%%%" the first two give "%", and
  // the single one left over is reported on standard error and dropped.
  const Expansion cases[] = {
      {"%%PATH%%", 1, "%PATH%", "", ""},
      {"C:\\%QPXT_UNSET%\\X", 1, "C:\\\\X", "Warning: Environment variable 'QPXT_UNSET' not found\n",
       ""},
      {"C:\\%QPXT_UNSET%\\X", 0, "C:\\\\X", "", ""},
      {"%qpxt_val%/x", 1, "value/x", "", ""},
      {"%qpxt_unset%", 1, "", "Warning: Environment variable 'QPXT_UNSET' not found\n", ""},
      {"a%QPXT_VAL", 1, "avalue", "", ""},
      {"%QPXT_VAL%%QPXT_VAL%", 1, "valuevalue", "", ""},
      {"abc%", 0, "abc", "", "Warning: Environment variable replacement failed on 'abc%'\n"},
      {"%%%", 1, "%", "", "Warning: Environment variable replacement failed on '%%%'\n"},
      {"", 1, "", "", ""},
  };
  for (const Expansion& c : cases) {
    char dest[64];
    CaptureStdout();
    CaptureStderr();
    // The destination is also the return value when the caller supplies one.
    EXPECT_EQ(QPXSystem::ExpandEnvironment(dest, c.source, c.warnings, sizeof dest), dest);
    const std::string err = GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    EXPECT_STREQ(dest, c.result) << c.source;
    EXPECT_EQ(out, c.out) << c.source;
    EXPECT_EQ(err, c.err) << c.source;
  }
  unsetenv("QPXT_VAL");
}

TEST(ExpandEnvironment, NeverPassesTheDestination) {
  // The null-destination call further down allocates its result, so it needs a working heap.
  qpx::core::ResetForTests(1u << 20);
  setenv("QPXT_LONG", std::string(300, 'L').c_str(), 1);
  char dest[16];
  std::memset(dest, '#', sizeof dest);
  QPXSystem::ExpandEnvironment(dest, "ab%QPXT_LONG%cd", 0, 8);
  // Size 8 holds "ab", five of the 300 L's and the terminator; the "cd" after the variable no
  // longer fits.
  EXPECT_STREQ(dest, "abLLLLL");
  EXPECT_EQ(dest[8], '#');
  QPXSystem::ExpandEnvironment(dest, "xyz", 0, 0);
  // A size of 0 leaves the buffer as it was, with the 'a' of the previous result.
  EXPECT_EQ(dest[0], 'a');

  char same[64] = "%QPXT_VAL2%x";  // source and destination may be one buffer
  setenv("QPXT_VAL2", "value", 1);
  QPXSystem::ExpandEnvironment(same, same, 0, sizeof same);
  EXPECT_STREQ(same, "valuex");

  // Without a destination the call allocates one of at least 512 bytes, which the caller has to
  // release with QPXMEMTmp::Free.
  char* fresh = QPXSystem::ExpandEnvironment(nullptr, "%QPXT_LONG%", 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_GE(QPXMem::GetPtrSize(fresh), 512u);
  EXPECT_EQ(std::strlen(fresh), 300u);
  QPXMEMTmp::Free(fresh);
  unsetenv("QPXT_LONG");
  unsetenv("QPXT_VAL2");
}

}  // namespace
