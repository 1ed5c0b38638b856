// A 64 x 64 sprite zoomed to 200 x 200, the same sprite rotated by 30
// degrees, and a floor fill of the whole 640 x 400 back buffer below the
// horizon, against Allegro 4 (8-bit memory bitmaps: stretch_sprite,
// rotate_sprite, polygon3d with POLYTYPE_PTEX for the floor) and SDL2
// (SDL_SoftStretch into a temporary INDEX8 surface plus a colour-keyed
// blit; SDL2_gfx rotozoomSurface plus a colour-keyed blit). Ratios (peer
// time / qpx time, best run) are printed at the end.
//
// It needs grafqv9m and the peers linked beside the core libraries (the
// graphics build's benchmark link list: QPX_HAVE_ALLEGRO4 / QPX_HAVE_SDL2,
// and QPX_HAVE_SDL2_GFX with SDL2_gfx); without them it only says so.
#include <benchmark/benchmark.h>

#include "bench_ratio.h"

#include <cstdio>

#if defined(QPX_HAVE_ALLEGRO4) || defined(QPX_HAVE_SDL2)
#include <stdlib.h>

#include <cerrno>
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
#ifdef QPX_HAVE_SDL2_GFX
#include <SDL2/SDL2_rotozoom.h>
#endif
#endif

