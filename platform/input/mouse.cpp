// The mouse driver on INT 33h (the functions of the Microsoft mouse driver's
// interface that DOS games use), fed by the host's pointer.
#include "input/mouse.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "extender/extender.h"
#include "irq/irq.h"
#include "settings.h"
#include "video/card.h"

namespace qpx::pc::mouse {
namespace {

struct Press {
  std::uint16_t count;
  int x, y;
};

struct Driver {
  std::mutex m;
  // Position in virtual-screen coordinates, kept as doubles so that slow
  // motion and scaled host pixels do not lose their fractions.
  double x = 320, y = 100;
  int min_x = 0, max_x = 639, min_y = 0, max_y = 199;
  std::uint16_t buttons = 0;
  int hidden = 1;  // shown at 0; 0001h counts down to 0, 0002h up
  // Mickeys moved since function 0Bh last read them, and the running totals.
  double mickeys_x = 0, mickeys_y = 0;
  double total_x = 0, total_y = 0;
  int ratio_x = 8, ratio_y = 16;  // mickeys per 8 pixels
  int sens_x = 50, sens_y = 50, sens_double = 50;
  Press presses[3] = {};
  Press releases[3] = {};
  // The event handler of 0Ch.
  std::uint16_t mask = 0;
  std::uint32_t handler = 0;
  std::uint16_t pending = 0;  // conditions not yet passed to the handler
  bool posted = false;
};
Driver& D() {
  static Driver* d = new Driver;
  return *d;
}

// The virtual screen of the mode being shown.
void VirtualScreen(int* w, int* h) {
  switch (video::CurrentMode()) {
    case 0x100: *w = 640; *h = 400; return;
    case 0x101: *w = 640; *h = 480; return;
    default: *w = 640; *h = 200; return;  // mode 13h and the text mode
  }
}

void PictureSize(int* w, int* h) {
  switch (video::CurrentMode()) {
    case 0x13: *w = 320; *h = 200; return;
    case 0x100: *w = 640; *h = 400; return;
    case 0x101: *w = 640; *h = 480; return;
    default: *w = 640; *h = 400; return;  // text: 80x25 cells of 8x16
  }
}

int Ix(const Driver& d) { return int(std::floor(d.x)); }
int Iy(const Driver& d) { return int(std::floor(d.y)); }

void Clamp(Driver& d) {
  d.x = std::clamp(d.x, double(d.min_x), double(d.max_x));
  d.y = std::clamp(d.y, double(d.min_y), double(d.max_y));
}

void ResetLocked(Driver& d) {
  int w, h;
  VirtualScreen(&w, &h);
  d.min_x = 0;
  d.max_x = w - 1;
  d.min_y = 0;
  d.max_y = h - 1;
  d.x = w / 2;
  d.y = h / 2;
  d.hidden = 1;
  d.mickeys_x = d.mickeys_y = 0;
  d.ratio_x = 8;
  d.ratio_y = 16;
  for (auto& p : d.presses) p = {};
  for (auto& p : d.releases) p = {};
  d.mask = 0;
  d.handler = 0;
  d.pending = 0;
}

// On the interrupt context: the handler of 0Ch with what has happened.
void Notify(void*, std::uint64_t) {
  Driver& d = D();
  RealModeRegs r{};
  std::uint32_t handler;
  {
    std::lock_guard<std::mutex> hold(d.m);
    d.posted = false;
    const std::uint16_t happened = d.pending & d.mask;
    d.pending = 0;
    handler = d.handler;
    if (handler == 0 || happened == 0) return;
    r.eax = happened;
    r.ebx = d.buttons;
    r.ecx = std::uint32_t(Ix(d)) & 0xFFFF;
    r.edx = std::uint32_t(Iy(d)) & 0xFFFF;
    r.esi = std::uint32_t(std::int16_t(std::lround(d.total_x))) & 0xFFFF;
    r.edi = std::uint32_t(std::int16_t(std::lround(d.total_y))) & 0xFFFF;
  }
  CallRealModeProcedure(handler, &r);
}

// Under d.m.
void Happened(Driver& d, std::uint16_t conditions) {
  d.pending |= conditions;
  if (d.handler != 0 && (d.pending & d.mask) != 0 && !d.posted) d.posted = irq::Post(Notify, nullptr);
}

void MoveBy(Driver& d, double vx, double vy) {
  const double ox = d.x, oy = d.y;
  d.x += vx;
  d.y += vy;
  Clamp(d);
  if (Ix(d) != int(std::floor(ox)) || Iy(d) != int(std::floor(oy)) || vx != 0 || vy != 0) {
    Happened(d, 0x01);
  }
}

void AddMickeys(Driver& d, double mx, double my) {
  d.mickeys_x += mx;
  d.mickeys_y += my;
  // The handler's counts are 16-bit and wrap; so may these.
  d.total_x = std::fmod(d.total_x + mx, 65536.0);
  d.total_y = std::fmod(d.total_y + my, 65536.0);
  d.mickeys_x = std::clamp(d.mickeys_x, -1e6, 1e6);
  d.mickeys_y = std::clamp(d.mickeys_y, -1e6, 1e6);
}

std::uint16_t Lo(std::uint32_t v) { return std::uint16_t(v); }
void SetAx(RealModeRegs& r, std::uint16_t v) { r.eax = (r.eax & 0xFFFF0000u) | v; }
void SetBx(RealModeRegs& r, std::uint16_t v) { r.ebx = (r.ebx & 0xFFFF0000u) | v; }
void SetCx(RealModeRegs& r, std::uint16_t v) { r.ecx = (r.ecx & 0xFFFF0000u) | v; }
void SetDx(RealModeRegs& r, std::uint16_t v) { r.edx = (r.edx & 0xFFFF0000u) | v; }

void Int33(RealModeRegs& r, void*) {
  Driver& d = D();
  std::unique_lock<std::mutex> hold(d.m);
  switch (Lo(r.eax)) {
    case 0x00:
    case 0x21:
      ResetLocked(d);
      SetAx(r, 0xFFFF);
      SetBx(r, 3);
      break;
    case 0x01:
      if (d.hidden > 0) --d.hidden;
      break;
    case 0x02: ++d.hidden; break;
    case 0x03:
      SetBx(r, d.buttons);
      SetCx(r, std::uint16_t(Ix(d)));
      SetDx(r, std::uint16_t(Iy(d)));
      break;
    case 0x04:
      d.x = std::int16_t(Lo(r.ecx));
      d.y = std::int16_t(Lo(r.edx));
      Clamp(d);
      break;
    case 0x05:
    case 0x06: {
      const int b = Lo(r.ebx);
      Press* table = Lo(r.eax) == 0x05 ? d.presses : d.releases;
      SetAx(r, d.buttons);
      if (b < 0 || b > 2) {
        SetBx(r, 0);
        break;
      }
      SetBx(r, table[b].count);
      SetCx(r, std::uint16_t(table[b].x));
      SetDx(r, std::uint16_t(table[b].y));
      table[b].count = 0;
      break;
    }
    case 0x07:
    case 0x08: {
      int lo = std::int16_t(Lo(r.ecx)), hi = std::int16_t(Lo(r.edx));
      if (lo > hi) std::swap(lo, hi);
      if (Lo(r.eax) == 0x07) {
        d.min_x = lo;
        d.max_x = hi;
      } else {
        d.min_y = lo;
        d.max_y = hi;
      }
      Clamp(d);
      break;
    }
    case 0x0B: {
      const long mx = std::lround(d.mickeys_x), my = std::lround(d.mickeys_y);
      d.mickeys_x -= double(mx);
      d.mickeys_y -= double(my);
      SetCx(r, std::uint16_t(std::int16_t(std::clamp(mx, -32768L, 32767L))));
      SetDx(r, std::uint16_t(std::int16_t(std::clamp(my, -32768L, 32767L))));
      break;
    }
    case 0x0C:
    case 0x14: {
      const std::uint16_t old_mask = d.mask;
      const std::uint32_t old_handler = d.handler;
      d.mask = Lo(r.ecx);
      d.handler = RealPtr(r.es, Lo(r.edx));
      if (d.mask == 0) d.handler = 0;
      d.pending = 0;
      if (Lo(r.eax) == 0x14) {
        SetCx(r, old_mask);
        r.es = std::uint16_t(old_handler >> 16);
        SetDx(r, std::uint16_t(old_handler));
      }
      hold.unlock();
      // The old handler may be running: once this returns it is not.
      if (old_handler != 0) irq::Synchronize();
      break;
    }
    case 0x0F:
      d.ratio_x = std::max(1, int(Lo(r.ecx)));
      d.ratio_y = std::max(1, int(Lo(r.edx)));
      break;
    case 0x1A:
      d.sens_x = std::clamp(int(Lo(r.ebx)), 1, 100);
      d.sens_y = std::clamp(int(Lo(r.ecx)), 1, 100);
      d.sens_double = std::clamp(int(Lo(r.edx)), 1, 100);
      break;
    case 0x1B:
      SetBx(r, std::uint16_t(d.sens_x));
      SetCx(r, std::uint16_t(d.sens_y));
      SetDx(r, std::uint16_t(d.sens_double));
      break;
    case 0x24:
      SetBx(r, 0x0800);
      SetCx(r, 0x0400);
      break;
    default: break;
  }
}

struct Install {
  Install() { SetInterruptHandler(0x33, Int33, nullptr); }
};
const Install g_install;

double HostSensitivity() {
  const long percent = GetSettingInt("MOUSE_SENSITIVITY", 100);
  return double(std::clamp(percent, 1L, 1000L)) / 100.0;
}

}  // namespace

void InjectPosition(double px, double py) {
  if (!std::isfinite(px) || !std::isfinite(py)) return;
  int pw, ph, vw, vh;
  PictureSize(&pw, &ph);
  VirtualScreen(&vw, &vh);
  px = std::clamp(px, 0.0, double(pw) - 1e-6);
  py = std::clamp(py, 0.0, double(ph) - 1e-6);
  Driver& d = D();
  std::lock_guard<std::mutex> hold(d.m);
  const double nx = px * vw / pw, ny = py * vh / ph;
  // Mickeys as the hardware would have counted them for this motion.
  AddMickeys(d, (nx - d.x) * d.ratio_x / 8.0, (ny - d.y) * d.ratio_y / 8.0);
  MoveBy(d, nx - d.x, ny - d.y);
}

void InjectMotion(double dx, double dy) {
  // Bounded, so that the counters' doubles stay well within 16-bit reach.
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  dx = std::clamp(dx, -1e4, 1e4);
  dy = std::clamp(dy, -1e4, 1e4);
  const double s = HostSensitivity();
  Driver& d = D();
  std::lock_guard<std::mutex> hold(d.m);
  // The driver's own sensitivity (1Ah): 50 is normal.
  const double mx = dx * s * d.sens_x / 50.0, my = dy * s * d.sens_y / 50.0;
  AddMickeys(d, mx, my);
  MoveBy(d, mx * 8.0 / d.ratio_x, my * 8.0 / d.ratio_y);
}

void InjectButton(int button, bool pressed) {
  if (button < 0 || button > 2) return;
  Driver& d = D();
  std::lock_guard<std::mutex> hold(d.m);
  const std::uint16_t bit = std::uint16_t(1u << button);
  if (((d.buttons & bit) != 0) == pressed) return;
  d.buttons = pressed ? std::uint16_t(d.buttons | bit) : std::uint16_t(d.buttons & ~bit);
  Press& p = pressed ? d.presses[button] : d.releases[button];
  ++p.count;
  p.x = Ix(d);
  p.y = Iy(d);
  // Conditions: left 1/2, right 3/4, middle 5/6 (press, release).
  static constexpr std::uint16_t kPressBit[] = {0x02, 0x08, 0x20};
  Happened(d, pressed ? kPressBit[button] : std::uint16_t(kPressBit[button] << 1));
}

State GetState() {
  Driver& d = D();
  std::lock_guard<std::mutex> hold(d.m);
  return {Ix(d), Iy(d), d.buttons, d.hidden <= 0};
}

void ResetMouse() {
  {
    Driver& d = D();
    std::lock_guard<std::mutex> hold(d.m);
    ResetLocked(d);
    d.buttons = 0;
    d.total_x = d.total_y = 0;
  }
  irq::Synchronize();
}

}  // namespace qpx::pc::mouse
