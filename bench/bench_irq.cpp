// The interrupt context under the real clock: how late its timer calls come
// at 1,000 Hz beside the same loop on SDL_AddTimer, what the context itself
// costs with 16 idle events, and the price of holding it off and posting.
//
// Jitter is measured two ways: lateness against the absolute grid
// (start + k ms, what the context schedules by) and the error of each
// interval against 1 ms (what SDL's relative timers aim at).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#if defined(QPX_BENCH_HAVE_SDL2)
#include <SDL.h>
#endif

#include "bench/bench_ratio.h"
#include "platform/clock/clock.h"
#include "platform/irq/irq.h"

namespace {

namespace irq = qpx::pc::irq;

std::int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr int kCalls = 2000;  // two seconds at 1,000 Hz

struct Recorder {
  std::vector<std::int64_t> at;
  std::atomic<int> n{0};
  Recorder() { at.resize(kCalls + 64); }
  void Note() {
    const int i = n.load(std::memory_order_relaxed);
    if (i < int(at.size())) at[i] = NowNs();
    n.store(i + 1, std::memory_order_release);
  }
};

struct Jitter {
  double p50_us, p99_us, max_us;
};
Jitter Percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

void Report(benchmark::State& state, const Recorder& r, std::int64_t start) {
  std::vector<double> late, interval;
  const int n = std::min(r.n.load(), kCalls);
  for (int k = 0; k < n; ++k) {
    late.push_back(double(r.at[k] - (start + std::int64_t(k + 1) * 1'000'000)) / 1000.0);
    if (k > 0) interval.push_back(std::abs(double(r.at[k] - r.at[k - 1] - 1'000'000)) / 1000.0);
  }
  const Jitter l = Percentiles(late), i = Percentiles(interval);
  state.counters["late_p50_us"] = l.p50_us;
  state.counters["late_p99_us"] = l.p99_us;
  state.counters["late_max_us"] = l.max_us;
  state.counters["interval_err_p99_us"] = i.p99_us;
  state.counters["calls"] = n;
}

void BM_ContextTimer1000Hz(benchmark::State& state) {
  for (auto _ : state) {
    Recorder r;
    const std::int64_t start = NowNs();
    const int id = irq::AddTimerEvent(1000, [](void* p) { static_cast<Recorder*>(p)->Note(); }, &r);
    while (r.n.load(std::memory_order_acquire) < kCalls) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    irq::RemoveTimerEvent(id);
    Report(state, r, start);
  }
}
BENCHMARK(BM_ContextTimer1000Hz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(QPX_BENCH_HAVE_SDL2)
Uint32 SdlTick(Uint32 interval, void* p) {
  static_cast<Recorder*>(p)->Note();
  return interval;
}
void BM_SdlAddTimer1000Hz(benchmark::State& state) {
  SDL_Init(SDL_INIT_TIMER);
  for (auto _ : state) {
    Recorder r;
    const std::int64_t start = NowNs();
    const SDL_TimerID id = SDL_AddTimer(1, SdlTick, &r);
    while (r.n.load(std::memory_order_acquire) < kCalls) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SDL_RemoveTimer(id);
    Report(state, r, start);
  }
  SDL_Quit();
}
BENCHMARK(BM_SdlAddTimer1000Hz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// 16 events whose functions do nothing, for two seconds: the context
// thread's own CPU time (read on the context, in one of the calls) as a
// share of one core.
void BM_ContextIdle16Events(benchmark::State& state) {
  const std::uint32_t rate = std::uint32_t(state.range(0));
  static std::atomic<std::int64_t> cpu_ns{0};
  auto noop = [](void*) {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    cpu_ns.store(std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec, std::memory_order_relaxed);
  };
  const bool spread = state.range(1) != 0;
  for (auto _ : state) {
    int ids[16];
    // In phase (registered together) or spread over the period, as events
    // registered at different times are.
    for (int& id : ids) {
      id = irq::AddTimerEvent(rate, noop, nullptr);
      if (spread) std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / rate / 16));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t cpu0 = cpu_ns.load(), wall0 = NowNs();
    const std::uint64_t wakes0 = irq::GetStats().wakeups;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::int64_t cpu1 = cpu_ns.load(), wall1 = NowNs();
    state.counters["wakeups_per_s"] = double(irq::GetStats().wakeups - wakes0) * 1e9 / double(wall1 - wall0);
    for (int id : ids) irq::RemoveTimerEvent(id);
    state.counters["core_percent"] = 100.0 * double(cpu1 - cpu0) / double(wall1 - wall0);
  }
}
BENCHMARK(BM_ContextIdle16Events)
    ->Args({40, 0})->Args({40, 1})->Args({1000, 0})->Args({1000, 1})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HoldOffLetGo(benchmark::State& state) {
  for (auto _ : state) {
    irq::HoldOff();
    irq::LetGo();
  }
}
BENCHMARK(BM_HoldOffLetGo);

void BM_Post(benchmark::State& state) {
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!irq::Post([](void*, std::uint64_t) {}, nullptr)) irq::Flush();
    ++n;
  }
  irq::Flush();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_Post);

// Keeps the counters of each run, for the ratios printed at the end.
class CounterReporter : public RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      for (const auto& [k, c] : r.counters) counters[name][k] = c.value;
    }
    RatioReporter::ReportRuns(runs);
  }
  double Get(const std::string& run, const std::string& counter) const {
    auto r = counters.find(run);
    if (r == counters.end()) return -1;
    auto c = r->second.find(counter);
    return c == r->second.end() ? -1 : c->second;
  }
  std::map<std::string, std::map<std::string, double>> counters;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CounterReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* ctx = "BM_ContextTimer1000Hz";
  const char* sdl = "BM_SdlAddTimer1000Hz";
  for (const char* c : {"late_p50_us", "late_p99_us", "late_max_us", "interval_err_p99_us"}) {
    const double a = reporter.Get(ctx, c), b = reporter.Get(sdl, c);
    if (a < 0) continue;
    std::printf("1000 Hz %-20s context %9.1f us", c, a);
    if (b > 0) std::printf("   SDL_AddTimer %9.1f us   context / SDL = %6.3fx", b, a / b);
    std::printf("\n");
  }
  for (const char* run : {"BM_ContextIdle16Events/40/0", "BM_ContextIdle16Events/40/1",
                          "BM_ContextIdle16Events/1000/0", "BM_ContextIdle16Events/1000/1"}) {
    const double p = reporter.Get(run, "core_percent");
    if (p >= 0) std::printf("%-30s (Hz/spread) the context's own cost: %.3f%% of a core\n", run, p);
  }
  benchmark::Shutdown();
  return 0;
}
