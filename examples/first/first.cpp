// The smallest whole qpx game: a ball the arrow keys move, a sound when it
// hits a wall, Escape to leave. Every service is started, used once a frame
// and stopped; every resource is freed through what owns it.
#include <cstring>

#include <grafqv9m.h>
#include <snd_qv9m.h>
#include <extender/extender.h>
#include <input/host_input.h>

// A key typed at the PC's keyboard (INT 16h): scan code high, ASCII low; 0
// when none waits.
static int TypedKey() {
  qpx::pc::RealModeRegs r;
  std::memset(&r, 0, sizeof r);
  r.eax = 0x0100;  // look
  qpx::pc::IssueRealModeInterrupt(0x16, &r);
  if (r.eflags & 0x40) return 0;  // ZF set: nothing typed
  r.eax = 0x0000;  // take it
  qpx::pc::IssueRealModeInterrupt(0x16, &r);
  return int(r.eax & 0xFFFF);
}

int main() {
  QPXSystem::InitSystem("FIRST");        // [FIRST] of oxa.ini is searched before [System]
  if (!QPXUFSLib::Init()) return 1;      // mounts "UFSMain"
  if (!QPXVideo::init(nullptr, nullptr, nullptr)) {  // driver, palette, font of oxa.ini
    QPXUFSLib::Lib.destroy();
    QPXSystem::DeinitSystem();
    return 1;
  }
  QPXSound::Init();                      // [DIGITAL]; without it sound stays off, quietly
  int hit = QPXSound::GetSoundId(const_cast<char*>("hit"));

  HClass<QPXBitmap> ball = QPXBitmap::Create(16, 16);  // a block of the managed heap
  std::memset(ball->pixels(), QPXRamp(QPXPalette::kYellow, 12), 16 * 16);
  sdword x = scrWidth / 2, y = scrHeight / 2, dx = 0, dy = 0;

  std::int64_t frequency = 1, next = 0, now = 0;
  qpx::pc::QueryPerformanceFrequency(&frequency);
  qpx::pc::QueryPerformanceCounter(&next);
  for (bool running = true; running && !qpx::pc::QuitRequested();) {
    for (int key; (key = TypedKey()) != 0;) {
      switch (key >> 8) {
        case 0x01: running = false; break;  // Escape
        case 0x48: dx = 0, dy = -2; break;  // arrows
        case 0x50: dx = 0, dy = 2; break;
        case 0x4B: dx = -2, dy = 0; break;
        case 0x4D: dx = 2, dy = 0; break;
      }
    }
    x += dx, y += dy;
    if (x < 0 || y < 0 || x > scrWidth - 16 || y > scrHeight - 16) {
      x -= dx, y -= dy, dx = -dx, dy = -dy;
      if (hit >= 0) QPXSound::Play(hit, 0x7FFF);
    }
    putBar(0, 0, scrWidth, scrHeight, QPXGrey(4));     // draw into the back buffer
    ball->put({x, y}, 1, AsBitmap(QPXBitmap::Screen));
    QPXFont::put(8, 8, "Arrows move, Escape leaves", QPXGrey(28));
    refresh();                                         // the back buffer to the screen
    QPXSound::Process(1);                              // delayed sounds, idle samples
    next += frequency / 70;                            // 70 frames a second on the clock
    qpx::pc::QueryPerformanceCounter(&now);
    if (now < next) qpx::pc::Sleep(std::uint32_t((next - now) * 1000 / frequency));
  }

  ball.destroy();             // a bitmap (or font, file, image) ends through its handle
  QPXSound::Deinit();         // frees the samples it loaded
  QPXVideo::deinit();         // the fonts and palettes it loaded, the driver
  QPXUFSLib::Lib.destroy();   // unmounts the images
  QPXMEMTmp::ShowUsed(1);     // lists any block left allocated
  QPXSystem::DeinitSystem();  // exit hooks, then the heap
  return 0;
}
