// The keyboard plug-in ("keyb.dll" -> KEYBQV9M.DLL): hooks INT 09h of the
// virtual PC and turns the scan codes of port 60h into key events (class 1),
// posted with QPXEvent::Trigger from the interrupt context. It keeps its own
// shift, Ctrl, Alt, Caps Lock and Num Lock state for the characters (a US
// layout) and repeats the last key held (typematic) from a timer event.
//
// Everything the interrupt handler and the repeat timer touch is static
// (shared by every object of the plug-in, as restored settings must be) and
// plain: both run on the interrupt context, one at a time. The main line
// changes the settings only while it holds the context off.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "Evt_qv9m.h"
#include "extender/extender.h"
#include "irq/irq.h"
#include "plugins/common/keymap.h"

namespace {

namespace pc = qpx::pc;
using qpx::plugins::kNoEvent;

// Typematic limits of a PC keyboard.
constexpr dword kDefaultDelayMs = 500, kDefaultRate = 10;
constexpr dword kMinDelayMs = 250, kMaxDelayMs = 1000, kMinRate = 2, kMaxRate = 30;
constexpr byte kStateVersion = 1;
constexpr unsigned kStateSize = 5;

struct Settings {
  bool repeat = true;
  dword delay_ms = kDefaultDelayMs;
  dword rate = kDefaultRate;
  dword map[256];  // the press type posted for each key, kNoEvent for none
};

struct State {
  Settings settings;
  // Interrupt context only.
  bool prefix_e0 = false;
  int pause_bytes = 0;  // the rest of Pause's six-byte sequence
  bool down[256] = {};
  byte sides[3] = {};   // modifiers held: bit 0 left, bit 1 right (Ctrl, Shift, Alt)
  bool caps = false, num = false;
  dword repeat_type = 0, repeat_char = QPX_EV_NO_CHAR;
  bool repeat_first = false;
  std::atomic<int> repeat_timer{pc::irq::kNoEvent};
  // Main line.
  int opens = 0;
  // The handler we chain to: written on the main line as we hook, read by
  // our handler, which may already run before the hook call has returned.
  std::atomic<pc::InterruptHandler> previous{nullptr};
  std::atomic<void*> previous_context{nullptr};
};
State g;

void DefaultMap(Settings& s) {
  for (dword k = 0; k < 256; ++k) s.map[k] = QPXKeyPress(k);
}

// Characters of the main block for set-1 codes 0x00-0x39: unshifted, shifted.
constexpr char kPlain[0x3A + 1] =
    "\0\x1b" "1234567890-=\b\t" "qwertyuiop[]\r\0" "asdfghjkl;'`\0\\" "zxcvbnm,./\0*\0 ";
constexpr char kShifted[0x3A + 1] =
    "\0\x1b" "!@#$%^&*()_+\b\t" "QWERTYUIOP{}\r\0" "ASDFGHJKL:\"~\0|" "ZXCVBNM<>?\0*\0 ";
constexpr char kKeypad[14] = "789-456+1230.";  // 0x47-0x53 with Num Lock

dword CharOf(dword key) {
  const bool shift = g.sides[1] != 0, ctrl = g.sides[0] != 0;
  if (key == QPX_KEY_ESCAPE) return 27;
  if (key == QPX_KEY_KP_ENTER) return '\r';
  if (key == QPX_KEY_KP_DIVIDE) return '/';
  if (key >= QPX_KEY_KP_7 && key <= QPX_KEY_KP_PERIOD) {
    const char c = kKeypad[key - QPX_KEY_KP_7];
    return (g.num != shift) || c == '-' || c == '+' ? dword(byte(c)) : QPX_EV_NO_CHAR;
  }
  if (key > 0x39) return QPX_EV_NO_CHAR;
  char c = shift ? kShifted[key] : kPlain[key];
  if (!c) return QPX_EV_NO_CHAR;
  if (g.caps && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c = char(c ^ 0x20);
  if (ctrl && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return dword(c & 0x1F);
  return dword(byte(c));
}

void StopRepeat() {
  const int id = g.repeat_timer.exchange(pc::irq::kNoEvent);
  if (id != pc::irq::kNoEvent) pc::irq::RemoveTimerEvent(id);
}

void RepeatTick(void*) {
  const int id = g.repeat_timer.load();
  if (id == pc::irq::kNoEvent) return;
  if (g.repeat_first) {
    g.repeat_first = false;
    pc::irq::SetTimerPeriod(id, 1'000'000'000 / std::int64_t(g.settings.rate));
  }
  QPXEvent::Trigger(g.repeat_type, g.repeat_char, 0);
}

void StartRepeat(dword type, dword ch) {
  StopRepeat();
  if (!g.settings.repeat) return;
  g.repeat_type = type;
  g.repeat_char = ch;
  g.repeat_first = true;
  g.repeat_timer = pc::irq::AddTimerEventPeriod(std::int64_t(g.settings.delay_ms) * 1'000'000,
                                                RepeatTick, nullptr);
}

// Both sides of a modifier post one key: pressed with the first, released
// with the last.
bool Modifier(int which, bool right, bool release) {
  const byte before = g.sides[which];
  const byte bit = right ? 2 : 1;
  g.sides[which] = release ? byte(before & ~bit) : byte(before | bit);
  return (before == 0) != (g.sides[which] == 0);
}

void Post(dword key, bool release) {
  const dword press = g.settings.map[key];
  if (press == kNoEvent) return;
  // A key mapped onto another key gives that key's character.
  const dword as = QPXIsKeyEvent(press) ? QPXKeyOf(press) : key;
  const dword ch = CharOf(as);
  QPXEvent::Trigger(release ? press + 1 : press, ch, 0);
  if (key == QPX_KEY_CTRL || key == QPX_KEY_SHIFT || key == QPX_KEY_ALT) return;
  if (!release)
    StartRepeat(press, ch);
  else if (g.repeat_type == press)
    StopRepeat();
}

void Decode(byte b);

// INT 09h: one byte of scan code set 1 from port 60h, then on to the handler
// that was there (the BIOS's, so that INT 16h still has the keys).
void Int09(pc::RealModeRegs& r, void*) {
  Decode(pc::InPort(0x60));
  if (const pc::InterruptHandler next = g.previous.load()) next(r, g.previous_context.load());
}

void Decode(byte b) {
  if (g.pause_bytes > 0) {
    --g.pause_bytes;
    return;
  }
  if (b == 0xE0) {
    g.prefix_e0 = true;
    return;
  }
  if (b == 0xE1) {  // Pause: E1 1D 45 E1 9D C5, a press with no release of its own
    g.pause_bytes = 5;
    Post(QPX_KEY_PAUSE, false);
    Post(QPX_KEY_PAUSE, true);
    return;
  }
  const bool extended = g.prefix_e0;
  g.prefix_e0 = false;
  const bool release = (b & 0x80) != 0;
  const byte code = b & 0x7F;
  if (extended && (code == 0x2A || code == 0x36)) return;  // the fake shifts around some keys
  dword key = extended ? 0x80u | code : code;
  switch (code) {
    case 0x01:
      if (!extended) key = QPX_KEY_ESCAPE;
      break;
    case 0x1D:
      if (!Modifier(0, extended, release)) return;
      key = QPX_KEY_CTRL;
      break;
    case 0x2A:
    case 0x36:
      if (!Modifier(1, code == 0x36, release)) return;
      key = QPX_KEY_SHIFT;
      break;
    case 0x38:
      if (!Modifier(2, extended, release)) return;
      key = QPX_KEY_ALT;
      break;
    default:
      break;
  }
  if (key == QPX_KEY_CTRL || key == QPX_KEY_SHIFT || key == QPX_KEY_ALT) {
    Post(key, release);
    return;
  }
  if (!release && g.down[key]) return;  // the keyboard's own repeat: ours comes from the timer
  if (release && !g.down[key]) return;
  g.down[key] = !release;
  if (!release && key == QPX_KEY_CAPSLOCK) g.caps = !g.caps;
  if (!release && key == QPX_KEY_NUMLOCK) g.num = !g.num;
  Post(key, release);
}

// "[Keyboard]" of oxa.ini: <key name>=<key name, event type or none>.
void ReadMap(Settings& s) {
  DefaultMap(s);
  HClass<IQPXRegistry> registry = QPXSystem::GetRegistry("oxa.ini");
  if (!registry.isSet()) return;
  for (const qpx::plugins::KeyName& k : qpx::plugins::kKeyNames) {
    char value[64];
    if (registry->GetString("Keyboard", k.name, "", value, sizeof value) == 0) continue;
    dword type;
    if (qpx::plugins::ParseTarget(value, &type)) s.map[k.key] = type;
  }
  registry.destroy();
}

class Keyboard : public IQPXDevice {
 public:
  sbyte open() override {
    if (g.opens++ == 0) {
      Settings s = g.settings;
      ReadMap(s);
      {
        pc::irq::Hold hold;
        g.settings = s;
      }
      void* context = nullptr;
      const pc::InterruptHandler next = pc::SetInterruptHandler(0x09, Int09, nullptr, &context);
      g.previous_context = context;
      g.previous = next;
    }
    return 1;
  }
  void close() override {
    if (g.opens == 0 || --g.opens > 0) return;
    // Waits for a call of ours that is running; then nothing posts any more.
    pc::SetInterruptHandler(0x09, g.previous.load(), g.previous_context.load());
    StopRepeat();
    std::memset(g.down, 0, sizeof g.down);
    std::memset(g.sides, 0, sizeof g.sides);
    g.prefix_e0 = false;
    g.pause_bytes = 0;
  }
  sbyte cmd(unsigned a, unsigned b, unsigned c) override {
    pc::irq::Hold hold;
    switch (a) {
      case QPX_KEYBOARD_SET_REPEAT:
        g.settings.repeat = b != 0;
        if (b) {
          g.settings.delay_ms = b < kMinDelayMs ? kMinDelayMs : b > kMaxDelayMs ? kMaxDelayMs : b;
          g.settings.rate = c < kMinRate ? kMinRate : c > kMaxRate ? kMaxRate : c;
        }
        return 1;
      case QPX_KEYBOARD_MAP_KEY:
        if (b > 255) return 0;
        g.settings.map[b] = c == 0 ? QPXKeyPress(b) : c;
        return 1;
      default:
        return 0;
    }
  }
  void reset() override {
    pc::irq::Hold hold;
    g.settings.repeat = true;
    g.settings.delay_ms = kDefaultDelayMs;
    g.settings.rate = kDefaultRate;
    DefaultMap(g.settings);
  }
  unsigned getDeviceId() override { return QPX_DEVICE_KEYBOARD; }
  const char* getName() override { return "Keyboard"; }
  const char* getVersion() override { return "1.0"; }
  unsigned getStateSize() override { return kStateSize; }
  // The repeat settings: version, on, delay in ms (u16), rate.
  void storeState(QPXFile& file) override {
    const byte b[kStateSize] = {kStateVersion, byte(g.settings.repeat),
                                byte(g.settings.delay_ms), byte(g.settings.delay_ms >> 8),
                                byte(g.settings.rate)};
    file.write(b, 1, sizeof b);
  }
  void restoreState(QPXFile& file) override {
    byte b[kStateSize];
    if (file.read(b, 1, sizeof b) != sizeof b || b[0] != kStateVersion) return;
    const dword delay = dword(b[2]) | dword(b[3]) << 8;
    if (delay < kMinDelayMs || delay > kMaxDelayMs || b[4] < kMinRate || b[4] > kMaxRate) return;
    pc::irq::Hold hold;
    g.settings.repeat = b[1] != 0;
    g.settings.delay_ms = delay;
    g.settings.rate = b[4];
  }
};

struct Init {
  Init() { DefaultMap(g.settings); }
} g_init;

}  // namespace

extern "C" EVT_QV9M_API HClass<IQPXDevice> DeviceCreate() {
  return HClass<IQPXDevice>::adopt(new Keyboard);
}
