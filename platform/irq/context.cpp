// The interrupt context: one thread that runs timer events and posted IRQ
// work one at a time, and the virtual clock's time, which moves through it.
//
// Holding off is the cli/sti pair of a uniprocessor: a main-line HoldOff
// must not return while a handler runs, and no handler may start while it is
// held. Both sides use sequentially consistent atomics (g_held, g_running):
// the context raises g_running and then looks at g_held, HoldOff raises
// g_held and then looks at g_running, so at least one of them sees the other.
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "clock/clock.h"
#include "extender/extender.h"
#include "irq/context_internal.h"
#include "irq/irq.h"

namespace qpx::pc::irq {

namespace internal {
constinit std::atomic<std::int64_t> g_virtual_now{0};
}

namespace {

using internal::g_virtual_now;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// How far behind the real clock an event may fall and still be caught up.
constexpr std::int64_t kCatchUpNs = 200'000'000;

std::int64_t HostNowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Event {
  TimerFunction function = nullptr;
  void* context = nullptr;
  bool used = false;
  // The period is num / den nanoseconds (1e9 / rate for a rate in Hz), so
  // that deadline k is base + k * num / den exactly, however long it runs.
  std::int64_t num = 0;
  std::int64_t den = 1;
  std::int64_t base = 0;
  std::uint64_t k = 1;
  std::int64_t next = kNever;
  std::uint64_t schedule = 0;  // changes with every (re)registration and rate change
  TimerEventStats stats{};
  bool reported_overrun = false;
  bool reported_throw = false;
};

std::int64_t Deadline(const Event& e, std::uint64_t k) {
  using u128 = unsigned __int128;
  return e.base + std::int64_t(u128(k) * u128(e.num) / u128(e.den));
}

struct Posted {
  Work work;
  void* context;
  std::uint64_t arg;
  std::int64_t at;
};

struct Context {
  std::mutex m;
  std::condition_variable wake;  // the context thread waits here
  std::condition_variable done;  // barriers and the virtual clock's advancers
  Event events[kMaxTimerEvents];
  std::int64_t due_at[kMaxTimerEvents];  // events[i].next, or kNever when unused
  std::int64_t due_slack[kMaxTimerEvents] = {};
  Posted queue[kPostQueueSize];
  std::size_t head = 0;
  std::size_t count = 0;
  std::thread* thread = nullptr;
  pid_t owner = 0;
  bool stopping = false;
  bool exiting = false;  // the atexit handler ran: no new thread
  bool hooks = false;    // atexit and atfork handlers are registered
  // An item is running: which event (-1 for posted work) and its number.
  bool busy = false;
  int running_event = -1;
  std::uint64_t run_seq = 0;
  // The virtual clock's advance in progress.
  bool target_pending = false;
  std::int64_t target = 0;
  std::uint64_t done_gen = 0;
  std::uint64_t enqueued = 0;  // posts accepted
  Stats stats{};
  Context() {
    for (std::int64_t& at : due_at) at = kNever;
  }
};

// Never destroyed: exit handlers of other libraries may still post or
// unhook after this library's static destructors would have run.
constinit Context* g_ctx = nullptr;
constinit std::once_flag g_ctx_once;
Context& C() {
  std::call_once(g_ctx_once, [] { g_ctx = new Context; });
  return *g_ctx;
}

constinit std::atomic<int> g_held{0};
constinit std::atomic<bool> g_running{false};
// The context sleeps until the last LetGo (only then need LetGo wake it).
constinit std::atomic<bool> g_waiting_for_let_go{false};
// The earliest deadline of any event, for the virtual clock's fast path.
constinit std::atomic<std::int64_t> g_next_due{kNever};
thread_local bool t_context = false;
// How deep the calling thread holds the context off: it must not wait for
// work that cannot run until it lets go.
thread_local int t_hold_depth = 0;


void MoveVirtualTo(std::int64_t t) {
  std::int64_t now = g_virtual_now.load();
  while (now < t && !g_virtual_now.compare_exchange_weak(now, t)) {
  }
}

std::int64_t PeriodNs(const Event& e) { return e.num / e.den; }

// How late a call may come so that it shares a wake-up with others: half
// its period, at most 10 ms. A wake-up costs the host 25 to 45 us of a core
// (the kernel's task switch, measured on a virtual machine); 16 events at
// 40 Hz in as many phases would otherwise wake the context 640 times a
// second, 1% of a core for doing nothing.
std::int64_t Slack(const Event& e) { return std::min<std::int64_t>(PeriodNs(e) / 2, 10'000'000); }

// Under c.m, after event i changed: its entry in the compact deadline table
// (what the context scans on each wake-up, a few cache lines instead of
// every slot) and the earliest deadline for the virtual clock's fast path.
void Sync(Context& c, int i) {
  const Event& e = c.events[i];
  c.due_at[i] = e.used ? e.next : kNever;
  c.due_slack[i] = e.used ? Slack(e) : 0;
  std::int64_t next = kNever;
  for (std::int64_t at : c.due_at) next = std::min(next, at);
  g_next_due.store(next, std::memory_order_seq_cst);
}

// Real clock, under c.m: when to wake for the next events. The earliest
// deadline, or later so as to take the next deadlines along in the same
// wake-up as long as none of them comes later than its slack allows. A lone
// event wakes exactly at its deadline; none ever runs early.
std::int64_t WakeTime(const Context& c) {
  struct Due {
    std::int64_t at, slack;
  } due[kMaxTimerEvents];
  int n = 0;
  for (int i = 0; i < kMaxTimerEvents; ++i) {
    if (c.due_at[i] != kNever) due[n++] = {c.due_at[i], c.due_slack[i]};
  }
  std::sort(due, due + n, [](const Due& a, const Due& b) { return a.at < b.at; });
  if (n == 0) return kNever;
  std::int64_t wake = due[0].at;
  std::int64_t bound = due[0].at + due[0].slack;
  for (int i = 1; i < n && due[i].at <= bound; ++i) {
    wake = due[i].at;
    bound = std::min(bound, due[i].at + due[i].slack);
  }
  return wake;
}

void ReportThrow(const char* what, int id) {
  if (id >= 0) {
    std::fprintf(stderr, "qpx: timer event %d ended with an exception (%s); it stays registered\n",
                 id, what);
  } else {
    std::fprintf(stderr, "qpx: interrupt work ended with an exception (%s)\n", what);
  }
}

// Runs one item outside the lock; answers whether it threw, and copies what
// it said (the exception is gone once the handler has run).
struct What {
  char text[160];
};
template <typename F>
bool RunGuarded(F&& f, What* what) {
  try {
    f();
    return false;
  } catch (const std::exception& x) {
    std::snprintf(what->text, sizeof what->text, "%s", x.what());
  } catch (...) {
    std::snprintf(what->text, sizeof what->text, "%s", "not a std::exception");
  }
  return true;
}

void ContextMain() {
  t_context = true;
  clock::MarkPlatformThread();
  // Wake-ups on time, not up to 50 us late (the default timer slack).
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  Context& c = C();
  std::unique_lock<std::mutex> lk(c.m);
  while (!c.stopping) {
    const bool virt = clock::IsVirtual();
    const std::int64_t now = virt ? g_virtual_now.load() : HostNowNs();
    const bool held = g_held.load() > 0;
    const std::int64_t limit = virt ? (c.target_pending && !held ? c.target : now) : now;
    int ev = -1;
    std::int64_t ev_at = kNever;
    for (int i = 0; i < kMaxTimerEvents; ++i) {
      if (c.due_at[i] < ev_at) {
        ev_at = c.due_at[i];
        ev = i;
      }
    }
    const bool event_due = ev >= 0 && ev_at <= limit;
    const bool run_post = c.count > 0 && (!event_due || c.queue[c.head].at <= ev_at);
    const bool run_event = !run_post && event_due;
    if (!run_post && !run_event) {
      if (virt && c.target_pending) {
        MoveVirtualTo(c.target);
        c.target_pending = false;
        ++c.done_gen;
        c.done.notify_all();
        continue;
      }
      if (!virt && ev >= 0) {
        const std::int64_t wake_at = WakeTime(c);
        c.wake.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wake_at)));
      } else {
        c.wake.wait(lk);
      }
      ++c.stats.wakeups;
      continue;
    }
    // cli: a main line that holds the context off goes first.
    g_running.store(true);
    if (g_held.load() > 0) {
      g_running.store(false);
      g_running.notify_all();
      if (virt && c.target_pending) {
        // The advance moves time only; the due work runs at LetGo.
        MoveVirtualTo(c.target);
        c.target_pending = false;
        ++c.done_gen;
        c.done.notify_all();
      }
      g_waiting_for_let_go.store(true);
      c.wake.wait(lk, [&] { return g_held.load() == 0 || c.stopping; });
      g_waiting_for_let_go.store(false);
      continue;
    }
    c.busy = true;
    ++c.run_seq;
    What what;
    if (run_post) {
      const Posted p = c.queue[c.head];
      c.head = (c.head + 1) % kPostQueueSize;
      --c.count;
      c.running_event = -1;
      lk.unlock();
      const bool threw = RunGuarded([&] { p.work(p.context, p.arg); }, &what);
      lk.lock();
      ++c.stats.posted;
      if (threw) {
        ++c.stats.exceptions;
        ReportThrow(what.text, -1);
      }
    } else {
      Event& e = c.events[ev];
      if (virt) MoveVirtualTo(ev_at);
      const TimerFunction f = e.function;
      void* const fc = e.context;
      const std::uint64_t schedule = e.schedule;
      c.running_event = ev;
      lk.unlock();
      const std::int64_t t0 = HostNowNs();
      const bool threw = RunGuarded([&] { f(fc); }, &what);
      const std::int64_t took = HostNowNs() - t0;
      lk.lock();
      if (e.used && e.schedule == schedule) {
        ++e.stats.calls;
        if (took > e.stats.longest_ns) e.stats.longest_ns = took;
        if (threw) {
          ++e.stats.exceptions;
          if (!e.reported_throw) ReportThrow(what.text, ev);
          e.reported_throw = true;
        }
        ++e.k;
        e.next = Deadline(e, e.k);
        // Under the virtual clock a call takes no time, so only the real
        // clock can overrun; the rule must not depend on the host's speed
        // there.
        // Late calls after a short stall of the host are caught up, so
        // counts stay exact; after a long one (the process was stopped, the
        // machine slept) the missed calls are skipped, not run in a burst.
        const bool overran = !virt && took >= PeriodNs(e);
        const std::int64_t after = virt ? 0 : HostNowNs();
        const bool stalled = !virt && after - e.next > kCatchUpNs;
        if (overran) {
          ++e.stats.overruns;
          if (!e.reported_overrun) {
            std::fprintf(stderr,
                         "qpx: timer event %d took %.3f ms, longer than its period of %.3f ms; "
                         "missed calls are skipped\n",
                         ev, double(took) / 1e6, double(PeriodNs(e)) / 1e6);
            e.reported_overrun = true;
          }
        }
        if (overran || stalled) {
          if (e.next <= after) {
            using u128 = unsigned __int128;
            const std::uint64_t last =
                std::uint64_t(u128(after - e.base) * u128(e.den) / u128(e.num));
            e.stats.skipped += last - e.k + 1;
            e.k = last + 1;
            e.next = Deadline(e, e.k);
          }
        }
        Sync(c, ev);
      }
    }
    c.busy = false;
    c.running_event = -1;
    g_running.store(false);
    g_running.notify_all();
    c.done.notify_all();
  }
}

