// QPXCallBackTimer over the kit's timer: the reference count, the 16 slots,
// the outcome texts, and events called at their rates.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "clock/clock.h"
#include "snd_qv9m.h"
#include "sos/sos.h"
#include "sos/sos_testing.h"

namespace {

namespace sos = qpx::pc::sos;

// The event functions take no arguments, so each one has its own global counter for the tests to
// read.
std::atomic<int> g_calls[3];
void CountA() { ++g_calls[0]; }
void CountB() { ++g_calls[1]; }
void CountC() { ++g_calls[2]; }

// Makes a std::string so that the comparisons are by content, not by address.
std::string Text() { return QPXCallBackTimer::ErrorString; }

// The timer's state is static and shared by all tests, so TearDown() clears it completely. Under
// the virtual clock, events come only when a test advances the time.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual)); }
  void TearDown() override {
    // Ids never registered are refused without harm, so every slot can be tried. The loop after it
    // ends because the count drops even when Deinit() reports failure.
    for (unsigned id = 0; id < sos::kTimerSlots; ++id) QPXCallBackTimer::Unregister(id);
    while (QPXCallBackTimer::TimerOn) QPXCallBackTimer::Deinit();
    for (auto& c : g_calls) c = 0;
  }
};

TEST_F(TimerTest, ReferenceCountInstallsOnceAndRemovesWithTheLast) {
  EXPECT_TRUE(QPXCallBackTimer::Init());
  EXPECT_TRUE(QPXCallBackTimer::Init());
  EXPECT_EQ(QPXCallBackTimer::TimerOn, 2);
  EXPECT_TRUE(sos::TimerInstalled());
  EXPECT_TRUE(QPXCallBackTimer::Deinit());
  EXPECT_EQ(Text(), "no error");
  EXPECT_EQ(QPXCallBackTimer::TimerOn, 1);
  EXPECT_TRUE(sos::TimerInstalled());
  EXPECT_TRUE(QPXCallBackTimer::Deinit());
  EXPECT_FALSE(sos::TimerInstalled());
  // One Deinit() too many is refused and leaves the count at 0; a negative count would upset the
  // next Init().
  EXPECT_FALSE(QPXCallBackTimer::Deinit());
  EXPECT_EQ(Text(), "callback timer was not installed");
  EXPECT_EQ(QPXCallBackTimer::TimerOn, 0);
}

TEST_F(TimerTest, InitFailsWhenTheKitTimerCannotBeInstalled) {
  // Somebody else installed the kit's timer behind the counter's back.
  ASSERT_EQ(sos::TimerInitSystem(sos::kStandardTimerRate, 2), sos::kOk);
  // The counter is at 0, so Init() tries to install the kit's timer and is turned down. The
  // failure must not be counted as a reference.
  EXPECT_FALSE(QPXCallBackTimer::Init());
  EXPECT_EQ(Text(), "callback timer could not be initialized");
  EXPECT_EQ(QPXCallBackTimer::TimerOn, 0);
  // And removed it: the last Deinit cannot.
  sos::TimerUninitSystem();
  ASSERT_TRUE(QPXCallBackTimer::Init());
  sos::TimerUninitSystem();
  EXPECT_FALSE(QPXCallBackTimer::Deinit());
  EXPECT_EQ(Text(), "callback timer could not be deinitialized");
  // The count still falls to 0 although the removal failed, so a later Init() starts afresh.
  EXPECT_EQ(QPXCallBackTimer::TimerOn, 0);
}

TEST_F(TimerTest, SixteenSlotsThenTheSeventeenthFails) {
  ASSERT_TRUE(QPXCallBackTimer::Init());
  bool seen[16] = {};
  for (int i = 0; i < 16; ++i) {
    // 99 is no valid slot, so the range check below fails if Register() does not write the id.
    unsigned id = 99;
    ASSERT_TRUE(QPXCallBackTimer::Register(id, CountA, 10)) << i;
    EXPECT_EQ(Text(), "no error");
    ASSERT_LT(id, 16u);
    EXPECT_FALSE(seen[id]);
    seen[id] = true;
  }
  unsigned id = 1234;
  EXPECT_FALSE(QPXCallBackTimer::Register(id, CountA, 10));
  EXPECT_EQ(Text(), "no more callback timer handles present");
  // A failed Register() leaves the caller's id as it was.
  EXPECT_EQ(id, 1234u);
  // A freed slot is used again.
  ASSERT_TRUE(QPXCallBackTimer::Unregister(7));
  ASSERT_TRUE(QPXCallBackTimer::Register(id, CountB, 10));
  // Slot 7 is the only free one of the 16, so it must be the one handed out.
  EXPECT_EQ(id, 7u);
}

