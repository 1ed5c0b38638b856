// Comet: catch the falling stars, dodge the rocks, for one minute.
//
// Start-up and shut-down in the order a qpx game keeps them: name the game,
// mount the library image "oxa.ini" names ("UFSMain"), open the display
// (driver "graphics", palette "palette", font "font"), load the art, start
// input and sound; at the end free every bitmap and font, stop sound and
// input, close the display, unmount the image and shut the system down,
// which reports any block left allocated.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <Mathqv9m.h>
#include <extender/extender.h>
#include <host/display.h>
#include <snd_qv9m.h>

#include "comet.h"

namespace comet {
namespace {

constexpr const char* kGfx = "/COMET/GFX";

// A soft round shadow: its pixels are shade levels (darker in the middle)
// for the shaded blit, 0 around it.
HClass<QPXBitmap> MakeShadow() {
  constexpr int w = 48, h = 12;
  HClass<QPXBitmap> b = QPXBitmap::Create(w, h);
  if (!b.isSet()) return b;
  b->hotX = w / 2;
  b->hotY = h / 2;
  byte* p = b->pixels();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int dx = 2 * x - (w - 1), dy = (2 * y - (h - 1)) * w / h;
      const int d2 = dx * dx + dy * dy;
      p[y * w + x] = d2 < w * w ? byte(8 + 24 * (w * w - d2) / (w * w)) : 0;
    }
  return b;
}

std::int64_t next_frame = 0;
bool f12_was_down = false;

}  // namespace

bool Art::load() {
  star = QPXBitmap::Load("star.spr", kGfx);
  ship = QPXBitmap::Load("ship.spr", kGfx);
  floor = QPXBitmap::Load("floor.spr", kGfx);
  shadow = MakeShadow();
  bigFont = QPXFont::load("big.fnt", "/CDDATA/SYSTEM");
  return star.isSet() && ship.isSet() && floor.isSet() && shadow.isSet();
}

void Art::free() {
  // A bitmap ends through its handle, a font through its slot.
  star.destroy();
  ship.destroy();
  floor.destroy();
  shadow.destroy();
  if (bigFont >= 0) QPXFont::unload(bigFont);
  bigFont = -1;
}

void DrawSky(sdword horizon, long t) {
  const sdword w = scrWidth;
  for (int i = 0; i < 16; ++i)
    putBar(0, horizon * i / 16, w, horizon / 16 + 1, byte(kBlue + i / 3));
  // Far stars twinkle: a fixed scatter, every one lit on its own beat.
  std::uint32_t s = 12345;
  for (int i = 0; i < 60; ++i) {
    s = s * 1103515245u + 12345u;
    const sdword x = sdword((s >> 8) % std::uint32_t(w));
    const sdword y = sdword((s >> 20) % std::uint32_t(horizon > 1 ? horizon - 1 : 1));
    putPixel(x, y, byte(kGrey + 16 + ((t / 8 + i) % 16)));
  }
}

void Snapshot() {
  // The window takes its own (F12 there); a headless run writes the card's
  // picture into the snapshot directory.
  if (std::strcmp(qpx::pc::host::DisplayName(), "sdl") == 0) return;
  std::string path;
  if (qpx::pc::host::SaveSnapshot(&path)) std::printf("comet: snapshot %s\n", path.c_str());
}

void EndFrame() {
  refresh();
  input::Frame();
  sfx::Frame();
  cdaudio::Frame();
  const bool f12 = input::Held(input::kF12);
  if (f12 && !f12_was_down) Snapshot();
  f12_was_down = f12;
  // 70 frames a second on the PC's counter; a wait on it is a wait on the
  // clock (which jumps when it is the virtual one).
  std::int64_t now = 0, frequency = 1;
  qpx::pc::QueryPerformanceCounter(&now);
  qpx::pc::QueryPerformanceFrequency(&frequency);
  const std::int64_t step = frequency / kFramesPerSecond;
  if (next_frame == 0 || now - next_frame > 10 * step) next_frame = now;
  next_frame += step;
  if (now < next_frame) qpx::pc::Sleep(std::uint32_t((next_frame - now) * 1000 / frequency));
}

}  // namespace comet

int main(int argc, char** argv) {
  using namespace comet;
  // comet [--record FILE | --play FILE]: the run's input kept in, or taken
  // from, an events script.
  const char* record = nullptr;
  const char* play = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--record") == 0) record = argv[++i];
    else if (i + 1 < argc && std::strcmp(argv[i], "--play") == 0) play = argv[++i];
    else {
      std::fprintf(stderr, "usage: comet [--record FILE | --play FILE]\n");
      return 2;
    }
  }
  QPXSystem::InitSystem("COMET");
  if (!QPXUFSLib::Init()) {
    std::fprintf(stderr, "comet: no library image (key \"UFSMain\" of oxa.ini)\n");
    QPXSystem::DeinitSystem();
    return 1;
  }
  if (QPXVideo::init(nullptr, nullptr, nullptr) != sbyte(0xFF)) {
    std::fprintf(stderr, "comet: the graphics driver did not start (key \"graphics\" of oxa.ini)\n");
    QPXUFSLib::Lib.destroy();
    QPXSystem::DeinitSystem();
    return 1;
  }
  Art art;
  int status = 0;
  if (!art.load()) {
    std::fprintf(stderr, "comet: the game's pictures are missing from the library image\n");
    status = 1;
  } else {
    if (!input::Init(record, play))
      std::fprintf(stderr, "comet: an input device or the script did not start\n");
    sfx::Init();
    cdaudio::Start();
    scores::Entry table[scores::kEntries];
    scores::Load(table);
    Next next = Next::kTitle;
    while (next != Next::kQuit) next = next == Next::kTitle ? Title(art, table) : Play(art, table);
    cdaudio::Stop();
    sfx::Deinit();
    input::Deinit();
  }
  art.free();
  QPXVideo::deinit();
  QPXUFSLib::Lib.destroy();
  QPXMEMTmp::ShowUsed(1);  // lists any block the game forgot to free
  QPXSystem::DeinitSystem();
  return status;
}
