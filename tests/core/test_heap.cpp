// The temporary allocator on a small fresh heap: rounding, the split rule,
// best fit through the size-class index, coalescing and the top, resizing,
// the queries, bad pointers, and the fatal stops of illegal sizes and
// exhausted memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "extender/extender.h"
#include "internal.h"
#include "mem_qv9m.h"

namespace {

namespace core = qpx::core;
using ::testing::HasSubstr;

constexpr dword kHeap = 64 * 1024;

class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetForTests(kHeap); }
  void TearDown() override {
    std::string why;
    EXPECT_TRUE(core::HeapSelfCheck(&why)) << why;
  }
  static void* M(dword n) { return QPXMEMTmp::Malloc(n); }
  static dword Size(const void* p) { return QPXMem::GetPtrSize(p); }
};

// Death-test children print to standard output; the matcher reads stderr.
void StdoutToStderr() {
  std::fflush(stdout);
  dup2(2, 1);
}

TEST_F(HeapTest, SizesRoundUpToEightAndDataIsEightAligned) {
  struct Case {
    dword request, size;
  } cases[] = {{1, 8}, {2, 8}, {4, 8}, {5, 8}, {8, 8}, {9, 16}, {13, 16}, {16, 16}, {17, 24}, {100, 104}};
  for (const Case& c : cases) {
    const dword before = core::UntouchedSpace();
    void* p = M(c.request);
    ASSERT_NE(p, nullptr) << c.request;
    EXPECT_EQ(Size(p), c.size) << c.request;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u) << c.request;
    EXPECT_EQ(before - core::UntouchedSpace(), c.size + 8) << c.request;  // 8 bytes of overhead
  }
}

// A free block of `free_size` serves `request`: whole when the rest would
// be under 12 bytes, else split with the rest left free behind it.
TEST_F(HeapTest, SplitOnlyWhenTheRestIsTwelveOrMore) {
  struct Case {
    dword free_size, request, served, rest;
  } cases[] = {{24, 16, 24, 0}, {32, 16, 16, 8}, {16, 8, 16, 0}, {40, 24, 24, 8}, {64, 8, 8, 48}};
  for (const Case& c : cases) {
    core::ResetForTests(kHeap);
    void* a = M(c.free_size);
    void* guard = M(8);
    QPXMEMTmp::Free(a);
    void* b = M(c.request);
    EXPECT_EQ(b, a) << c.free_size << " for " << c.request;
    EXPECT_EQ(Size(b), c.served) << c.free_size << " for " << c.request;
    EXPECT_EQ(QPXMEMTmp::FreeSize(), c.rest) << c.free_size << " for " << c.request;
    std::string why;
    EXPECT_TRUE(core::HeapSelfCheck(&why)) << why;
    QPXMEMTmp::Free(guard);
  }
}

TEST_F(HeapTest, BestFitFindsTheSmallestBlockThatHolds) {
  // Free blocks of 40 and 48 (class 5), 64 (class 6) and 24 (class 4),
  // kept apart by used blocks.
  void* b40 = M(40);
  M(8);
  void* b64 = M(64);
  M(8);
  void* b48 = M(48);
  M(8);
  void* b24 = M(24);
  M(8);
  for (void* p : {b64, b40, b24, b48}) QPXMEMTmp::Free(p);
  const dword untouched = core::UntouchedSpace();

  EXPECT_EQ(M(44), b48);  // class 5, past the too small 40
  EXPECT_EQ(M(17), b24);  // class 4
  EXPECT_EQ(M(50), b64);  // class 5 has nothing that holds 56: next class
  EXPECT_EQ(M(33), b40);
  EXPECT_EQ(core::UntouchedSpace(), untouched);  // all from the free list
}

TEST_F(HeapTest, OfEqualFreeBlocksTheLaterFreedIsServedFirst) {
  void* a = M(32);
  M(8);
  void* b = M(32);
  M(8);
  QPXMEMTmp::Free(a);
  QPXMEMTmp::Free(b);
  EXPECT_EQ(M(32), b);
  EXPECT_EQ(M(32), a);
}

TEST_F(HeapTest, FreeingTheLastBlockLowersTheTopPastAFreeNeighbour) {
  const dword empty = core::UntouchedSpace();
  void* a = M(16);
  void* b = M(32);
  void* c = M(48);
  QPXMEMTmp::Free(c);
  EXPECT_EQ(core::UntouchedSpace(), empty - 24 - 40);
  QPXMEMTmp::Free(a);  // not last: onto the free list
  EXPECT_EQ(QPXMEMTmp::FreeSize(), 16u);
  c = M(48);
  QPXMEMTmp::Free(b);  // between a free and a used block: merges with a
  EXPECT_EQ(QPXMEMTmp::FreeSize(), 16u + 8 + 32);
  QPXMEMTmp::Free(c);  // last, and its free neighbour goes with it
  EXPECT_EQ(core::UntouchedSpace(), empty);
  EXPECT_EQ(QPXMEMTmp::FreeSize(), 0u);
}

