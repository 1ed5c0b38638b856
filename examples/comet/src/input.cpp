// Input through the events library: the keyboard and mouse plug-ins that
// "oxa.ini" lists post their events, QPXEvent::Process hands a frame's worth
// to our handler once a frame, and the handler keeps which keys are held,
// the keys typed since the screens last asked, the mouse, and the cheat.
// Recording (--record) and playing back (--play) a run's input is the
// library's, too.
#include <Evt_qv9m.h>
#include <input/host_input.h>

#include "comet.h"

namespace comet::input {
namespace {

constexpr unsigned kCheatEvent = 0x40000001;  // a type of the game's own

bool held[256];
int typed[32];  // key number << 8 | character, oldest first
int ntyped = 0;
Mouse mouse;
bool mouse_moved = false;
bool cheat = false;
bool quit = false;

sbyte Handler(unsigned type, unsigned data1, unsigned data2) {
  if (type >= QPX_EV_CLASS_KEY && type < QPX_EV_CLASS_POINTER) {
    const dword key = QPXKeyOf(type);
    const bool press = (type & 1) == 0;
    held[key & 0xFF] = press;
    if (press && ntyped < int(sizeof typed / sizeof typed[0])) {
      const int c = data1 == QPX_EV_NO_CHAR ? 0 : int(data1 & 0xFF);
      typed[ntyped++] = int(key & 0xFF) << 8 | c;
    }
  } else if (type >= QPX_EV_POINTER_MOVED && type <= QPX_EV_BUTTON3_UP) {
    mouse.x = QPXPointerX(data1);
    mouse.y = QPXPointerY(data1);
    mouse.left = (data2 & 1) != 0;
    if (type == QPX_EV_POINTER_MOVED) mouse_moved = true;
  } else if (type == kCheatEvent) {
    cheat = true;
  }
  return 1;
}

}  // namespace

bool Init(const char* record, const char* play) {
  // False when a device "oxa.ini" requires did not start; the game still
  // runs with what did.
  const bool ok = QPXEvent::Init();
  QPXEvent::AddHandler(Handler);
  QPXEvent::AddCheat("nova", kCheatEvent, 0, 0);
  bool scripts = true;
  if (record) scripts = QPXEvent::RecordFile(record) && scripts;
  if (play) scripts = QPXEvent::PlayFile(play) && scripts;
  return ok && scripts;
}

void Deinit() {
  QPXEvent::StopFile();
  QPXEvent::RemoveHandler(Handler);
  QPXEvent::Deinit();
}

void Frame() {
  if (!QPXEvent::Process()) quit = true;  // a quit event
}

// A closed window is the virtual PC's to tell; a quit event (a played
// script's) the library's.
bool Quit() { return quit || qpx::pc::QuitRequested(); }

bool Held(byte key) { return held[key]; }

int NextKey() {
  if (!ntyped) return 0;
  const int k = typed[0];
  for (int i = 1; i < ntyped; ++i) typed[i - 1] = typed[i];
  --ntyped;
  return k;
}

Mouse ReadMouse() {
  Mouse m = mouse;
  m.moved = mouse_moved;
  mouse_moved = false;
  return m;
}

bool TakeCheat() {
  const bool c = cheat;
  cheat = false;
  return c;
}

}  // namespace comet::input
