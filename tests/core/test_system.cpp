// The application name, the append path refresh, the exit and clean-up
// hooks, and the shutdown.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;

using qpx::test::TempDir;

using qpx::test::WriteFile;

// dir_ is constructed before SetUp runs, so the heap is reset with the temporary directory already
// current. Relative names such as oxa.ini and SWAP therefore land in it.
class System : public ::testing::Test {
 protected:
  void SetUp() override { qpx::core::ResetForTests(1u << 20); }
  TempDir dir_;
};

TEST_F(System, ApplicationNameFromProgramPath) {
  // The name is what follows the last slash, backslash or colon, cut at the first dot and put in
  // upper case. RUN.ME.EXE gives RUN, and a path that ends in a separator gives an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\GAMES\\demo.exe", "DEMO"},
      {"C:\\GAMES\\RUN.ME.EXE", "RUN"},
      {"demo", "DEMO"},
      {"D:tool.exe", "TOOL"},
      {"/usr/local/bin/Game-2.x86_64", "GAME-2"},
      {"C:\\GAMES\\", ""},
  };
  for (const auto& [path, name] : cases) {
    QPXSystem::SetApplicationNameFromArg0(path);
    EXPECT_STREQ(QPXSystem::AppName, name) << path;
  }
  // 200 letters are cut to 79. Only the route through a program path changes the case; a name that
  // is set directly keeps its own.
  const std::string long_name(200, 'a');
  QPXSystem::SetApplicationNameFromArg0(("C:\\" + long_name + ".exe").c_str());
  EXPECT_EQ(std::string(QPXSystem::AppName), std::string(79, 'A'));
  QPXSystem::SetApplicationName(long_name.c_str());
  EXPECT_EQ(std::string(QPXSystem::AppName), std::string(79, 'a'));
  QPXSystem::InitSystem("Game");
  EXPECT_STREQ(QPXSystem::AppName, "Game");
}

TEST_F(System, NamingReReadsAppendFromTheApplicationSection) {
  // Must be set before the naming below, which expands %QPXT_SYS_DIR% as it reads the value.
  setenv("QPXT_SYS_DIR", "C:\\DATA", 1);
  WriteFile("oxa.ini", "[GAME]\r\nappend=%QPXT_SYS_DIR%;x\r\n\r\n[OTHER]\r\nappend=\r\n");
  QPXSystem::SetApplicationName("OTHER");  // empty: nothing changes
  EXPECT_STREQ(QPXSystem::AppendPath, "");
  EXPECT_EQ(QPXSystem::AppendPathSet, 0);
  // The section is found whatever the case: "game" matches [GAME].
  QPXSystem::SetApplicationName("game");
  EXPECT_STREQ(QPXSystem::AppendPath, "C:\\DATA;x");
  EXPECT_EQ(QPXSystem::AppendPathSet, 1);
  // The path becomes OTHER, whose append is empty, so the value read for GAME has to survive.
  QPXSystem::SetApplicationNameFromArg0("other.exe");  // keeps the value
  EXPECT_STREQ(QPXSystem::AppendPath, "C:\\DATA;x");
  EXPECT_EQ(QPXSystem::AppendPathSet, 1);
  unsetenv("QPXT_SYS_DIR");
}

// Each N makes a separate function with its own address, so the table can tell the hooks apart and
// the output shows which one ran.
template <int N> void ExitHook(sbyte going_down) { std::fprintf(stderr, "%d:%d ", N, going_down); }
template <int N> void CleanUpHook(dword) { std::fprintf(stderr, "cleanup %d called ", N); }

TEST_F(System, ExitHookTableHolds63) {
  // The same hook is accepted 63 times, so duplicates each take a slot. Removing one copy then
  // frees exactly the slot that hook 2 needs.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(QPXSystem::AddExitHook(ExitHook<1>), 1) << i;
  EXPECT_EQ(QPXSystem::AddExitHook(ExitHook<2>), 0);
  EXPECT_EQ(QPXSystem::ContainsExitHook(ExitHook<2>), 0);
  EXPECT_EQ(QPXSystem::RemoveExitHook(ExitHook<1>), 1);
  EXPECT_EQ(QPXSystem::AddExitHook(ExitHook<2>), 1);
  EXPECT_EQ(QPXSystem::ContainsExitHook(ExitHook<2>), 1);
  EXPECT_EQ(QPXSystem::RemoveExitHook(ExitHook<3>), 0);
}

// Leaves the exit hooks as 1, 2, 3. As they run last first, the tests below expect 3, 2, 1.
void AddHooks() {
  QPXSystem::AddExitHook(ExitHook<1>);
  QPXSystem::AddExitHook(ExitHook<2>);
  QPXSystem::AddExitHook(ExitHook<9>);
  QPXSystem::AddExitHook(ExitHook<3>);
  QPXSystem::RemoveExitHook(ExitHook<9>);  // the gap closes, the order stays
  QPXSystem::AddCleanUpHook(CleanUpHook<1>);
}