TEST_F(HeapTest, FreeingCoalescesWithBothNeighbours) {
  void* a = M(16);
  void* b = M(24);
  void* c = M(32);
  M(8);
  QPXMEMTmp::Free(a);
  QPXMEMTmp::Free(c);
  EXPECT_EQ(QPXMEMTmp::GetLargestBlock(), core::UntouchedSpace());
  QPXMEMTmp::Free(b);
  EXPECT_EQ(QPXMEMTmp::FreeSize(), 16u + 24 + 32 + 16);
  // The merged block is one block again, at a's place.
  EXPECT_EQ(M(16 + 24 + 32 + 16), a);
}

TEST_F(HeapTest, ReallocKeepsInPlaceWhenItCanAndMovesWithTheData) {
  // Same rounded size, null and 0.
  void* p = M(13);
  EXPECT_EQ(QPXMEMTmp::Realloc(p, 15), p);
  void* q = QPXMEMTmp::Realloc(nullptr, 20);
  EXPECT_EQ(Size(q), 24u);
  const sdword frees = QPXMem::FreeCount;
  EXPECT_EQ(QPXMEMTmp::Realloc(q, 0), nullptr);
  EXPECT_EQ(QPXMem::FreeCount, frees + 1);
  EXPECT_EQ(QPXMEMTmp::IsValid(q), 0);

  // The last block grows and shrinks where it is.
  core::ResetForTests(kHeap);
  void* last = M(32);
  const dword untouched = core::UntouchedSpace();
  EXPECT_EQ(QPXMEMTmp::Realloc(last, 200), last);
  EXPECT_EQ(core::UntouchedSpace(), untouched - 168);
  EXPECT_EQ(QPXMEMTmp::Realloc(last, 8), last);
  EXPECT_EQ(core::UntouchedSpace(), untouched + 24);

  // Shrinking elsewhere: a rest under 12 stays with the block.
  core::ResetForTests(kHeap);
  void* a = M(64);
  M(8);
  EXPECT_EQ(QPXMEMTmp::Realloc(a, 56), a);
  EXPECT_EQ(Size(a), 64u);
  EXPECT_EQ(QPXMEMTmp::Realloc(a, 32), a);
  EXPECT_EQ(Size(a), 32u);
  EXPECT_EQ(QPXMEMTmp::FreeSize(), 24u);

  // Growing into the free block behind it, leaving the rest free.
  core::ResetForTests(kHeap);
  a = M(32);
  void* b = M(64);
  M(8);
  QPXMEMTmp::Free(b);
  EXPECT_EQ(QPXMEMTmp::Realloc(a, 80), a);
  EXPECT_EQ(Size(a), 80u);
  EXPECT_EQ(QPXMEMTmp::FreeSize(), 32u + 64 + 8 - 80 - 8);

  // Nothing to grow into: a new block with the old bytes, the old one freed.
  core::ResetForTests(kHeap);
  a = M(32);
  M(8);
  std::memset(a, 0x5A, 32);
  void* moved = QPXMEMTmp::Realloc(a, 128);
  ASSERT_NE(moved, a);
  EXPECT_EQ(Size(moved), 128u);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(static_cast<unsigned char*>(moved)[i], 0x5A);
  EXPECT_EQ(QPXMEMTmp::FreeSize(), 32u);
}

TEST_F(HeapTest, LatentFreeSizeCountsFreeNeighboursWithTheirOverhead) {
  void* before = M(32);
  void* p = M(16);
  void* after = M(64);
  void* guard = M(8);
  EXPECT_EQ(QPXMem::GetLatentFreePtrSize(p), 16u);
  QPXMEMTmp::Free(before);
  QPXMEMTmp::Free(after);
  EXPECT_EQ(QPXMem::GetLatentFreePtrSize(p), 16u + 40 + 72);
  EXPECT_EQ(QPXMem::GetLatentFreePtrSize(before), 0u);  // free blocks have none
  EXPECT_EQ(QPXMem::GetLatentFreePtrSize(guard), 8u + 72);
}

TEST_F(HeapTest, NotDeletableBlocksSurviveFreeUntilRemovedFromTheSet) {
  void* p = M(24);
  M(8);
  QPXMEMTmp::AddNotDeletable(p);
  QPXMEMTmp::Free(p);
  EXPECT_EQ(QPXMEMTmp::IsValid(p), 1);
  QPXMEMTmp::RemoveNotDeletable(p);
  QPXMEMTmp::Free(p);
  EXPECT_EQ(QPXMEMTmp::IsValid(p), 0);
  EXPECT_EQ(QPXMEMTmp::FreeSize(), 24u);
}

