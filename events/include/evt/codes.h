// Event type codes, device ids and device commands of the event library and
// of the input plug-ins that ship with it (keyboard, mouse, game controller).
// events/README.md has the same tables for game makers.
//
// An event is three 32-bit words {type, data1, data2}. The upper 16 bits of
// the type name its class: 1 keys, 2 pointer, 3 game controllers (the
// device input events, which scripts record), 0x8000 the system's own.
#pragma once
#include "mem/types.h"

// --- classes ---------------------------------------------------------------
constexpr dword QPX_EV_CLASS_KEY = 0x10000;
constexpr dword QPX_EV_CLASS_POINTER = 0x20000;
constexpr dword QPX_EV_CLASS_PAD = 0x30000;
// Upper 16 bits 1, 2 or 3: input from a device.
constexpr bool QPXIsDeviceEvent(dword type) {
  return (type >> 16) >= 1 && (type >> 16) <= 3;
}

// --- keys (class 1) -----------------------------------------------------------
// type = 0x10000 + 2 * key + (1 when released): even types are presses, odd
// types releases. data1 is the character the key gives with the modifiers
// held (low byte), or QPX_EV_NO_CHAR; data2 is the modifier word, which
// Process fills in.
constexpr dword QPX_EV_NO_CHAR = 0xFFFFFFFF;
constexpr dword QPXKeyPress(dword key) { return QPX_EV_CLASS_KEY + 2 * (key & 0xFF); }
constexpr dword QPXKeyRelease(dword key) { return QPXKeyPress(key) + 1; }
constexpr bool QPXIsKeyEvent(dword type) { return (type >> 16) == 1; }
constexpr dword QPXKeyOf(dword type) { return (type - QPX_EV_CLASS_KEY) >> 1; }
constexpr bool QPXIsPress(dword type) { return (type & 1) == 0; }

// Key numbers: the PC keyboard's set-1 make code for the main block, 0x80 +
// the code after the E0 prefix for the extended keys, and five keys with a
// meaning of their own to the event library.
enum QPXKey : dword {
  QPX_KEY_1 = 0x02, QPX_KEY_2, QPX_KEY_3, QPX_KEY_4, QPX_KEY_5, QPX_KEY_6, QPX_KEY_7,
  QPX_KEY_8, QPX_KEY_9, QPX_KEY_0, QPX_KEY_MINUS, QPX_KEY_EQUALS, QPX_KEY_BACKSPACE,
  QPX_KEY_TAB, QPX_KEY_Q, QPX_KEY_W, QPX_KEY_E, QPX_KEY_R, QPX_KEY_T, QPX_KEY_Y, QPX_KEY_U,
  QPX_KEY_I, QPX_KEY_O, QPX_KEY_P, QPX_KEY_LBRACKET, QPX_KEY_RBRACKET, QPX_KEY_ENTER,
  QPX_KEY_A = 0x1E, QPX_KEY_S, QPX_KEY_D, QPX_KEY_F, QPX_KEY_G, QPX_KEY_H, QPX_KEY_J,
  QPX_KEY_K, QPX_KEY_L, QPX_KEY_SEMICOLON, QPX_KEY_APOSTROPHE, QPX_KEY_GRAVE,
  QPX_KEY_BACKSLASH = 0x2B, QPX_KEY_Z, QPX_KEY_X, QPX_KEY_C, QPX_KEY_V, QPX_KEY_B, QPX_KEY_N,
  QPX_KEY_M, QPX_KEY_COMMA, QPX_KEY_PERIOD, QPX_KEY_SLASH,
  QPX_KEY_KP_MULTIPLY = 0x37, QPX_KEY_SPACE = 0x39, QPX_KEY_CAPSLOCK,
  QPX_KEY_F1 = 0x3B, QPX_KEY_F2, QPX_KEY_F3, QPX_KEY_F4, QPX_KEY_F5, QPX_KEY_F6, QPX_KEY_F7,
  QPX_KEY_F8, QPX_KEY_F9, QPX_KEY_F10, QPX_KEY_NUMLOCK, QPX_KEY_SCROLLLOCK,
  QPX_KEY_KP_7 = 0x47, QPX_KEY_KP_8, QPX_KEY_KP_9, QPX_KEY_KP_MINUS, QPX_KEY_KP_4,
  QPX_KEY_KP_5, QPX_KEY_KP_6, QPX_KEY_KP_PLUS, QPX_KEY_KP_1, QPX_KEY_KP_2, QPX_KEY_KP_3,
  QPX_KEY_KP_0, QPX_KEY_KP_PERIOD,
  QPX_KEY_102ND = 0x56, QPX_KEY_F11 = 0x57, QPX_KEY_F12 = 0x58,
  // Extended keys: 0x80 + the code after E0.
  QPX_KEY_KP_ENTER = 0x9C, QPX_KEY_KP_DIVIDE = 0xB5, QPX_KEY_PRINTSCREEN = 0xB7,
  QPX_KEY_HOME = 0xC7, QPX_KEY_UP = 0xC8, QPX_KEY_PAGEUP = 0xC9, QPX_KEY_LEFT = 0xCB,
  QPX_KEY_RIGHT = 0xCD, QPX_KEY_END = 0xCF, QPX_KEY_DOWN = 0xD0, QPX_KEY_PAGEDOWN = 0xD1,
  QPX_KEY_INSERT = 0xD2, QPX_KEY_DELETE = 0xD3,
  // Either Ctrl, either Shift, either Alt: the modifier keys.
  QPX_KEY_CTRL = 0xD4, QPX_KEY_SHIFT = 0xD5, QPX_KEY_ALT = 0xD6,
  QPX_KEY_PAUSE = 0xD9,   // stops the script being recorded or played
  QPX_KEY_ESCAPE = 0xDB,  // the quit key
  QPX_KEY_MENU = 0xDD,
};

