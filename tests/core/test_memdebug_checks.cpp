// The pointer checks: the report's text, and how addresses of every kind
// are classified (null and kernel ranges, managed blocks, the stack, static
// data, process-heap entries, unknown memory) under the "debug" flags.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "extender/extender.h"
#include "internal.h"
#include "mem_qv9m.h"

namespace {

namespace core = qpx::core;
namespace pc = qpx::pc;

// Prints at least eight uppercase digits padded with zeros, the form the reports use. An address
// that needs more digits is printed in full, and 24 bytes hold even a 64-bit one.
std::string Hex(const void* p) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08" PRIXPTR, reinterpret_cast<std::uintptr_t>(p));
  return buf;
}

// Turns a plain number into a pointer for the range cases; the test itself never reads through it.
const void* At(std::uintptr_t a) { return reinterpret_cast<const void*>(a); }

struct Result {
  void* value;
  std::string out;
};

// Runs one check with stdout captured and hands back both the result and the text. The names, file
// and line are fixed so that kValidHeader fits each report. Google Test allows one stdout capture
// at a time, so the capture is closed here, before the caller's expectations run.
Result IsValid(const void* p, dword size, const void* base = nullptr) {
  testing::internal::CaptureStdout();
  void* r = __isValid(p, size, "Foo", "bar", base, "foo.cpp", 12);
  return {r, testing::internal::GetCapturedStdout()};
}

Result FindBase(const void* p) {
  testing::internal::CaptureStdout();
  void* r = __findBase(p, "Foo", "bar", "foo.cpp", 12);
  return {r, testing::internal::GetCapturedStdout()};
}

const std::string kValidHeader =
    "ERROR: isValid failed! class: 'Foo', operation: 'bar'.\nDEBUG: file: foo.cpp, line: 12\n";

class PointerChecks : public ::testing::Test {
 protected:
  // Each test starts with an empty 64 KB heap and no flags, and switches on the checks it needs.
  void SetUp() override {
    core::ResetForTests(64 * 1024);
    QPXDebug::Flags = 0;
  }
  // The flags are global, so a value left set would change the checks in whichever test runs next.
  void TearDown() override { QPXDebug::Flags = 0; }
};

TEST_F(PointerChecks, ReportText) {
  EXPECT_EQ(IsValid(nullptr, 4).out,
            kValidHeader + "DEBUG: base: 00000000, size: 4.\nDEBUG: NULL pointer.\n");
  // A null pointer is reported but still handed back, so here the result alone does not tell
  // acceptance from refusal; the text does.
  EXPECT_EQ(IsValid(nullptr, 4).value, nullptr) << "the pointer, unchanged";
  EXPECT_EQ(FindBase(nullptr).out,
            "ERROR: findBase failed! class: 'Foo', operation: 'bar'.\nDEBUG: file: foo.cpp, "
            "line: 12\nDEBUG: NULL pointer.\n");
  void* block = QPXMEMTmp::Malloc(16);
  // The range ends at 8 + 16 = 24, while the block ends at 20: 16 data bytes and a 4-byte footer.
  // This refusal returns null and adds the block's size to the report.
  const Result r = IsValid(static_cast<byte*>(block) + 8, 16, block);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(r.out, kValidHeader + "DEBUG: base: " + Hex(block) + ", size: 16.\nDEBUG: " +
                       "QPXMem INVALID tmp ptr: " + Hex(static_cast<byte*>(block) + 8) +
                       ", base size: 16.\n");
}