// None of these is a block of the heap; freeing, resizing or asking about
// them must change nothing.
TEST_F(HeapTest, BadPointersAreRefusedWithoutDamage) {
  auto* a = static_cast<unsigned char*>(M(64));
  auto* b = static_cast<unsigned char*>(M(32));
  auto* c = static_cast<unsigned char*>(M(32));
  auto* d = static_cast<unsigned char*>(M(16));
  M(8);
  auto* gone = static_cast<unsigned char*>(M(48));
  QPXMEMTmp::Free(gone);  // the last block: now above the top
  QPXMEMTmp::Free(b);     // freed: a double free must do nothing
  QPXMEMTmp::Free(c);     // freed and merged into b: its old header is stale
  // Data in a that looks like one block header with its footer.
  const dword forged = 16;
  std::memcpy(a + 12, &forged, 4);
  std::memcpy(a + 32, &forged, 4);

  int local = 0;
  void* foreign = std::malloc(64);
  void* bad[] = {&local, foreign, a + 8, a + 1, a + 16, b, c, gone, d + 4,
                 const_cast<void*>(core::HeapBase())};
  const dword free_size = QPXMEMTmp::FreeSize();
  const dword untouched = core::UntouchedSpace();
  const sdword frees = QPXMem::FreeCount;
  for (void* p : bad) {
    QPXMEMTmp::Free(p);
    EXPECT_EQ(QPXMEMTmp::Realloc(p, 8), nullptr) << p;
    EXPECT_EQ(QPXMEMTmp::IsValid(p), 0) << p;
    EXPECT_EQ(QPXMem::GetPtrSize(p), 0u) << p;
    EXPECT_EQ(QPXMem::GetLatentFreePtrSize(p), 0u) << p;
    EXPECT_EQ(QPXMem::IsVolatile(p), 0) << p;
    EXPECT_EQ(QPXMem::SetVolatile(&p), 0) << p;
  }
  QPXMEMTmp::Free(nullptr);
  EXPECT_EQ(QPXMEMTmp::FreeSize(), free_size);
  EXPECT_EQ(core::UntouchedSpace(), untouched);
  EXPECT_EQ(QPXMem::FreeCount, frees);
  EXPECT_EQ(core::VolatileCount(), 0u);
  EXPECT_EQ(Size(a), 64u);
  EXPECT_EQ(Size(d), 16u);
  std::free(foreign);
}

TEST_F(HeapTest, GetBaseAndFindBaseNameTheBlockAroundAnAddress) {
  auto* a = static_cast<unsigned char*>(M(40));
  auto* b = static_cast<unsigned char*>(M(24));
  auto* f = static_cast<unsigned char*>(M(16));
  M(8);
  QPXMEMTmp::Free(f);
  EXPECT_EQ(QPXMem::GetBase(a), a);
  EXPECT_EQ(QPXMem::GetBase(a + 17), a);
  EXPECT_EQ(QPXMem::GetBase(b + 23), b);
  EXPECT_EQ(QPXMem::GetBase(core::HeapBase()), nullptr);  // below the first block's data
  EXPECT_EQ(QPXMem::GetBase(nullptr), nullptr);

  EXPECT_EQ(QPXMEMTmp::FindBase(a + 39), a);
  EXPECT_EQ(QPXMEMTmp::FindBase(a + 40), a);  // its footer
  EXPECT_EQ(QPXMEMTmp::FindBase(b), b);
  EXPECT_EQ(QPXMEMTmp::FindBase(b - 4), nullptr);  // b's size word
  EXPECT_EQ(QPXMEMTmp::FindBase(f + 2), nullptr);  // a free block
  int local = 0;
  EXPECT_EQ(QPXMEMTmp::FindBase(&local), nullptr);

  EXPECT_EQ(QPXMEMTmp::IsValid(a), 1);
  EXPECT_EQ(QPXMEMTmp::IsValid(f), 0);
}

TEST_F(HeapTest, CountersAndSizeQueries) {
  const sdword mallocs = QPXMem::MallocCount;
  EXPECT_EQ(M(0), nullptr);
  EXPECT_EQ(QPXMem::MallocCount, mallocs);
  void* a = M(100);
  void* b = M(200);
  M(8);
  EXPECT_EQ(QPXMem::MallocCount, mallocs + 3);
  QPXMEMTmp::Free(a);
  QPXMEMTmp::Free(b);
  EXPECT_EQ(QPXMem::FreeCount, 2);
  EXPECT_EQ(QPXMEMTmp::FreeSize(), 104u + 8 + 200);
  EXPECT_EQ(QPXMEMTmp::Memfree(), QPXMEMTmp::FreeSize() + core::UntouchedSpace());
  EXPECT_EQ(QPXMEMTmp::GetLargestBlock(), core::UntouchedSpace());
  void* big = M(core::UntouchedSpace());  // the untouched space to the last byte
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(core::UntouchedSpace(), 0u);
  EXPECT_EQ(QPXMEMTmp::GetLargestBlock(), 104u + 8 + 200);
}

