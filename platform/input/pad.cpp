// The game-controller service: injected pads and the host source behind one
// lock, so that the plug-in may read them from the interrupt context.
#include "input/pad.h"

#include <mutex>

#include "dos/names.h"

namespace qpx::pc::pad {
namespace {

// The index is both the button number and its bit in State::buttons, so the order must hold: "X"
// is entry 2, and InjectButton sets 1 << 2 = 4 for it.
constexpr const char* kButtonNames[kButtons] = {
    "A", "B", "X", "Y", "Back", "Guide", "Start", "LeftStick", "RightStick", "LeftShoulder",
    "RightShoulder", "DPadUp", "DPadDown", "DPadLeft", "DPadRight", "Misc1", "Paddle1",
    "Paddle2", "Paddle3", "Paddle4", "Touchpad"};
constexpr const char* kAxisNames[kAxes] = {"LeftX",  "LeftY",       "RightX",
                                           "RightY", "TriggerLeft", "TriggerRight"};

struct Service {
  std::mutex m;
  // Open calls not yet matched by Close; counted even when there is no source or its open fails.
  int opens = 0;
  const HostSource* host = nullptr;
  bool host_open = false;
  State injected[kMaxPads];
};
Service& S() {
  static Service* s = new Service;  // outlives every static that may read it
  return *s;
}

bool Valid(int slot) { return slot >= 0 && slot < kMaxPads; }

}  // namespace

void SetHostSource(const HostSource* source) {
  Service& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  s.host = source;
}

void Open() {
  Service& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  // Only the step from 0 to 1 opens the source. The callbacks run under the lock, which is not
  // recursive, so they must not call back into this service.
  if (s.opens++ == 0 && s.host && s.host->open) s.host_open = s.host->open();
}

void Close() {
  Service& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  // An unmatched Close leaves the count at 0. After two Opens, the first Close returns here and
  // the second closes the source.
  if (s.opens == 0 || --s.opens > 0) return;
  if (s.host_open && s.host->close) s.host->close();
  s.host_open = false;
}

bool Read(int slot, State* state) {
  *state = State{};
  if (!Valid(slot)) return false;
  Service& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  // A connected injected pad hides the host's pad in that slot entirely, with no merging, and
  // needs no Open.
  if (s.injected[slot].connected) {
    *state = s.injected[slot];
    return true;
  }
  if (!s.host_open || !s.host->poll) return false;
  State host[kMaxPads];
  const int n = s.host->poll(host);
  // With n = 1 only slot 0 can be read from the host.
  if (slot >= n || !host[slot].connected) return false;
  *state = host[slot];
  return true;
}

int ButtonFromName(const char* name) {
  // A null name ends the loop at once and gives -1.
  for (int b = 0; name && b < kButtons; ++b)
    if (dos::EqualsNoCase(name, kButtonNames[b])) return b;
  return -1;
}
int AxisFromName(const char* name) {
  for (int a = 0; name && a < kAxes; ++a)
    if (dos::EqualsNoCase(name, kAxisNames[a])) return a;
  return -1;
}
const char* ButtonName(int button) { return button >= 0 && button < kButtons ? kButtonNames[button] : nullptr; }
const char* AxisName(int axis) { return axis >= 0 && axis < kAxes ? kAxisNames[axis] : nullptr; }

void InjectButton(int slot, int button, bool pressed) {
  if (!Valid(slot) || button < 0 || button >= kButtons) return;
  Service& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  State& p = s.injected[slot];
  // Even a release connects the pad, which stays so until ResetPads.
  p.connected = true;
  if (pressed)
    p.buttons |= 1u << button;
  else
    p.buttons &= ~(1u << button);
}

void InjectAxis(int slot, int axis, int value) {
  if (!Valid(slot) || axis < 0 || axis >= kAxes) return;
  // Clamped before narrowing: 40000 becomes 32767, where the bare cast would give -25536.
  if (value < -32768) value = -32768;
  if (value > 32767) value = 32767;
  Service& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  s.injected[slot].connected = true;
  s.injected[slot].axes[axis] = std::int16_t(value);
}

void ResetPads() {
  Service& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  // Disconnects the injected pads, so Read turns to the host again; the open count is kept.
  for (State& p : s.injected) p = State{};
}

}  // namespace qpx::pc::pad
