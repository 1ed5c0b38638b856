// Real-mode interrupt dispatch (2511h): what the handler sees and what comes back.
#include <gtest/gtest.h>

#include <cstring>

#include "extender/extender.h"

using namespace qpx::pc;

namespace {

struct Probe {
  std::uint32_t seen_flags = 0;
  std::uint32_t set_flags = 0;
  int calls = 0;
};

void Handler(RealModeRegs& r, void* context) {
  auto* p = static_cast<Probe*>(context);
  ++p->calls;
  p->seen_flags = r.eflags;
  r.eflags = p->set_flags;
  r.eax = r.eax + 1;
  r.es = 0xC000;
  r.edi = 0x1234;
}

// One of the vectors DOS leaves to user programs (60h-66h), so no device of
// the virtual PC is behind it.
constexpr std::uint8_t kVector = 0x61;

struct FlagCase {
  std::uint32_t caller_in;
  std::uint32_t handler_out;
  std::uint32_t seen;
  std::uint32_t caller_after;
};

class UserInt : public ::testing::Test {
 protected:
  void TearDown() override { SetInterruptHandler(kVector, nullptr, nullptr); }
};

TEST_F(UserInt, OnlyTheArithmeticFlagsPassInAndComeBack) {
  const FlagCase cases[] = {
      // Every flag set: the handler sees CF PF AF ZF SF OF; clearing them all
      // clears only those in the caller's record (IF, DF, TF... stay).
      {0xFFFFFFFF, 0x00000000, 0x8D5, 0xFFFFF72A},
      // Nothing set: a handler that sets everything returns only the six.
      {0x00000000, 0xFFFFFFFF, 0x000, 0x8D5},
      // Carry set on the way back (the usual error report), IF (0x200) kept.
      {0x00000202, 0x00000001, 0x000, 0x203},
      {0x00000201, 0x00000000, 0x001, 0x200},
  };
  for (const FlagCase& c : cases) {
    Probe probe;
    probe.set_flags = c.handler_out;
    SetInterruptHandler(kVector, Handler, &probe);
    RealModeRegs r{};
    r.eflags = c.caller_in;
    r.eax = 0x1500;
    r.reserved0[0] = 0xDEADBEEF;
    IssueRealModeInterrupt(kVector, &r);
    SCOPED_TRACE(::testing::Message() << std::hex << "in " << c.caller_in << " out " << c.handler_out);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.seen_flags, c.seen);
    EXPECT_EQ(r.eflags, c.caller_after);
    EXPECT_EQ(r.eax, 0x1501u);
    EXPECT_EQ(r.es, 0xC000);
    EXPECT_EQ(r.edi, 0x1234u);
    EXPECT_EQ(r.reserved0[0], 0xDEADBEEFu);
  }
}

TEST_F(UserInt, UnhandledVectorComesBackWithCarryAndRegistersUntouched) {
  RealModeRegs r;
  std::memset(&r, 0x5C, sizeof r);
  r.eflags = 0x200;
  RealModeRegs before = r;
  IssueRealModeInterrupt(kVector, &r);
  EXPECT_EQ(r.eflags, 0x201u);
  before.eflags = r.eflags;
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
}

TEST_F(UserInt, HandlersChainAndRemoveCleanly) {
  Probe first, second;
  void* previous_context = &second;
  EXPECT_EQ(SetInterruptHandler(kVector, Handler, &first, &previous_context), nullptr);
  EXPECT_EQ(previous_context, nullptr);
  EXPECT_EQ(SetInterruptHandler(kVector, Handler, &second, &previous_context), &Handler);
  EXPECT_EQ(previous_context, &first) << "a stand-in that chains needs the old context";

  RealModeRegs r{};
  IssueRealModeInterrupt(kVector, &r);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(first.calls, 0);

  EXPECT_EQ(SetInterruptHandler(kVector, nullptr, nullptr), &Handler);
  r.eflags = 0;
  IssueRealModeInterrupt(kVector, &r);
  EXPECT_EQ(r.eflags & kCarryFlag, kCarryFlag);
  EXPECT_EQ(second.calls, 1);
}

}  // namespace
