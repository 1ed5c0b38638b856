// One frame of input: N events posted with QPXEvent::Trigger and handed to a
// handler by QPXEvent::Process (with its frame start and end, the key step
// and the typed history), against SDL's queue: N SDL_PushEvent and the
// SDL_PollEvent loop that empties it, and SDL's fastest form, one
// SDL_PeepEvents call to add the N events and one to take them. Frames of
// 16 and 256 events; game events (class 4) and key presses with characters
// (class 1, which also go through the modifiers, the typed history and two
// cheats). The ratios (SDL time / ours) are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "Evt_qv9m.h"
#include "bench/bench_ratio.h"

#if defined(QPX_HAVE_SDL2)
#include <SDL.h>
#endif

namespace {

dword g_sum = 0;

sbyte Sum(unsigned type, unsigned data1, unsigned data2) {
  g_sum += type ^ data1 ^ data2;
  return 1;
}

// Key presses cycle over the letters (no cheat completes); game events
// carry a counter.
dword TypeOf(bool keys, dword i) { return keys ? QPXKeyPress(QPX_KEY_A + i % 9) : 0x40000001; }
dword Data1Of(bool keys, dword i) { return keys ? dword('a' + i % 9) : i; }

void BM_Qpx_TriggerProcess(benchmark::State& state) {
  const dword n = dword(state.range(0));
  const bool keys = state.range(1) != 0;
  QPXEvent::Init();
  QPXEvent::AddHandler(Sum);
  QPXEvent::AddCheat("xyzzy", 0x40000100, 0, 0);
  QPXEvent::AddCheat("idkfa", 0x40000101, 0, 0);
  for (auto _ : state) {
    for (dword i = 0; i < n; ++i) QPXEvent::Trigger(TypeOf(keys, i), Data1Of(keys, i), 0);
    QPXEvent::Process();
  }
  benchmark::DoNotOptimize(g_sum);
  QPXEvent::Deinit();
  state.SetItemsProcessed(state.iterations() * n);
}

#if defined(QPX_HAVE_SDL2)
void Fill(SDL_Event& e, bool keys, dword i) {
  e = {};
  e.type = SDL_USEREVENT;
  e.user.code = Sint32(TypeOf(keys, i));
  e.user.data1 = reinterpret_cast<void*>(std::uintptr_t(Data1Of(keys, i)));
}
void Take(const SDL_Event& e) {
  g_sum += dword(e.user.code) ^ dword(reinterpret_cast<std::uintptr_t>(e.user.data1));
}

void BM_Sdl_PushPoll(benchmark::State& state) {
  const dword n = dword(state.range(0));
  const bool keys = state.range(1) != 0;
  SDL_Event e;
  for (auto _ : state) {
    for (dword i = 0; i < n; ++i) {
      Fill(e, keys, i);
      SDL_PushEvent(&e);
    }
    while (SDL_PollEvent(&e)) Take(e);
  }
  benchmark::DoNotOptimize(g_sum);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Sdl_PeepBatch(benchmark::State& state) {
  const dword n = dword(state.range(0));
  const bool keys = state.range(1) != 0;
  static SDL_Event batch[256];
  for (auto _ : state) {
    for (dword i = 0; i < n; ++i) Fill(batch[i], keys, i);
    SDL_PeepEvents(batch, int(n), SDL_ADDEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    const int got = SDL_PeepEvents(batch, int(n), SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    for (int i = 0; i < got; ++i) Take(batch[i]);
  }
  benchmark::DoNotOptimize(g_sum);
  state.SetItemsProcessed(state.iterations() * n);
}
#endif

void Frames(benchmark::internal::Benchmark* b) {
  b->ArgNames({"events", "keys"});
  for (int keys : {0, 1})
    for (int n : {16, 256}) b->Args({n, keys});
}

BENCHMARK(BM_Qpx_TriggerProcess)->Apply(Frames);
#if defined(QPX_HAVE_SDL2)
BENCHMARK(BM_Sdl_PushPoll)->Apply(Frames);
BENCHMARK(BM_Sdl_PeepBatch)->Apply(Frames);
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(QPX_HAVE_SDL2)
  if (SDL_Init(SDL_INIT_EVENTS) != 0) {
    std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
    return 1;
  }
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* args : {"events:16/keys:0", "events:256/keys:0", "events:16/keys:1",
                           "events:256/keys:1"}) {
    const std::string ours = std::string("BM_Qpx_TriggerProcess/") + args;
    reporter.Ratio(std::string("BM_Sdl_PushPoll/") + args, ours);
    reporter.Ratio(std::string("BM_Sdl_PeepBatch/") + args, ours);
  }
#if defined(QPX_HAVE_SDL2)
  SDL_Quit();
#endif
  return 0;
}