void AtExit();
void BeforeFork();
void AfterForkParent();
void AfterForkChild();

// Under c.m. False when no thread can run (at exit, or the host refused).
bool EnsureStartedLocked(Context& c) {
  if (c.exiting) return false;
  if (c.thread != nullptr && c.owner == ::getpid()) return true;
  try {
    c.stopping = false;
    c.thread = new std::thread(ContextMain);
  } catch (...) {
    c.thread = nullptr;
    return false;
  }
  c.owner = ::getpid();
  if (!c.hooks) {
    c.hooks = true;
    std::atexit(AtExit);
    ::pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
  }
  return true;
}

void StopThread(bool for_good) {
  Context& c = C();
  std::unique_lock<std::mutex> lk(c.m);
  if (for_good) c.exiting = true;
  std::thread* t = c.thread;
  if (t == nullptr || c.owner != ::getpid()) {
    c.thread = nullptr;
    return;
  }
  c.thread = nullptr;
  c.stopping = true;
  lk.unlock();
  c.wake.notify_all();
  if (t_context) {
    t->detach();  // exit() called from interrupt work
  } else {
    t->join();
  }
  delete t;
  lk.lock();
  c.stopping = false;
  // An advance waiting for the stopped thread would never be answered.
  if (c.target_pending) {
    MoveVirtualTo(c.target);
    c.target_pending = false;
    ++c.done_gen;
  }
  c.done.notify_all();
}

