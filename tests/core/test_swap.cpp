// Swapping to disk: swap numbers and entries, the files and the debug
// lines, swap-in on GetPtr, freeing and removing swapped-out handles, the
// blocks the recovery sequence and compaction choose, failed writes and
// short reads, and the shutdown. Every test works in its own directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal.h"
#include "mem_qv9m.h"
#include "swap_internal.h"
#include "tests/support/temp_dir.h"

namespace {

namespace core = qpx::core;
namespace fs = std::filesystem;
using H = QPXMemHandles;
using ::testing::ExitedWithCode;

constexpr dword kHeap = 16 * 1024;

std::uintptr_t EntryOf(word h) { return H::Handles.entries[h - 1].value; }
bool IsSwappedOut(word h) { return H::Handles.entries[h - 1].isSwapped(); }

byte Pattern(byte seed, dword i) { return byte(seed + i * 7u + (i >> 8)); }

// A handle-owned block of `size` bytes filled from `seed`.
word NewBlock(dword size, byte seed, bool swapable = true) {
  word h = QPX_NULL_HANDLE;
  H::MallocPtr(h, size);
  auto* p = static_cast<byte*>(H::GetPtr(h));
  for (dword i = 0; i < size; ++i) p[i] = Pattern(seed, i);
  if (swapable) QPXMem::SetSwapable(HAny<void>(h));
  return h;
}

// GetPtr (swapping in) and compare every byte.
bool Intact(word h, dword size, byte seed) {
  const auto* p = static_cast<const byte*>(H::GetPtr(h));
  if (!p) return false;
  for (dword i = 0; i < size; ++i)
    if (p[i] != Pattern(seed, i)) return false;
  return true;
}

// Takes all but `leave` bytes of the untouched space with a raw block.
void* FillUp(dword leave) {
  const dword room = core::UntouchedSpace();
  return room > leave + 16 ? QPXMEMTmp::Malloc(room - leave - 8) : nullptr;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> SwapFiles(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir / "SWAP")) return names;
  for (const auto& e : fs::directory_iterator(dir / "SWAP")) names.push_back(e.path().filename());
  return names;
}

void StdoutToStderr() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

class Swap : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetForTests(kHeap); }
  void TearDown() override {
    std::string why;
    EXPECT_TRUE(core::HeapSelfCheck(&why)) << why;
  }
  qpx::test::TempDir dir_;
};

TEST_F(Swap, NumbersFilesEntriesAndTheWayBack) {
  const std::string log = (dir_.path() / "debug.log").string();
  qpx::test::ScopedEnv debug_output("QPX_DEBUG_OUTPUT", log.c_str());
  const word a = NewBlock(64, 1);
  const word b = NewBlock(20, 2);

  H::Handles.entries[a - 1].swapOut();
  EXPECT_EQ(EntryOf(a), 1u) << "swap number 0";
  ASSERT_TRUE(fs::exists(dir_.path() / "SWAP/00000000.SWP"));
  const std::string bytes = ReadAll(dir_.path() / "SWAP/00000000.SWP");
  ASSERT_EQ(bytes.size(), 64u) << "exactly the block's data";
  for (dword i = 0; i < 64; ++i) ASSERT_EQ(byte(bytes[i]), Pattern(1, i)) << i;

  H::Handles.entries[b - 1].swapOut();
  EXPECT_EQ(EntryOf(b), 3u) << "swap number 1";
  EXPECT_EQ(fs::file_size(dir_.path() / "SWAP/00000001.SWP"), 24u) << "the block size";

  EXPECT_TRUE(Intact(a, 64, 1));
  EXPECT_FALSE(fs::exists(dir_.path() / "SWAP/00000000.SWP")) << "deleted once read";
  EXPECT_FALSE(IsSwappedOut(a));
  EXPECT_EQ(QPXMem::IsSwapable(HAny<void>(a)), 0) << "stays in until marked again";
  EXPECT_EQ(H::Handles.entries[a - 1].value & H::kGuard, 0u);

  // Marked again, it goes again, under a new number.
  QPXMem::SetSwapable(HAny<void>(a));
  H::Handles.entries[a - 1].swapOut();
  EXPECT_EQ(EntryOf(a), 5u);
  EXPECT_TRUE(Intact(a, 64, 1));
  EXPECT_TRUE(Intact(b, 20, 2));
  EXPECT_TRUE(SwapFiles(dir_.path()).empty());
  EXPECT_EQ(ReadAll(log),
            "Swap 00000000.swp (64) out.\nSwap 00000001.swp (24) out.\n"
            "Swap 00000000.swp (64) in.\nSwap 00000002.swp (64) out.\n"
            "Swap 00000002.swp (64) in.\nSwap 00000001.swp (24) in.\n");
}