TEST_F(System, DeinitRunsExitHooksLastFirstAndShutsDown) {
  // The hooks are added in the child process, so the parent's tables stay empty. The anchored
  // pattern also proves absences: a clean-up hook being called, or a second run of the exit hooks,
  // would add text and break the match.
  EXPECT_EXIT(
      {
        AddHooks();
        QPXSystem::DeinitSystem();
        std::fprintf(stderr, "| cleanup=%d malloc=%p", QPXSystem::ContainsCleanUpHook(CleanUpHook<1>),
                     QPXMEMTmp::Malloc(16));
        QPXSystem::DeinitSystem();  // no hooks any more
        std::exit(0);
      },
      ExitedWithCode(0), "^3:0 2:0 1:0 \\| cleanup=0 malloc=\\(nil\\)$");
}

TEST_F(System, ExitHooksReceiveOneAfterAStopInDebuggerMode) {
  // With IsNT set, CallDebugger comes back to its caller, and the hooks then receive 1 where a
  // plain shutdown passes 0.
  EXPECT_EXIT(
      {
        AddHooks();
        QPXSystem::IsNT = 1;
        QPXMem::CallDebugger();
        QPXSystem::DeinitSystem();
        std::exit(0);
      },
      ExitedWithCode(0), "^3:1 2:1 1:1 $");
}

// Added last, so it runs first. It takes out hook 2, which is still waiting, and itself; the walk
// must then reach hook 1 without running 2 or repeating this one.
void RemovesOthers(sbyte) {
  std::fprintf(stderr, "remover ");
  QPXSystem::RemoveExitHook(ExitHook<2>);
  QPXSystem::RemoveExitHook(RemovesOthers);
}

TEST_F(System, ExitHookMayRemoveHooksWhileTheyRun) {
  EXPECT_EXIT(
      {
        QPXSystem::AddExitHook(ExitHook<1>);
        QPXSystem::AddExitHook(ExitHook<2>);
        QPXSystem::AddExitHook(RemovesOthers);
        QPXSystem::DeinitSystem();
        std::exit(0);
      },
      ExitedWithCode(0), "^remover 1:0 $");
}

TEST_F(System, DeinitRemovesTheSwapDirectory) {
  WriteFile("keep.txt", "z");
  // The block is swapped out by hand so that SWAP exists; exit code 2 means it never appeared.
  // Leaving through std::exit skips the fixture's destructor, so the directory is still there for
  // the parent to look at.
  EXPECT_EXIT(
      {
        word h = QPX_NULL_HANDLE;
        QPXMemHandles::MallocPtr(h, 64);
        QPXMem::SetSwapable(HAny<void>(h));
        QPXMemHandles::Handles.entries[h - 1].swapOut();
        if (!fs::exists("SWAP")) std::exit(2);
        QPXSystem::DeinitSystem();
        std::exit(0);
      },
      ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(dir_.path() / "SWAP"));
  EXPECT_TRUE(fs::exists(dir_.path() / "keep.txt"));
  EXPECT_EQ(fs::current_path(), dir_.path());
  // Without one it only tries, and carries on to shut the heap down.
  EXPECT_EXIT(
      {
        QPXSystem::DeinitSystem();
        std::exit(QPXMEMTmp::Malloc(16) == nullptr ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

// The comma fold runs left to right, so the hooks are added in the order of the sequence.
template <int... N> void AddAll(std::integer_sequence<int, N...>) {
  (QPXSystem::AddCleanUpHook(CleanUpHook<N>), ...);
}
template <int... N> bool ContainsAll(std::integer_sequence<int, N...>) {
  return (QPXSystem::ContainsCleanUpHook(CleanUpHook<N>) && ...);
}
template <int... N> void RemoveAll(std::integer_sequence<int, N...>) {
  (QPXSystem::RemoveCleanUpHook(CleanUpHook<N>), ...);
}

TEST_F(System, CleanUpHooksGrowPastOneStepAndAllowDuplicates) {
  constexpr auto forty = std::make_integer_sequence<int, 40>();
  AddAll(forty);
  EXPECT_TRUE(ContainsAll(forty));
  EXPECT_EQ(qpx::core::HeapSelfCheck(nullptr), true);
  EXPECT_EQ(QPXSystem::AddCleanUpHook(CleanUpHook<5>), 1);
  EXPECT_EQ(QPXSystem::RemoveCleanUpHook(CleanUpHook<5>), 1);
  EXPECT_EQ(QPXSystem::ContainsCleanUpHook(CleanUpHook<5>), 1);  // the duplicate
  // Taken before the removals, so that a higher count afterwards can only come from them.
  const sdword frees = QPXMem::FreeCount;
  RemoveAll(forty);
  EXPECT_EQ(QPXSystem::ContainsCleanUpHook(CleanUpHook<0>), 0);
  EXPECT_EQ(QPXSystem::RemoveCleanUpHook(CleanUpHook<0>), 0);
  EXPECT_GT(QPXMem::FreeCount, frees);  // the storage went with the last hook
  EXPECT_EQ(QPXSystem::IsMallocRequestDone(), 0);
}

}  // namespace
