// Volatile memory and the recovery sequence: discarding under pressure
// nulls pointer owners and empties handle owners, the registration rules,
// the volatile allocator variants, and the order volatile memory, then
// clean-up hooks with the size, then with 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "heap_impl.h"
#include "internal.h"
#include "mem_qv9m.h"

namespace {

namespace core = qpx::core;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr dword kHeap = 64 * 1024;

class VolatileTest : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetForTests(kHeap); }
  void TearDown() override {
    std::string why;
    EXPECT_TRUE(core::HeapSelfCheck(&why)) << why;
  }
  // For owners that are locals of the test: check while they live, then
  // forget their keys.
  static void CheckAndForget() {
    std::string why;
    EXPECT_TRUE(core::HeapSelfCheck(&why)) << why;
    core::ResetForTests(kHeap);
  }
  // Takes the untouched space but `leave` bytes with one block.
  static void* FillLeaving(dword leave) { return QPXMEMTmp::Malloc(core::UntouchedSpace() - leave); }
};

TEST_F(VolatileTest, PressureDiscardsAPointerOwnersBlockAndNullsTheOwner) {
  void* v = nullptr;
  QPXMEMTmp::MallocVolatile(v, 30000);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(QPXMem::IsVolatile(v), 1);
  void* const old = v;
  FillLeaving(100);
  void* p = QPXMEMTmp::Malloc(20000);
  EXPECT_EQ(p, old);  // served from the discarded block's place
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(core::VolatileCount(), 0u);
}

TEST_F(VolatileTest, PressureEmptiesAHandleOwnerWhichStaysValid) {
  word h = QPX_NULL_HANDLE;
  QPXMemHandles::MallocPtr(h, 30000);
  QPXMem::SetSwapable(HAny<void>(h));
  ASSERT_EQ(QPXMem::SetVolatile(HAny<void>(h)), 1);
  EXPECT_EQ(QPXMem::IsSwapable(HAny<void>(h)), 0);  // volatile clears swapable
  FillLeaving(100);
  EXPECT_NE(QPXMEMTmp::Malloc(20000), nullptr);
  EXPECT_TRUE(QPXMemHandles::IsValid(h));
  EXPECT_EQ(QPXMemHandles::GetPtr(h), nullptr);
  EXPECT_EQ(core::VolatileCount(), 0u);
}

