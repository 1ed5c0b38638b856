// Compaction: sliding runs of handle-owned blocks down, moving blocks into
// holes left before blocks that cannot move, rewriting the handle entries,
// and the conditions under which QPXMEMTmp::Compress does nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "internal.h"
#include "mem_qv9m.h"

namespace {

namespace core = qpx::core;
using Call = std::tuple<sdword, sdword, sdword>;

constexpr dword kHeap = 64 * 1024;

std::vector<Call> g_calls;
void Record(sdword phase, sdword position, sdword total) { g_calls.emplace_back(phase, position, total); }

std::uintptr_t Addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetForTests(kHeap);
    g_calls.clear();
  }
  void TearDown() override {
    std::string why;
    EXPECT_TRUE(core::HeapSelfCheck(&why)) << why;
  }

  // A handle-owned block filled with its own handle number.
  static word Owned(dword size) {
    word h = QPX_NULL_HANDLE;
    QPXMemHandles::MallocPtr(h, size);
    std::memset(QPXMemHandles::GetPtr(h), h & 0xFF, size);
    return h;
  }
  static void ExpectIntact(word h) {
    auto* p = static_cast<unsigned char*>(QPXMemHandles::GetPtr(h));
    ASSERT_NE(p, nullptr) << h;
    const dword size = QPXMem::GetPtrSize(p);
    for (dword i = 0; i < size; ++i) ASSERT_EQ(p[i], h & 0xFF) << "handle " << h << " byte " << i;
  }
  // Takes the untouched space, so the free blocks are all there is.
  static void* Fill() { return QPXMEMTmp::Malloc(core::UntouchedSpace()); }
};

TEST_F(CompressTest, SlidesRunsIntoFreeSpaceAndMovesBlocksIntoHoles) {
  const word a = Owned(256);
  void* f1 = QPXMEMTmp::Malloc(400);
  const word b = Owned(256);
  const word c = Owned(128);
  void* pinned = QPXMEMTmp::Malloc(64);  // raw: cannot move
  void* f2 = QPXMEMTmp::Malloc(400);
  const word e = Owned(200);
  const word d = Owned(512);
  void* end = Fill();
  const std::uintptr_t f1_data = Addr(f1);
  const std::uintptr_t a_at = Addr(QPXMemHandles::GetPtr(a));
  const std::uintptr_t d_at = Addr(QPXMemHandles::GetPtr(d));
  const word alias = QPXMemHandles::CreateAlias(static_cast<char*>(QPXMemHandles::GetPtr(c)) + 16);
  QPXMEMTmp::Free(f1);
  QPXMEMTmp::Free(f2);
  const dword free_before = QPXMEMTmp::FreeSize();

  QPXMEMTmp::Compress(400, Record);

  // b and c slid down over f1; the 400 bytes behind them, before the pinned
  // block, became a hole that took e; then d slid down over f2 and e's old
  // place.
  EXPECT_EQ(Addr(QPXMemHandles::GetPtr(a)), a_at);
  EXPECT_EQ(Addr(QPXMemHandles::GetPtr(b)), f1_data);
  EXPECT_EQ(Addr(QPXMemHandles::GetPtr(c)), f1_data + 256 + 8);
  EXPECT_EQ(Addr(QPXMemHandles::GetPtr(alias)), f1_data + 256 + 8 + 16);
  EXPECT_LT(Addr(QPXMemHandles::GetPtr(e)), Addr(pinned));
  EXPECT_EQ(Addr(QPXMemHandles::GetPtr(d)), d_at - 408 - 208);
  for (word h : {a, b, c, d, e}) ExpectIntact(h);
  EXPECT_EQ(QPXMEMTmp::IsValid(pinned), 1);
  EXPECT_EQ(QPXMEMTmp::IsValid(end), 1);
  EXPECT_EQ(QPXMEMTmp::FreeSize(), free_before);  // moved, not freed
  EXPECT_EQ(QPXMEMTmp::GetLargestBlock(), 400u + 200 + 8);  // f2 with e's old place

  ASSERT_GE(g_calls.size(), 3u);
  EXPECT_EQ(g_calls.front(), Call(0, 0, 0));
  EXPECT_EQ(g_calls.back(), Call(2, 0, 0));
  const sdword used = sdword(kHeap);  // the filler took the heap to its end
  EXPECT_EQ(g_calls[1], Call(1, 10240, used + 10240 - 4));
  for (std::size_t i = 1; i + 1 < g_calls.size(); ++i) EXPECT_EQ(std::get<0>(g_calls[i]), 1);
}

