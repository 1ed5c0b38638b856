// The handle table and the typed handles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::ExitedWithCode;
using H = QPXMemHandles;

// These tests drive the handle table through its static calls and through the typed handles HAny,
// HSimple and HClass, and compare entries, counters and flags after each step. A handle is a
// 1-based number whose entry sits at index handle - 1, and removed entries go onto a free chain
// that later calls draw from first. Freeing a block and removing its handle are separate steps, so
// an entry can be valid yet empty. Table, heap and counters are global, so SetUp gives each test a
// fresh 1 MB heap, and expected numbers such as handle 1 depend on that.
class Handles : public ::testing::Test {
 protected:
  void SetUp() override { qpx::core::ResetForTests(1u << 20); }
  static word Malloc(dword size) {
    word h = QPX_NULL_HANDLE;
    H::MallocPtr(h, size);
    return h;
  }
  static bool Swapable(word h) { return QPXMem::IsSwapable(HAny<void>(h)) != 0; }
  // Movable blocks are the only ones that can be made swapable.
  static bool Movable(word h) {
    // The probe sets the flag, reads back whether it took, and clears it only if it was clear
    // before, so the block's state stays as found.
    const bool was = Swapable(h);
    QPXMem::SetSwapable(HAny<void>(h));
    const bool is = Swapable(h);
    if (!was) QPXMem::ClrSwapable(HAny<void>(h));
    return is;
  }
};

// The 8-byte alignment lets these addresses pass the table's alignment check. Aliases to them use
// no heap block, so a test can fill the whole table.
alignas(8) std::uint64_t g_slots[8];

TEST_F(Handles, NumberedFromOneAndReusedLastFreedFirst) {
  word h[5];
  for (int i = 0; i < 5; ++i) {
    h[i] = Malloc(16);
    EXPECT_EQ(h[i], i + 1);
  }
  for (int i : {2, 4}) {  // handles 3, then 5
    // FreePtr goes first because RemoveHandle gives up only the entry and sets the variable to
    // null, after which the block can't be reached by handle.
    H::FreePtr(h[i]);
    H::RemoveHandle(h[i]);
    EXPECT_EQ(h[i], QPX_NULL_HANDLE);
  }
  // Entry 5 was freed last and heads the chain, with 3 behind it. Once both are taken the chain is
  // empty and a new entry, 6, is opened.
  EXPECT_EQ(Malloc(16), 5);
  EXPECT_EQ(Malloc(16), 3);
  EXPECT_EQ(Malloc(16), 6);
  EXPECT_EQ(H::Check(), 1);
}

TEST_F(Handles, GrowsIn16384StepsKeepingHandles) {
  for (dword i = 0; i < 16384; ++i) ASSERT_EQ(H::CreateAlias(&g_slots[i % 8]), i + 1);
  EXPECT_EQ(H::Handles.capacity, 16384);
  // All 16384 entries are in use, so this one call makes the table grow. Old handles must still
  // resolve to the same addresses afterwards.
  const word last = H::CreateAlias(&g_slots[3]);
  EXPECT_EQ(last, 16385);
  EXPECT_EQ(H::Handles.capacity, 32768);
  EXPECT_EQ(H::Handles.used, 16385);
  EXPECT_EQ(H::GetPtr(1), &g_slots[0]);
  // 16383 % 8 is 7, so the last handle before the growth must give slot 7.
  EXPECT_EQ(H::GetPtr(16384), &g_slots[16383 % 8]);
  EXPECT_EQ(H::GetPtr(last), &g_slots[3]);
}