// Types with a meaning to the event library.
constexpr dword QPX_EV_CTRL_DOWN = QPXKeyPress(QPX_KEY_CTRL);     // 0x101A8: modifier bit 2 set
constexpr dword QPX_EV_CTRL_UP = QPXKeyRelease(QPX_KEY_CTRL);     // 0x101A9: cleared
constexpr dword QPX_EV_SHIFT_DOWN = QPXKeyPress(QPX_KEY_SHIFT);   // 0x101AA: modifier bit 1 set
constexpr dword QPX_EV_SHIFT_UP = QPXKeyRelease(QPX_KEY_SHIFT);   // 0x101AB: cleared
constexpr dword QPX_EV_ALT_DOWN = QPXKeyPress(QPX_KEY_ALT);       // 0x101AC: modifier bit 4 set
constexpr dword QPX_EV_ALT_UP = QPXKeyRelease(QPX_KEY_ALT);       // 0x101AD: cleared
constexpr dword QPX_EV_STOP_SCRIPT = QPXKeyPress(QPX_KEY_PAUSE);  // 0x101B2
constexpr dword QPX_EV_QUIT_KEY = QPXKeyPress(QPX_KEY_ESCAPE);    // 0x101B6
static_assert(QPX_EV_CTRL_DOWN == 0x101A8 && QPX_EV_ALT_UP == 0x101AD &&
              QPX_EV_STOP_SCRIPT == 0x101B2 && QPX_EV_QUIT_KEY == 0x101B6);

// The modifier word (data2 of every key event).
constexpr dword QPX_MOD_SHIFT = 1;
constexpr dword QPX_MOD_CTRL = 2;
constexpr dword QPX_MOD_ALT = 4;

// --- pointer (class 2) ----------------------------------------------------------
// Moved: data1 = x in the low and y in the high 16 bits, both signed; data2
// the buttons held (bit 0 left, bit 1 right, bit 2 middle). Buttons: data1 x
// and y as for a move, data2 the buttons held after the change.
constexpr dword QPX_EV_POINTER_MOVED = 0x20001;
constexpr dword QPX_EV_BUTTON1_DOWN = 0x20002;  // left
constexpr dword QPX_EV_BUTTON1_UP = 0x20003;
constexpr dword QPX_EV_BUTTON2_DOWN = 0x20004;  // right
constexpr dword QPX_EV_BUTTON2_UP = 0x20005;
constexpr dword QPX_EV_BUTTON3_DOWN = 0x20006;  // middle
constexpr dword QPX_EV_BUTTON3_UP = 0x20007;
constexpr dword QPXPointerXY(int x, int y) {
  return (dword(word(sword(y))) << 16) | word(sword(x));
}
constexpr int QPXPointerX(dword data1) { return sword(word(data1 & 0xFFFF)); }
constexpr int QPXPointerY(dword data1) { return sword(word(data1 >> 16)); }

// --- game controllers (class 3) ---------------------------------------------
// What the controller plug-in posts for buttons and sticks that "oxa.ini"
// maps to no key: button b pressed 0x30000 + 2b, released + 1 (data1 the
// controller number, data2 0); axis a moved 0x30100 + a (data1 the value,
// -32768..32767 sign-extended, data2 the controller number).
constexpr dword QPXPadButtonPress(dword button) { return QPX_EV_CLASS_PAD + 2 * (button & 0x7F); }
constexpr dword QPXPadButtonRelease(dword button) { return QPXPadButtonPress(button) + 1; }
constexpr dword QPXPadAxis(dword axis) { return QPX_EV_CLASS_PAD + 0x100 + (axis & 0xFF); }

// --- the system's own -----------------------------------------------------------
constexpr dword QPX_EV_QUIT = 0x80000002;         // ends the frame; Process answers false
constexpr dword QPX_EV_FRAME_START = 0x80000026;  // before a frame's events
constexpr dword QPX_EV_FRAME_END = 0x80000027;    // after them

// --- device ids and commands (QPXDevice::Cmd) ---------------------------------
constexpr dword QPX_DEVICE_KEYBOARD = 0x10000;
constexpr dword QPX_DEVICE_MOUSE = 0x10001;
constexpr dword QPX_DEVICE_PAD = 0x10002;

// Keyboard: typematic repeat. b = delay before the first repeat in ms
// (250..1000), c = repeats a second (2..30); b = 0 turns repeating off.
constexpr dword QPX_KEYBOARD_SET_REPEAT = 0x101;
// Keyboard: remap. b = key number, c = the event type posted for it (even;
// its release is c + 1), 0 to restore the key, 0xFFFFFFFF for nothing.
constexpr dword QPX_KEYBOARD_MAP_KEY = 0x102;

// Mouse: b, c as signed 32-bit values.
constexpr dword QPX_MOUSE_SET_POSITION = 0x101;  // b = x, c = y (what playback sends)
constexpr dword QPX_MOUSE_SET_X_RANGE = 0x102;   // b = least x, c = greatest x
constexpr dword QPX_MOUSE_SET_Y_RANGE = 0x103;   // b = least y, c = greatest y
constexpr dword QPX_MOUSE_SET_SPEED = 0x104;     // b, c = mickeys per 8 pixels across, down

// Controller: b = button (0..20), or 0x100 + 2 * axis + 1 for the axis's
// positive direction (+ 0 for the negative); c = the key number it presses,
// 0 for the class-3 event instead, 0xFFFFFFFF for nothing.
constexpr dword QPX_PAD_MAP = 0x102;
