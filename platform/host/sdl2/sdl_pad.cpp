// Host game controllers through SDL's game-controller API, as the source of
// the pad service (input/pad.h). Opened with the service: the subsystem is
// started then and stopped with it. Polled under the service's lock from
// whichever thread reads a pad (the plug-in's timer on the interrupt
// context); SDL's joystick calls lock inside themselves too.
#include <SDL.h>

#include "input/pad.h"

namespace qpx::pc::pad {
namespace {

SDL_GameController* g_pads[kMaxPads] = {};
std::uint32_t g_last_scan = 0;

void Scan() {
  // Pads come and go: look again at most twice a second.
  const std::uint32_t now = SDL_GetTicks();
  if (g_last_scan != 0 && now - g_last_scan < 500) return;
  g_last_scan = now ? now : 1;
  for (SDL_GameController*& p : g_pads) {
    if (p && !SDL_GameControllerGetAttached(p)) {
      SDL_GameControllerClose(p);
      p = nullptr;
    }
  }
  const int n = SDL_NumJoysticks();
  for (int j = 0; j < n; ++j) {
    if (!SDL_IsGameController(j)) continue;
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(j);
    bool have = false;
    for (SDL_GameController* p : g_pads)
      if (p && SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(p)) == id) have = true;
    if (have) continue;
    for (SDL_GameController*& p : g_pads) {
      if (!p) {
        p = SDL_GameControllerOpen(j);
        break;
      }
    }
  }
}

bool Open() {
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return false;
  g_last_scan = 0;
  return true;
}

void Close() {
  for (SDL_GameController*& p : g_pads) {
    if (p) SDL_GameControllerClose(p);
    p = nullptr;
  }
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

int Poll(State* states) {
  SDL_GameControllerUpdate();
  Scan();
  for (int i = 0; i < kMaxPads; ++i) {
    State& s = states[i];
    s = State{};
    SDL_GameController* p = g_pads[i];
    if (!p) continue;
    s.connected = true;
    for (int b = 0; b < kButtons && b < SDL_CONTROLLER_BUTTON_MAX; ++b)
      if (SDL_GameControllerGetButton(p, SDL_GameControllerButton(b))) s.buttons |= 1u << b;
    for (int a = 0; a < kAxes && a < SDL_CONTROLLER_AXIS_MAX; ++a)
      s.axes[a] = SDL_GameControllerGetAxis(p, SDL_GameControllerAxis(a));
  }
  return kMaxPads;
}

constexpr HostSource kSdlSource{Open, Close, Poll};

struct Register {
  Register() { SetHostSource(&kSdlSource); }
} g_register;

}  // namespace
}  // namespace qpx::pc::pad