// The 16-bit capacity ends at 65535 entries and 0xFFFF is the null handle:
// 0xFFFE is the last handle there is.
TEST_F(Handles, RunningOutIsAFatalStop) {
  // The child points standard output at standard error because the matcher reads only the latter,
  // and flushes first so that earlier buffered text stays out of it. Capacity goes 16384, 32768,
  // 49152 and then stops at 65535, as 65536 doesn't fit 16 bits. Codes 2 to 4 tell a wrong handle,
  // a wrong capacity and a missing stop apart from the expected 1.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        for (dword i = 0; i < 0xFFFE; ++i)
          if (H::CreateAlias(&g_slots[0]) != i + 1) std::exit(2);
        if (H::Handles.capacity != 0xFFFF) std::exit(3);
        H::CreateAlias(&g_slots[0]);
        std::exit(4);
      },
      ExitedWithCode(1), "\n\nERROR: QPXMemHandles, no more handles available.\n\n");
  // In debugger mode the caller gets the null handle and the table is unchanged.
  EXPECT_EXIT(
      {
        QPXSystem::IsNT = 1;
        for (dword i = 0; i < 0xFFFE; ++i) H::CreateAlias(&g_slots[0]);
        const word h = H::AddPtr(&g_slots[1]);
        std::exit(h == QPX_NULL_HANDLE && H::Handles.used == 0xFFFE && H::Check() ? 0 : 5);
      },
      ExitedWithCode(0), "");
}

TEST_F(Handles, AddPtrMarksMovableAddCheckPtrReusesWithoutMarking) {
  void* owned = QPXMEMTmp::Malloc(32);
  const word a = H::AddPtr(owned);
  EXPECT_TRUE(Movable(a));

  void* foreign = QPXMEMTmp::Malloc(32);
  const word alias = H::CreateAlias(foreign);
  // The address is already in the table, so its handle comes back and no entry is added. The entry
  // also stays unmovable, as CreateAlias made it.
  EXPECT_EQ(H::AddCheckPtr(foreign), alias);
  EXPECT_FALSE(Movable(alias));
  EXPECT_EQ(H::Handles.used, 2);

  void* fresh = QPXMEMTmp::Malloc(32);
  // An address the table doesn't know gets a new entry, marked movable as AddPtr would do. The
  // second call below then finds that entry.
  const word f = H::AddCheckPtr(fresh);
  EXPECT_EQ(f, 3);
  EXPECT_TRUE(Movable(f));
  EXPECT_EQ(H::AddCheckPtr(fresh), f);
}

TEST_F(Handles, FreePtrEmptiesTheEntryOnceAndKeepsTheHandle) {
  const word h = Malloc(64);
  ASSERT_NE(H::GetPtr(h), nullptr);
  const sdword frees = QPXMem::FreeCount;
  H::FreePtr(h);
  EXPECT_EQ(QPXMem::FreeCount, frees + 1);
  EXPECT_EQ(H::GetPtr(h), nullptr);
  EXPECT_TRUE(H::IsValid(h));
  H::FreePtr(h);  // empty: nothing
  EXPECT_EQ(QPXMem::FreeCount, frees + 1);
  // Empty -> resident again.
  alignas(8) static char other[8];
  // SetPtr accepts an entry that is valid but empty, even with an address outside the heap.
  EXPECT_EQ(H::SetPtr(h, other), 1);
  EXPECT_EQ(H::GetPtr(h), other);
}

TEST_F(Handles, InvalidAndFreeEntriesAreLeftAlone) {
  word a = Malloc(8);
  word b = Malloc(8);
  // RemoveHandle nulls only the variable it is given, so this copy still holds 1 after the entry
  // is gone.
  word stale = a;
  H::FreePtr(a);
  H::RemoveHandle(a);
  // Removing again, through another copy or an alias call, must not put
  // entry 1 on the chain a second time.
  H::RemoveHandle(stale);
  word stale2 = 1;
  H::RemoveAlias(stale2);
  H::FreePtr(1);
  EXPECT_EQ(stale, QPX_NULL_HANDLE);
  EXPECT_EQ(H::SetPtr(1, &g_slots[0]), 0);  // free entry
  // 0 lies below the first handle, 0xFFFF is the null handle, and 77 is beyond the two entries
  // used so far.
  for (word bad : {word(0), word(0xFFFF), word(77)}) {
    word h = bad;
    H::RemoveHandle(h);
    H::FreePtr(bad);
    H::ReallocPtr(bad, 16);
    EXPECT_EQ(H::SetPtr(bad, &g_slots[0]), 0);
    EXPECT_EQ(H::GetPtr(bad), nullptr);
  }
  EXPECT_EQ(H::Check(), 1);
  // Had entry 1 been chained twice, the second Malloc would return 1 again instead of opening
  // entry 3.
  EXPECT_EQ(Malloc(8), 1);
  EXPECT_EQ(Malloc(8), 3);
  EXPECT_NE(H::GetPtr(b), nullptr);
}

