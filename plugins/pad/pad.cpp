// The game-controller plug-in ("joy.dll" -> JOY_QV9M.DLL): samples the
// virtual PC's pads 100 times a second from a timer event on the interrupt
// context and posts what changed with QPXEvent::Trigger. Buttons and stick
// directions post key events (class 1) as "[Pad]" of oxa.ini maps them, so a
// keyboard game works with a pad; "pad" posts the controller's own events
// (class 3) instead, "none" nothing.
//
//   [Pad]
//   A=Enter            a button to a key (or an event type, or none, or pad)
//   LeftX-=Left        a stick direction past the dead zone to a key
//   RightX=pad         an axis as class-3 events with its value
//   DeadZone=12000
//
// The sampler and the mapping are static; the sampler runs on the interrupt
// context only, the main line changes the mapping while holding it off.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Evt_qv9m.h"
#include "input/pad.h"
#include "irq/irq.h"
#include "plugins/common/keymap.h"

namespace {

namespace pc = qpx::pc;
namespace pad = qpx::pc::pad;
using qpx::plugins::kNoEvent;

constexpr dword kPadEvent = 0xFFFFFFFE;  // post the class-3 event
constexpr std::uint32_t kSampleHz = 100;
constexpr int kDefaultDeadZone = 12000;

struct Mapping {
  dword button[pad::kButtons];
  dword axis[pad::kAxes][2];  // [axis][0 = negative, 1 = positive]
  int dead_zone = kDefaultDeadZone;
};

struct State {
  Mapping map;
  pad::State last[pad::kMaxPads];  // interrupt context only
  int timer = pc::irq::kNoEvent;
  int opens = 0;
};
State g;

void DefaultMapping(Mapping& m) {
  for (dword& b : m.button) b = kPadEvent;
  for (auto& a : m.axis) a[0] = a[1] = kPadEvent;
  auto key = [](dword k) { return QPXKeyPress(k); };
  m.button[0] = key(QPX_KEY_ENTER);        // A
  m.button[1] = key(QPX_KEY_SPACE);        // B
  m.button[2] = key(QPX_KEY_CTRL);         // X
  m.button[3] = key(QPX_KEY_ALT);          // Y
  m.button[4] = key(QPX_KEY_ESCAPE);       // Back: the quit key
  m.button[6] = key(QPX_KEY_ENTER);        // Start
  m.button[9] = key(QPX_KEY_PAGEUP);       // LeftShoulder
  m.button[10] = key(QPX_KEY_PAGEDOWN);    // RightShoulder
  m.button[11] = key(QPX_KEY_UP);
  m.button[12] = key(QPX_KEY_DOWN);
  m.button[13] = key(QPX_KEY_LEFT);
  m.button[14] = key(QPX_KEY_RIGHT);
  m.axis[0][0] = key(QPX_KEY_LEFT);
  m.axis[0][1] = key(QPX_KEY_RIGHT);
  m.axis[1][0] = key(QPX_KEY_UP);
  m.axis[1][1] = key(QPX_KEY_DOWN);
  m.dead_zone = kDefaultDeadZone;
}

dword CharOf(dword press) {
  if (!QPXIsKeyEvent(press)) return QPX_EV_NO_CHAR;
  switch (QPXKeyOf(press)) {
    case QPX_KEY_ENTER: return '\r';
    case QPX_KEY_SPACE: return ' ';
    case QPX_KEY_ESCAPE: return 27;
    case QPX_KEY_TAB: return '\t';
    default: return QPX_EV_NO_CHAR;
  }
}

void Key(dword press, bool down) {
  if (press == kNoEvent || press == kPadEvent) return;
  QPXEvent::Trigger(down ? press : press + 1, CharOf(press), 0);
}

// A direction of an axis is on past the dead zone.
bool On(int value, int dir, int dead_zone) { return dir ? value > dead_zone : value < -dead_zone; }

void Changes(int slot, const pad::State& was, const pad::State& now) {
  const Mapping& m = g.map;
  for (int b = 0; b < pad::kButtons; ++b) {
    const bool before = (was.buttons >> b) & 1, after = (now.buttons >> b) & 1;
    if (before == after) continue;
    if (m.button[b] == kPadEvent)
      QPXEvent::Trigger(after ? QPXPadButtonPress(dword(b)) : QPXPadButtonRelease(dword(b)),
                        dword(slot), 0);
    else
      Key(m.button[b], after);
  }
  for (int a = 0; a < pad::kAxes; ++a) {
    const int before = was.axes[a], after = now.axes[a];
    if (before == after) continue;
    bool sent = false;
    for (int dir = 0; dir < 2; ++dir) {
      const dword target = m.axis[a][dir];
      if (target == kPadEvent) {
        if (!sent) QPXEvent::Trigger(QPXPadAxis(dword(a)), dword(sdword(after)), dword(slot));
        sent = true;
      } else if (On(before, dir, m.dead_zone) != On(after, dir, m.dead_zone)) {
        Key(target, On(after, dir, m.dead_zone));
      }
    }
  }
}

// On the interrupt context.
void Sample(void*) {
  for (int slot = 0; slot < pad::kMaxPads; ++slot) {
    pad::State now;
    pad::Read(slot, &now);  // a pad that went away reads as all released
    Changes(slot, g.last[slot], now);
    g.last[slot] = now;
  }
}

dword Target(const char* value, dword fallback) {
  if (qpx::plugins::SameName(value, "pad")) return kPadEvent;
  dword type;
  return qpx::plugins::ParseTarget(value, &type) ? type : fallback;
}

void ReadMapping(Mapping& m) {
  DefaultMapping(m);
  HClass<IQPXRegistry> registry = QPXSystem::GetRegistry("oxa.ini");
  if (!registry.isSet()) return;
  char value[64];
  for (int b = 0; b < pad::kButtons; ++b)
    if (registry->GetString("Pad", pad::ButtonName(b), "", value, sizeof value))
      m.button[b] = Target(value, m.button[b]);
  for (int a = 0; a < pad::kAxes; ++a) {
    const std::string name = pad::AxisName(a);
    if (registry->GetString("Pad", name.c_str(), "", value, sizeof value))
      m.axis[a][0] = m.axis[a][1] = Target(value, m.axis[a][0]);
    for (int dir = 0; dir < 2; ++dir)
      if (registry->GetString("Pad", (name + (dir ? "+" : "-")).c_str(), "", value, sizeof value))
        m.axis[a][dir] = Target(value, m.axis[a][dir]);
  }
  const int dead = registry->GetInt("Pad", "DeadZone", kDefaultDeadZone);
  m.dead_zone = dead < 0 ? 0 : dead > 32000 ? 32000 : dead;
  registry.destroy();
}

class Pad : public IQPXDevice {
 public:
  sbyte open() override {
    if (g.opens++ > 0) return 1;
    Mapping m;
    ReadMapping(m);
    pad::Open();
    for (int slot = 0; slot < pad::kMaxPads; ++slot) pad::Read(slot, &g.last[slot]);
    g.map = m;
    g.timer = pc::irq::AddTimerEvent(kSampleHz, Sample, nullptr);
    if (g.timer == pc::irq::kNoEvent) {
      pad::Close();
      g.opens = 0;
      return 0;
    }
    return 1;
  }
  void close() override {
    if (g.opens == 0 || --g.opens > 0) return;
    pc::irq::RemoveTimerEvent(g.timer);  // waits for a sample that runs
    g.timer = pc::irq::kNoEvent;
    pad::Close();
  }
  // QPX_PAD_MAP: b = button, or 0x100 + 2 * axis + (1 for the positive
  // direction); c = the key number, 0 for the class-3 event, 0xFFFFFFFF for
  // nothing.
  sbyte cmd(unsigned a, unsigned b, unsigned c) override {
    if (a != QPX_PAD_MAP) return 0;
    const dword target = c == 0 ? kPadEvent : c == 0xFFFFFFFF ? kNoEvent : QPXKeyPress(c);
    pc::irq::Hold hold;
    if (b < unsigned(pad::kButtons)) {
      g.map.button[b] = target;
      return 1;
    }
    if (b >= 0x100 && b < 0x100u + 2 * pad::kAxes) {
      g.map.axis[(b - 0x100) / 2][(b - 0x100) % 2] = target;
      return 1;
    }
    return 0;
  }
  void reset() override {
    pc::irq::Hold hold;
    DefaultMapping(g.map);
  }
  unsigned getDeviceId() override { return QPX_DEVICE_PAD; }
  const char* getName() override { return "Game controller"; }
  const char* getVersion() override { return "1.0"; }
};

}  // namespace

extern "C" EVT_QV9M_API HClass<IQPXDevice> DeviceCreate() {
  return HClass<IQPXDevice>::adopt(new Pad);
}
