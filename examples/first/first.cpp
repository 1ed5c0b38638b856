// The smallest whole qpx game: a ball the arrow keys move, a sound when it
// hits a wall, Escape to leave. Every service is started, used once a frame
// and stopped; every resource is freed through what owns it.
#include <cstring>

#include <Evt_qv9m.h>
#include <grafqv9m.h>
#include <snd_qv9m.h>
#include <extender/extender.h>
#include <input/host_input.h>

// The arrow last pressed, as the frame's events leave it.
static sdword dx = 0, dy = 0;

// The top handler gets every event of a frame; false would end the frame.
static sbyte Events(unsigned type, unsigned, unsigned) {
  switch (type) {
    case QPX_EV_QUIT_KEY: QPXEvent::Trigger(QPX_EV_QUIT, 0, 0); break;  // Escape
    case QPXKeyPress(QPX_KEY_UP): dx = 0, dy = -2; break;
    case QPXKeyPress(QPX_KEY_DOWN): dx = 0, dy = 2; break;
    case QPXKeyPress(QPX_KEY_LEFT): dx = -2, dy = 0; break;
    case QPXKeyPress(QPX_KEY_RIGHT): dx = 2, dy = 0; break;
    default: break;
  }
  return 1;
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
  QPXEvent::Init();                      // the input devices of "inputs", "input1", ...
  QPXEvent::AddHandler(Events);
  int hit = QPXSound::GetSoundId(const_cast<char*>("hit"));

  HClass<QPXBitmap> ball = QPXBitmap::Create(16, 16);  // a block of the managed heap
  std::memset(ball->pixels(), QPXRamp(QPXPalette::kYellow, 12), 16 * 16);
  sdword x = scrWidth / 2, y = scrHeight / 2;

  std::int64_t frequency = 1, next = 0, now = 0;
  qpx::pc::QueryPerformanceFrequency(&frequency);
  qpx::pc::QueryPerformanceCounter(&next);
  // Process hands the frame's events to the handler; false after a quit
  // event (Escape here). Closing the window is the virtual PC's to tell.
  while (QPXEvent::Process() && !qpx::pc::QuitRequested()) {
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
  QPXEvent::Deinit();         // unloads the input devices
  QPXSound::Deinit();         // frees the samples it loaded
  QPXVideo::deinit();         // the fonts and palettes it loaded, the driver
  QPXUFSLib::Lib.destroy();   // unmounts the images
  QPXMEMTmp::ShowUsed(1);     // lists any block left allocated
  QPXSystem::DeinitSystem();  // exit hooks, then the heap
  return 0;
}