TEST_F(Handles, MisalignedAddressesAreRefused) {
  char* base = reinterpret_cast<char*>(&g_slots[0]);
  EXPECT_EQ(H::CreateAlias(base + 1), QPX_NULL_HANDLE);
  EXPECT_EQ(H::AddPtr(base + 2), QPX_NULL_HANDLE);
  const word h = H::CreateAlias(base);
  // A refused SetPtr must leave the earlier address in place. Low bits of an entry's value carry
  // flags such as kGuard, so an address may not use them.
  EXPECT_EQ(H::SetPtr(h, base + 3), 0);
  EXPECT_EQ(H::GetPtr(h), base);
}

TEST_F(Handles, ReallocPtrKeepsDataAndClearsSwapable) {
  const word h = Malloc(64);
  QPXMem::SetSwapable(HAny<void>(h));
  ASSERT_TRUE(Swapable(h));
  std::memset(H::GetPtr(h), 0x5A, 64);
  H::ReallocPtr(h, 4096);
  // The new block must be marked swapable again by the caller if that is wanted. The entry itself
  // stays movable, as checked below.
  EXPECT_FALSE(Swapable(h));
  EXPECT_GE(QPXMem::GetPtrSize(H::GetPtr(h)), 4096u);
  const auto* p = static_cast<const unsigned char*>(H::GetPtr(h));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0x5A);
  EXPECT_TRUE(Movable(h));
  // Size 0 frees the block but keeps the handle, so the next call can allocate under the same
  // number.
  H::ReallocPtr(h, 0);
  EXPECT_EQ(H::GetPtr(h), nullptr);
  H::ReallocPtr(h, 16);  // empty -> resident
  EXPECT_NE(H::GetPtr(h), nullptr);
}

TEST_F(Handles, VolatileRegistrationFollowsTheHandle) {
  const word kept = Malloc(32);
  ASSERT_EQ(QPXMem::SetVolatile(HAny<void>(kept)), 1);
  H::ReallocPtr(kept, 2048);  // re-registered under the same handle
  EXPECT_EQ(QPXMem::IsVolatile(H::GetPtr(kept)), 1);
  // A count of 1 shows that the old block's registration was replaced; a leftover one would make
  // it 2.
  EXPECT_EQ(qpx::core::VolatileCount(), 1u);

  H::FreePtr(kept);
  EXPECT_EQ(qpx::core::VolatileCount(), 0u);

  word removed = Malloc(32);
  ASSERT_EQ(QPXMem::SetVolatile(HAny<void>(removed)), 1);
  void* block = H::GetPtr(removed);
  H::RemoveHandle(removed);  // the block stays, but no longer under a dead handle
  EXPECT_EQ(qpx::core::VolatileCount(), 0u);
  EXPECT_EQ(QPXMem::IsVolatile(block), 0);
  // No handle leads to this block any more, so it is freed by the address saved before the
  // removal.
  QPXMEMTmp::Free(block);
  std::string why;
  EXPECT_TRUE(qpx::core::HeapSelfCheck(&why)) << why;
}