// Each case: the pointer, the size, a block start or null, the flags; the
// expected result (the pointer itself unless said otherwise) and report.
TEST_F(PointerChecks, IsValidClassifiesEveryKindOfAddress) {
  byte* block = static_cast<byte*>(QPXMEMTmp::Malloc(16));
  byte* gap = static_cast<byte*>(QPXMEMTmp::Malloc(32));
  // Keeps the freed gap away from the top of the heap, so that it stays there as a free block for
  // the "free block" case.
  QPXMEMTmp::Malloc(8);
  QPXMEMTmp::Free(gap);
  byte* entry = static_cast<byte*>(pc::ProcessHeapAlloc(32));
  byte* foreign = static_cast<byte*>(std::calloc(1, 32));  // not in the process heap
  int local = 0;
  std::uintptr_t seg_begin = 0, seg_end = 0;
  static int s_static = 0;
  ASSERT_TRUE(pc::FindImageSegment(reinterpret_cast<std::uintptr_t>(&s_static), &seg_begin, &seg_end));
  // Four bytes before the end of the segment that holds s_static, so a 16-byte range from here
  // runs 12 bytes past it.
  const byte* seg_last = reinterpret_cast<const byte*>(seg_end) - 4;
  // Derived from the platform's own limit, although the expected report names a fixed range.
  const void* kernel = At(pc::UserAddressTop() + 0x1001);

  struct Case {
    const char* name;
    const void* p;
    dword size;
    const void* base;
    // Bit 1 turns on the search for the owning block or entry. Without it, block + 8 with 64 bytes
    // passes silently. With it, block + 4 with 64 bytes is refused, as it ends at 68 and the block
    // with its footer at 20. Process-heap entries get no footer allowance: 16 + 17 = 33 is already
    // too much for 32 bytes.
    dword flags;
    // Not the same as "reported": the low range, the kernel range and unknown memory each give a
    // report, yet the pointer comes back unchanged.
    bool null_result;
    std::string report;  // "" when silent
  } cases[] = {
      {"low range", At(0x10), 4, nullptr, 0, false,
       "Adress in range 0x0001..0x1000, ptr: 00000010.\n"},
      {"kernel range", kernel, 4, nullptr, 0, false,
       "Adress in range 0x80000000..0xFFFFFFFF, ptr: " + Hex(kernel) + ".\n"},
      {"block, whole", block, 16, block, 0, false, ""},
      {"block, its footer too", block + 16, 4, block, 0, false, ""},
      {"block, past its footer", block + 16, 8, block, 0, true,
       "QPXMem INVALID tmp ptr: " + Hex(block + 16) + ", base size: 16.\n"},
      {"block start that is none", block + 4, 4, block + 4, 0, true,
       "QPXMem INVALID tmp ptr: " + Hex(block + 4) + ".\n"},
      {"heap, no block start, no detailed checks", block + 8, 64, nullptr, 0, false, ""},
      {"heap, interior, detailed", block + 4, 8, nullptr, 2, false, ""},
      {"heap, overrun found by the walk", block + 4, 64, nullptr, 2, true,
       "QPXMem INVALID tmp ptr: " + Hex(block + 4) + ", base size: 16.\n"},
      {"heap, a free block", gap + 8, 4, nullptr, 2, true,
       "QPXMem INVALID tmp ptr: " + Hex(gap + 8) + ".\n"},
      {"stack", &local, sizeof local, nullptr, 2, false, ""},
      {"static data", &s_static, sizeof s_static, nullptr, 2, false, ""},
      {"static data past its segment", seg_last, 16, nullptr, 0, true,
       "INVALID static data ptr: " + Hex(seg_last) + ".\n"},
      {"process heap, not checked", entry + 16, 64, nullptr, 0, false, ""},
      {"process heap, in its entry", entry + 16, 16, nullptr, 2, false, ""},
      {"process heap, past its entry", entry + 16, 17, nullptr, 2, true,
       "INVALID Heap ptr: " + Hex(entry + 16) + ", base size: 32.\n"},
      {"unknown memory", foreign, 4, nullptr, 2, false,
       "isValid: Unknown pointer: " + Hex(foreign) + ", resize: 4.\n"},
  };
  for (const Case& c : cases) {
    QPXDebug::Flags = c.flags;
    const Result r = IsValid(c.p, c.size, c.base);
    EXPECT_EQ(r.value, c.null_result ? nullptr : c.p) << c.name;
    if (c.report.empty()) {
      EXPECT_EQ(r.out, "") << c.name;
    } else {
      // Only the start and the end are compared, because the base and size line between them
      // differs from case to case.
      EXPECT_THAT(r.out, testing::StartsWith("ERROR: isValid failed!")) << c.name;
      EXPECT_THAT(r.out, testing::EndsWith("DEBUG: " + c.report)) << c.name;
    }
  }
  pc::ProcessHeapFree(entry);
  std::free(foreign);
}