void AtExit() { StopThread(true); }

// fork() copies only the calling thread: hold the context off (so no work
// is half done) and take its lock, so the child's copy is consistent.
void BeforeFork() {
  HoldOff();
  C().m.lock();
}
void AfterForkParent() {
  C().m.unlock();
  LetGo();
}
// The child gets a fresh context with the parent's events and queue (its
// mutex and condition variables may carry the parent's waiters) and no
// thread; the next call that needs one starts it.
void AfterForkChild() {
  Context& old = C();
  auto* fresh = new Context;
  for (int i = 0; i < kMaxTimerEvents; ++i) {
    fresh->events[i] = old.events[i];
    fresh->due_at[i] = old.due_at[i];
    fresh->due_slack[i] = old.due_slack[i];
  }
  for (std::size_t i = 0; i < kPostQueueSize; ++i) fresh->queue[i] = old.queue[i];
  fresh->head = old.head;
  fresh->count = old.count;
  fresh->hooks = old.hooks;
  fresh->exiting = old.exiting;
  fresh->stats = old.stats;
  fresh->enqueued = old.enqueued;
  g_ctx = fresh;  // the parent's is left as it is: its thread is not ours
  g_running.store(false);
  g_held.fetch_sub(1);  // BeforeFork's HoldOff
  --t_hold_depth;
  g_waiting_for_let_go.store(false);
}

}  // namespace