TEST_F(Handles, TypedResizeAndRelease) {
  HAny<byte> h;
  // With no block to release, resize(0) reports false; on a set handle, as further down, it
  // releases the block and reports true.
  EXPECT_FALSE(h.resize(0));
  EXPECT_EQ(h.handle, QPX_NULL_HANDLE);
  EXPECT_TRUE(h.resize(100));
  EXPECT_TRUE(h.isSet());
  EXPECT_TRUE(h.resize(300));
  EXPECT_GE(QPXMem::GetPtrSize(h.ptr()), 300u);
  EXPECT_TRUE(h.resize(0));
  EXPECT_EQ(h.handle, QPX_NULL_HANDLE);
  EXPECT_EQ(h.ptr(), nullptr);

  HSimple<std::uint64_t> wide;
  // 0x40000000 elements of 8 bytes are 0x200000000 bytes, which would wrap to 0 in a dword, so the
  // limit has to be tested before the product is used as a size.
  EXPECT_FALSE(wide.resizeCount(0x40000000u));  // 8 GB does not fit a block size
  EXPECT_EQ(wide.handle, QPX_NULL_HANDLE);
  EXPECT_TRUE(wide.resizeCount(4));
  wide[3] = 7;
  EXPECT_EQ(wide.ptr()[3], 7u);
  wide.release();
  EXPECT_EQ(wide.handle, QPX_NULL_HANDLE);
  EXPECT_EQ(H::Check(), 1);
}

struct Base {
  virtual ~Base() = default;
};
// Shared by the destructors of Derived and Managed; a test that checks it must set it to 0 first.
int g_destroyed = 0;
struct Derived : Base {
  ~Derived() override { ++g_destroyed; }
};
// A game's own class made the managed way; the padding makes it larger
// than its base, as derived objects are.
struct Managed : QPXManaged, Base {
  explicit Managed(int v) : value(v) {}
  ~Managed() override { ++g_destroyed; }
  int value;
  char pad[40] = {};
};

TEST_F(Handles, ClassHandleDestroyRunsTheVirtualDestructor) {
  g_destroyed = 0;
  HClass<Base> none = HClass<Base>::adopt(nullptr);
  EXPECT_EQ(none.handle, QPX_NULL_HANDLE);

  auto* object = new Derived;  // a plain new: not in the managed heap
  HClass<Base> owner = HClass<Base>::adopt(object);
  EXPECT_EQ(owner.ptr(), object);
  // adoptChecked finds the entry already holding this address. A second entry for one object would
  // leave a dangling handle after destroy().
  EXPECT_EQ(HClass<Base>::adoptChecked(object).handle, owner.handle);
  // Saved now because destroy() sets the handle to null.
  const word number = owner.handle;
  owner.destroy();
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(owner.handle, QPX_NULL_HANDLE);
  owner.destroy();  // null: nothing
  EXPECT_EQ(g_destroyed, 1);
  HClass<Base> again = HClass<Base>::adopt(new Derived);
  EXPECT_EQ(again.handle, number);  // the entry was freed
  again.destroy();
}

// Every way of making an object owned through a handle ends through
// destroy(): the destructor runs once, the block goes back to the heap and
// the entry to the free chain.
TEST_F(Handles, DestroyEndsManagedObjectsOfEveryMaking) {
  struct Plain {
    int a, b;
  };
  const auto made_and_ended = [&](const char* what, auto make, int destructors) {
    SCOPED_TRACE(what);
    g_destroyed = 0;
    // Mallocs minus frees is the number of live blocks. Comparing it before and after works
    // whatever earlier cases allocated.
    const sdword live = QPXMem::MallocCount - QPXMem::FreeCount;
    auto h = make();
    ASSERT_TRUE(h.isSet());
    EXPECT_GE(QPXMem::MallocCount - QPXMem::FreeCount, live + 1);
    const word number = h.handle;
    h.destroy();
    EXPECT_EQ(h.handle, QPX_NULL_HANDLE);
    EXPECT_EQ(g_destroyed, destructors);
    EXPECT_EQ(QPXMem::MallocCount - QPXMem::FreeCount, live);
    // NextFree holds the index, not the handle: ending handle 1 must leave 0 there, which shows
    // this entry heads the chain.
    EXPECT_EQ(H::NextFree, word(number - 1));
    std::string why;
    EXPECT_TRUE(qpx::core::HeapSelfCheck(&why)) << why;
  };
  made_and_ended("make", [] { return HClass<Base>(HClass<Managed>::make(7)); }, 1);
  made_and_ended("adopt(new)", [] { return HClass<Base>::adopt(new Managed(8)); }, 1);
  // Plain has no counting destructor, so 0 is expected while block and entry must still be given
  // back.
  made_and_ended("plain data", [] { return HClass<Plain>::make(Plain{1, 2}); }, 0);
  made_and_ended("swapable", [] {
    HClass<Base> h = HClass<Managed>::make(9);
    QPXMem::SetSwapable(HAny<void>(h.handle));
    return h;
  }, 1);
  made_and_ended("volatile", [] {
    HClass<Base> h = HClass<Managed>::make(10);
    EXPECT_EQ(QPXMem::SetVolatile(HAny<void>(h.handle)), 1);
    return h;
  }, 1);
  EXPECT_EQ(qpx::core::VolatileCount(), 0u);  // no registration outlives its block

  HClass<Managed> made = HClass<Managed>::make(11);
  EXPECT_EQ(made->value, 11);
  EXPECT_TRUE(Movable(made.handle));
  made.destroy();
}