// Only a resident block that its entry alone holds goes, and never one a
// swap guard holds.
TEST_F(Swap, SwapOutLeavesWhatItMustNotTake) {
  const word pinned = NewBlock(32, 3, false);
  QPXMem::ClrMovable(HAny<void>(pinned));
  const word aliased = NewBlock(32, 4);
  word alias = H::CreateAlias(H::GetPtr(aliased));
  word guarded = NewBlock(32, 5);
  void* raw = QPXMEMTmp::Malloc(32);
  const word foreign = H::CreateAlias(raw);
  {
    QPXSwapGuard guard(guarded);
    QPXMem::SetSwapable(HAny<void>(guarded));  // marked again inside the guard
    for (word h : {pinned, aliased, alias, guarded, foreign}) H::Handles.entries[h - 1].swapOut();
    for (word h : {pinned, aliased, alias, guarded, foreign}) EXPECT_FALSE(IsSwappedOut(h)) << h;
  }
  EXPECT_TRUE(SwapFiles(dir_.path()).empty());
  EXPECT_EQ(core::SwapCounterForTests(), 0u);
  H::RemoveAlias(alias);
  H::Handles.entries[aliased - 1].swapOut();
  EXPECT_TRUE(IsSwappedOut(aliased)) << "once the alias is gone";
  EXPECT_TRUE(Intact(aliased, 32, 4));
  QPXMEMTmp::Free(raw);
}

TEST_F(Swap, FreeingOrRemovingASwappedOutHandleDeletesItsFile) {
  for (const bool remove : {false, true}) {
    core::ResetForTests(kHeap);
    word h = NewBlock(40, 6);
    H::Handles.entries[h - 1].swapOut();
    ASSERT_TRUE(fs::exists(dir_.path() / "SWAP/00000000.SWP"));
    if (remove) {
      H::RemoveHandle(h);
      EXPECT_EQ(h, QPX_NULL_HANDLE);
    } else {
      H::FreePtr(h);
      EXPECT_EQ(EntryOf(h), 0u) << "empty";
      EXPECT_TRUE(H::IsValid(h));
      EXPECT_EQ(H::GetPtr(h), nullptr);
    }
    EXPECT_TRUE(SwapFiles(dir_.path()).empty()) << (remove ? "RemoveHandle" : "FreePtr");
  }
  // Swap numbers with bit 1 set are not taken for guard bits.
  core::ResetForTests(kHeap);
  const word a = NewBlock(16, 7), b = NewBlock(16, 8), c = NewBlock(16, 9), d = NewBlock(16, 10);
  for (word h : {a, b, c, d}) H::Handles.entries[h - 1].swapOut();
  H::FreePtr(d);  // number 3
  EXPECT_EQ(SwapFiles(dir_.path()).size(), 3u);
  EXPECT_TRUE(Intact(c, 16, 9));  // number 2, still there
  EXPECT_TRUE(Intact(a, 16, 7));
  EXPECT_TRUE(Intact(b, 16, 8));
}

