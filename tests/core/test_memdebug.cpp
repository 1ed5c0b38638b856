// The consistency checks and dumps of the managed heap and the handle
// table, and the end-of-run reports, on small heaps whose layout is known:
// golden text of the dumps, damage written on purpose and caught by Check
// (in child processes, as the fatal stop ends them), ShowUsed and CheckEnd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "internal.h"
#include "mem_qv9m.h"
#include "memdebug_internal.h"
#include "tests/support/temp_dir.h"

namespace {

namespace core = qpx::core;
using H = QPXMemHandles;
using ::testing::ExitedWithCode;

constexpr dword kHeap = 64 * 1024;

void StdoutToStderr() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

std::string Hex(std::uintptr_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08" PRIXPTR, v);
  return buf;
}
std::string Off(const void* p) {
  return Hex(reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(core::HeapBase()));
}
std::string Addr(const void* p) { return Hex(reinterpret_cast<std::uintptr_t>(p)); }

void Put32(void* at, dword v) { std::memcpy(at, &v, 4); }
void PutLink(void* free_block, const void* next_data) {
  const std::uintptr_t link =
      core::kHandleKey | (next_data ? reinterpret_cast<std::uintptr_t>(next_data) - 8 : 0);
  std::memcpy(free_block, &link, sizeof link);
}

std::string Capture(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

class MemDebug : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetForTests(kHeap); }
  qpx::test::TempDir dir_;  // ShowUsed writes "oxa.ini"
};

std::string TwentyEmptyLines() { return std::string(20, '\n'); }

TEST_F(MemDebug, DumpMemPrintsEveryBlockThenTheHandleTable) {
  void* a = QPXMEMTmp::Malloc(16);
  word h = QPX_NULL_HANDLE;
  H::MallocPtr(h, 24);
  void* b = QPXMEMTmp::Malloc(40);
  void* c = QPXMEMTmp::Malloc(8);
  void* v = nullptr;
  QPXMEMTmp::MallocVolatile(v, 16);  // and the registry: handle 2, 512 bytes
  QPXMEMTmp::Free(b);
  word empty = QPX_NULL_HANDLE;
  H::MallocPtr(empty, 8);
  H::FreePtr(empty);
  word gone = QPX_NULL_HANDLE;
  H::MallocPtr(gone, 8);
  H::FreePtr(gone);
  H::RemoveHandle(gone);
  ASSERT_EQ(Off(a), "00000004");
  ASSERT_EQ(Off(c), "0000006C");

  const std::string table =
      "Handles: NextFree: 3\n--------\n"
      "used: 4, size: 16384\n"
      "0\tPointer: 0000001C\n"
      "1\tPointer: 00000094\n"
      "2\tPointer: NULL\n"
      "3\tHandle: 65535\n" + TwentyEmptyLines();
  EXPECT_EQ(Capture([] { H::DumpHandles(); }), table);

  QPXSystem::IsNT = 1;  // the fatal stop at the end returns
  EXPECT_EQ(Capture([] { QPXMEMTmp::DumpMem(); }),
            "pointer: 00000004, size: 16(16)[4], is used.\n"
            "pointer: 0000001C, size: 24(24)[4], is used.\n"
            "pointer: 0000003C, size: 40(40)[5], is free ( OK ).\n"
            "pointer: 0000006C, size: 8(8)[3], is used.\n"
            "pointer: 0000007C, size: 16(16)[4], is used, volatile ( OK ).\n"
            "pointer: 00000094, size: 512(512)[9], is used.\n" + table);
  EXPECT_EQ(QPXError::GoingDown, 1);
  EXPECT_EQ(Capture([] { QPXMEMTmp::DumpMem(); }), "") << "nothing after a fatal stop";
}

// a, then three free blocks of 16, 32 and 64 bytes kept apart by small used
// ones: the list runs f1 -> f2 -> f3, one block per size class.
struct Layout {
  void* a;
  void* f1;
  void* f2;
  void* f3;
  Layout() {
    a = QPXMEMTmp::Malloc(16);
    f1 = QPXMEMTmp::Malloc(16);
    QPXMEMTmp::Malloc(8);
    f2 = QPXMEMTmp::Malloc(32);
    QPXMEMTmp::Malloc(8);
    f3 = QPXMEMTmp::Malloc(64);
    QPXMEMTmp::Malloc(8);
    QPXMEMTmp::Free(f1);
    QPXMEMTmp::Free(f2);
    QPXMEMTmp::Free(f3);
  }
};

