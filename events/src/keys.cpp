// Modifier keys, the typed history and cheat codes: the key step of every
// frame, on the main line.
#include <cstdint>
#include <cstring>
#include <string>

#include "Evt_qv9m.h"
#include "internal.h"

namespace qpx::evt {
namespace {

struct Cheat {
  HClass<String> reversed;  // the text, last character first
  dword length;
  dword type, data1, data2;
  char last;  // its last character in lower case: most key presses end no cheat
};
constinit MArray<Cheat> g_cheats;
// The history as a ring, newest at g_ring[g_newest]; QPXEvent::Typed is
// written from it once a frame (shifting the text on every key press would
// make each press wait for the last one's stores).
constexpr dword kRing = 32;
static_assert(kRing >= QPXEvent::kHistorySize && (kRing & (kRing - 1)) == 0);
char g_ring[kRing] = {};
dword g_newest = 0;
dword g_typed_count = 0;  // characters in the history (a typed 0 counts too)
// The characters some cheat ends with, so that other key presses look at no cheat.
std::uint64_t g_last_chars[4] = {};

// Cheats compare as DOS did, ASCII letters without regard to case.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }
bool EndsACheat(char lower) {
  const byte b = byte(lower);
  return (g_last_chars[b >> 6] >> (b & 63)) & 1;
}

bool IsModifier(dword type) { return type >= QPX_EV_CTRL_DOWN && type <= QPX_EV_ALT_UP; }

void ApplyModifier(dword type) {
  static constexpr dword kBits[3] = {QPX_MOD_CTRL, QPX_MOD_SHIFT, QPX_MOD_ALT};
  const dword bit = kBits[(type - QPX_EV_CTRL_DOWN) / 2];
  if (QPXIsPress(type))
    QPXEvent::Modifiers |= bit;
  else
    QPXEvent::Modifiers &= ~bit;
}

// The reversed text against the newest n characters typed.
bool JustTyped(const char* reversed, dword n) {
  for (dword i = 0; i < n; ++i)
    if (Lower(reversed[i]) != Lower(g_ring[(g_newest + i) & (kRing - 1)])) return false;
  return true;
}

void Typed(char c) {
  g_newest = (g_newest - 1) & (kRing - 1);
  g_ring[g_newest] = c;
  if (g_typed_count < QPXEvent::kHistorySize) ++g_typed_count;
  const char lower = Lower(c);
  if (!EndsACheat(lower)) return;
  // Reading a cheat's text may swap its block in and move the list: each
  // entry is copied out through the handle again.
  for (dword i = 0; i < g_cheats.count(); ++i) {
    const Cheat cheat = g_cheats[i];
    if (cheat.last != lower || cheat.length > g_typed_count) continue;
    const String* text = cheat.reversed.ptr();
    if (text && JustTyped(text->text(), cheat.length))
      QPXEvent::Trigger(cheat.type, cheat.data1, cheat.data2);
  }
}

}  // namespace

void KeysAndCheats(QPXEventRecord* list, dword n) {
  bool typed = false;
  for (dword i = 0; i < n; ++i) {
    QPXEventRecord& e = list[i];
    if (!QPXIsKeyEvent(e.type)) continue;
    const bool modifier = IsModifier(e.type);
    if (modifier) ApplyModifier(e.type);
    e.data2 = QPXEvent::Modifiers;
    if (!modifier && QPXIsPress(e.type) && e.data1 != QPX_EV_NO_CHAR) {
      Typed(char(e.data1 & 0xFF));
      typed = true;
    }
  }
  if (!typed) return;
  for (dword i = 0; i < QPXEvent::kHistorySize; ++i)
    QPXEvent::Typed[i] = i < g_typed_count ? g_ring[(g_newest + i) & (kRing - 1)] : 0;
  QPXEvent::Typed[QPXEvent::kHistorySize] = 0;
}

void ClearKeys() {
  g_cheats.forEach([](Cheat cheat) { cheat.reversed.destroy(); });
  g_cheats.clear();
  std::memset(QPXEvent::Typed, 0, sizeof QPXEvent::Typed);
  g_typed_count = 0;
  g_newest = 0;
  std::memset(g_last_chars, 0, sizeof g_last_chars);
  QPXEvent::Modifiers = 0;
}

}  // namespace qpx::evt

void QPXEvent::AddCheat(const char* text, unsigned type, unsigned data1, unsigned data2) {
  // Nothing to type: such a cheat could never be entered.
  if (!text || !*text) return;
  const std::string forward(text);
  const std::string reversed(forward.rbegin(), forward.rend());
  qpx::evt::Cheat cheat{HClass<String>::adopt(new String(reversed.c_str())),
                        dword(reversed.size()), type, data1, data2, qpx::evt::Lower(reversed[0])};
  if (!cheat.reversed.isSet() || !qpx::evt::g_cheats.add(cheat)) {
    cheat.reversed.destroy();
    return;
  }
  const byte last = byte(cheat.last);
  qpx::evt::g_last_chars[last >> 6] |= std::uint64_t(1) << (last & 63);
}