TEST_F(PointerChecks, FindBaseNamesTheBlockStart) {
  byte* block = static_cast<byte*>(QPXMEMTmp::Malloc(40));
  byte* entry = static_cast<byte*>(pc::ProcessHeapAlloc(50));
  byte* foreign = static_cast<byte*>(std::calloc(1, 32));
  QPXDebug::Flags = 2;
  EXPECT_EQ(FindBase(block + 39).value, block);
  // The footer takes bytes 40 to 43, so this is the last address that still leads to the block.
  EXPECT_EQ(FindBase(block + 43).value, block) << "the footer belongs to the block";
  EXPECT_EQ(FindBase(entry + 49).value, entry);
  const Result unknown = FindBase(foreign + 1);
  // Unlike isValid, which returns an unknown pointer unchanged, findBase has no start to name and
  // gives null.
  EXPECT_EQ(unknown.value, nullptr);
  EXPECT_THAT(unknown.out, testing::EndsWith("DEBUG: findBase: Unknown pointer: " + Hex(foreign + 1) + ".\n"));
  // Inside the 64 KB heap but far above its single 40-byte block, so it is reported as a bad
  // managed pointer and not as an unknown one.
  const Result in_top = FindBase(block + 4096);  // untouched space of the heap
  EXPECT_EQ(in_top.value, nullptr);
  EXPECT_THAT(in_top.out, testing::HasSubstr("QPXMem INVALID tmp ptr: "));
  // One capture spans both process-heap calls, so the empty text below shows that neither of them
  // printed.
  testing::internal::CaptureStdout();
  EXPECT_EQ(__findHeapBase(entry + 3, "Foo", "bar", "f", 1), entry);
  EXPECT_EQ(__isValidHeap(entry, 50, "Foo", "bar", nullptr, "f", 1), entry);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  pc::ProcessHeapFree(entry);
  std::free(foreign);
}

// Bit 0: an unknown pointer is reported once, and again only when a larger
// range is asked for.
TEST_F(PointerChecks, UnknownPointersAreRememberedWithBitZero) {
  byte* foreign = static_cast<byte*>(std::calloc(1, 64));
  // Bit 1 for the detailed search plus bit 0 for remembering what was reported.
  QPXDebug::Flags = 3;
  EXPECT_NE(IsValid(foreign, 8).out, "");
  EXPECT_EQ(IsValid(foreign, 8).out, "");
  EXPECT_EQ(IsValid(foreign, 4).out, "");
  // 16 exceeds the 8 bytes reported before, so the pointer is named again, and 16 becomes the size
  // that later requests are measured against.
  EXPECT_THAT(IsValid(foreign, 16).out, testing::HasSubstr(", resize: 16.\n"));
  EXPECT_EQ(IsValid(foreign, 16).out, "");
  QPXDebug::Flags = 2;
  // 8 bytes would be covered by the remembered 16, so this report shows that the memory is not
  // consulted once bit 0 is off.
  EXPECT_NE(IsValid(foreign, 8).out, "") << "without bit 0 every time";
  std::free(foreign);
}

// A damaged process heap is named in the report; the check goes on with
// what it could walk.
TEST_F(PointerChecks, ADamagedProcessHeapIsReported) {
  byte* victim = static_cast<byte*>(pc::ProcessHeapAlloc(16));
  byte* foreign = static_cast<byte*>(std::calloc(1, 16));
  QPXDebug::Flags = 2;
  // Flips a single bit; the same XOR after the check puts it back, which must happen before the
  // entry is checked again and freed.
  victim[-1] ^= 0x40;  // the check word right before the data
  // The pointer asked about is the foreign one, not the victim: the damage comes to light while
  // the process heap is searched for an owner.
  const Result r = IsValid(foreign, 4);
  victim[-1] ^= 0x40;
  EXPECT_THAT(r.out, testing::HasSubstr("\nDEBUG: Heap had bad node/s.\nDEBUG: isValid: Unknown pointer: "));
  EXPECT_EQ(IsValid(victim, 16).out, "") << "whole again";
  pc::ProcessHeapFree(victim);
  std::free(foreign);
}

}  // namespace
