// Error texts, the error-position stack, the engine error report and its
// trace, the guarded-request failure and the guarded memory operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Checks the error reporting from outside, by exact texts, counters and exit statuses. Most tests
// start from this fixture's core reset; the table test and the plain memory test do without it. A
// report ends in the fatal stop, so reporting tests run in a death-test child. There, setting IsNT
// to 1 makes the stop return, and the child can compare the captured output and answer with its
// exit status. What a child does to flags and counters never reaches the parent, so those checks
// sit inside the child.
class Errors : public ::testing::Test {
 protected:
  void SetUp() override { qpx::core::ResetForTests(1u << 20); }
};

// In a death-test child: exit 0 when the texts match, else show both.
[[noreturn]] void ExitMatching(const std::string& got, const std::string& want) {
  if (got == want) std::exit(0);
  // The brackets make a missing or extra newline at either end visible.
  std::fprintf(stderr, "got:\n[%s]\nwant:\n[%s]\n", got.c_str(), want.c_str());
  std::exit(1);
}

TEST(ErrorTexts, TablesAndSharedStringsAreExact) {
  // Position matters: a report of QPX_ERR_FILE_NOT_FOUND leaves EngineErrors at 3 and prints the
  // text of row 3, counting from 0.
  const char* const codes[] = {"no error",
                               "out of memory",
                               "data is corrupt",
                               "file not found",
                               "impossible ?!?",
                               "wrong initialization",
                               "ensure failed",
                               "request failed",
                               "not yet implemented",
                               "file read ( end of file reached )",
                               "file write ( not enough space on device )"};
  // Adding a row or changing the row width fails the build, so this list and the loop's bound
  // cannot fall behind the table unnoticed.
  static_assert(sizeof QPXSystem::EngineErrorCodeStrings == 11 * 80);
  for (int i = 0; i < 11; ++i) EXPECT_STREQ(QPXSystem::EngineErrorCodeStrings[i], codes[i]) << i;

  const std::pair<const char*, const char*> shared[] = {
      {QPXStrNewLine, "\n"},
      {QPXStrLine, ", Line: "},
      {QPXStrExpression, "\nExpression: "},
      {QPXStrMemRequestFailed, "ERROR: MEMREQUEST failed! File: "},
      {QPXStrCountNotNegative, "( sdword ) count >= 0"},
      {QPXStrDestInSource,
       "!inRange( ( sdword ) dest, ( sdword ) source, ( sdword ) ( char * ) dest+count )"},
      {QPXStrSourceInDest,
       "!inRange( ( sdword ) source, ( sdword ) dest, ( sdword ) ( char * ) source+count )"},
  };
  for (const auto& [got, want] : shared) EXPECT_STREQ(got, want);
}

TEST_F(Errors, PrintOnNamesTheFileOrNoName) {
  const QPXError unnamed(12, nullptr);
  // The line number is signed and printed as given, with no range check.
  const QPXError named(-3, "a.cpp");
  std::ostringstream os;
  unnamed.printOn(os);
  named.printOn(os);
  EXPECT_EQ(os.str(), "File: <NONAME>, Line: 12\nFile: a.cpp, Line: -3\n");
}

TEST_F(Errors, StackGrowsBy512RecordsAndKeepsThem) {
  // Constructing a record pushes it and destroying it pops it. Holding the records by pointer lets
  // the vector grow without making or ending a QPXError, which would disturb the counts.
  std::vector<std::unique_ptr<QPXError>> records;
  records.push_back(std::make_unique<QPXError>(0, "f"));
  EXPECT_EQ(QPXError::NMaxError, 512);
  for (int i = 1; i < 512; ++i) records.push_back(std::make_unique<QPXError>(i, "f"));
  // 512 records fill the first block exactly; the next one, the 513th, raises the capacity to
  // 1024.
  EXPECT_EQ(QPXError::NMaxError, 512);
  records.push_back(std::make_unique<QPXError>(512, "g"));
  EXPECT_EQ(QPXError::NError, 513);
  EXPECT_EQ(QPXError::NMaxError, 1024);
  ASSERT_NE(QPXError::Error, nullptr);
  // The first, a middle and the last record of the old block must survive the growth.
  for (int i : {0, 300, 511}) EXPECT_EQ(QPXError::Error[i].line, i);
  EXPECT_EQ(QPXError::Error[512].line, 512);
  EXPECT_STREQ(QPXError::Error[512].file, "g");
  // ErrorCopy holds the record pushed last. Popping does not roll it back, so it still says 512
  // once the stack is empty.
  EXPECT_EQ(QPXError::ErrorCopy.line, 512);

  records.clear();
  EXPECT_EQ(QPXError::NError, 0);
  EXPECT_EQ(QPXError::NMaxError, 1024);  // never shrunk
  EXPECT_EQ(QPXError::ErrorCopy.line, 512);
}