namespace internal {

bool OnContextThread() { return t_context; }

bool AnyTimerEvent() {
  Context& c = C();
  std::lock_guard<std::mutex> lk(c.m);
  for (const Event& e : c.events) {
    if (e.used) return true;
  }
  return false;
}

std::int64_t AdvanceVirtual(std::int64_t to) {
  const std::int64_t now = g_virtual_now.load();
  if (to < now) to = now;
  if (to < g_next_due.load() || g_held.load() > 0 || t_context) {
    MoveVirtualTo(to);
    return g_virtual_now.load();
  }
  Context& c = C();
  std::unique_lock<std::mutex> lk(c.m);
  if (!EnsureStartedLocked(c)) {
    lk.unlock();
    MoveVirtualTo(to);
    return g_virtual_now.load();
  }
  if (c.target_pending) {
    if (to > c.target) c.target = to;
  } else {
    c.target = to;
    c.target_pending = true;
  }
  const std::uint64_t gen = c.done_gen;
  c.wake.notify_all();
  c.done.wait(lk, [&] { return c.done_gen != gen; });
  return g_virtual_now.load();
}

}  // namespace internal

bool Post(Work work, void* context, std::uint64_t arg) {
  if (work == nullptr) return false;
  Context& c = C();
  std::unique_lock<std::mutex> lk(c.m);
  if (c.count == kPostQueueSize) {
    ++c.stats.dropped;
    return false;
  }
  const std::int64_t at = clock::IsVirtual() ? g_virtual_now.load() : HostNowNs();
  c.queue[(c.head + c.count) % kPostQueueSize] = {work, context, arg, at};
  ++c.count;
  ++c.enqueued;
  EnsureStartedLocked(c);
  lk.unlock();
  c.wake.notify_all();
  return true;
}

namespace {
void IssueIrqVector(void*, std::uint64_t line) {
  RealModeRegs r{};
  IssueRealModeInterrupt(VectorOfIrq(int(line)), &r);
}
}  // namespace

bool RaiseIrq(int line) {
  if (line < 0 || line > 15) return false;
  return Post(IssueIrqVector, nullptr, std::uint64_t(line));
}

namespace {

int AddEvent(std::int64_t num, std::int64_t den, TimerFunction function, void* context) {
  if (function == nullptr) return kNoEvent;
  Context& c = C();
  std::unique_lock<std::mutex> lk(c.m);
  for (int i = 0; i < kMaxTimerEvents; ++i) {
    Event& e = c.events[i];
    if (e.used) continue;
    const std::uint64_t schedule = e.schedule + 1;
    e = Event{};
    e.function = function;
    e.context = context;
    e.used = true;
    e.num = num;
    e.den = den;
    e.base = clock::NowNs();
    e.k = 1;
    e.next = Deadline(e, 1);
    e.schedule = schedule;
    Sync(c, i);
    EnsureStartedLocked(c);
    lk.unlock();
    c.wake.notify_all();
    return i;
  }
  return kNoEvent;
}

bool Reschedule(int id, std::int64_t num, std::int64_t den) {
  if (id < 0 || id >= kMaxTimerEvents) return false;
  Context& c = C();
  std::unique_lock<std::mutex> lk(c.m);
  Event& e = c.events[id];
  if (!e.used) return false;
  e.num = num;
  e.den = den;
  e.base = clock::NowNs();
  e.k = 1;
  e.next = Deadline(e, 1);
  ++e.schedule;
  e.reported_overrun = false;
  Sync(c, id);
  lk.unlock();
  c.wake.notify_all();
  return true;
}

bool RateOk(std::uint32_t rate_hz) { return rate_hz >= 1 && rate_hz <= kMaxRateHz; }
constexpr std::int64_t kMinPeriodNs = 1'000'000'000 / kMaxRateHz;

}  // namespace