TEST_F(CompressTest, RewrittenEntriesKeepTheirGuardAndUnownedBlocksStay) {
  QPXMEMTmp::Malloc(64);
  void* gap = QPXMEMTmp::Malloc(400);
  word guarded = Owned(96);
  word orphan = Owned(64);
  void* orphan_at = QPXMemHandles::GetPtr(orphan);
  QPXMemHandles::RemoveAlias(orphan);  // still marked movable, but no handle holds it
  QPXMEMTmp::Malloc(64);
  void* gap2 = QPXMEMTmp::Malloc(400);
  QPXMEMTmp::Malloc(64);
  Fill();
  QPXMEMTmp::Free(gap);
  QPXMEMTmp::Free(gap2);
  {
    QPXSwapGuard guard(guarded);
    QPXMEMTmp::Compress(400, nullptr);
    EXPECT_EQ(QPXMemHandles::Handles.entries[guarded - 1].value & QPXMemHandles::kGuard,
              QPXMemHandles::kGuard);
  }
  EXPECT_EQ(QPXMemHandles::GetPtr(guarded), gap);
  ExpectIntact(guarded);
  EXPECT_EQ(QPXMEMTmp::IsValid(orphan_at), 1);
  EXPECT_EQ(QPXMEMTmp::FindBase(orphan_at), orphan_at);  // did not move
}

TEST_F(CompressTest, DoesNothingWhenThereIsRoomOrLittleToGainOrNothingChanged) {
  // Room enough already: no work, no callback.
  QPXMEMTmp::Compress(100, Record);
  EXPECT_TRUE(g_calls.empty());

  // The untouched space is the largest block and everything: no gain.
  QPXMEMTmp::Compress(sdword(kHeap), Record);
  EXPECT_TRUE(g_calls.empty());

  // A compaction, then a second call with nothing changed in between.
  QPXMEMTmp::Malloc(64);
  void* gap = QPXMEMTmp::Malloc(400);
  const word h = Owned(64);
  QPXMEMTmp::Malloc(64);
  void* gap2 = QPXMEMTmp::Malloc(400);
  word pinned = Owned(64);
  QPXMem::ClrMovable(HAny<void>(pinned));
  Fill();
  QPXMEMTmp::Free(gap);
  QPXMEMTmp::Free(gap2);
  QPXMEMTmp::Compress(400, Record);
  EXPECT_FALSE(g_calls.empty());
  g_calls.clear();
  QPXMEMTmp::Compress(400, Record);
  EXPECT_TRUE(g_calls.empty());
  // Freeing a block that was not movable re-arms it (gap2 grows to 472).
  QPXMemHandles::FreePtr(pinned);
  QPXMEMTmp::Compress(500, Record);
  EXPECT_FALSE(g_calls.empty());
  ExpectIntact(h);
}

TEST_F(CompressTest, DiscardsVolatileMemoryFirstAndVolatileBlocksThatCannotMove) {
  void* big = nullptr;
  QPXMEMTmp::Malloc(64);
  void* gap = QPXMEMTmp::Malloc(400);
  void* small = QPXMEMTmp::Malloc(64);  // right behind the gap
  QPXMEMTmp::Malloc(64);
  QPXMEMTmp::MallocVolatile(big, 3000);
  ASSERT_EQ(QPXMem::SetVolatile(small), 1);  // key 1; big is key 0
  QPXMEMTmp::Malloc(64);
  void* gap2 = QPXMEMTmp::Malloc(400);
  QPXMEMTmp::Malloc(64);
  Fill();
  QPXMEMTmp::Free(gap);
  QPXMEMTmp::Free(gap2);
  // Before the walk: key 0 (big) is discarded, after which the largest
  // block holds 1.5 times the need. The walk then frees small, which sits
  // behind free space and cannot move.
  QPXMEMTmp::Compress(400, nullptr);
  EXPECT_EQ(big, nullptr);
  EXPECT_EQ(small, nullptr);
  EXPECT_EQ(core::VolatileCount(), 0u);
  EXPECT_GE(QPXMEMTmp::GetLargestBlock(), 3000u);
}

// The registry's own block slides in the same run as a volatile block
// whose owner is a pointer variable: that variable must end up at the new
// place, read from the registry after the registry itself has moved.
TEST_F(CompressTest, OwnerVariablesFollowBlocksThatSlideBehindTheRegistry) {
  QPXMEMTmp::Malloc(64);
  void* big = QPXMEMTmp::Malloc(3000);
  void* gap = QPXMEMTmp::Malloc(400);
  ASSERT_EQ(QPXMem::SetVolatile(big), 1);  // the registry lands behind gap
  const word h = Owned(96);
  void* v = QPXMemHandles::GetPtr(h);
  ASSERT_EQ(QPXMem::SetVolatile(v), 1);
  QPXMEMTmp::Malloc(64);
  void* gap2 = QPXMEMTmp::Malloc(400);
  QPXMEMTmp::Malloc(64);
  Fill();
  QPXMEMTmp::Free(gap);
  QPXMEMTmp::Free(gap2);
  // big goes first and merges with gap; then registry and h's block slide.
  QPXMEMTmp::Compress(400, nullptr);
  EXPECT_EQ(big, nullptr);
  ASSERT_EQ(core::VolatileCount(), 1u);
  EXPECT_EQ(v, QPXMemHandles::GetPtr(h));
  EXPECT_LT(v, gap);
  ExpectIntact(h);
  std::string why;
  EXPECT_TRUE(core::HeapSelfCheck(&why)) << why;
  QPXMem::ClrVolatile(v);
}

}  // namespace