TEST_F(MemDebug, CheckOnAHealthyHeapPrintsNothing) {
  Layout l;
  void* v = nullptr;
  QPXMEMTmp::MallocVolatile(v, 24);
  word h = QPX_NULL_HANDLE;
  H::MallocPtr(h, 100);
  QPXMem::SetVolatile(HAny<void>(h));
  EXPECT_EQ(Capture([] { QPXMEMTmp::Check("healthy"); }), "");
  EXPECT_EQ(H::Check(), 1);
}

// Damage written on purpose, one case per child process.
TEST_F(MemDebug, CheckCatchesDamageAndStops) {
  Layout l;
  void* v = nullptr;
  QPXMEMTmp::MallocVolatile(v, 200);  // too big for the free blocks: they stay
  word removed = QPX_NULL_HANDLE;
  H::MallocPtr(removed, 8);
  H::FreePtr(removed);
  const word removed_index = removed - 1;
  H::RemoveHandle(removed);
  const std::string f1 = Off(l.f1), f2 = Off(l.f2), f3 = Off(l.f3);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string expect;  // a regular expression
  } cases[] = {
      {"corrupted footer", [&] { Put32(static_cast<byte*>(l.a) + 16, 0x1234); },
       "^ERROR: invalid ptr in range, pointer: 00000004, size: 16\\(4660\\)\\[4\\], is used\\.\n"
       "pointer: 00000004, size: 16\\(4660\\)\\[4\\], is used\\.\n"
       "pointer: " + f1 + ", size: 16\\(16\\)\\[4\\], is free \\( OK \\)\\.\n.*"
       "Handles: NextFree: " + std::to_string(removed_index) + "\n--------\n"},
      {"free list out of order", [&] { PutLink(l.f3, l.f1); },
       "^ERROR: corrupt organization, pointer: " + f1 +
           ", size: 16\\(16\\)\\[4\\], is free \\( OK \\)\\.\nHashTable:\n"},
      {"size-class entry naming a used block",
       [&] { core::SizeClassIndexForTests()[5] = reinterpret_cast<std::uintptr_t>(l.a) - 8; },
       "^ERROR: NOT free hash entry, cur: pointer: 00000004, size: 16\\(16\\)\\[4\\], is used\\.\n"
       "HashTable:\n"},
      {"size-class entry naming nothing", [&] { core::SizeClassIndexForTests()[6] = 0x10; },
       "^ERROR: invalid hash entry, cur: pointer: [0-9A-F]+, BAD\\.\nHashTable:\n"},
      {"size-class entry naming the wrong free block",
       [&] { core::SizeClassIndexForTests()[6] = reinterpret_cast<std::uintptr_t>(l.f1) - 8; },
       "^ERROR: invalid hash entry, cur: pointer: " + f3 + ", size: 64\\(64\\)\\[6\\].*\n"
       ", last: pointer: " + f2 + ", .*\n, hash: pointer: " + f1 + ", .*\nHashTable:\n"},
      {"volatile key on a block that lost its mark",
       [&] {
         const dword w = 200;  // the size word without the volatile mark
         Put32(static_cast<byte*>(v) - 4, w);
         Put32(static_cast<byte*>(v) + 200, w);
       },
       "^ERROR: in volatile list but not volatile, \\([0-9A-F]+\\), pointer: " + Off(v) +
           ", size: 200\\(200\\)\\[7\\], is used\\.\nHashTable:\n"},
      {"free handle with a link past the table",
       [&] { H::Handles.entries[removed_index].value = H::kFree | 500; },
       "^Handle: " + std::to_string(removed_index) + " is not valid free handle: 500\n"
       "pointer: 00000004, .*Handles: NextFree: "},
      {"free chain head past the table", [] { H::NextFree = 1000; },
       "^NextFree is not valid\npointer: 00000004, .*Handles: NextFree: 1000\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          StdoutToStderr();
          c.damage();
          QPXMEMTmp::Check("test");
          std::exit(0);
        },
        ExitedWithCode(1), c.expect)
        << c.name;
  }
  std::string why;
  EXPECT_TRUE(core::HeapSelfCheck(&why)) << why;
}

TEST_F(MemDebug, AWrongSizeClassEntryDumpsTheTableAndTheList) {
  Layout l;
  core::SizeClassIndexForTests()[6] = reinterpret_cast<std::uintptr_t>(l.f1) - 8;
  QPXSystem::IsNT = 1;
  const std::string line1 = "pointer: " + Off(l.f1) + ", size: 16(16)[4], is free ( OK ).\n";
  const std::string line2 = "pointer: " + Off(l.f2) + ", size: 32(32)[5], is free ( OK ).\n";
  const std::string line3 = "pointer: " + Off(l.f3) + ", size: 64(64)[6], is free ( OK ).\n";
  EXPECT_EQ(Capture([] { QPXMEMTmp::Check("golden"); }),
            "ERROR: invalid hash entry, cur: " + line3 + ", last: " + line2 + ", hash: " + line1 +
                "HashTable:\n[5]:\t" + line1 + "[6]:\t" + line1 + "FreeList:\n" + line1 + line2 +
                line3);
}