int AddTimerEvent(std::uint32_t rate_hz, TimerFunction function, void* context) {
  if (!RateOk(rate_hz)) return kNoEvent;
  return AddEvent(1'000'000'000, rate_hz, function, context);
}

int AddTimerEventPeriod(std::int64_t period_ns, TimerFunction function, void* context) {
  if (period_ns < kMinPeriodNs) return kNoEvent;
  return AddEvent(period_ns, 1, function, context);
}

bool SetTimerRate(int id, std::uint32_t rate_hz) {
  return RateOk(rate_hz) && Reschedule(id, 1'000'000'000, rate_hz);
}

bool SetTimerPeriod(int id, std::int64_t period_ns) {
  return period_ns >= kMinPeriodNs && Reschedule(id, period_ns, 1);
}

std::uint32_t GetTimerRate(int id) {
  if (id < 0 || id >= kMaxTimerEvents) return 0;
  Context& c = C();
  std::lock_guard<std::mutex> lk(c.m);
  const Event& e = c.events[id];
  if (!e.used) return 0;
  return std::uint32_t((1'000'000'000LL * e.den + e.num / 2) / e.num);
}

bool RemoveTimerEvent(int id) {
  if (id < 0 || id >= kMaxTimerEvents) return false;
  Context& c = C();
  std::unique_lock<std::mutex> lk(c.m);
  Event& e = c.events[id];
  if (!e.used) return false;
  e.used = false;
  e.function = nullptr;
  e.next = kNever;
  ++e.schedule;
  Sync(c, id);
  if (!t_context) c.done.wait(lk, [&] { return c.running_event != id; });
  return true;
}

bool GetTimerEventStats(int id, TimerEventStats* stats) {
  if (id < 0 || id >= kMaxTimerEvents || stats == nullptr) return false;
  Context& c = C();
  std::lock_guard<std::mutex> lk(c.m);
  if (!c.events[id].used) return false;
  *stats = c.events[id].stats;
  return true;
}

void HoldOff() {
  if (t_context) return;
  ++t_hold_depth;
  g_held.fetch_add(1);
  while (g_running.load()) g_running.wait(true);
}

void LetGo() {
  if (t_context || t_hold_depth == 0) return;  // a LetGo without its HoldOff
  --t_hold_depth;
  int held = g_held.load();
  do {
    if (held <= 0) return;  // a LetGo without its HoldOff
  } while (!g_held.compare_exchange_weak(held, held - 1));
  if (held != 1) return;
  if (g_waiting_for_let_go.load()) {
    Context& c = C();
    { std::lock_guard<std::mutex> lk(c.m); }
    c.wake.notify_all();
  }
  if (clock::IsVirtual() && !clock::IsPlatformThread()) {
    internal::AdvanceVirtual(g_virtual_now.load());
  }
}

bool AtInterruptTime() { return t_context; }

void Synchronize() {
  if (t_context) return;
  Context& c = C();
  std::unique_lock<std::mutex> lk(c.m);
  if (!c.busy) return;
  const std::uint64_t seq = c.run_seq;
  c.done.wait(lk, [&] { return !c.busy || c.run_seq != seq; });
}

void Flush() {
  if (t_context || t_hold_depth > 0) return;
  Context& c = C();
  std::unique_lock<std::mutex> lk(c.m);
  const std::uint64_t target = c.enqueued;
  if (!EnsureStartedLocked(c)) return;
  c.wake.notify_all();
  c.done.wait(lk, [&] {
    return (c.stats.posted >= target && c.count == 0 && !c.busy) || c.thread == nullptr;
  });
}

Stats GetStats() {
  Context& c = C();
  std::lock_guard<std::mutex> lk(c.m);
  return c.stats;
}

void Start() {
  Context& c = C();
  std::lock_guard<std::mutex> lk(c.m);
  EnsureStartedLocked(c);
}

void Stop() { StopThread(false); }

}  // namespace qpx::pc::irq
