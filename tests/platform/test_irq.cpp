// The interrupt context and the clock: timer events counted on the virtual
// clock, holding off, the unhook barrier, posted work in order, failures
// reported, and fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "extender/extender.h"
#include "irq/irq.h"

namespace clk = qpx::pc::clock;
namespace irq = qpx::pc::irq;

namespace {

void Count(void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }

class VirtualClock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(clk::Select(clk::Mode::kVirtual)); }
};

class RealClock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(clk::Select(clk::Mode::kReal)); }
};

TEST_F(VirtualClock, EventsAtSeveralRatesFireExactlyOverTenSeconds) {
  struct Case {
    std::int64_t period_ns;  // or 0 for a rate
    std::uint32_t rate_hz;
    int expected;
  };
  // 18.2065 Hz is the PC timer's own rate; 997 Hz does not divide a second.
  const Case cases[] = {{0, 1, 10},       {0, 40, 400},     {0, 70, 700},
                        {0, 997, 9970},   {0, 1000, 10000}, {54'925'493, 0, 182}};
  std::atomic<int> counts[std::size(cases)] = {};
  int ids[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ids[i] = cases[i].period_ns ? irq::AddTimerEventPeriod(cases[i].period_ns, Count, &counts[i])
                                : irq::AddTimerEvent(cases[i].rate_hz, Count, &counts[i]);
    ASSERT_NE(ids[i], irq::kNoEvent);
  }
  const std::int64_t start = clk::NowNs();
  clk::SleepUntilNs(start + 10'000'000'000);
  EXPECT_EQ(clk::NowNs(), start + 10'000'000'000);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(counts[i].load(), cases[i].expected) << "case " << i;
    irq::TimerEventStats st{};
    ASSERT_TRUE(irq::GetTimerEventStats(ids[i], &st));
    EXPECT_EQ(st.skipped, 0u);
    EXPECT_TRUE(irq::RemoveTimerEvent(ids[i]));
  }
}

// Each handler call sees the clock at its own deadline, and the program's
// reads of the counter move time so that a spin-wait ends.
TEST_F(VirtualClock, HandlersRunAtTheirDeadlinesAndSpinWaitsEnd) {
  struct Seen {
    std::vector<std::int64_t> at;
  } seen;
  seen.at.reserve(16);
  const std::int64_t start = clk::NowNs();
  const int id = irq::AddTimerEvent(100, [](void* s) {
    static_cast<Seen*>(s)->at.push_back(qpx::pc::clock::NowNs());
  }, &seen);
  std::int64_t frequency = 0, t0 = 0, t = 0;
  qpx::pc::QueryPerformanceFrequency(&frequency);
  qpx::pc::QueryPerformanceCounter(&t0);
  do {
    qpx::pc::QueryPerformanceCounter(&t);
  } while (t - t0 < frequency / 20);  // 50 ms
  irq::RemoveTimerEvent(id);
  ASSERT_EQ(seen.at.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(seen.at[k], start + std::int64_t(k + 1) * 10'000'000);
}

TEST_F(VirtualClock, HoldingOffDelaysButDoesNotLoseDueWork) {
  std::atomic<int> calls{0};
  const int id = irq::AddTimerEvent(100, Count, &calls);
  irq::HoldOff();
  irq::HoldOff();  // nests
  clk::SleepForNs(45'000'000);
  irq::LetGo();
  EXPECT_EQ(calls.load(), 0) << "still held once";
  irq::LetGo();
  EXPECT_EQ(calls.load(), 4) << "the four due calls run at the last LetGo";
  clk::SleepForNs(5'000'000);
  EXPECT_EQ(calls.load(), 5);
  irq::RemoveTimerEvent(id);
}

TEST_F(VirtualClock, SlotsRatesAndBadIds) {
  std::atomic<int> n{0};
  EXPECT_EQ(irq::AddTimerEvent(0, Count, &n), irq::kNoEvent);
  EXPECT_EQ(irq::AddTimerEvent(irq::kMaxRateHz + 1, Count, &n), irq::kNoEvent);
  EXPECT_EQ(irq::AddTimerEvent(10, nullptr, &n), irq::kNoEvent);
  EXPECT_FALSE(irq::RemoveTimerEvent(irq::kMaxTimerEvents));
  EXPECT_FALSE(irq::SetTimerRate(-1, 10));
  std::vector<int> ids;
  for (int id; (id = irq::AddTimerEvent(10, Count, &n)) != irq::kNoEvent;) ids.push_back(id);
  EXPECT_EQ(ids.size(), std::size_t(irq::kMaxTimerEvents));
  EXPECT_EQ(irq::GetTimerRate(ids[3]), 10u);
  EXPECT_TRUE(irq::SetTimerRate(ids[3], 250));
  EXPECT_EQ(irq::GetTimerRate(ids[3]), 250u);
  for (int id : ids) EXPECT_TRUE(irq::RemoveTimerEvent(id));
  EXPECT_FALSE(irq::RemoveTimerEvent(ids[0]));
  EXPECT_EQ(irq::GetTimerRate(ids[0]), 0u);
}

TEST_F(VirtualClock, ThrowingHandlersAreCountedAndTheContextCarriesOn) {
  std::atomic<int> calls{0};
  const int thrower = irq::AddTimerEvent(100, [](void* c) {
    static_cast<std::atomic<int>*>(c)->fetch_add(1);
    throw std::runtime_error("handler failed");
  }, &calls);
  std::atomic<int> other{0};
  const int steady = irq::AddTimerEvent(100, Count, &other);
  const irq::Stats before = irq::GetStats();
  irq::Post([](void*, std::uint64_t) { throw 7; }, nullptr);
  clk::SleepForNs(100'000'000);
  irq::Flush();
  irq::TimerEventStats st{};
  ASSERT_TRUE(irq::GetTimerEventStats(thrower, &st));
  EXPECT_EQ(st.calls, 10u);
  EXPECT_EQ(st.exceptions, 10u);
  EXPECT_EQ(other.load(), 10);
  EXPECT_EQ(irq::GetStats().exceptions, before.exceptions + 1);
  irq::RemoveTimerEvent(thrower);
  irq::RemoveTimerEvent(steady);
}

TEST(PostedWork, RunsOnceEachInOrderOnTheContext) {
  struct Log {
    std::vector<std::uint64_t> seen;
    std::atomic<bool> off_context{false};
  } log;
  log.seen.reserve(2000);
  auto record = [](void* l, std::uint64_t arg) {
    auto* lg = static_cast<Log*>(l);
    if (!irq::AtInterruptTime()) lg->off_context = true;
    lg->seen.push_back(arg);
  };
  std::thread host([&] {
    for (std::uint64_t i = 0; i < 2000; ++i) {
      while (!irq::Post(record, &log, i)) std::this_thread::yield();
    }
  });
  host.join();
  irq::Flush();
  ASSERT_EQ(log.seen.size(), 2000u);
  for (std::uint64_t i = 0; i < 2000; ++i) ASSERT_EQ(log.seen[i], i);
  EXPECT_FALSE(log.off_context.load());
}

TEST(PostedWork, AFullQueueDropsAndCounts) {
  std::atomic<bool> release{false};
  // The first piece of work blocks the context until the queue has filled.
  irq::Post([](void* r, std::uint64_t) {
    while (!static_cast<std::atomic<bool>*>(r)->load()) std::this_thread::yield();
  }, &release);
  const std::uint64_t dropped = irq::GetStats().dropped;
  int accepted = 0;
  for (std::size_t i = 0; i < irq::kPostQueueSize + 10; ++i) {
    accepted += irq::Post([](void*, std::uint64_t) {}, nullptr) ? 1 : 0;
  }
  release = true;
  irq::Flush();
  EXPECT_LE(accepted, int(irq::kPostQueueSize));
  EXPECT_GE(irq::GetStats().dropped - dropped, 10u);
}

// A main line that holds off never overlaps a handler, and the barrier of
// RemoveTimerEvent means the handler's data may go right after.
TEST_F(RealClock, HoldOffExcludesHandlersAndUnhookWaitsForThem) {
  struct Shared {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
  };
  for (int round = 0; round < 200; ++round) {
    auto* s = new Shared;
    const int id = irq::AddTimerEvent(irq::kMaxRateHz, [](void* p) {
      auto* sh = static_cast<Shared*>(p);
      sh->inside.store(1);
      sh->calls.fetch_add(1);
      for (int i = 0; i < 50; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
      sh->inside.store(0);
    }, s);
    ASSERT_NE(id, irq::kNoEvent);
    for (int i = 0; i < 20; ++i) {
      irq::Hold hold;
      if (s->inside.load() != 0) s->overlaps.fetch_add(1);
    }
    while (round % 50 == 0 && s->calls.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(irq::RemoveTimerEvent(id));
    EXPECT_EQ(s->inside.load(), 0) << "the handler still ran after its removal";
    EXPECT_EQ(s->overlaps.load(), 0);
    delete s;  // under ASan a call after the barrier would be caught here
  }
}

// The real clock: the same events over a second of the host's time, within
// a tolerance for a shared machine. Absolute deadlines mean the count does
// not drift whatever the wake-up delays were.
TEST_F(RealClock, EventsCountTheirRateOverASecond) {
  const std::uint32_t rates[] = {40, 200, 1000};
  std::atomic<int> counts[3] = {};
  int ids[3];
  const std::int64_t start = clk::NowNs();
  for (int i = 0; i < 3; ++i) ids[i] = irq::AddTimerEvent(rates[i], Count, &counts[i]);
  clk::SleepUntilNs(start + 1'000'000'000);
  int seen[3];
  for (int i = 0; i < 3; ++i) seen[i] = counts[i].load();
  const std::int64_t took = clk::NowNs() - start;
  for (int id : ids) irq::RemoveTimerEvent(id);
  for (int i = 0; i < 3; ++i) {
    const double want = double(rates[i]) * double(took) / 1e9;
    EXPECT_NEAR(seen[i], want, 2 + want * 0.02) << rates[i] << " Hz";
  }
}

// A handler longer than its period: the calls it made impossible are
// skipped and counted, not run in a burst afterwards.
TEST_F(RealClock, AnOverrunningHandlerSkipsMissedCalls) {
  struct Slow {
    std::atomic<int> calls{0};
  } slow;
  const int id = irq::AddTimerEvent(200, [](void* p) {  // 5 ms period
    auto* s = static_cast<Slow*>(p);
    if (s->calls.fetch_add(1) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(12));
  }, &slow);
  while (slow.calls.load() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  irq::TimerEventStats st{};
  ASSERT_TRUE(irq::GetTimerEventStats(id, &st));
  irq::RemoveTimerEvent(id);
  EXPECT_GE(st.overruns, 3u);
  EXPECT_GE(st.skipped, 3u);  // each 12 ms call passes over at least two deadlines
  EXPECT_GE(st.longest_ns, 12'000'000);
}

// The tests fork a lot: a child keeps the parent's events and gets its own
// context thread.
TEST_F(VirtualClock, AForkedChildRunsItsOwnContext) {
  std::atomic<int> calls{0};
  const int id = irq::AddTimerEvent(100, Count, &calls);
  clk::SleepForNs(20'000'000);
  ASSERT_EQ(calls.load(), 2);
  const pid_t pid = fork();
  if (pid == 0) {
    clk::SleepForNs(30'000'000);
    std::atomic<int> posted{0};
    irq::Post([](void* p, std::uint64_t) { static_cast<std::atomic<int>*>(p)->store(1); }, &posted);
    irq::Flush();
    _exit(calls.load() == 5 && posted.load() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(calls.load(), 2) << "the parent's events did not move";
  irq::RemoveTimerEvent(id);
}

}  // namespace

namespace {

// A DOS program's INT 1Ch hook: the BIOS's INT 08h calls it 18.2 times a
// second and counts the day's ticks at 0040:006C. In a child, so that the
// timer chip's event does not outlive the test.
std::atomic<int> g_user_ticks{0};
void UserTick(qpx::pc::RealModeRegs&, void*) { g_user_ticks.fetch_add(1); }

TEST(TimerChip, Int08AndInt1CReachRealModeHandlers) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!clk::Select(clk::Mode::kVirtual)) _exit(2);
    void* old_context = nullptr;
    const auto old = qpx::pc::SetInterruptHandler(0x1C, UserTick, nullptr, &old_context);
    std::uint32_t ticks0 = 0;
    qpx::pc::CopyFromConventional(&ticks0, qpx::pc::RealPtr(0x40, 0x6C), 4);
    clk::SleepForNs(10'000'000'000);
    std::uint32_t ticks = 0;
    qpx::pc::CopyFromConventional(&ticks, qpx::pc::RealPtr(0x40, 0x6C), 4);
    const int at_default = g_user_ticks.load();
    // Reprogrammed to 1000 Hz (1193 counts), as games do for their timers.
    qpx::pc::OutPort(0x43, 0x36);
    qpx::pc::OutPort(0x40, 1193 & 0xFF);
    qpx::pc::OutPort(0x40, 1193 >> 8);
    clk::SleepForNs(1'000'000'000);
    const int fast = g_user_ticks.load() - at_default;
    qpx::pc::SetInterruptHandler(0x1C, old, old_context);
    // 10 s at 18.2065 Hz is 182 ticks; 1 s at 1193182/1193 Hz is 1000.
    _exit(at_default == 182 && ticks - ticks0 == 182 && fast >= 999 && fast <= 1000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
}

}  // namespace

namespace {

// Waiting for work while holding it off would never end: such waits return.
TEST(PostedWork, FlushWhileHoldingOffDoesNotWaitAndTheWorkRunsAfter) {
  std::atomic<int> ran{0};
  irq::HoldOff();
  irq::Post([](void* r, std::uint64_t) { static_cast<std::atomic<int>*>(r)->store(1); }, &ran);
  irq::Flush();
  EXPECT_EQ(ran.load(), 0);
  irq::LetGo();
  irq::LetGo();  // unmatched: ignored
  irq::Flush();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace

namespace {

// A stopped process (SIGSTOP, a sleeping machine) does not come back to a
// burst of every call it missed: they are skipped and counted.
TEST(RealClockStall, ALongStallSkipsInsteadOfBursting) {
  ASSERT_TRUE(clk::Select(clk::Mode::kReal));
  struct Stall {
    std::atomic<int> calls{0};
  } s;
  const int id = irq::AddTimerEvent(1000, [](void* p) { static_cast<Stall*>(p)->calls.fetch_add(1); }, &s);
  while (s.calls.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  irq::HoldOff();  // the host stops the context for half a second
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int before = s.calls.load();
  irq::LetGo();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  irq::TimerEventStats st{};
  ASSERT_TRUE(irq::GetTimerEventStats(id, &st));
  const int after = s.calls.load();
  irq::RemoveTimerEvent(id);
  EXPECT_LT(after - before, 100) << "the stall's calls ran in a burst";
  EXPECT_GE(st.skipped, 400u);
}

}  // namespace