TEST_F(MemDebug, ShowUsedListsWhatIsLeftAndResetsTheTraces) {
  EXPECT_EQ(Capture([] { QPXMEMTmp::ShowUsed(1); }), "") << "an empty heap is skipped";
  void* a = QPXMEMTmp::Malloc(16);
  void* b = QPXMEMTmp::Malloc(100);
  QPXError position(7, "x.cpp");  // the error stack is not counted
  ASSERT_NE(QPXError::Error, nullptr);
  const std::string list = "QPXMEMTmpInit::showUsed, Not all allocated memory was freed, such as:\n" +
                           Addr(a) + ", size: 16\n" + Addr(b) +
                           ", size: 104\nThere was 120 bytes.\n\n";
  EXPECT_EQ(Capture([] { QPXMEMTmp::ShowUsed(1); }), list);
  EXPECT_EQ(Capture([] { QPXMEMTmp::ShowUsed(0); }), "\n\nERROR: " + list);
  std::ifstream ini(dir_.path() / "oxa.ini");
  const std::string text((std::istreambuf_iterator<char>(ini)), {});
  EXPECT_THAT(text, testing::ContainsRegex("\\[System\\][^[]*traces *= *0"));

  QPXMEMTmp::Free(a);
  QPXMEMTmp::Free(b);
  EXPECT_EQ(Capture([] { QPXMEMTmp::ShowUsed(1); }),
            "QPXMemory manager: all pointers are freed.\n");
  EXPECT_EQ(Capture([] { QPXMEMTmp::ShowUsed(0); }), "");
}

// A run that freed everything shrinks the heap back to empty; the report
// still confirms it (only a heap that never served a block is skipped).
TEST_F(MemDebug, ShowUsedConfirmsARunThatFreedEverything) {
  QPXMEMTmp::Free(QPXMEMTmp::Malloc(64));
  EXPECT_EQ(Capture([] { QPXMEMTmp::ShowUsed(1); }),
            "QPXMemory manager: all pointers are freed.\n");
}

// Real figures: the maxima follow the blocks handed out and freed, and the
// unfreed blocks are listed where they are.
TEST_F(MemDebug, CheckEndReportsTheTraceAndItsMaxima) {
  void* a = QPXMEMTmp::Malloc(10240);
  void* b = QPXMEMTmp::Malloc(10240);
  void* c = QPXMEMTmp::Malloc(10240);
  QPXMEMTmp::Free(b);  // 10 KB of slack below the top
  void* d = QPXMEMTmp::Realloc(c, 20480);  // the last block grows in place: 30 KB in use
  QPXMEMTmp::Free(QPXMEMTmp::Malloc(16384));  // carved at the top: its free leaves no slack
  ASSERT_EQ(d, c);
  const std::string maxima =
      "Maxima memory used: 46 [ kBytes ].\n"
      "Maxima slack in temporary memory: 10 [ kBytes ].\n"
      "Maxima space used for temporary memory: 56 [ kBytes ].\n"
      "Num of malloc: 4, num of free: 2.\n"
      "Maxima pointers allocated: 3.\n";
  EXPECT_EQ(Capture([] { QPXMem::CheckEnd(1); }),
            "\n\nERROR: checkEnd, Not all allocated memory was freed, such as:\n" + Addr(a) +
                ", size: 10240\t" + Addr(d) +
                ", size: 20480\nThere were 30720 Bytes.\n\n"
                "\n\nERROR: checkEnd, Internal error: size not zero: 30720.\n\n" + maxima);
  QPXMEMTmp::Free(a);
  QPXMEMTmp::Free(d);
  {
    QPXError position(1, "y.cpp");  // the error stack stays and is not listed
    EXPECT_EQ(Capture([] { QPXMem::CheckEnd(0); }), "");
  }
  const std::string after = Capture([] { QPXMem::CheckEnd(1); });
  EXPECT_THAT(after, testing::StartsWith("Maxima memory used: 46 [ kBytes ].\n"));
  EXPECT_THAT(after, testing::HasSubstr("Num of malloc: 5, num of free: 4.\n"));
  QPXMem::DeinitMem();
  EXPECT_EQ(Capture([] { QPXMem::CheckEnd(1); }), "") << "skipped after shut-down";
}

}  // namespace
