// The mouse plug-in ("mouse.dll" -> MOUSQV9M.DLL): installs an event
// handler with the virtual PC's mouse driver (INT 33h function 0Ch) and posts
// pointer events (class 2) with QPXEvent::Trigger from the interrupt context
// where the driver calls it. Commands set the position (what script playback
// sends), the ranges and the speed; those settings are stored and restored.
//
// The driver draws no cursor over the game's graphics: show and hide are
// passed to it (INT 33h 01h/02h, a counter as in DOS), and the game draws its
// own pointer where the events put it, while its show count says so.
#include <atomic>
#include <cstdint>

#include "Evt_qv9m.h"
#include "extender/extender.h"
#include "irq/irq.h"

namespace {

namespace pc = qpx::pc;

constexpr byte kStateVersion = 1;
constexpr unsigned kStateSize = 1 + 1 + 8 + 4;

struct Settings {
  bool ranges = false;  // set by a command (else the driver's defaults for the mode)
  sword x_min = 0, x_max = 0, y_min = 0, y_max = 0;
  bool speed = false;
  word mickeys_x = 8, mickeys_y = 16;  // per 8 pixels
};

struct State {
  Settings settings;
  int opens = 0;
  std::uint32_t callback = 0;
};
State g;

word Lo(std::uint32_t v) { return word(v & 0xFFFF); }

pc::RealModeRegs Int33(word ax, word bx = 0, word cx = 0, word dx = 0, word es = 0) {
  pc::RealModeRegs r{};
  r.eax = ax;
  r.ebx = bx;
  r.ecx = cx;
  r.edx = dx;
  r.es = es;
  pc::IssueRealModeInterrupt(0x33, &r);
  return r;
}

void Apply(const Settings& s) {
  if (s.ranges) {
    Int33(0x07, 0, word(s.x_min), word(s.x_max));
    Int33(0x08, 0, word(s.y_min), word(s.y_max));
  }
  if (s.speed) Int33(0x0F, 0, s.mickeys_x, s.mickeys_y);
}

// The driver's event handler, on the interrupt context: AX the conditions
// (bit 0 moved, then press and release of left, right, middle), BX the
// buttons held, CX and DX the position.
void Handler(pc::RealModeRegs& r, void*) {
  const word happened = Lo(r.eax);
  const dword xy = QPXPointerXY(sword(Lo(r.ecx)), sword(Lo(r.edx)));
  const dword buttons = Lo(r.ebx) & 7;
  if (happened & 1) QPXEvent::Trigger(QPX_EV_POINTER_MOVED, xy, buttons);
  for (int bit = 1; bit <= 6; ++bit)
    if (happened & (1u << bit)) QPXEvent::Trigger(QPX_EV_BUTTON1_DOWN + dword(bit - 1), xy, buttons);
}

class Mouse : public IQPXDevice {
 public:
  sbyte open() override {
    if (g.opens > 0) return ++g.opens, 1;
    if (Lo(Int33(0x00).eax) != 0xFFFF) return 0;  // no driver
    g.callback = pc::AllocateRealModeCallback(Handler, nullptr);
    if (!g.callback) return 0;
    Int33(0x0C, 0, 0x7F, Lo(g.callback), word(g.callback >> 16));
    Apply(g.settings);
    ++g.opens;
    return 1;
  }
  void close() override {
    if (g.opens == 0 || --g.opens > 0) return;
    // Removing the handler waits for a call of it that runs; freeing the
    // callback too. After that nothing of ours is called.
    Int33(0x0C, 0, 0, 0, 0);
    pc::FreeRealModeCallback(g.callback);
    g.callback = 0;
  }
  sbyte cmd(unsigned a, unsigned b, unsigned c) override {
    switch (a) {
      case QPX_MOUSE_SET_POSITION:
        Int33(0x04, 0, word(b), word(c));
        return 1;
      case QPX_MOUSE_SET_X_RANGE:
      case QPX_MOUSE_SET_Y_RANGE: {
        const sword lo = sword(word(b)), hi = sword(word(c));
        if (lo > hi) return 0;
        Settings& s = g.settings;
        if (!s.ranges) {
          // The other axis keeps what the driver has now.
          s.x_min = s.y_min = 0;
          s.x_max = s.y_max = 0x7FFF;
        }
        s.ranges = true;
        (a == QPX_MOUSE_SET_X_RANGE ? s.x_min : s.y_min) = lo;
        (a == QPX_MOUSE_SET_X_RANGE ? s.x_max : s.y_max) = hi;
        Int33(a == QPX_MOUSE_SET_X_RANGE ? 0x07 : 0x08, 0, word(lo), word(hi));
        return 1;
      }
      case QPX_MOUSE_SET_SPEED:
        if (b == 0 || c == 0 || b > 0x7FFF || c > 0x7FFF) return 0;
        g.settings.speed = true;
        g.settings.mickeys_x = word(b);
        g.settings.mickeys_y = word(c);
        Int33(0x0F, 0, word(b), word(c));
        return 1;
      default:
        return 0;
    }
  }
  void show() override { Int33(0x01); }
  void hide() override { Int33(0x02); }
  void reset() override {
    g.settings = Settings{};
    if (g.opens > 0) Int33(0x0F, 0, 8, 16);
  }
  sbyte isPresent() override { return sbyte(Lo(Int33(0x24).ebx) != 0); }
  unsigned getDeviceId() override { return QPX_DEVICE_MOUSE; }
  const char* getName() override { return "Mouse"; }
  const char* getVersion() override { return "1.0"; }
  unsigned getStateSize() override { return kStateSize; }
  // version, flags (bit 0 ranges, bit 1 speed), x_min, x_max, y_min, y_max
  // (i16), mickeys across and down (u16).
  void storeState(QPXFile& file) override {
    const Settings& s = g.settings;
    const word w[6] = {word(s.x_min), word(s.x_max), word(s.y_min), word(s.y_max), s.mickeys_x,
                       s.mickeys_y};
    byte b[kStateSize] = {kStateVersion, byte((s.ranges ? 1 : 0) | (s.speed ? 2 : 0))};
    for (int i = 0; i < 6; ++i) {
      b[2 + 2 * i] = byte(w[i]);
      b[3 + 2 * i] = byte(w[i] >> 8);
    }
    file.write(b, 1, sizeof b);
  }
  void restoreState(QPXFile& file) override {
    byte b[kStateSize];
    if (file.read(b, 1, sizeof b) != sizeof b || b[0] != kStateVersion) return;
    word w[6];
    for (int i = 0; i < 6; ++i) w[i] = word(b[2 + 2 * i] | b[3 + 2 * i] << 8);
    Settings s;
    s.ranges = (b[1] & 1) != 0;
    s.speed = (b[1] & 2) != 0;
    s.x_min = sword(w[0]);
    s.x_max = sword(w[1]);
    s.y_min = sword(w[2]);
    s.y_max = sword(w[3]);
    s.mickeys_x = w[4];
    s.mickeys_y = w[5];
    if (s.x_min > s.x_max || s.y_min > s.y_max || !s.mickeys_x || !s.mickeys_y ||
        s.mickeys_x > 0x7FFF || s.mickeys_y > 0x7FFF)
      return;
    g.settings = s;
    if (g.opens > 0) Apply(s);
  }
};

}  // namespace

extern "C" EVT_QV9M_API HClass<IQPXDevice> DeviceCreate() {
  return HClass<IQPXDevice>::adopt(new Mouse);
}
