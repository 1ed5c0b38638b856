// Game controllers: the state of up to kMaxPads pads (buttons and axes in
// the layout of SDL's game-controller API), read by the controller plug-in.
//
// The host's pads come from SDL's game-controller API (host/sdl2/sdl_pad.cpp)
// once a program opens the service; tests and headless runs drive pads of
// the platform's own with the Inject calls (an injected pad takes its slot
// from a host pad). Read is safe on any thread, the interrupt context
// included: the service locks inside itself.
#pragma once
#include <cstdint>

#include "../export.h"

namespace qpx::pc::pad {

constexpr int kMaxPads = 4;
// Buttons: A, B, X, Y, Back, Guide, Start, LeftStick, RightStick,
// LeftShoulder, RightShoulder, DPadUp, DPadDown, DPadLeft, DPadRight, Misc1,
// Paddle1-4, Touchpad. Axes: LeftX, LeftY, RightX, RightY, TriggerLeft,
// TriggerRight (-32768..32767; triggers 0..32767).
constexpr int kButtons = 21;
constexpr int kAxes = 6;

struct State {
  bool connected = false;
  std::uint32_t buttons = 0;  // bit b = button b held
  std::int16_t axes[kAxes] = {};
};

// Starts and stops the service (counted): the host's pads are looked for
// from the first Open to the last Close.
QPX_PC_API void Open();
QPX_PC_API void Close();
// The pad in `slot` now (host pads are polled by this call). False and a
// disconnected state for an empty slot or one out of range.
QPX_PC_API bool Read(int slot, State* state);

// Names as "oxa.ini" writes them, without regard to case; -1 when unknown.
QPX_PC_API int ButtonFromName(const char* name);
QPX_PC_API int AxisFromName(const char* name);
QPX_PC_API const char* ButtonName(int button);
QPX_PC_API const char* AxisName(int axis);

// A pad of the platform's own in `slot` (connected by the first call).
QPX_PC_API void InjectButton(int slot, int button, bool pressed);
QPX_PC_API void InjectAxis(int slot, int axis, int value);
// Disconnects the injected pads.
QPX_PC_API void ResetPads();

// --- host back end -------------------------------------------------------------
// A source of host pads: fills up to kMaxPads states, answers how many slots
// it filled. Called under the service's lock.
struct HostSource {
  bool (*open)();
  void (*close)();
  int (*poll)(State* states);
};
QPX_PC_API void SetHostSource(const HostSource* source);

}  // namespace qpx::pc::pad
