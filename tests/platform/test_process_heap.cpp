// The walkable process heap and the host's address map that the memory
// checks rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "extender/extender.h"

using namespace qpx::pc;

namespace {

struct Seen {
  std::vector<HeapWalkEntry> entries;
};

bool Collect(const HeapWalkEntry& e, void* context) {
  static_cast<Seen*>(context)->entries.push_back(e);
  return true;
}

// The entry at this address, or size -1 when the walk does not list it.
long SizeListed(const void* p, HeapWalkStatus* status = nullptr) {
  Seen seen;
  const HeapWalkStatus s = ProcessHeapWalk(Collect, &seen);
  if (status) *status = s;
  for (const HeapWalkEntry& e : seen.entries)
    if (e.address == p) return long(e.size);
  return -1;
}

TEST(ProcessHeap, TheWalkListsLiveAllocationsWithTheirSizes) {
  auto* a = static_cast<unsigned char*>(ProcessHeapAlloc(24));
  auto* b = static_cast<unsigned char*>(ProcessHeapAlloc(0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
  HeapWalkStatus status;
  EXPECT_EQ(SizeListed(a, &status), 24);
  EXPECT_EQ(status, HeapWalkStatus::kOk);
  EXPECT_EQ(SizeListed(b), 0);

  for (int i = 0; i < 24; ++i) a[i] = static_cast<unsigned char>(i * 5);
  const void* old_address = a;
  auto* grown = static_cast<unsigned char*>(ProcessHeapRealloc(a, 100000));
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 24; ++i) ASSERT_EQ(grown[i], i * 5) << i;
  EXPECT_EQ(SizeListed(grown), 100000);
  if (grown != old_address) {
    EXPECT_EQ(SizeListed(old_address), -1);
  }

  ProcessHeapFree(grown);
  ProcessHeapFree(b);
  EXPECT_EQ(SizeListed(grown), -1);
  EXPECT_EQ(SizeListed(b), -1);
  ProcessHeapFree(nullptr);
  EXPECT_EQ(ProcessHeapWalk(nullptr, nullptr), HeapWalkStatus::kOk);
}

TEST(ProcessHeap, AVisitorCanStopTheWalk) {
  void* p[3] = {ProcessHeapAlloc(1), ProcessHeapAlloc(2), ProcessHeapAlloc(3)};
  int calls = 0;
  auto stop_at_first = [](const HeapWalkEntry&, void* context) {
    ++*static_cast<int*>(context);
    return false;
  };
  EXPECT_EQ(ProcessHeapWalk(stop_at_first, &calls), HeapWalkStatus::kOk);
  EXPECT_EQ(calls, 1);
  for (void* q : p) ProcessHeapFree(q);
}

// A write just before a block breaks its header: the walk stops there with
// "bad node", and the heap refuses to free or resize the block rather than
// hand a broken header to the C library.
TEST(ProcessHeap, DamageBeforeABlockIsABadNode) {
  auto* before = static_cast<unsigned char*>(ProcessHeapAlloc(16));
  auto* victim = static_cast<unsigned char*>(ProcessHeapAlloc(16));
  victim[-1] ^= 0x01;
  HeapWalkStatus status;
  EXPECT_EQ(SizeListed(before, &status), 16) << "entries before it are still seen";
  EXPECT_EQ(status, HeapWalkStatus::kBadNode);
  EXPECT_EQ(SizeListed(victim), -1);
  EXPECT_EQ(ProcessHeapRealloc(victim, 64), nullptr);
  ProcessHeapFree(victim);  // refused: nothing happens
  victim[-1] ^= 0x01;
  EXPECT_EQ(SizeListed(victim, &status), 16);
  EXPECT_EQ(status, HeapWalkStatus::kOk);

  // A stranger's pointer is never taken for a block.
  alignas(16) unsigned char stranger[64] = {};
  EXPECT_EQ(ProcessHeapRealloc(stranger + 32, 8), nullptr);
  ProcessHeapFree(stranger + 32);
  ProcessHeapFree(victim);
  ProcessHeapFree(before);
  EXPECT_EQ(ProcessHeapWalk(nullptr, nullptr), HeapWalkStatus::kOk);
}

// In a process of its own (the death test re-runs the binary), before
// anything was allocated.
TEST(ProcessHeapDeathTest, AHeapNeverUsedIsNotInitialized) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ProcessHeapWalk(nullptr, nullptr) == HeapWalkStatus::kNotInitialized ? 3 : 4),
              testing::ExitedWithCode(3), "");
}

TEST(ProcessHeap, ThreadsShareTheHeap) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      std::vector<void*> mine;
      for (int i = 0; i < 2000; ++i) {
        mine.push_back(ProcessHeapAlloc(std::size_t(i % 97)));
        if (i % 3 == 0) {
          ProcessHeapFree(mine.back());
          mine.pop_back();
        }
      }
      for (void* p : mine) ProcessHeapFree(p);
    });
  }
  for (auto& t : threads) t.join();
  Seen seen;
  EXPECT_EQ(ProcessHeapWalk(Collect, &seen), HeapWalkStatus::kOk);
  EXPECT_TRUE(seen.entries.empty());
}

int g_global = 0;

TEST(AddressMap, StackImagesAndTheTopOfUserSpace) {
  int local = 0;
  std::uintptr_t low = 0, high = 0;
  ASSERT_TRUE(GetThreadStack(&low, &high));
  const auto here = reinterpret_cast<std::uintptr_t>(&local);
  EXPECT_TRUE(here >= low && here < high);

  std::uintptr_t begin = 0, end = 0;
  const auto global = reinterpret_cast<std::uintptr_t>(&g_global);
  ASSERT_TRUE(FindImageSegment(global, &begin, &end));
  EXPECT_TRUE(global >= begin && global < end);
  EXPECT_TRUE(FindImageSegment(reinterpret_cast<std::uintptr_t>(&ProcessHeapAlloc), nullptr, nullptr))
      << "the platform library's code";
  EXPECT_FALSE(FindImageSegment(here, nullptr, nullptr)) << "the stack is no image";
  void* dynamic = std::malloc(1 << 20);
  EXPECT_FALSE(FindImageSegment(reinterpret_cast<std::uintptr_t>(dynamic), nullptr, nullptr));
  std::free(dynamic);

  EXPECT_GT(UserAddressTop(), high);
  EXPECT_LT(UserAddressTop(), ~std::uintptr_t(0));
}

}  // namespace