TEST_F(Errors, ReportWithEmptyStackPrintsOneTraceLine) {
  // Exit status 2 means a wrong EngineErrors or GoingDown, 1 a wrong text. The single trace line
  // is the report's own site, which Report pushes itself.
  EXPECT_EXIT(
      {
        QPXSystem::IsNT = 1;
        CaptureStdout();
        QPXError::Report(QPX_ERR_FILE_NOT_FOUND, "UFS File is corrupt.\n\n", 42, "ufs.cpp");
        const std::string out = GetCapturedStdout();
        if (QPXSystem::EngineErrors != 3 || !QPXError::GoingDown) std::exit(2);
        ExitMatching(out, "ERROR: file not found\nUFS File is corrupt.\n\nFile: ufs.cpp, Line: 42\n");
      },
      ExitedWithCode(0), "");
}

TEST_F(Errors, ReportTracesNewestFirst) {
  // The two locals are pushed in order of declaration and Report adds its own site on top, so the
  // trace runs 30, 20, 10. The empty message adds no blank line.
  EXPECT_EXIT(
      {
        QPXSystem::IsNT = 1;
        const QPXError outer(10, "outer.cpp");
        const QPXError inner(20, nullptr);
        CaptureStdout();
        QPXError::Report(QPX_ERR_IMPOSSIBLE, "", 30, "site.cpp");
        ExitMatching(GetCapturedStdout(),
                     "ERROR: impossible ?!?\n"
                     "File: site.cpp, Line: 30\n"
                     "File: <NONAME>, Line: 20\n"
                     "File: outer.cpp, Line: 10\n");
      },
      ExitedWithCode(0), "");
}

// After a fatal stop in debugger mode nothing is pushed or popped any more:
// the record of the first report stays and is what the second one traces.
TEST_F(Errors, ReportAfterDebuggerStopTracesWhatWasLeft) {
  EXPECT_EXIT(
      {
        QPXSystem::IsNT = 1;
        CaptureStdout();
        QPXError::Report(QPX_ERR_DATA_CORRUPT, "first\n", 10, "a.cpp");
        QPXError::Report(QPX_ERR_WRONG_INIT, "second\n", 20, "b.cpp");
        const std::string out = GetCapturedStdout();
        if (QPXSystem::EngineErrors != 5 || QPXError::NError != 1) std::exit(2);
        if (QPXError::ErrorCopy.line != 10) std::exit(3);
        ExitMatching(out,
                     "ERROR: data is corrupt\nfirst\nFile: a.cpp, Line: 10\n"
                     "ERROR: wrong initialization\nsecond\nFile: a.cpp, Line: 10\n");
      },
      ExitedWithCode(0), "");
}

TEST_F(Errors, ReportEndsInTheFatalStop) {
  // IsNT is not set here, so the stop ends the process instead of returning.
  EXPECT_EXIT(QPXError::Report(QPX_ERR_OUT_OF_MEMORY, "x\n", 1, "f.cpp"), ExitedWithCode(1), "");
}

TEST_F(Errors, RequestFailureReportsAndStops) {
  EXPECT_EXIT(
      {
        QPXSystem::IsNT = 1;
        CaptureStdout();
        QPXMemRequestFailed("f.cpp", 7, QPXStrCountNotNegative);
        ExitMatching(GetCapturedStdout(),
                     "ERROR: MEMREQUEST failed! File: f.cpp, Line: 7\n"
                     "Expression: ( sdword ) count >= 0\n");
      },
      ExitedWithCode(0), "");
  // The same call outside debugger mode does not come back.
  EXPECT_EXIT(QPXMemRequestFailed("f.cpp", 7, QPXStrCountNotNegative), ExitedWithCode(1), "");
}

