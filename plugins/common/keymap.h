// Key names and the mapping lines of "oxa.ini", shared by the keyboard and
// the game-controller plug-ins.
//
// A mapping value is a key name ("Up", "Space", "A", "F1", "Ctrl", ...;
// without regard to case), an event type as a number ("0x40000010", even:
// its release is the type + 1), or "none" (nothing is posted).
#pragma once
#include <cstdlib>
#include <cstring>

#include "Evt_qv9m.h"

namespace qpx::plugins {

struct KeyName {
  const char* name;
  dword key;
};

inline constexpr KeyName kKeyNames[] = {
    {"Escape", QPX_KEY_ESCAPE}, {"1", QPX_KEY_1}, {"2", QPX_KEY_2}, {"3", QPX_KEY_3},
    {"4", QPX_KEY_4}, {"5", QPX_KEY_5}, {"6", QPX_KEY_6}, {"7", QPX_KEY_7}, {"8", QPX_KEY_8},
    {"9", QPX_KEY_9}, {"0", QPX_KEY_0}, {"Minus", QPX_KEY_MINUS}, {"Equals", QPX_KEY_EQUALS},
    {"Backspace", QPX_KEY_BACKSPACE}, {"Tab", QPX_KEY_TAB}, {"Q", QPX_KEY_Q}, {"W", QPX_KEY_W},
    {"E", QPX_KEY_E}, {"R", QPX_KEY_R}, {"T", QPX_KEY_T}, {"Y", QPX_KEY_Y}, {"U", QPX_KEY_U},
    {"I", QPX_KEY_I}, {"O", QPX_KEY_O}, {"P", QPX_KEY_P}, {"LeftBracket", QPX_KEY_LBRACKET},
    {"RightBracket", QPX_KEY_RBRACKET}, {"Enter", QPX_KEY_ENTER}, {"A", QPX_KEY_A},
    {"S", QPX_KEY_S}, {"D", QPX_KEY_D}, {"F", QPX_KEY_F}, {"G", QPX_KEY_G}, {"H", QPX_KEY_H},
    {"J", QPX_KEY_J}, {"K", QPX_KEY_K}, {"L", QPX_KEY_L}, {"Semicolon", QPX_KEY_SEMICOLON},
    {"Apostrophe", QPX_KEY_APOSTROPHE}, {"Grave", QPX_KEY_GRAVE},
    {"Backslash", QPX_KEY_BACKSLASH}, {"Z", QPX_KEY_Z}, {"X", QPX_KEY_X}, {"C", QPX_KEY_C},
    {"V", QPX_KEY_V}, {"B", QPX_KEY_B}, {"N", QPX_KEY_N}, {"M", QPX_KEY_M},
    {"Comma", QPX_KEY_COMMA}, {"Period", QPX_KEY_PERIOD}, {"Slash", QPX_KEY_SLASH},
    {"KeypadMultiply", QPX_KEY_KP_MULTIPLY}, {"Space", QPX_KEY_SPACE},
    {"CapsLock", QPX_KEY_CAPSLOCK}, {"F1", QPX_KEY_F1}, {"F2", QPX_KEY_F2}, {"F3", QPX_KEY_F3},
    {"F4", QPX_KEY_F4}, {"F5", QPX_KEY_F5}, {"F6", QPX_KEY_F6}, {"F7", QPX_KEY_F7},
    {"F8", QPX_KEY_F8}, {"F9", QPX_KEY_F9}, {"F10", QPX_KEY_F10}, {"NumLock", QPX_KEY_NUMLOCK},
    {"ScrollLock", QPX_KEY_SCROLLLOCK}, {"Keypad7", QPX_KEY_KP_7}, {"Keypad8", QPX_KEY_KP_8},
    {"Keypad9", QPX_KEY_KP_9}, {"KeypadMinus", QPX_KEY_KP_MINUS}, {"Keypad4", QPX_KEY_KP_4},
    {"Keypad5", QPX_KEY_KP_5}, {"Keypad6", QPX_KEY_KP_6}, {"KeypadPlus", QPX_KEY_KP_PLUS},
    {"Keypad1", QPX_KEY_KP_1}, {"Keypad2", QPX_KEY_KP_2}, {"Keypad3", QPX_KEY_KP_3},
    {"Keypad0", QPX_KEY_KP_0}, {"KeypadPeriod", QPX_KEY_KP_PERIOD}, {"F11", QPX_KEY_F11},
    {"F12", QPX_KEY_F12}, {"KeypadEnter", QPX_KEY_KP_ENTER},
    {"KeypadDivide", QPX_KEY_KP_DIVIDE}, {"PrintScreen", QPX_KEY_PRINTSCREEN},
    {"Home", QPX_KEY_HOME}, {"Up", QPX_KEY_UP}, {"PageUp", QPX_KEY_PAGEUP},
    {"Left", QPX_KEY_LEFT}, {"Right", QPX_KEY_RIGHT}, {"End", QPX_KEY_END},
    {"Down", QPX_KEY_DOWN}, {"PageDown", QPX_KEY_PAGEDOWN}, {"Insert", QPX_KEY_INSERT},
    {"Delete", QPX_KEY_DELETE}, {"Ctrl", QPX_KEY_CTRL}, {"Shift", QPX_KEY_SHIFT},
    {"Alt", QPX_KEY_ALT}, {"Pause", QPX_KEY_PAUSE}, {"Menu", QPX_KEY_MENU},
};

inline bool SameName(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return *a == *b;
}

// The key number of a name, or -1.
inline int KeyFromName(const char* name) {
  for (const KeyName& k : kKeyNames)
    if (SameName(k.name, name)) return int(k.key);
  return -1;
}

inline const char* NameOfKey(dword key) {
  for (const KeyName& k : kKeyNames)
    if (k.key == key) return k.name;
  return nullptr;
}

// What a mapping value asks for: the press type to post, kNoEvent for
// "none", false for a value that means nothing (the line is ignored).
constexpr dword kNoEvent = 0xFFFFFFFF;
inline bool ParseTarget(const char* value, dword* press_type) {
  if (SameName(value, "none")) {
    *press_type = kNoEvent;
    return true;
  }
  const int key = KeyFromName(value);
  if (key >= 0) {
    *press_type = QPXKeyPress(dword(key));
    return true;
  }
  char* end = nullptr;
  const unsigned long v = std::strtoul(value, &end, 0);
  if (!*value || *end || v > 0xFFFFFFFEul || (v & 1)) return false;
  *press_type = dword(v);
  return true;
}

}  // namespace qpx::plugins
