// Filled bars, horizontal and diagonal lines into the 640 x 400 back buffer,
// against Allegro 4 (8-bit memory bitmaps: rectfill, hline, line) and SDL2
// (INDEX8 surfaces: SDL_FillRect; lines through its software renderer); and
// refresh through the VESA driver and the virtual card to a presented frame
// against memcpy of the 256,000 bytes it moves. Ratios (peer time / qpx
// time; for refresh, memcpy time / refresh time) are printed at the end,
// from the best of the repetitions when --benchmark_repetitions is given
// (their median with --benchmark_report_aggregates_only).
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_graphics.h"
#include "grafqv9m.h"
#include "platform/settings.h"

#ifdef QPX_HAVE_ALLEGRO4
#define ALLEGRO_NO_MAGIC_MAIN
#include <allegro.h>
#endif
#ifdef QPX_HAVE_SDL2
#include <SDL2/SDL.h>
#endif

namespace {

constexpr int kW = 640, kH = 400;

// The same shapes for everyone: 16 bars of 100 x 60 across the screen, a
// 600-pixel span on each of 16 rows, and 16 diagonals corner to corner.
struct Bar {
  int x, y, w, h;
};
std::vector<Bar> Bars() {
  std::vector<Bar> v;
  for (int i = 0; i < 16; ++i) v.push_back({(i * 37) % 540, (i * 23) % 340, 100, 60});
  return v;
}
const std::vector<Bar> kBars = Bars();

void BM_Bar_qpx(benchmark::State& state) {
  byte c = 0;
  for (auto _ : state) {
    for (const Bar& b : kBars) putBar(b.x, b.y, b.w, b.h, ++c);
    benchmark::ClobberMemory();
  }
}
void BM_HLine_qpx(benchmark::State& state) {
  byte c = 0;
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) putHLine(20, i * 25, 600, ++c);
    benchmark::ClobberMemory();
  }
}
void BM_Line_qpx(benchmark::State& state) {
  byte c = 0;
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) putLine(i * 10, 0, kW - 1 - i * 10, kH - 1, ++c);
    benchmark::ClobberMemory();
  }
}
void BM_Refresh_qpx(benchmark::State& state) {
  for (auto _ : state) {
    refresh();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kW * kH);
}
void BM_Refresh_memcpy(benchmark::State& state) {
  std::vector<byte> src(kW * kH, 3), dst(kW * kH);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_Bar_qpx);
BENCHMARK(BM_HLine_qpx);
BENCHMARK(BM_Line_qpx);
BENCHMARK(BM_Refresh_qpx);
BENCHMARK(BM_Refresh_memcpy);

#ifdef QPX_HAVE_ALLEGRO4
BITMAP* g_al = nullptr;
void BM_Bar_allegro(benchmark::State& state) {
  int c = 0;
  for (auto _ : state) {
    for (const Bar& b : kBars) rectfill(g_al, b.x, b.y, b.x + b.w - 1, b.y + b.h - 1, ++c & 255);
    benchmark::ClobberMemory();
  }
}
void BM_HLine_allegro(benchmark::State& state) {
  int c = 0;
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) hline(g_al, 20, i * 25, 619, ++c & 255);
    benchmark::ClobberMemory();
  }
}
void BM_Line_allegro(benchmark::State& state) {
  int c = 0;
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) line(g_al, i * 10, 0, kW - 1 - i * 10, kH - 1, ++c & 255);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Bar_allegro);
BENCHMARK(BM_HLine_allegro);
BENCHMARK(BM_Line_allegro);
#endif

#ifdef QPX_HAVE_SDL2
SDL_Surface* g_sdl = nullptr;
SDL_Surface* g_sdl_lines = nullptr;  // the renderer's own, so FillRect sees a plain surface
SDL_Renderer* g_sdl_renderer = nullptr;
void BM_Bar_sdl(benchmark::State& state) {
  Uint32 c = 0;
  for (auto _ : state) {
    for (const Bar& b : kBars) {
      SDL_Rect r{b.x, b.y, b.w, b.h};
      SDL_FillRect(g_sdl, &r, ++c & 255);
    }
    benchmark::ClobberMemory();
  }
}
void BM_HLine_sdl(benchmark::State& state) {
  Uint32 c = 0;
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      SDL_Rect r{20, i * 25, 600, 1};
      SDL_FillRect(g_sdl, &r, ++c & 255);
    }
    benchmark::ClobberMemory();
  }
}
void BM_Line_sdl(benchmark::State& state) {
  Uint8 c = 0;
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      SDL_SetRenderDrawColor(g_sdl_renderer, ++c, 0, 0, 255);
      SDL_RenderDrawLine(g_sdl_renderer, i * 10, 0, kW - 1 - i * 10, kH - 1);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Bar_sdl);
BENCHMARK(BM_HLine_sdl);
BENCHMARK(BM_Line_sdl);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!StartBenchGraphics()) return 1;
#ifdef QPX_HAVE_ALLEGRO4
  install_allegro(SYSTEM_NONE, &errno, atexit);
  set_color_depth(8);
  g_al = create_bitmap_ex(8, kW, kH);
#endif
#ifdef QPX_HAVE_SDL2
  g_sdl = SDL_CreateRGBSurfaceWithFormat(0, kW, kH, 8, SDL_PIXELFORMAT_INDEX8);
  // The software renderer draws into the surface; it needs no window.
  g_sdl_lines = SDL_CreateRGBSurfaceWithFormat(0, kW, kH, 8, SDL_PIXELFORMAT_INDEX8);
  g_sdl_renderer = SDL_CreateSoftwareRenderer(g_sdl_lines);
#endif
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b) { reporter.Ratio(a, b); };
  std::printf("\nspeed-up of the primitives (peer time / qpx time; above 1 is faster):\n");
  for (const char* shape : {"Bar", "HLine", "Line"}) {
    const std::string ours = std::string("BM_") + shape + "_qpx";
    ratio((std::string("BM_") + shape + "_allegro").c_str(), ours.c_str());
    ratio((std::string("BM_") + shape + "_sdl").c_str(), ours.c_str());
  }
  std::printf("refresh against memcpy of 256,000 bytes (target: at least 0.5x):\n");
  ratio("BM_Refresh_memcpy", "BM_Refresh_qpx");
  deinitGraphics();
#ifdef QPX_HAVE_SDL2
  SDL_DestroyRenderer(g_sdl_renderer);
  SDL_FreeSurface(g_sdl_lines);
  SDL_FreeSurface(g_sdl);
#endif
#ifdef QPX_HAVE_ALLEGRO4
  destroy_bitmap(g_al);
#endif
  benchmark::Shutdown();
  return 0;
}