// The recovery sequence: the first single swapable block that holds the
// request, else the first run of adjacent free-or-swapable blocks that
// does, swapped out only as far as needed.
TEST_F(Swap, RecoveryTakesTheFirstSingleBlockElseTheFirstAdjacentRun) {
  struct Case {
    const char* name;
    std::vector<std::pair<dword, bool>> blocks;  // size, swapable
    dword request;
    std::vector<bool> swapped;
  } cases[] = {
      {"first single that holds it",
       {{2000, true}, {100, false}, {3000, true}, {100, false}, {3000, true}},
       2500,
       {false, false, true, false, false}},
      {"adjacent pair",
       {{2000, true}, {2000, true}, {2000, true}, {100, false}, {3000, true}},
       3500,
       {true, true, false, false, false}},
      {"a run through a free block",
       {{1600, true}, {800, false}, {1600, true}, {100, false}, {3000, true}},
       3500,
       {true, false, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ResetForTests(kHeap);
    std::vector<word> handles;
    byte seed = 20;
    for (const auto& [size, swapable] : c.blocks) handles.push_back(NewBlock(size, seed++, swapable));
    if (std::string(c.name) == "a run through a free block") {
      H::FreePtr(handles[1]);  // leaves a free block between the two
      H::RemoveHandle(handles[1]);
    }
    ASSERT_NE(FillUp(64), nullptr);
    void* p = QPXMEMTmp::Malloc(c.request);
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (!H::IsValid(handles[i])) continue;
      EXPECT_EQ(IsSwappedOut(handles[i]), c.swapped[i]) << "block " << i;
    }
    QPXMEMTmp::Free(p);
    seed = 20;
    for (std::size_t i = 0; i < handles.size(); ++i, ++seed) {
      if (!H::IsValid(handles[i])) continue;
      EXPECT_TRUE(Intact(handles[i], c.blocks[i].first, seed)) << i;
    }
  }
}

// The clean-up hook list is an MArray the heap reads during recovery: were
// it swapped out, the next recovery would need memory to read it.
void NoOpHook(dword) {}

TEST_F(Swap, RecoveryNeverSwapsTheHookList) {
  QPXSystem::AddCleanUpHook(NoOpHook);  // its block comes first, and is swapable
  const word a = NewBlock(1000, 30);
  const word b = NewBlock(1000, 31);
  ASSERT_NE(FillUp(32), nullptr);
  void* p = QPXMEMTmp::Malloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(IsSwappedOut(a));
  void* q = QPXMEMTmp::Malloc(1000);  // recovery again: the hooks are read again
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(IsSwappedOut(b));
  EXPECT_EQ(QPXSystem::ContainsCleanUpHook(NoOpHook), 1);
  QPXSystem::RemoveCleanUpHook(NoOpHook);
}

TEST_F(Swap, CompactionSwapsOutSwapableBlocksBehindAFreeOne) {
  word gap1 = NewBlock(400, 40, false);
  const word s1 = NewBlock(300, 41);
  const word s2 = NewBlock(300, 42);
  void* pinned = QPXMEMTmp::Malloc(64);  // raw: not movable
  word gap2 = NewBlock(400, 43, false);
  const word keep = NewBlock(300, 44, false);
  void* rest = FillUp(16);
  HAny<void>(gap1).release();
  HAny<void>(gap2).release();
  QPXMEMTmp::Compress(sdword(kHeap), nullptr);
  EXPECT_TRUE(IsSwappedOut(s1));
  EXPECT_TRUE(IsSwappedOut(s2));
  EXPECT_FALSE(IsSwappedOut(keep)) << "not swapable: moved, not swapped";
  QPXMEMTmp::Free(rest);
  EXPECT_TRUE(Intact(s1, 300, 41));
  EXPECT_TRUE(Intact(s2, 300, 42));
  EXPECT_TRUE(Intact(keep, 300, 44));
  QPXMEMTmp::Free(pinned);
}

// A file that cannot be written whole: the block stays, with its handle and
// its data, and no file is left behind.
TEST_F(Swap, AFailedWriteLeavesTheBlockResident) {
  const word h = NewBlock(256, 50);
  const std::uintptr_t before = EntryOf(h);
  core::SetSwapWriteLimitForTests(100);
  testing::internal::CaptureStdout();
  H::Handles.entries[h - 1].swapOut();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr("cannot write the swap file SWAP\\00000000.SWP"));
  EXPECT_EQ(EntryOf(h), before);
  EXPECT_EQ(QPXMem::IsSwapable(HAny<void>(h)), 1);
  EXPECT_TRUE(SwapFiles(dir_.path()).empty());
  EXPECT_TRUE(Intact(h, 256, 50));

  // In the recovery sequence the swap-out counts as not done: with nothing
  // else to give, the request ends in the out-of-memory stop.
  ASSERT_NE(FillUp(32), nullptr);
  EXPECT_EXIT(
      {
        StdoutToStderr();
        QPXMEMTmp::Malloc(200);
        std::exit(0);
      },
      ExitedWithCode(1),
      "cannot write the swap file SWAP.00000001.SWP; the block stays in memory.*"
      "There is not enough memory available");
  EXPECT_TRUE(SwapFiles(dir_.path()).empty());
  core::SetSwapWriteLimitForTests(-1);
  void* p = QPXMEMTmp::Malloc(200);
  EXPECT_NE(p, nullptr) << "with the disk back the block goes";
  EXPECT_TRUE(IsSwappedOut(h));
  QPXMEMTmp::Free(p);
  EXPECT_TRUE(Intact(h, 256, 50));
}

