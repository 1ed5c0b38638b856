// Image drawing into the 640 x 400 back buffer: an opaque 64 x 64 blit, a
// transparent 64 x 64 sprite (colour 0 see-through, in runs), a full-screen
// opaque copy and a 30-character string in the engine font. Peers in the
// same run: Allegro 4 (8-bit memory bitmaps: blit, draw_sprite, textout_ex
// with its built-in font), SDL2 (INDEX8 surfaces: SDL_BlitSurface opaque and
// colour-keyed, the keyed one plain and RLE-encoded) and memcpy of the same
// rows for the opaque blits. Ratios are printed at the end from the median
// of the repetitions (--benchmark_repetitions=N).
#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

constexpr int kW = 640, kH = 400, kS = 64;
// One iteration draws at all 16 places, so the times of the sprite, tile and text benchmarks are
// for 16 draws, not one.
constexpr int kPlaces = 16;
const char kText[] = "The quick brown fox jumps over";  // 30 characters

// The same 16 places for everyone, at odd columns as a game's sprites are.
struct Place {
  int x, y;
};
// The remainders keep a 64 x 64 image wholly inside the buffer, so no peer has to clip one. Place
// 15 is x = 558 and y = 346 % 336 = 10.
Place PlaceOf(int i) { return {(i * 37 + 3) % (kW - kS), (i * 23 + 1) % (kH - kS)}; }

// The sprite: a disc with a ring cut out and a few slots, so the
// see-through pixels come in runs of many lengths (about 40%).
std::vector<byte> SpritePixels() {
  std::vector<byte> p(kS * kS);
  for (int y = 0; y < kS; ++y) {
    for (int x = 0; x < kS; ++x) {
      const int dx = x - 32, dy = y - 32, r2 = dx * dx + dy * dy;
      // The squared distance from (32, 32) gives the disc of radius 31 and the ring between 14 and
      // 18; the slots are every eighth row right of column 40. At (47, 32) the distance is 15, so
      // that pixel falls in the ring and is clear.
      const bool inside = r2 < 31 * 31 && !(r2 > 14 * 14 && r2 < 18 * 18) && !(y % 8 == 3 && x > 40);
      // Inside pixels get 1 to 255, never 0, so that colour 0 means see-through and nothing else.
      p[y * kS + x] = inside ? byte(1 + (x * 7 + y * 3) % 255) : 0;
    }
  }
  return p;
}
std::vector<byte> OpaquePixels(int w, int h) {
  std::vector<byte> p(std::size_t(w) * h);
  // 13 is odd, so the values run through all 256 colours, 0 included: pixel 59 is 768, which wraps
  // to 0. These images therefore have to be drawn by the opaque paths; a colour-keyed one would
  // leave holes.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = byte(i * 13 + 1);
  return p;
}
const std::vector<byte> kSprite = SpritePixels();
const std::vector<byte> kTile = OpaquePixels(kS, kS);
const std::vector<byte> kFull = OpaquePixels(kW, kH);

// Copies the pixels in one piece, which takes the bitmap's rows to lie back to back, w bytes each,
// and pixels to hold exactly w * h bytes. If Create fails, the handle comes back without a bitmap,
// and main checks for that.
HClass<QPXBitmap> MakeBitmap(const std::vector<byte>& pixels, int w, int h) {
  HClass<QPXBitmap> b = QPXBitmap::Create(w, h);
  if (b.ptr()) std::memcpy(b.ptr()->pixels(), pixels.data(), pixels.size());
  return b;
}

HClass<QPXBitmap> g_tile, g_sprite, g_full;
// Set once a font has been loaded and selected. It decides both whether the text benchmark runs
// and whether main unloads fonts at the end.
bool g_have_font = false;

