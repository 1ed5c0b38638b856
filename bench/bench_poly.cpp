// Polygons into the 640 x 400 back buffer: a 100 x 100 flat quad and a
// 100 x 100 Gouraud triangle, against Allegro 4 (8-bit memory bitmaps:
// polygon, triangle3d with POLYTYPE_FLAT and POLYTYPE_GCOL) and SDL2_gfx
// (filledPolygonRGBA on a software renderer over an INDEX8 surface).
// Ratios (peer time / qpx time) are printed at the end.
//
// It needs grafqv9m and the peers linked beside the core libraries (the
// graphics build's benchmark link list: QPX_HAVE_ALLEGRO4 / QPX_HAVE_SDL2,
// and QPX_HAVE_SDL2_GFX with SDL2_gfx); without them it only says so.
#include <benchmark/benchmark.h>

#include "bench_ratio.h"

#include <cstdio>

#if defined(QPX_HAVE_ALLEGRO4) || defined(QPX_HAVE_SDL2)
#define QPX_POLY_BENCH 1
#include <stdlib.h>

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
#ifdef QPX_HAVE_SDL2_GFX
#include <SDL2/SDL2_gfxPrimitives.h>
#endif

namespace {

constexpr int kW = 640, kH = 400;
// Eight places across the screen, the same for everyone.
struct At {
  int x, y;
};
const At kAt[8] = {{0, 0}, {120, 10}, {240, 40}, {360, 80}, {480, 120}, {60, 200}, {300, 250},
                   {520, 290}};

struct Quad {
  dword n = 4;
  Point v[4];
};

void BM_FlatQuad_qpx(benchmark::State& state) {
  Quad q[8];
  for (int i = 0; i < 8; ++i) {
    const int x = kAt[i].x, y = kAt[i].y;
    q[i].v[0] = {x, y};
    q[i].v[1] = {x + 99, y};
    q[i].v[2] = {x + 99, y + 99};
    q[i].v[3] = {x, y + 99};
  }
  byte c = 0;
  for (auto _ : state) {
    for (Quad& p : q) {
      defaultColor = ++c;
      putPolyClockwise(reinterpret_cast<Poly*>(&p));
    }
    benchmark::ClobberMemory();
  }
}

// The triangle of the Gouraud runs, flat, through the clipped scan.
void BM_FlatTri_qpx(benchmark::State& state) {
  Quad q[8];
  for (int i = 0; i < 8; ++i) {
    const int x = kAt[i].x, y = kAt[i].y;
    q[i].n = 3;
    q[i].v[0] = {x, y};
    q[i].v[1] = {x + 99, y + 99};
    q[i].v[2] = {x, y + 99};
  }
  byte c = 0;
  for (auto _ : state) {
    for (Quad& p : q) {
      defaultColor = ++c;
      putPolyClockwise(reinterpret_cast<Poly*>(&p));
    }
    benchmark::ClobberMemory();
  }
}

// The game's own walk: right side (0,0)-(99,99), left side straight down,
// colours 0 to 31 in 16.16 along both.
template <bool enhanced>
void BM_GouraudTri_qpx(benchmark::State& state) {
  for (auto _ : state) {
    for (const At& a : kAt) {
      polyMinY = a.y;
      polyHeight = 100;
      polyStartIndex = 0;
      polyStopIndex = 99;
      scanSideGouraud(a.x, 0, 0, a.x + 100, 100, 31 << 16, 1);
      scanSideGouraud(a.x, 0, 0, a.x, 99, 31 << 16, 0);
      defaultColor = 32;
      enhanced ? fillPolyGouraudEnh() : fillPolyGouraud();
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FlatQuad_qpx);
BENCHMARK(BM_FlatTri_qpx);
BENCHMARK(BM_GouraudTri_qpx<false>)->Name("BM_GouraudTri_qpx");
BENCHMARK(BM_GouraudTri_qpx<true>)->Name("BM_GouraudTriEnh_qpx");

#ifdef QPX_HAVE_ALLEGRO4
BITMAP* g_al = nullptr;
void BM_FlatQuad_allegro(benchmark::State& state) {
  int c = 0;
  for (auto _ : state) {
    for (const At& a : kAt) {
      const int pts[8] = {a.x, a.y, a.x + 99, a.y, a.x + 99, a.y + 99, a.x, a.y + 99};
      polygon(g_al, 4, pts, ++c & 255);
    }
    benchmark::ClobberMemory();
  }
}
V3D Vertex(int x, int y, int c) { return V3D{itofix(x), itofix(y), 0, 0, 0, c}; }
template <int type>
void BM_Tri_allegro(benchmark::State& state) {
  for (auto _ : state) {
    for (const At& a : kAt) {
      V3D v1 = Vertex(a.x, a.y, 32), v2 = Vertex(a.x + 99, a.y + 99, 63),
          v3 = Vertex(a.x, a.y + 99, 63);
      triangle3d(g_al, type, nullptr, &v1, &v2, &v3);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FlatQuad_allegro);
BENCHMARK(BM_Tri_allegro<POLYTYPE_FLAT>)->Name("BM_FlatTri_allegro");
BENCHMARK(BM_Tri_allegro<POLYTYPE_GCOL>)->Name("BM_GouraudTri_allegro");
#endif

#ifdef QPX_HAVE_SDL2_GFX
SDL_Surface* g_sdl = nullptr;
SDL_Renderer* g_sdl_renderer = nullptr;
void BM_FlatQuad_sdlgfx(benchmark::State& state) {
  Uint8 c = 0;
  for (auto _ : state) {
    for (const At& a : kAt) {
      const Sint16 vx[4] = {Sint16(a.x), Sint16(a.x + 99), Sint16(a.x + 99), Sint16(a.x)};
      const Sint16 vy[4] = {Sint16(a.y), Sint16(a.y), Sint16(a.y + 99), Sint16(a.y + 99)};
      filledPolygonRGBA(g_sdl_renderer, vx, vy, 4, ++c, 0, 0, 255);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FlatQuad_sdlgfx);
#endif

}  // namespace
#endif

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
#ifndef QPX_POLY_BENCH
  std::printf("bench_poly: built without grafqv9m and its peers linked; nothing to run\n");
#else
  if (!StartBenchGraphics()) return 1;
#ifdef QPX_HAVE_ALLEGRO4
  install_allegro(SYSTEM_NONE, &errno, atexit);
  set_color_depth(8);
  g_al = create_bitmap_ex(8, kW, kH);
#endif
#ifdef QPX_HAVE_SDL2_GFX
  g_sdl = SDL_CreateRGBSurfaceWithFormat(0, kW, kH, 8, SDL_PIXELFORMAT_INDEX8);
  g_sdl_renderer = SDL_CreateSoftwareRenderer(g_sdl);
#endif
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nspeed-up of the polygons (peer time / qpx time; target at least 1.5x):\n");
  reporter.Ratio("BM_FlatQuad_allegro", "BM_FlatQuad_qpx");
  reporter.Ratio("BM_FlatQuad_sdlgfx", "BM_FlatQuad_qpx");
  reporter.Ratio("BM_FlatTri_allegro", "BM_FlatTri_qpx");
  reporter.Ratio("BM_GouraudTri_allegro", "BM_GouraudTri_qpx");
  reporter.Ratio("BM_GouraudTri_allegro", "BM_GouraudTriEnh_qpx");
  deinitGraphics();
#ifdef QPX_HAVE_SDL2_GFX
  SDL_DestroyRenderer(g_sdl_renderer);
  SDL_FreeSurface(g_sdl);
#endif
#ifdef QPX_HAVE_ALLEGRO4
  destroy_bitmap(g_al);
#endif
#endif
  benchmark::Shutdown();
  return 0;
}