TEST_F(HeapTest, NothingHappensAfterShutDownOrAFatalStop) {
  for (int going_down = 0; going_down < 2; ++going_down) {
    core::ResetForTests(kHeap);
    void* p = M(32);
    M(8);
    if (going_down) {
      QPXError::GoingDown = 1;
    } else {
      QPXMem::DeinitMem();
    }
    EXPECT_EQ(M(16), nullptr);
    EXPECT_EQ(QPXMEMTmp::Realloc(p, 64), nullptr);
    const sdword frees = QPXMem::FreeCount;
    QPXMEMTmp::Free(p);
    EXPECT_EQ(QPXMem::FreeCount, frees);
    EXPECT_EQ(QPXMem::GetPtrSize(p), 32u);  // the block is still there
    EXPECT_EQ(QPXMEMTmp::FindBase(p), nullptr);
    EXPECT_EQ(core::UntouchedSpace(), 0u);
    EXPECT_EQ(QPXMEMTmp::Memfree(), 0u);
  }
}

TEST_F(HeapTest, NegativeSizeIsAFatalError) {
  EXPECT_EXIT(
      {
        StdoutToStderr();
        QPXMEMTmp::Malloc(dword(-5));
      },
      ::testing::ExitedWithCode(1),
      HasSubstr("\n\nERROR: QPXMEMTmp::Malloc, Illegal size.\nDEBUG: size: -5\n\n"));
  EXPECT_EXIT(
      {
        StdoutToStderr();
        QPXMEMTmp::Malloc(0x80000000u, "game.cpp", 77);
      },
      ::testing::ExitedWithCode(1),
      HasSubstr("\n\nERROR: QPXMEMTmp::Malloc, Illegal size.\nDEBUG: File: game.cpp, Line: 77\n"
                "DEBUG: size: -2147483648\n\n"));
}

TEST_F(HeapTest, ExhaustedMemoryIsAFatalError) {
  EXPECT_EXIT(
      {
        StdoutToStderr();
        QPXMEMTmp::Malloc(kHeap);
      },
      ::testing::ExitedWithCode(1),
      HasSubstr("\n\nERROR: QPXMEMTmp::Malloc, There is not enough memory available.\n"
                "DEBUG: size: 65536\n\n"));
  EXPECT_EXIT(
      {
        StdoutToStderr();
        void* p = QPXMEMTmp::Malloc(1000);
        QPXMEMTmp::Realloc(p, 0x40000000u, "big.cpp", 3);  // more than a block can carry
      },
      ::testing::ExitedWithCode(1),
      HasSubstr("\n\nERROR: QPXMEMTmp::Malloc, There is not enough memory available.\n"
                "DEBUG: File: big.cpp, Line: 3\nDEBUG: size: 1073741824\n\n"));
}

// The set-up at library load: heap size from "memory" (KB) and the report.
TEST(HeapSetUp, MemoryKeySizesTheHeapAndTheReportShowsTheUntouchedSpace) {
  char dir_template[] = "/tmp/qpx_heap_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  { std::ofstream("oxa.ini") << "[System]\nmemory=2048\n"; }
  ::testing::internal::CaptureStdout();
  core::ResetForTests(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "QPXMemory manager installed: 2047 [ kBytes ] free.\n");
  EXPECT_EQ(core::HeapSize(), 2048u * 1024);

  // Without the key, under the extender: the free pages less 256, in bytes.
  std::filesystem::remove("oxa.ini");
  ::testing::internal::CaptureStdout();
  core::ResetForTests(0);
  ::testing::internal::GetCapturedStdout();
  if (!QPXSystem::IsNT) {
    std::uint8_t stats[qpx::pc::kMemoryStatisticsSize] = {};
    qpx::pc::GetMemoryStatistics(stats);
    dword pages = 0;
    std::memcpy(&pages, stats + 92, 4);
    EXPECT_EQ(core::HeapSize(), (pages - 256) * 4096);
  } else {
    EXPECT_EQ(core::HeapSize(), 0x400000u);
  }
  void* p = QPXMEMTmp::Malloc(1 << 20);
  EXPECT_NE(p, nullptr);
  QPXMEMTmp::Free(p);

  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  core::ResetForTests(kHeap);
}

}  // namespace