void BM_Opaque64_qpx(benchmark::State& state) {
  // Converted once, outside the loop, so that only the drawing is timed.
  const HClass<Bitmap> b = AsBitmap(g_tile);
  for (auto _ : state) {
    for (int i = 0; i < kPlaces; ++i) putImage(PlaceOf(i).x, PlaceOf(i).y, b, kPutOpaque);
    // Makes the compiler assume that all memory is read here, so it can't drop or merge the
    // drawing of successive iterations.
    benchmark::ClobberMemory();
  }
}
void BM_Sprite64_qpx(benchmark::State& state) {
  const HClass<Bitmap> b = AsBitmap(g_sprite);
  for (auto _ : state) {
    // Without kPutOpaque, colour 0 is left undrawn; this flag is the only difference from the
    // opaque benchmark's call.
    for (int i = 0; i < kPlaces; ++i) putImage(PlaceOf(i).x, PlaceOf(i).y, b, 0);
    benchmark::ClobberMemory();
  }
}
void BM_FullScreen_qpx(benchmark::State& state) {
  const HClass<Bitmap> b = AsBitmap(g_full);
  for (auto _ : state) {
    putImage(0, 0, b, kPutOpaque);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kW * kH);
}
void BM_Text_qpx(benchmark::State& state) {
  if (!g_have_font) {
    state.SkipWithError("standard.fnt not built");
    return;
  }
  byte c = 0;
  for (auto _ : state) {
    // The | 1 keeps the colour odd, so it is never 0 even when the counter wraps: 1, 3, 3, 5, 5
    // and so on up to 255, then 1 again.
    for (int i = 0; i < kPlaces; ++i) QPXFont::put(PlaceOf(i).x, PlaceOf(i).y, kText, byte(++c | 1));
    benchmark::ClobberMemory();
  }
}
// The same rows moved with memcpy, for the opaque blits.
void BM_Opaque64_memcpy(benchmark::State& state) {
  // A private buffer of the same size and row length as the back buffer, so the copies step
  // through memory as the blits do, but with no clipping or call into the library.
  std::vector<byte> dst(kW * kH);
  for (auto _ : state) {
    for (int i = 0; i < kPlaces; ++i) {
      byte* d = dst.data() + PlaceOf(i).y * kW + PlaceOf(i).x;
      // One copy per row: the destination advances by 640 bytes, the source by 64.
      for (int r = 0; r < kS; ++r) std::memcpy(d + r * kW, kTile.data() + r * kS, kS);
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}
void BM_FullScreen_memcpy(benchmark::State& state) {
  std::vector<byte> dst(kW * kH);
  for (auto _ : state) {
    std::memcpy(dst.data(), kFull.data(), kFull.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_Opaque64_qpx);
BENCHMARK(BM_Opaque64_memcpy);
BENCHMARK(BM_Sprite64_qpx);
BENCHMARK(BM_FullScreen_qpx);
BENCHMARK(BM_FullScreen_memcpy);
BENCHMARK(BM_Text_qpx);

#ifdef QPX_HAVE_ALLEGRO4
BITMAP* g_al = nullptr;
BITMAP* g_al_tile = nullptr;
BITMAP* g_al_sprite = nullptr;
BITMAP* g_al_full = nullptr;
BITMAP* AllegroBitmap(const std::vector<byte>& pixels, int w, int h) {
  BITMAP* b = create_bitmap_ex(8, w, h);
  // Allegro reaches each row through its line pointer, so the rows are copied one at a time and
  // nothing is assumed about the distance between them.
  for (int y = 0; y < h; ++y) std::memcpy(b->line[y], pixels.data() + y * w, std::size_t(w));
  return b;
}
void BM_Opaque64_allegro(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kPlaces; ++i) blit(g_al_tile, g_al, 0, 0, PlaceOf(i).x, PlaceOf(i).y, kS, kS);
    benchmark::ClobberMemory();
  }
}
void BM_Sprite64_allegro(benchmark::State& state) {
  for (auto _ : state) {
    // Unlike blit, draw_sprite takes the destination first. It skips pixels of the mask colour,
    // which is 0 at 8 bits.
    for (int i = 0; i < kPlaces; ++i) draw_sprite(g_al, g_al_sprite, PlaceOf(i).x, PlaceOf(i).y);
    benchmark::ClobberMemory();
  }
}
void BM_FullScreen_allegro(benchmark::State& state) {
  for (auto _ : state) {
    blit(g_al_full, g_al, 0, 0, 0, 0, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kW * kH);
}
void BM_Text_allegro(benchmark::State& state) {
  int c = 0;
  for (auto _ : state) {
    // Background -1 leaves the pixels between the strokes alone. Allegro's built-in font is 8
    // pixels wide, so the string takes 240; from place 11 on (x = 410) it runs past the right edge
    // and is clipped.
    for (int i = 0; i < kPlaces; ++i) textout_ex(g_al, font, kText, PlaceOf(i).x, PlaceOf(i).y, ++c & 255, -1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Opaque64_allegro);
BENCHMARK(BM_Sprite64_allegro);
BENCHMARK(BM_FullScreen_allegro);
BENCHMARK(BM_Text_allegro);
#endif

#ifdef QPX_HAVE_SDL2
SDL_Surface* g_sdl = nullptr;
SDL_Surface* g_sdl_tile = nullptr;
SDL_Surface* g_sdl_sprite = nullptr;      // colour key 0
SDL_Surface* g_sdl_sprite_rle = nullptr;  // colour key 0, RLE-encoded on first blit
SDL_Surface* g_sdl_full = nullptr;
// Goes row by row because SDL may pad a row, making pitch larger than w. At the widths used here,
// 64 and 640, the two agree, but the copy doesn't depend on it.
SDL_Surface* SdlSurface(const std::vector<byte>& pixels, int w, int h) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 8, SDL_PIXELFORMAT_INDEX8);
  for (int y = 0; y < h; ++y)
    std::memcpy(static_cast<byte*>(s->pixels) + y * s->pitch, pixels.data() + y * w, std::size_t(w));
  return s;
}
// Shared loop for the three 64 x 64 cases. What is measured depends on how main set up src: plain,
// colour-keyed, or colour-keyed with RLE.
void SdlBlits(benchmark::State& state, SDL_Surface* src) {
  for (auto _ : state) {
    for (int i = 0; i < kPlaces; ++i) {
      // Built anew for each blit, since SDL_BlitSurface writes the clipped rectangle back into it.
      SDL_Rect r{PlaceOf(i).x, PlaceOf(i).y, kS, kS};
      SDL_BlitSurface(src, nullptr, g_sdl, &r);
    }
    benchmark::ClobberMemory();
  }
}
void BM_Opaque64_sdl(benchmark::State& state) { SdlBlits(state, g_sdl_tile); }
void BM_Sprite64_sdl(benchmark::State& state) { SdlBlits(state, g_sdl_sprite); }
void BM_Sprite64_sdlrle(benchmark::State& state) { SdlBlits(state, g_sdl_sprite_rle); }
void BM_FullScreen_sdl(benchmark::State& state) {
  for (auto _ : state) {
    SDL_Rect r{0, 0, kW, kH};
    SDL_BlitSurface(g_sdl_full, nullptr, g_sdl, &r);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_Opaque64_sdl);
BENCHMARK(BM_Sprite64_sdl);
BENCHMARK(BM_Sprite64_sdlrle);
BENCHMARK(BM_FullScreen_sdl);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The driver has to be up first: the qpx benchmarks draw into its back buffer. The bitmaps are
  // made after it and released before deinitGraphics.
  if (!StartBenchGraphics()) return 1;
  g_tile = MakeBitmap(kTile, kS, kS);
  g_sprite = MakeBitmap(kSprite, kS, kS);
  g_full = MakeBitmap(kFull, kW, kH);
  if (!g_tile.ptr() || !g_sprite.ptr() || !g_full.ptr()) return 1;
  // The engine font the build makes, beside the bin directory.
  std::error_code ec;
  // From <root>/bin/program this gives <root>/assets. If the link can't be read, the path is empty
  // and the result is a plain relative "assets"; should the font not open there, only the text
  // benchmark is lost.
  const auto assets = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "assets";
  if (auto* disk = new QPXDiskFile; disk->open((assets / "standard.fnt").c_str(), QPX_FILE_READ)) {
    // From here the handle owns the file object, and file.destroy() disposes of it. Only when open
    // fails does disk stay a raw pointer, which the else branch deletes.
    HClass<QPXFile> file = HClass<QPXFile>::adopt(disk);
    const int slot = QPXFont::load(file);
    disk->close();
    file.destroy();
    // A negative slot means the font was not loaded; g_have_font then stays false.
    if (slot >= 0) {
      QPXFont::setFont(slot);
      g_have_font = true;
    }
  } else {
    delete disk;
  }
  std::size_t clear = 0;
  for (byte p : kSprite) clear += p == 0;
#ifdef QPX_HAVE_ALLEGRO4
  // SYSTEM_NONE starts Allegro without a window or input, which is enough for memory bitmaps.
  install_allegro(SYSTEM_NONE, &errno, atexit);
  set_color_depth(8);
  g_al = create_bitmap_ex(8, kW, kH);
  g_al_tile = AllegroBitmap(kTile, kS, kS);
  g_al_sprite = AllegroBitmap(kSprite, kS, kS);  // 8-bit mask colour is 0
  g_al_full = AllegroBitmap(kFull, kW, kH);
#endif
#ifdef QPX_HAVE_SDL2
  g_sdl = SDL_CreateRGBSurfaceWithFormat(0, kW, kH, 8, SDL_PIXELFORMAT_INDEX8);
  g_sdl_tile = SdlSurface(kTile, kS, kS);
  g_sdl_sprite = SdlSurface(kSprite, kS, kS);
  SDL_SetColorKey(g_sdl_sprite, SDL_TRUE, 0);
  // A second surface with the same pixels, so that the RLE flag doesn't change the plain
  // colour-keyed one.
  g_sdl_sprite_rle = SdlSurface(kSprite, kS, kS);
  SDL_SetColorKey(g_sdl_sprite_rle, SDL_TRUE, 0);
  SDL_SetSurfaceRLE(g_sdl_sprite_rle, 1);
  g_sdl_full = SdlSurface(kFull, kW, kH);
#endif
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nsprite: %zu of %d pixels see-through\n", clear, kS * kS);
  std::printf("speed-up (peer time / qpx time; above 1 is faster):\n");
  for (const char* what : {"Opaque64", "Sprite64", "FullScreen", "Text"}) {
    const std::string ours = std::string("BM_") + what + "_qpx";
    // Not every pair exists: only Sprite64 has an sdlrle version, and Text has none for SDL, so
    // some of these names are never registered.
    for (const char* peer : {"allegro", "sdl", "sdlrle"})
      reporter.Ratio(std::string("BM_") + what + "_" + peer, ours);
  }
  std::printf("opaque blits against memcpy of the same rows (qpx / memcpy; target at most 1.2x):\n");
  // Operands swapped against the table above: qpx time comes first, so here lower is better.
  reporter.Ratio("BM_Opaque64_qpx", "BM_Opaque64_memcpy");
  reporter.Ratio("BM_FullScreen_qpx", "BM_FullScreen_memcpy");
  std::printf("sprite target: at least 2x the faster peer\n");

  if (g_have_font) QPXFont::unloadAll();
  HAny<void>(g_tile.handle).release();
  HAny<void>(g_sprite.handle).release();
  HAny<void>(g_full.handle).release();
  deinitGraphics();
#ifdef QPX_HAVE_SDL2
  for (SDL_Surface* s : {g_sdl_full, g_sdl_sprite_rle, g_sdl_sprite, g_sdl_tile, g_sdl}) SDL_FreeSurface(s);
#endif
#ifdef QPX_HAVE_ALLEGRO4
  for (BITMAP* b : {g_al_full, g_al_sprite, g_al_tile, g_al}) destroy_bitmap(b);
#endif
  benchmark::Shutdown();
  return 0;
}
