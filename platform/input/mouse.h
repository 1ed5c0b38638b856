// The mouse: a two-button (three with the middle) mouse and its DOS driver on
// INT 33h, fed by the host's pointer.
//
// INT 33h functions (AX):
//   0000h reset: AX=FFFFh, BX=3 buttons; cursor hidden, position the centre,
//         ranges the mode's virtual screen, ratio 8/16, handler removed
//   0001h show cursor, 0002h hide (a counter, as in the real driver)
//   0003h BX=buttons (bit 0 left, 1 right, 2 middle), CX=x, DX=y
//   0004h set position CX, DX (kept inside the ranges)
//   0005h BX=button: AX=buttons, BX=presses since the last call, CX, DX at
//         the last press; 0006h the same for releases
//   0007h horizontal range CX..DX, 0008h vertical range CX..DX
//   000Bh CX, DX = mickeys moved since the last call (signed)
//   000Ch event handler: CX = condition mask (bit 0 moved, 1 left pressed,
//         2 left released, 3 right pressed, 4 right released, 5 middle
//         pressed, 6 middle released), ES:DX = a real-mode callback
//         (extender.h: AllocateRealModeCallback). It is called on the
//         interrupt context with AX = the conditions that happened, BX =
//         buttons, CX = x, DX = y, SI = horizontal and DI = vertical mickey
//         counts (the running totals, as the real driver passes them)
//   000Fh mickeys per 8 pixels: CX horizontal, DX vertical
//   0014h swap handlers: like 0Ch, the old mask in CX and address in ES:DX
//   001Ah set sensitivity BX, CX (percent of normal, 1-100 counts as
//         1/50-2x), 001Bh get it
//   0021h software reset: AX=FFFFh, BX=3
//   0024h version: BX=0800h (8.0), CH=4 (PS/2), CL=0
// Coordinates are those of the mode's virtual screen: 640x200 in mode 13h
// and the text mode (x doubled, or 8 per column), the mode's own size in the
// VBE modes.
//
// The host moves the pointer absolutely (a pixel of the card's picture: the
// window maps its own pixels back through the letterbox, scale and pixel
// aspect) or relatively (host pixels moved while the window holds the
// pointer captured, scaled by the sensitivity setting MOUSE_SENSITIVITY,
// QPX_MOUSE_SENSITIVITY, in percent, default 100). Each change posts its
// work to the interrupt context, where the handler of 0Ch is called.
#pragma once
#include <cstdint>

#include "../export.h"

namespace qpx::pc::mouse {

enum Button : int { kLeft = 0, kRight = 1, kMiddle = 2 };

// Any thread. Absolute: a point of the card's picture in its pixels
// (fractions allowed; outside the picture is clamped).
QPX_PC_API void InjectPosition(double picture_x, double picture_y);
// Relative: host pixels moved (captured pointer).
QPX_PC_API void InjectMotion(double dx, double dy);
QPX_PC_API void InjectButton(int button, bool pressed);

// The driver's state as INT 33h 0003h would report it (tests).
struct State {
  int x, y;
  std::uint16_t buttons;
  bool visible;
};
QPX_PC_API State GetState();
// Back to the power-on state (as function 0000h, and no host position).
QPX_PC_API void ResetMouse();

}  // namespace qpx::pc::mouse
