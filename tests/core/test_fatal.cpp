// The fatal stop: exit, recovery jumps, debugger mode, and the real pause.
#include <gtest/gtest.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "internal.h"
#include "platform/clock/clock.h"
#include "platform/settings.h"

namespace {

using ::testing::ExitedWithCode;

// Drives the fatal stop to each of its outcomes: exit with status 1, a jump to a recovery point,
// or a return to the caller. Shared flags decide which: IsNT at 1 gives the return, and JumpSet at
// 1 gives the jump through JumpBuf, which setjmp must have filled first. The stops run in
// death-test children because they end the process or leave GoingDown set. The pause tests time
// the whole child from the parent.
class FatalStop : public ::testing::Test {
 protected:
  void SetUp() override { qpx::core::ResetForTests(1u << 20); }
};

TEST_F(FatalStop, WithoutRecoveryPointExitsWithStatus1) {
  // The pattern demands an empty stderr, so the stop itself must print nothing there.
  EXPECT_EXIT(
      {
        QPXMem::CallDebugger();
        std::fprintf(stderr, "returned");
        std::exit(0);
      },
      ExitedWithCode(1), "^$");
}

TEST_F(FatalStop, RecoveryPointReceivesOneThenTwo) {
  EXPECT_EXIT(
      {
        static volatile int first = 0;
        switch (setjmp(QPXSystem::JumpBuf)) {
          case 0:
            // Set only after setjmp has filled JumpBuf, since the stop jumps through it.
            QPXSystem::JumpSet = 1;
            QPXMem::CallDebugger();
            std::exit(10);
          case 1:
            first = 1;
            // A second stop during recovery uses the same JumpBuf without setting JumpSet again,
            // and setjmp now yields 2.
            QPXMem::CallDebugger();
            std::exit(11);
          case 2:
            std::fprintf(stderr, "second after first=%d going_down=%d count=%d", first,
                         QPXError::GoingDown, QPXSystem::JumpCount);
            std::exit(0);
          default:
            std::exit(12);
        }
      },
      ExitedWithCode(0), "second after first=1 going_down=1 count=2");
}

TEST_F(FatalStop, DebuggerModeReturnsToTheCallerWithGoingDownSet) {
  // No jump is made, so JumpCount stays 0.
  EXPECT_EXIT(
      {
        QPXSystem::IsNT = 1;
        QPXSystem::JumpSet = 0;
        QPXMem::CallDebugger();
        std::fprintf(stderr, "returned going_down=%d count=%d", QPXError::GoingDown,
                     QPXSystem::JumpCount);
        std::exit(0);
      },
      ExitedWithCode(0), "returned going_down=1 count=0");
}

void PrintGoingDown(sbyte going_down) { std::fprintf(stderr, "exit hook %d\n", going_down); }

// The game's usual shape: recover, then shut down.
TEST_F(FatalStop, ExitHooksAfterRecoveryReceiveOne) {
  // The anchored pattern requires the hook to run exactly once, from DeinitSystem after the jump.
  EXPECT_EXIT(
      {
        QPXSystem::AddExitHook(PrintGoingDown);
        switch (setjmp(QPXSystem::JumpBuf)) {
          case 0:
            QPXSystem::JumpSet = 1;
            QPXError::Report(QPX_ERR_DATA_CORRUPT, "broken\n", 1, "game.cpp");
            std::exit(10);
          default:
            QPXSystem::DeinitSystem();
            std::exit(0);
        }
      },
      ExitedWithCode(0), "^exit hook 1\n$");
}

// Slow on purpose (about five seconds): the pause without QPX_FATAL_PAUSE_MS.
TEST_F(FatalStop, RealPauseIsFiveSeconds) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        unsetenv("QPX_FATAL_PAUSE_MS");
        QPXMem::CallDebugger();
      },
      ExitedWithCode(1), "");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 5.0);
  // The extra 1.5 seconds allow for starting and ending the child.
  EXPECT_LE(seconds, 6.5);
}

// Under the virtual clock the five seconds pass on the clock, not the host's.
TEST_F(FatalStop, VirtualClockPauseTakesNoWallTime) {
  const auto start = std::chrono::steady_clock::now();
  // The environment and clock are changed in the child, so the parent keeps its own. The settings
  // are reloaded after setenv and before the stop.
  EXPECT_EXIT(
      {
        unsetenv("QPX_FATAL_PAUSE_MS");
        setenv("QPX_CLOCK", "virtual", 1);
        qpx::pc::ReloadSettings();
        qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual);
        QPXMem::CallDebugger();
      },
      ExitedWithCode(1), "");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 2.0);
}

}  // namespace