namespace {

constexpr int kW = 640, kH = 400, kS = 64, kZoom = 200;
constexpr int kX = 220, kY = 100;  // where the sprites go

// A sprite with a transparent border and holes, the same for everyone.
std::vector<byte> SpritePixels() {
  std::vector<byte> p(kS * kS);
  for (int y = 0; y < kS; ++y)
    for (int x = 0; x < kS; ++x) {
      const int dx = x - 32, dy = y - 32;
      p[y * kS + x] = (dx * dx + dy * dy < 30 * 30 && (x ^ y) % 7) ? byte(1 + (x * 3 + y * 5) % 250) : 0;
    }
  return p;
}
std::vector<byte> TexturePixels() {
  std::vector<byte> p(64 * 64);
  for (int i = 0; i < 64 * 64; ++i) p[i] = byte((i * 37) >> 3);
  return p;
}

HClass<Bitmap> g_sprite, g_texture;

void BM_Zoom_qpx(benchmark::State& state) {
  const unsigned scale = kS * 0x10000 / kZoom;
  for (auto _ : state) {
    bmpZoomImage(kX, kY, g_sprite, scale);
    benchmark::ClobberMemory();
  }
}
void BM_Rotate_qpx(benchmark::State& state) {
  for (auto _ : state) {
    bmpRotImage(kX + 100, kY + 100, g_sprite, 65536 * 30 / 360, 0x10000);
    benchmark::ClobberMemory();
  }
}
// Horizon on row 40, the rows below it one span each, edge to edge.
void FloorSpans() {
  auto* p = reinterpret_cast<sdword*>(QPXMemHandles::GetPtr(polyBuffer.handle));
  for (int i = 0; i < kH - 41; ++i) p[2 * i] = 0, p[2 * i + 1] = kW - 1;
  polyMinY = 41;
  polyStartIndex = 0;
  polyStopIndex = kH - 42;
}
void BM_Floor_qpx(benchmark::State& state) {
  FloorSpans();
  const sdword view[3] = {1000, 3000, 500};
  for (auto _ : state) {
    bmpFloorFill(kW / 2, 40, view, g_texture, 5000);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Zoom_qpx);
BENCHMARK(BM_Rotate_qpx);
BENCHMARK(BM_Floor_qpx);

#ifdef QPX_HAVE_ALLEGRO4
BITMAP* g_al = nullptr;
BITMAP* g_al_sprite = nullptr;
BITMAP* g_al_texture = nullptr;
void BM_Zoom_allegro(benchmark::State& state) {
  for (auto _ : state) {
    stretch_sprite(g_al, g_al_sprite, kX, kY, kZoom, kZoom);
    benchmark::ClobberMemory();
  }
}
void BM_Rotate_allegro(benchmark::State& state) {
  for (auto _ : state) {
    rotate_sprite(g_al, g_al_sprite, kX + 100 - kS / 2, kY + 100 - kS / 2, ftofix(256.0 * 30 / 360));
    benchmark::ClobberMemory();
  }
}
// The floor as one perspective-textured quad from the horizon down.
void BM_Floor_allegro(benchmark::State& state) {
  V3D_f v[4] = {{0, 41, 40, 0, 0, 0}, {kW - 1, 41, 40, 64 * 40, 0, 0},
                {kW - 1, kH - 1, 1, 64 * 40, 64 * 40, 0}, {0, kH - 1, 1, 0, 64 * 40, 0}};
  V3D_f* vp[4] = {&v[0], &v[1], &v[2], &v[3]};
  for (auto _ : state) {
    polygon3d_f(g_al, POLYTYPE_PTEX, g_al_texture, 4, vp);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Zoom_allegro);
BENCHMARK(BM_Rotate_allegro);
BENCHMARK(BM_Floor_allegro);
#endif

#ifdef QPX_HAVE_SDL2
SDL_Surface* g_sdl = nullptr;
SDL_Surface* g_sdl_sprite = nullptr;
SDL_Surface* g_sdl_tmp = nullptr;
void BM_Zoom_sdl(benchmark::State& state) {
  SDL_Rect to{kX, kY, kZoom, kZoom};
  for (auto _ : state) {
    SDL_SoftStretch(g_sdl_sprite, nullptr, g_sdl_tmp, nullptr);
    SDL_Rect r = to;
    SDL_BlitSurface(g_sdl_tmp, nullptr, g_sdl, &r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Zoom_sdl);
#ifdef QPX_HAVE_SDL2_GFX
void BM_Rotate_sdl(benchmark::State& state) {
  for (auto _ : state) {
    SDL_Surface* r = rotozoomSurface(g_sdl_sprite, 30.0, 1.0, SMOOTHING_OFF);
    SDL_SetColorKey(r, SDL_TRUE, 0);
    SDL_Rect at{kX + 100 - r->w / 2, kY + 100 - r->h / 2, r->w, r->h};
    SDL_BlitSurface(r, nullptr, g_sdl, &at);
    SDL_FreeSurface(r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Rotate_sdl);
#endif
#endif

HClass<Bitmap> MakeBitmap(int w, int h, const std::vector<byte>& p) {
  HClass<Bitmap> b = AsBitmap(QPXBitmap::Create(w, h));
  std::memcpy(b->pixels(), p.data(), p.size());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!StartBenchGraphics()) return 1;
  const std::vector<byte> sprite = SpritePixels(), texture = TexturePixels();
  g_sprite = MakeBitmap(kS, kS, sprite);
  g_sprite->hotX = g_sprite->hotY = kS / 2;
  g_texture = MakeBitmap(64, 64, texture);
#ifdef QPX_HAVE_ALLEGRO4
  install_allegro(SYSTEM_NONE, &errno, atexit);
  set_color_depth(8);
  g_al = create_bitmap_ex(8, kW, kH);
  g_al_sprite = create_bitmap_ex(8, kS, kS);
  g_al_texture = create_bitmap_ex(8, 64, 64);
  for (int y = 0; y < kS; ++y) std::memcpy(g_al_sprite->line[y], &sprite[y * kS], kS);
  for (int y = 0; y < 64; ++y) std::memcpy(g_al_texture->line[y], &texture[y * 64], 64);
#endif
#ifdef QPX_HAVE_SDL2
  g_sdl = SDL_CreateRGBSurfaceWithFormat(0, kW, kH, 8, SDL_PIXELFORMAT_INDEX8);
  g_sdl_sprite = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<byte*>(sprite.data()), kS, kS, 8, kS,
                                                    SDL_PIXELFORMAT_INDEX8);
  g_sdl_tmp = SDL_CreateRGBSurfaceWithFormat(0, kZoom, kZoom, 8, SDL_PIXELFORMAT_INDEX8);
  SDL_SetColorKey(g_sdl_tmp, SDL_TRUE, 0);
#endif
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nspeed-up (peer time / qpx time; target at least 1.5x against the faster peer):\n");
  for (const char* what : {"Zoom", "Rotate", "Floor"}) {
    const std::string ours = std::string("BM_") + what + "_qpx";
    reporter.Ratio(std::string("BM_") + what + "_allegro", ours);
    reporter.Ratio(std::string("BM_") + what + "_sdl", ours);
  }
  HAny<void>(g_sprite.handle).release();
  HAny<void>(g_texture.handle).release();
  deinitGraphics();
#ifdef QPX_HAVE_SDL2
  SDL_FreeSurface(g_sdl_tmp);
  SDL_FreeSurface(g_sdl_sprite);
  SDL_FreeSurface(g_sdl);
#endif
#ifdef QPX_HAVE_ALLEGRO4
  destroy_bitmap(g_al_texture);
  destroy_bitmap(g_al_sprite);
  destroy_bitmap(g_al);
#endif
  benchmark::Shutdown();
  return 0;
}

#else

int main() {
  std::printf("bench_blit: grafqv9m and its peers are not linked into this program; "
              "it needs the graphics build's benchmark link list\n");
  return 0;
}

#endif