TEST_F(TimerTest, BadArgumentsAndTheirTexts) {
  unsigned id = 42;
  // Null function: no text from the kit, the id untouched.
  EXPECT_FALSE(QPXCallBackTimer::Register(id, nullptr, 10));
  // The timer is not installed here either, yet the missing function is the error reported, so
  // that check takes precedence.
  EXPECT_EQ(Text(), "no event function specified");
  EXPECT_EQ(id, 42u);
  // Register without Init: the kit's other error.
  EXPECT_FALSE(QPXCallBackTimer::Register(id, CountA, 10));
  EXPECT_EQ(Text(), "unknown registration error");
  ASSERT_TRUE(QPXCallBackTimer::Init());
  // 3 and 15 are in range but empty, 16 is the first number past the slots, and the last is -1 as
  // unsigned. All four get the same answer.
  for (unsigned bad : {3u, 15u, 16u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(QPXCallBackTimer::SetRate(bad, 5));
    EXPECT_EQ(Text(), "invalid event ID");
    EXPECT_FALSE(QPXCallBackTimer::Unregister(bad));
    EXPECT_EQ(Text(), "invalid event ID");
    EXPECT_EQ(QPXCallBackTimer::GetRate(bad), 0u);
  }
  ASSERT_TRUE(QPXCallBackTimer::Register(id, CountA, 25));
  EXPECT_EQ(QPXCallBackTimer::GetRate(id), 25u);
  EXPECT_TRUE(QPXCallBackTimer::SetRate(id, 70));
  EXPECT_EQ(Text(), "no error");
  EXPECT_EQ(QPXCallBackTimer::GetRate(id), 70u);
  EXPECT_TRUE(QPXCallBackTimer::Unregister(id));
  EXPECT_FALSE(QPXCallBackTimer::Unregister(id));
  EXPECT_EQ(Text(), "invalid event ID");
}

TEST_F(TimerTest, EventsAreCalledAtTheirRatesUntilRemoved) {
  ASSERT_TRUE(QPXCallBackTimer::Init());
  unsigned a = 0, b = 0, c = 0;
  ASSERT_TRUE(QPXCallBackTimer::Register(a, CountA, 40));
  ASSERT_TRUE(QPXCallBackTimer::Register(b, CountB, 7));
  ASSERT_TRUE(QPXCallBackTimer::Register(c, CountC, 0));  // held
  // The time is in nanoseconds, so this is 10 seconds: 40 * 10 = 400 calls and 7 * 10 = 70. The
  // event with rate 0 keeps its slot but is not called.
  sos::testing::RunTimers(10'000'000'000ull);
  EXPECT_EQ(g_calls[0], 400);
  EXPECT_EQ(g_calls[1], 70);
  EXPECT_EQ(g_calls[2], 0);
  // Giving a held event a rate starts it. In the next second it is called 1,000 times, the second
  // event adds 7 to reach 77, and the removed one stays at 400.
  ASSERT_TRUE(QPXCallBackTimer::SetRate(c, 1000));
  ASSERT_TRUE(QPXCallBackTimer::Unregister(a));
  sos::testing::RunTimers(1'000'000'000ull);
  EXPECT_EQ(g_calls[0], 400);
  EXPECT_EQ(g_calls[1], 77);
  EXPECT_EQ(g_calls[2], 1000);
  // Removing the kit timer ends every event.
  while (QPXCallBackTimer::TimerOn) QPXCallBackTimer::Deinit();
  sos::testing::RunTimers(1'000'000'000ull);
  EXPECT_EQ(g_calls[1], 77);
  // The slot went with the timer: b, though never unregistered, now reads 0 like an invalid id.
  EXPECT_EQ(QPXCallBackTimer::GetRate(b), 0u);
}

}  // namespace