TEST_F(VolatileTest, DiscardingStartsAtTheRoundRobinPositionAndTakesMoreWhenNeeded) {
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  QPXMEMTmp::MallocVolatile(a, 8000);
  QPXMEMTmp::MallocVolatile(b, 8000);
  QPXMEMTmp::MallocVolatile(c, 8000);
  FillLeaving(100);
  // Any one block would do: the first request takes the key at position 0,
  // the next one the key at position 1 of what is left, [b, c].
  ASSERT_NE(QPXMEMTmp::Malloc(6000), nullptr);
  EXPECT_EQ(a, nullptr);
  EXPECT_NE(b, nullptr);
  ASSERT_NE(QPXMEMTmp::Malloc(6000), nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(b, nullptr);
  CheckAndForget();

  // No single block holds 14000, two neighbours do.
  core::ResetForTests(kHeap);
  a = b = nullptr;
  QPXMEMTmp::MallocVolatile(a, 8000);
  QPXMEMTmp::MallocVolatile(b, 8000);
  FillLeaving(100);
  EXPECT_NE(QPXMEMTmp::Malloc(14000), nullptr);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
}

TEST_F(VolatileTest, SetVolatileRefusesWhatItCannotKeep) {
  void* p = QPXMEMTmp::Malloc(64);
  ASSERT_EQ(QPXMem::SetVolatile(p), 1);
  EXPECT_EQ(QPXMem::SetVolatile(p), 0);  // already volatile: no second key
  EXPECT_EQ(core::VolatileCount(), 1u);
  void* none = nullptr;
  EXPECT_EQ(QPXMem::SetVolatile(none), 0);
  void* inside = static_cast<char*>(QPXMEMTmp::Malloc(64)) + 8;
  EXPECT_EQ(QPXMem::SetVolatile(inside), 0);
  EXPECT_EQ(QPXMem::SetVolatile(static_cast<void**>(nullptr)), 0);

  // The 65th key needs 1024 bytes of registry that the heap cannot give:
  // refused, and the block stays as it was.
  std::vector<void*> owners(65);
  for (int i = 0; i < 63; ++i) {
    owners[i] = QPXMEMTmp::Malloc(8);
    ASSERT_EQ(QPXMem::SetVolatile(owners[i]), 1);
  }
  FillLeaving(600);
  owners[64] = QPXMEMTmp::Malloc(8);
  ASSERT_NE(owners[64], nullptr);
  EXPECT_EQ(QPXMem::SetVolatile(owners[64]), 0);
  EXPECT_EQ(QPXMem::IsVolatile(owners[64]), 0);
  EXPECT_EQ(core::VolatileCount(), 64u);
  CheckAndForget();
}

TEST_F(VolatileTest, ClearingOrFreeingEndsTheRegistration) {
  void* p = QPXMEMTmp::Malloc(32);
  word h = QPX_NULL_HANDLE;
  QPXMemHandles::MallocPtr(h, 32);
  void* q = nullptr;
  QPXMEMTmp::MallocVolatile(q, 32);
  word k = QPX_NULL_HANDLE;
  QPXMemHandles::MallocPtr(k, 32);
  void* r = QPXMEMTmp::Malloc(32);
  ASSERT_EQ(QPXMem::SetVolatile(p), 1);
  ASSERT_EQ(QPXMem::SetVolatile(HAny<void>(h)), 1);
  ASSERT_EQ(QPXMem::SetVolatile(HAny<void>(k)), 1);
  ASSERT_EQ(QPXMem::SetVolatile(r), 1);
  EXPECT_EQ(core::VolatileCount(), 5u);

  QPXMem::ClrVolatile(p);
  QPXMem::ClrVolatile(HAny<void>(h));
  EXPECT_EQ(QPXMem::IsVolatile(p), 0);
  EXPECT_EQ(QPXMem::IsVolatile(QPXMemHandles::GetPtr(h)), 0);
  EXPECT_EQ(core::VolatileCount(), 3u);

  QPXMEMTmp::FreeVolatile(q);
  EXPECT_EQ(q, nullptr);
  QPXMemHandles::FreePtr(k);
  QPXMEMTmp::Free(r);
  EXPECT_EQ(core::VolatileCount(), 0u);
}

TEST_F(VolatileTest, ReallocVolatileKeepsTheRegistrationInPlaceWhenTheBlockMoves) {
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  QPXMEMTmp::ReallocVolatile(a, 16);  // null: allocates
  QPXMEMTmp::MallocVolatile(b, 16);
  QPXMEMTmp::MallocVolatile(c, 16);
  std::memset(b, 0x3C, 16);
  void* const old = b;
  QPXMEMTmp::ReallocVolatile(b, 4000);
  ASSERT_NE(b, old);
  EXPECT_EQ(static_cast<unsigned char*>(b)[15], 0x3C);
  EXPECT_EQ(QPXMem::IsVolatile(b), 1);
  EXPECT_EQ(QPXMEMTmp::IsValid(old), 0);
  const std::uintptr_t* keys = core::heap::RegistryKeys();
  ASSERT_EQ(core::VolatileCount(), 3u);
  EXPECT_EQ(keys[0], reinterpret_cast<std::uintptr_t>(&a));
  EXPECT_EQ(keys[1], reinterpret_cast<std::uintptr_t>(&b));
  EXPECT_EQ(keys[2], reinterpret_cast<std::uintptr_t>(&c));

  QPXMEMTmp::ReallocVolatile(c, 0);  // size 0: frees
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(core::VolatileCount(), 2u);
  CheckAndForget();
}

TEST_F(VolatileTest, RegistryStorageGrowsAndShrinksInStepsOf64Keys) {
  const dword empty = QPXMEMTmp::Memfree();
  std::vector<void*> owners(130);
  for (void*& p : owners) {
    p = QPXMEMTmp::Malloc(8);
    ASSERT_EQ(QPXMem::SetVolatile(p), 1);
  }
  EXPECT_EQ(QPXMem::GetPtrSize(core::heap::RegistryKeys()), 3u * 64 * 8);
  for (int i = 0; i < 70; ++i) QPXMem::ClrVolatile(owners[i]);
  EXPECT_EQ(QPXMem::GetPtrSize(core::heap::RegistryKeys()), 1u * 64 * 8);
  for (int i = 70; i < 130; ++i) QPXMem::ClrVolatile(owners[i]);
  EXPECT_EQ(core::heap::RegistryKeys(), nullptr);
  for (void* p : owners) QPXMEMTmp::Free(p);
  EXPECT_EQ(QPXMEMTmp::Memfree(), empty);  // nothing left behind
}

// --- the recovery sequence -----------------------------------------------------------

std::vector<std::string> g_log;
void* g_volatile = nullptr;
void* g_reserve = nullptr;
dword g_free_on = 0xFFFFFFFF;  // the argument on which hook B frees the reserve
bool g_echo = false;           // death-test children tell the parent on stderr

void Log(const std::string& line) {
  g_log.push_back(line);
  if (g_echo) std::fprintf(stderr, "hook %s\n", line.c_str());
}

void HookA(dword size) { Log("A " + std::to_string(size) + (g_volatile ? " volatile" : "")); }

void HookB(dword size) {
  Log("B " + std::to_string(size));
  if (size == g_free_on && g_reserve) {
    QPXMEMTmp::Free(g_reserve);
    g_reserve = nullptr;
  }
}

class RecoveryTest : public VolatileTest {
 protected:
  void SetUp() override {
    VolatileTest::SetUp();
    g_log.clear();
    g_volatile = g_reserve = nullptr;
    g_free_on = 0xFFFFFFFF;
    g_echo = false;
    QPXSystem::AddCleanUpHook(HookA);
    QPXSystem::AddCleanUpHook(HookB);
    QPXMEMTmp::MallocVolatile(g_volatile, 1000);
    g_reserve = QPXMEMTmp::Malloc(30000);
    FillLeaving(100);
  }
};

TEST_F(RecoveryTest, VolatileMemoryGoesFirstThenHooksWithTheSizeThenWithZero) {
  g_free_on = 0;
  EXPECT_NE(QPXMEMTmp::Malloc(20000), nullptr);
  // The volatile block was gone before the first hook ran; B's free on the
  // call with 0 ended the round.
  EXPECT_THAT(g_log, ElementsAre("A 20000", "B 20000", "A 0", "B 0"));
  EXPECT_EQ(g_volatile, nullptr);
}

TEST_F(RecoveryTest, TheFirstHookThatMakesRoomEndsTheRound) {
  g_free_on = 20000;
  QPXSystem::RemoveCleanUpHook(HookA);
  QPXSystem::AddCleanUpHook(HookA);  // now [B, A]
  EXPECT_NE(QPXMEMTmp::Malloc(20000), nullptr);
  EXPECT_THAT(g_log, ElementsAre("B 20000"));
}

TEST_F(RecoveryTest, WhenNothingHelpsTheShortageIsAFatalError) {
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(2, 1);
        g_echo = true;
        QPXMEMTmp::Malloc(50000);
      },
      ::testing::ExitedWithCode(1),
      HasSubstr("hook A 50000\nhook B 50000\nhook A 0\nhook B 0\n"
                "\n\nERROR: QPXMEMTmp::Malloc, There is not enough memory available.\n"
                "DEBUG: size: 50000\n\n"));
}

}  // namespace
