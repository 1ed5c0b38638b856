// Modifier keys, the typed history and cheat codes: the key step of every
// frame, on the main line.
#include <cctype>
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
};
constinit MArray<Cheat> g_cheats;
dword g_typed_count = 0;  // characters in QPXEvent::Typed (a typed 0 counts too)

bool IsModifier(dword type) { return type >= QPX_EV_CTRL_DOWN && type <= QPX_EV_ALT_UP; }

void ApplyModifier(dword type) {
  static constexpr dword kBits[3] = {QPX_MOD_CTRL, QPX_MOD_SHIFT, QPX_MOD_ALT};
  const dword bit = kBits[(type - QPX_EV_CTRL_DOWN) / 2];
  if (QPXIsPress(type))
    QPXEvent::Modifiers |= bit;
  else
    QPXEvent::Modifiers &= ~bit;
}

bool SameLetters(const char* a, const char* b, dword n) {
  for (dword i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void Typed(char c) {
  char* h = QPXEvent::Typed;
  std::memmove(h + 1, h, QPXEvent::kHistorySize - 1);
  h[0] = c;
  h[QPXEvent::kHistorySize] = 0;
  if (g_typed_count < QPXEvent::kHistorySize) ++g_typed_count;
  g_cheats.forEach([](const Cheat& cheat) {
    if (cheat.length > g_typed_count) return;
    const String* text = cheat.reversed.ptr();
    if (text && SameLetters(text->text(), QPXEvent::Typed, cheat.length))
      QPXEvent::Trigger(cheat.type, cheat.data1, cheat.data2);
  });
}

}  // namespace

void KeysAndCheats(QPXEventRecord* list, dword n) {
  for (dword i = 0; i < n; ++i) {
    QPXEventRecord& e = list[i];
    if (!QPXIsKeyEvent(e.type)) continue;
    const bool modifier = IsModifier(e.type);
    if (modifier) ApplyModifier(e.type);
    e.data2 = QPXEvent::Modifiers;
    if (!modifier && QPXIsPress(e.type) && e.data1 != QPX_EV_NO_CHAR) Typed(char(e.data1 & 0xFF));
  }
}

void ClearKeys() {
  g_cheats.forEach([](Cheat cheat) { cheat.reversed.destroy(); });
  g_cheats.clear();
  std::memset(QPXEvent::Typed, 0, sizeof QPXEvent::Typed);
  g_typed_count = 0;
  QPXEvent::Modifiers = 0;
}

}  // namespace qpx::evt

void QPXEvent::AddCheat(const char* text, unsigned type, unsigned data1, unsigned data2) {
  // Nothing to type: such a cheat could never be entered.
  if (!text || !*text) return;
  const std::string forward(text);
  const std::string reversed(forward.rbegin(), forward.rend());
  qpx::evt::Cheat cheat{HClass<String>::adopt(new String(reversed.c_str())),
                        dword(reversed.size()), type, data1, data2};
  if (!cheat.reversed.isSet() || !qpx::evt::g_cheats.add(cheat)) cheat.reversed.destroy();
}