// A swap file that is short or gone ends in the fatal stop with a report,
// never in a block of garbage.
TEST_F(Swap, AShortOrMissingFileEndsInTheFatalStop) {
  const word h = NewBlock(64, 60);
  H::Handles.entries[h - 1].swapOut();
  const fs::path file = dir_.path() / "SWAP/00000000.SWP";
  fs::resize_file(file, 10);
  EXPECT_EXIT(
      {
        StdoutToStderr();
        H::GetPtr(h);
        std::exit(0);
      },
      ExitedWithCode(1), "the swap file SWAP.00000000.SWP reads back short: 10 of 64 bytes");
  fs::remove(file);
  EXPECT_EXIT(
      {
        StdoutToStderr();
        H::GetPtr(h);
        std::exit(0);
      },
      ExitedWithCode(1), "cannot open the swap file SWAP.00000000.SWP");
  // In debugger mode the stop returns: the handle answers null, not garbage.
  QPXSystem::IsNT = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(H::GetPtr(h), nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(IsSwappedOut(h));
}

TEST_F(Swap, ShutdownLeavesNoFileBehind) {
  for (byte i = 0; i < 3; ++i) {
    const word h = NewBlock(100, i);
    H::Handles.entries[h - 1].swapOut();
  }
  ASSERT_EQ(SwapFiles(dir_.path()).size(), 3u);
  QPXMem::DeinitMem();
  EXPECT_FALSE(fs::exists(dir_.path() / "SWAP"));
  EXPECT_EQ(H::GetPtr(1), nullptr) << "nothing comes back after shutdown, and nothing stops";
}

// Shutdown deletes only what this program wrote: a user's file and another
// program's swap files stay, and so does the directory that holds them.
TEST_F(Swap, ShutdownDeletesOnlyOurOwnSwapFiles) {
  fs::create_directory("SWAP");
  std::ofstream("SWAP/notes.txt") << "mine";
  std::ofstream("SWAP/00000000.SWP") << "another program's";
  const word h = NewBlock(100, 1);
  H::Handles.entries[h - 1].swapOut();
  ASSERT_TRUE(IsSwappedOut(h));
  EXPECT_EQ(EntryOf(h), 3u);  // number 0 is taken: number 1
  EXPECT_EQ(ReadAll("SWAP/00000000.SWP"), "another program's");
  const word freed = NewBlock(50, 2);
  H::Handles.entries[freed - 1].swapOut();
  H::FreePtr(freed);  // its file goes now
  QPXMem::DeinitMem();
  EXPECT_EQ(ReadAll("SWAP/notes.txt"), "mine");
  EXPECT_EQ(ReadAll("SWAP/00000000.SWP"), "another program's");
  EXPECT_EQ(SwapFiles(dir_.path()).size(), 2u);
}

// Two programs in one directory: the first keeps a block on disk while the
// second swaps and shuts down; the first then reads its block back whole.
TEST_F(Swap, TwoProgramsShareTheDirectory) {
  const word h = NewBlock(3000, 9);
  H::Handles.entries[h - 1].swapOut();
  ASSERT_TRUE(IsSwappedOut(h));
  EXPECT_EXIT(
      {
        core::ResetForTests(kHeap);  // a program of its own from here
        const word mine = NewBlock(2000, 33);
        H::Handles.entries[mine - 1].swapOut();
        const bool own_number = EntryOf(mine) == 3u;  // 0 is the other's
        QPXMem::DeinitMem();
        std::exit(own_number ? 0 : 1);
      },
      ExitedWithCode(0), "");
  EXPECT_EQ(SwapFiles(dir_.path()).size(), 1u);
  EXPECT_TRUE(Intact(h, 3000, 9));
}

// The index of who holds each block agrees with the handle table through
// allocation, aliases, resizing, swapping, compaction and removal.
TEST_F(Swap, OwnerIndexFollowsTheTable) {
  core::ResetForTests(256 * 1024);
  std::vector<word> handles;
  std::uint32_t x = 5;
  for (int step = 0; step < 3000; ++step) {
    x = x * 1103515245u + 12345u;
    const unsigned op = (x >> 16) % 8;
    if (op < 3 || handles.empty()) {
      handles.push_back(NewBlock(16 + (x >> 20) % 3000, byte(step)));
    } else if (op == 3) {
      const word h = handles[(x >> 8) % handles.size()];
      H::ReallocPtr(h, 16 + (x >> 12) % 5000);
      QPXMem::SetSwapable(HAny<void>(h));
    } else if (op == 4) {
      H::Handles.entries[handles[(x >> 8) % handles.size()] - 1].swapOut();
    } else if (op == 5) {
      const std::size_t i = (x >> 8) % handles.size();
      HAny<void>(handles[i]).release();
      handles.erase(handles.begin() + long(i));
    } else if (op == 6) {
      const word h = handles[(x >> 8) % handles.size()];
      void* p = H::GetPtr(h);
      QPXMem::SetSwapable(HAny<void>(h));  // a block read back must be marked again
      word alias = H::CreateAlias(static_cast<byte*>(p) + 8);
      if (step % 5 == 0) {
        ASSERT_TRUE(core::OwnersMatchTableForTests()) << "step " << step;
      }
      H::RemoveAlias(alias);
    } else {
      QPXMEMTmp::Compress(0, nullptr);
    }
    if (step % 20 == 0) {
      ASSERT_TRUE(core::OwnersMatchTableForTests()) << "step " << step;
    }
  }
  for (word h : handles) HAny<void>(h).release();
  EXPECT_TRUE(core::OwnersMatchTableForTests());
}

TEST_F(Swap, ADirectoryThatCannotBeMadeEndsInTheFatalStop) {
  {
    std::ofstream blocker(dir_.path() / "SWAP");  // a file where the directory should be
  }
  const word h = NewBlock(64, 70);
  EXPECT_EXIT(
      {
        StdoutToStderr();
        H::Handles.entries[h - 1].swapOut();
        std::exit(0);
      },
      ExitedWithCode(1), "^Cannot create directory SWAP at destination.\n");
}

}  // namespace