TEST_F(Handles, DestroyOfASwappedOutObjectReadsItBackFirst) {
  qpx::test::TempDir dir;  // the swap directory goes there
  g_destroyed = 0;
  HClass<Managed> h = HClass<Managed>::make(12);
  QPXMem::SetSwapable(HAny<void>(h.handle));
  // Swapping out is forced directly on the entry, so the test needn't create memory pressure. The
  // assertion after it makes sure destroy() really starts from a swapped-out object, whose virtual
  // destructor can't run until the data is back.
  H::Handles.entries[h.handle - 1].swapOut();
  ASSERT_TRUE(H::Handles.entries[h.handle - 1].isSwapped());
  h.destroy();
  EXPECT_EQ(g_destroyed, 1);
}

TEST_F(Handles, MakeAfterShutDownGivesTheEmptyHandle) {
  // The shut-down state is global, and later tests rely on SetUp to start over.
  QPXSystem::DeinitSystem();
  g_destroyed = 0;
  HClass<Managed> h = HClass<Managed>::make(1);
  EXPECT_EQ(h.handle, QPX_NULL_HANDLE);
  EXPECT_EQ(HClass<Managed>::adopt(new Managed(2)).handle, QPX_NULL_HANDLE);
  EXPECT_EQ(g_destroyed, 0);
}

TEST_F(Handles, SwapGuardsNest) {
  word h = Malloc(64);
  QPXMem::SetSwapable(HAny<void>(h));
  void* p = H::GetPtr(h);
  auto guarded = [&] { return (H::Handles.entries[h - 1].value & H::kGuard) != 0; };
  {
    // The outer guard takes the swapable flag away and sets the guard bit. The inner one finds the
    // entry already guarded, so its end must change nothing; only the outer one restores the flag.
    QPXSwapGuard outer(h);
    EXPECT_FALSE(Swapable(h));
    EXPECT_TRUE(guarded());
    EXPECT_EQ(H::GetPtr(h), p);  // bit 1 never shows in an address
    {
      QPXSwapGuard inner(h);
      EXPECT_TRUE(guarded());
    }
    EXPECT_FALSE(Swapable(h));
    EXPECT_TRUE(guarded());
  }
  EXPECT_TRUE(Swapable(h));
  EXPECT_FALSE(guarded());

  // A guard over a handle that is freed or removed meanwhile leaves the entry alone.
  {
    QPXSwapGuard g(h);
    // The entry's value is now 0, and the ending guard must not write the swapable flag back into
    // it.
    H::FreePtr(h);
  }
  EXPECT_EQ(H::Handles.entries[h - 1].value, 0u);
  {
    QPXSwapGuard g(h);
    // A copy is passed because RemoveHandle nulls its argument, while h keeps the number.
    word copy = h;
    H::RemoveHandle(copy);
  }
  EXPECT_EQ(H::Check(), 1);
  word none = QPX_NULL_HANDLE;
  { QPXSwapGuard g(none); }
}

}  // namespace