TEST(GuardedMemory, PlainFormsDoNothingForNonPositiveCounts) {
  char b[16] = "abcdefghijklmno";
  // Dest lies two bytes past source, so a plain copy from the front would reread its own output
  // and give abababab. Here abcdef must arrive intact at offsets 2 to 7.
  EXPECT_EQ(QPXDebug::Move(b + 2, b, 6), b + 2);  // overlapping, forward
  EXPECT_STREQ(b, "ababcdefijklmno");
  EXPECT_EQ(QPXDebug::Copy(b, "XY", 2), b);
  // The third byte is the a that the move left at offset 2, behind the copied XY.
  EXPECT_EQ(QPXDebug::Cmp(b, "XYa", 3), 0);
  EXPECT_LT(QPXDebug::Cmp("a", "b", 1), 0);
  EXPECT_EQ(QPXDebug::Cmp("a", "b", 0), 0);
  QPXDebug::Move(b, "zz", 0);
  // Passed on unchecked, -5 would become a huge unsigned size.
  QPXDebug::Copy(b, "zz", -5);
  EXPECT_EQ(b[0], 'X');
}

// Each guarded case in debugger mode: which conditions it reports (the
// overlap tests are inclusive), and whether the operation then happened.
// Returns the number of cases that went wrong.
int RunGuardedCases() {
  // Without this the first reported condition would end the process. The flag is not put back, so
  // this function belongs in a death-test child.
  QPXSystem::IsNT = 1;
  const std::string head = "ERROR: MEMREQUEST failed! File: g.cpp, Line: 5\nExpression: ";
  const std::string count = head + QPXStrCountNotNegative + "\n";
  const std::string dest_in = head + QPXStrDestInSource + "\n";
  const std::string source_in = head + QPXStrSourceInDest + "\n";
  struct Case {
    char op;  // 'c' copy, 'm' move, 'p' compare
    int dest, source, n;
    std::string reports;
    bool changes;
  };
  // For 8 bytes copied from offset 8 to 0, the range of dest counts as 0 to 8 inclusive, so source
  // at 8 is reported though no byte is shared. Dest at 0 lies outside 8 to 16, so the other
  // condition stays silent.
  const Case cases[] = {
      {'c', 0, 16, 8, "", true},                   // apart
      {'c', 0, 8, 8, dest_in, true},               // source touches the end of dest
      {'c', 8, 0, 8, source_in, true},             // dest touches the end of source
      {'c', 4, 4, 0, dest_in + source_in, false},  // count 0 onto itself
      {'c', 0, 16, -1, count, false},
      {'m', 4, 4, 0, "", false},
      {'m', 0, 2, 4, "", true},  // moves may overlap
      {'m', 0, 16, -2, count, false},
      {'p', 0, 16, -1, count, false},
  };
  int failures = 0;
  for (const Case& c : cases) {
    char b[32];
    // The buffer is refilled for each case, and source and dest bytes differ wherever a change is
    // expected, so a completed operation shows.
    for (int i = 0; i < 32; ++i) b[i] = char('a' + i % 26);
    char before[32];
    std::memcpy(before, b, 32);
    CaptureStdout();
    if (c.op == 'c') QPXDebug::Copy(b + c.dest, b + c.source, c.n, "g.cpp", 5);
    if (c.op == 'm') QPXDebug::Move(b + c.dest, b + c.source, c.n, "g.cpp", 5);
    if (c.op == 'p') QPXDebug::Cmp(b + c.dest, b + c.source, c.n, "g.cpp", 5);
    const std::string out = GetCapturedStdout();
    // Comparing the whole buffer also catches stray writes in the cases that must change nothing.
    const bool changed = std::memcmp(before, b, 32) != 0;
    if (out != c.reports || changed != c.changes) {
      std::fprintf(stderr, "case %c %d %d %d: got [%s] changed=%d\n", c.op, c.dest, c.source, c.n,
                   out.c_str(), changed);
      ++failures;
    }
  }
  return failures;
}

TEST_F(Errors, GuardedFormsCheckCountAndOverlap) {
  // The number of failures becomes the exit status. With nine cases it cannot reach 256, where a
  // status would wrap round to 0 and look like success.
  EXPECT_EXIT(std::exit(RunGuardedCases()), ExitedWithCode(0), "");
}

TEST_F(Errors, GuardedCopyOntoItselfStopsOutsideDebuggerMode) {
  char b[4] = {};
  EXPECT_EXIT(QPXDebug::Copy(b, b, 0, "g.cpp", 5), ExitedWithCode(1), "");
  // Moves have no overlap test, so this runs in the parent itself, where a report would end the
  // whole test program.
  QPXDebug::Move(b, b, 0, "g.cpp", 5);  // nothing to report
  EXPECT_EQ(QPXError::GoingDown, 0);
}

}  // namespace
