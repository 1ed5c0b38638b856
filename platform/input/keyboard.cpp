// The keyboard controller (ports 60h/64h, IRQ 1) and the BIOS keyboard
// services (INT 09h's handler, INT 16h) over it. Scan code set 1 and the
// BIOS data area layout follow the IBM PC/AT technical reference.
#include "input/keyboard.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "clock/clock.h"
#include "extender/extender.h"
#include "input/host_input.h"
#include "irq/irq.h"

namespace qpx::pc::keyboard {
namespace {

// --- host key to set 1 -------------------------------------------------------------
struct Key {
  std::uint16_t hid;
  std::uint8_t code;  // set-1 make code
  bool extended;      // sent with E0h first
  const char* name;
};

// Host codes are unique, set-1 codes are not: Home and Keypad7 both carry 47h and differ in the
// extended flag, while Backslash and NonUsHash send the same byte, 2Bh.
constexpr Key kKeys[] = {
    {0x04, 0x1E, false, "A"}, {0x05, 0x30, false, "B"}, {0x06, 0x2E, false, "C"},
    {0x07, 0x20, false, "D"}, {0x08, 0x12, false, "E"}, {0x09, 0x21, false, "F"},
    {0x0A, 0x22, false, "G"}, {0x0B, 0x23, false, "H"}, {0x0C, 0x17, false, "I"},
    {0x0D, 0x24, false, "J"}, {0x0E, 0x25, false, "K"}, {0x0F, 0x26, false, "L"},
    {0x10, 0x32, false, "M"}, {0x11, 0x31, false, "N"}, {0x12, 0x18, false, "O"},
    {0x13, 0x19, false, "P"}, {0x14, 0x10, false, "Q"}, {0x15, 0x13, false, "R"},
    {0x16, 0x1F, false, "S"}, {0x17, 0x14, false, "T"}, {0x18, 0x16, false, "U"},
    {0x19, 0x2F, false, "V"}, {0x1A, 0x11, false, "W"}, {0x1B, 0x2D, false, "X"},
    {0x1C, 0x15, false, "Y"}, {0x1D, 0x2C, false, "Z"}, {0x1E, 0x02, false, "1"},
    {0x1F, 0x03, false, "2"}, {0x20, 0x04, false, "3"}, {0x21, 0x05, false, "4"},
    {0x22, 0x06, false, "5"}, {0x23, 0x07, false, "6"}, {0x24, 0x08, false, "7"},
    {0x25, 0x09, false, "8"}, {0x26, 0x0A, false, "9"}, {0x27, 0x0B, false, "0"},
    {0x28, 0x1C, false, "Enter"}, {0x29, 0x01, false, "Escape"}, {0x2A, 0x0E, false, "Backspace"},
    {0x2B, 0x0F, false, "Tab"}, {0x2C, 0x39, false, "Space"}, {0x2D, 0x0C, false, "Minus"},
    {0x2E, 0x0D, false, "Equals"}, {0x2F, 0x1A, false, "LeftBracket"},
    {0x30, 0x1B, false, "RightBracket"}, {0x31, 0x2B, false, "Backslash"},
    {0x32, 0x2B, false, "NonUsHash"}, {0x33, 0x27, false, "Semicolon"},
    {0x34, 0x28, false, "Apostrophe"}, {0x35, 0x29, false, "Grave"}, {0x36, 0x33, false, "Comma"},
    {0x37, 0x34, false, "Period"}, {0x38, 0x35, false, "Slash"}, {0x39, 0x3A, false, "CapsLock"},
    {0x3A, 0x3B, false, "F1"}, {0x3B, 0x3C, false, "F2"}, {0x3C, 0x3D, false, "F3"},
    {0x3D, 0x3E, false, "F4"}, {0x3E, 0x3F, false, "F5"}, {0x3F, 0x40, false, "F6"},
    {0x40, 0x41, false, "F7"}, {0x41, 0x42, false, "F8"}, {0x42, 0x43, false, "F9"},
    {0x43, 0x44, false, "F10"}, {0x44, 0x57, false, "F11"}, {0x45, 0x58, false, "F12"},
    {0x46, 0x37, true, "PrintScreen"}, {0x47, 0x46, false, "ScrollLock"},
    {0x48, 0x45, false, "Pause"},  // sent as its own sequence, see ScanCodes
    {0x49, 0x52, true, "Insert"}, {0x4A, 0x47, true, "Home"}, {0x4B, 0x49, true, "PageUp"},
    {0x4C, 0x53, true, "Delete"}, {0x4D, 0x4F, true, "End"}, {0x4E, 0x51, true, "PageDown"},
    {0x4F, 0x4D, true, "Right"}, {0x50, 0x4B, true, "Left"}, {0x51, 0x50, true, "Down"},
    {0x52, 0x48, true, "Up"}, {0x53, 0x45, false, "NumLock"}, {0x54, 0x35, true, "KeypadDivide"},
    {0x55, 0x37, false, "KeypadMultiply"}, {0x56, 0x4A, false, "KeypadMinus"},
    {0x57, 0x4E, false, "KeypadPlus"}, {0x58, 0x1C, true, "KeypadEnter"},
    {0x59, 0x4F, false, "Keypad1"}, {0x5A, 0x50, false, "Keypad2"}, {0x5B, 0x51, false, "Keypad3"},
    {0x5C, 0x4B, false, "Keypad4"}, {0x5D, 0x4C, false, "Keypad5"}, {0x5E, 0x4D, false, "Keypad6"},
    {0x5F, 0x47, false, "Keypad7"}, {0x60, 0x48, false, "Keypad8"}, {0x61, 0x49, false, "Keypad9"},
    {0x62, 0x52, false, "Keypad0"}, {0x63, 0x53, false, "KeypadPeriod"},
    {0x64, 0x56, false, "NonUsBackslash"}, {0x65, 0x5D, true, "Application"},
    {0xE0, 0x1D, false, "LeftCtrl"}, {0xE1, 0x2A, false, "LeftShift"}, {0xE2, 0x38, false, "LeftAlt"},
    {0xE3, 0x5B, true, "LeftGui"}, {0xE4, 0x1D, true, "RightCtrl"}, {0xE5, 0x36, false, "RightShift"},
    {0xE6, 0x38, true, "RightAlt"}, {0xE7, 0x5C, true, "RightGui"},
};

const Key* FindKey(std::uint16_t hid) {
  for (const Key& k : kKeys) {
    if (k.hid == hid) return &k;
  }
  return nullptr;
}

// --- the controller ----------------------------------------------------------------
struct Controller {
  std::mutex m;
  // A ring: the waiting bytes are the count bytes from head on, wrapping at kKeyQueueSize. The
  // byte latched in output has left the queue and is not counted.
  std::uint8_t queue[kKeyQueueSize] = {};
  std::size_t head = 0;
  std::size_t count = 0;
  std::uint8_t output = 0;   // port 60h
  bool full = false;         // port 64h bit 0
  // While this is set, Push just queues and Deliver fetches the next byte itself, which keeps the
  // bytes in order with one interrupt each.
  bool delivering = false;   // a byte is on its way to INT 09h
  std::uint64_t dropped = 0;
};
Controller& Kbc() {
  static Controller* c = new Controller;
  return *c;
}

// On the interrupt context: one byte to INT 09h, then the next.
void Deliver(void*, std::uint64_t) {
  RealModeRegs r{};
  // Raised before the mutex is taken, because the INT 09h handler reads port 60h and PortRead
  // locks the same non-recursive mutex. The byte for this interrupt was latched earlier, by Push
  // or by the previous Deliver.
  IssueRealModeInterrupt(0x09, &r);
  Controller& c = Kbc();
  std::lock_guard<std::mutex> hold(c.m);
  if (c.count == 0) {
    c.delivering = false;
    return;
  }
  c.output = c.queue[c.head];
  c.head = (c.head + 1) % kKeyQueueSize;
  --c.count;
  c.full = true;
  if (!irq::Post(Deliver, nullptr)) c.delivering = false;
}

// When nothing is in flight, the first byte is latched and Deliver posted; the others follow one
// interrupt at a time. A PrintScreen press of four bytes on an idle controller thus leaves three
// in the queue.
void Push(const std::uint8_t* bytes, std::size_t n) {
  Controller& c = Kbc();
  std::lock_guard<std::mutex> hold(c.m);
  if (c.count + n > kKeyQueueSize) {
    c.dropped += n;  // a whole key or nothing, so no half sequence arrives
    return;
  }
  for (std::size_t i = 0; i < n; ++i) c.queue[(c.head + c.count + i) % kKeyQueueSize] = bytes[i];
  c.count += n;
  if (c.delivering) return;
  c.output = c.queue[c.head];
  c.head = (c.head + 1) % kKeyQueueSize;
  --c.count;
  c.full = true;
  c.delivering = irq::Post(Deliver, nullptr);
}

std::uint8_t PortRead(std::uint16_t port, void*) {
  Controller& c = Kbc();
  std::lock_guard<std::mutex> hold(c.m);
  if (port == 0x60) {
    // Reading marks the buffer empty but keeps the byte, so a program's own INT 09h handler can
    // read port 60h and then chain to BiosInt09, which still gets the same value if no new byte
    // was latched.
    c.full = false;
    return c.output;
  }
  // 64h: bit 2 system flag (self test passed), bit 4 keyboard not inhibited.
  return std::uint8_t(0x14 | (c.full ? 0x01 : 0x00));
}

// --- the BIOS data area -------------------------------------------------------------
constexpr std::uint32_t kBda = 0x400;
constexpr std::uint32_t kShift = 0x417;
constexpr std::uint32_t kShift2 = 0x418;
constexpr std::uint32_t kHead = 0x41A;
constexpr std::uint32_t kTail = 0x41C;
// 1Eh up to 3Eh is 32 bytes, or 16 words. One stays free so that head equal to tail can mean
// empty, which leaves room for 15 keys.
constexpr std::uint16_t kBufStart = 0x1E;  // offsets from segment 40h
constexpr std::uint16_t kBufEnd = 0x3E;
constexpr std::uint32_t kStatus3 = 0x496;  // bit 1: last byte was E0h

std::uint8_t Peek8(std::uint32_t linear) {
  std::uint8_t v = 0;
  // Splits the linear address into segment and offset: 417h becomes 0041:0007.
  CopyFromConventional(&v, RealPtr(std::uint16_t(linear >> 4), std::uint16_t(linear & 15)), 1);
  return v;
}
void Poke8(std::uint32_t linear, std::uint8_t v) {
  CopyToConventional(RealPtr(std::uint16_t(linear >> 4), std::uint16_t(linear & 15)), &v, 1);
}
std::uint16_t Peek16(std::uint32_t linear) { return std::uint16_t(Peek8(linear) | Peek8(linear + 1) << 8); }
void Poke16(std::uint32_t linear, std::uint16_t v) {
  Poke8(linear, std::uint8_t(v));
  Poke8(linear + 1, std::uint8_t(v >> 8));
}

// Equal head and tail make the buffer empty. The words at 480h and 482h publish its bounds to
// programs; BufferPut and BufferDrop use the constants instead.
void InitBda() {
  Poke16(kHead, kBufStart);
  Poke16(kTail, kBufStart);
  Poke16(0x480, kBufStart);
  Poke16(0x482, kBufEnd);
  Poke8(kShift, 0);
  Poke8(kShift2, 0);
  Poke8(kStatus3, 0);
}

bool BufferPut(std::uint16_t word) {
  const std::uint16_t tail = Peek16(kTail);
  std::uint16_t next = std::uint16_t(tail + 2);
  if (next >= kBufEnd) next = kBufStart;
  if (next == Peek16(kHead)) return false;  // full: the BIOS beeps and drops it
  Poke16(kBda + tail, word);
  Poke16(kTail, next);
  return true;
}

bool BufferPeek(std::uint16_t* word) {
  const std::uint16_t head = Peek16(kHead);
  if (head == Peek16(kTail)) return false;
  *word = Peek16(kBda + head);
  return true;
}

// Call it after BufferPeek succeeded, under the same irq::Hold. On an empty buffer the head would
// pass the tail, and 15 stale words would look like waiting keys.
void BufferDrop() {
  std::uint16_t head = std::uint16_t(Peek16(kHead) + 2);
  if (head >= kBufEnd) head = kBufStart;
  Poke16(kHead, head);
}

// ASCII of set-1 make codes 00h-39h, plain and with shift.
constexpr char kPlain[] =
    "\0\x1b" "1234567890-=\b\tqwertyuiop[]\r\0asdfghjkl;'`\0\\zxcvbnm,./\0*\0 ";
constexpr char kShifted[] =
    "\0\x1b" "!@#$%^&*()_+\b\tQWERTYUIOP{}\r\0ASDFGHJKL:\"~\0|ZXCVBNM<>?\0*\0 ";
// 58 entries, without the final terminator. sizeof is needed because the tables hold zero bytes,
// at which strlen would stop; a zero entry, such as 1Dh, marks a key without a character.
constexpr std::uint8_t kAsciiCodes = sizeof kPlain - 1;

// The BIOS's word for a make code, 0 for none.
std::uint16_t KeyWord(std::uint8_t code, bool extended, std::uint8_t shift) {
  // The bits are those BiosInt09 keeps at kShift: 01h and 02h for the Shift keys, 04h Ctrl, 08h
  // Alt, 20h NumLock, 40h CapsLock.
  const bool shifted = (shift & 0x03) != 0;
  const bool ctrl = (shift & 0x04) != 0;
  const bool alt = (shift & 0x08) != 0;
  const bool caps = (shift & 0x40) != 0;
  const bool num = (shift & 0x20) != 0;
  if (extended) {
    if (code == 0x1C) return 0xE00D;  // keypad Enter
    if (code == 0x35) return 0xE02F;  // keypad /
    // The grey cursor keys: E0h in the low byte (INT 16h 00h makes it 0).
    if (code >= 0x47 && code <= 0x53) return std::uint16_t(code << 8 | 0xE0);
    return 0;
  }
  if (code >= 0x3B && code <= 0x44) {  // F1-F10
    // Alt wins over Ctrl, and Ctrl over Shift. Shift+F3 (code 3Dh) gives 54h + 2 = 56h, so the
    // word is 5600h.
    const std::uint8_t base = alt ? 0x68 : ctrl ? 0x5E : shifted ? 0x54 : 0x3B;
    return std::uint16_t((base + code - 0x3B) << 8);
  }
  if (code == 0x57 || code == 0x58) {  // F11, F12
    const std::uint8_t base = alt ? 0x8B : ctrl ? 0x89 : shifted ? 0x87 : 0x85;
    return std::uint16_t((base + code - 0x57) << 8);
  }
  if (code >= 0x47 && code <= 0x53) {  // keypad
    static constexpr char kDigits[] = "789-456+1230.";
    const char c = kDigits[code - 0x47];
    // Shift reverses NumLock: the 7 key (47h) gives the digit word 4737h when exactly one of the
    // two is active, otherwise 4700h. Minus and plus keep their character in both states.
    if (c == '-' || c == '+' || num != shifted) return std::uint16_t(code << 8 | std::uint8_t(c));
    return std::uint16_t(code << 8);
  }
  if (code >= kAsciiCodes) return 0;
  char c = shifted ? kShifted[code] : kPlain[code];
  if (c == 0) return 0;
  if (std::isalpha(static_cast<unsigned char>(c))) {
    if (alt) return std::uint16_t(code << 8);
    // Letters become control characters 1 to 26: Ctrl+C (code 2Eh) gives 2E03h.
    if (ctrl) return std::uint16_t(code << 8 | (std::tolower(c) - 'a' + 1));
    // CapsLock reverses Shift for letters; digits and signs do not come through this branch.
    if (caps) c = char(shifted ? std::tolower(c) : std::toupper(c));
  } else if (alt) {
    return std::uint16_t(code << 8);
  }
  return std::uint16_t(code << 8 | std::uint8_t(c));
}

// INT 09h as the BIOS has it: one byte from port 60h.
void BiosInt09(RealModeRegs&, void*) {
  const std::uint8_t byte = InPort(0x60);
  std::uint8_t status3 = Peek8(kStatus3);
  if (byte == 0xE0 || byte == 0xE1) {
    // A prefix arrives in an interrupt of its own, so it is remembered in the BIOS data area for
    // the next one: the Right key sends E0h, which sets bit 1, then 4Dh, which is taken as
    // extended.
    Poke8(kStatus3, std::uint8_t(status3 | (byte == 0xE0 ? 0x02 : 0x01)));
    return;
  }
  const bool extended = (status3 & 0x02) != 0;
  const bool pause = (status3 & 0x01) != 0;
  Poke8(kStatus3, std::uint8_t(status3 & ~0x03));
  if (pause) return;  // the rest of the Pause sequence
  const bool release = (byte & 0x80) != 0;
  const std::uint8_t code = byte & 0x7F;
  std::uint8_t shift = Peek8(kShift);
  std::uint8_t shift2 = Peek8(kShift2);
  auto modifier = [&](std::uint8_t bit) {
    shift = release ? std::uint8_t(shift & ~bit) : std::uint8_t(shift | bit);
  };
  // The held bit keeps typematic repeats from flipping the state again: the first CapsLock make
  // flips 40h and sets held, repeats change nothing, and the release clears held but leaves the
  // state.
  auto toggle = [&](std::uint8_t bit, std::uint8_t held) {
    if (release) {
      shift2 = std::uint8_t(shift2 & ~held);
    } else if (!(shift2 & held)) {
      shift ^= bit;
      shift2 |= held;
    }
  };
  switch (code) {
    case 0x2A: if (!extended) modifier(0x02); break;  // E0 2A is PrintScreen's
    case 0x36: modifier(0x01); break;
    case 0x1D: modifier(0x04); break;
    case 0x38: modifier(0x08); break;
    case 0x3A: toggle(0x40, 0x40); break;
    case 0x45: toggle(0x20, 0x20); break;
    case 0x46: toggle(0x10, 0x10); break;
    default:
      if (!release) {
        const std::uint16_t word = KeyWord(code, extended, shift);
        if (word != 0) BufferPut(word);
      }
      break;
  }
  Poke8(kShift, shift);
  Poke8(kShift2, shift2);
}

// INT 16h. The buffer is shared with INT 09h, so the context is held off
// around each look, as the BIOS does with cli.
void BiosInt16(RealModeRegs& r, void*) {
  const std::uint8_t ah = std::uint8_t(r.eax >> 8);
  const bool enhanced = ah >= 0x10;
  // Functions below 10h return the older form: Up is stored as 48E0h and comes back as 4800h. A
  // word 00E0h is kept, as it is a character without a scan code. The upper half of EAX is
  // preserved.
  auto result = [&](std::uint16_t word) {
    if (!enhanced && (word & 0xFF) == 0xE0 && (word >> 8) != 0) word &= 0xFF00;
    r.eax = (r.eax & 0xFFFF0000u) | word;
  };
  switch (ah) {
    case 0x00:
    case 0x10:
      for (;;) {
        std::uint16_t word = 0;
        bool got;
        {
          // Peek and drop share one hold, so the buffer cannot change between them. The hold ends
          // before the sleep below, so that INT 09h can add the awaited key.
          irq::Hold hold;
          got = BufferPeek(&word);
          if (got) BufferDrop();
        }
        if (got) {
          result(word);
          return;
        }
        // Keys are delivered on the interrupt context, so a wait there would hold up the very key
        // it waits for. A quit request ends the wait too; both return AX 0.
        if (irq::AtInterruptTime() || QuitRequested()) {
          r.eax &= 0xFFFF0000u;
          return;
        }
        clock::SleepForNs(1'000'000);
      }
    case 0x01:
    case 0x11: {
      std::uint16_t word = 0;
      bool got;
      {
        irq::Hold hold;
        got = BufferPeek(&word);
      }
      if (got) {
        result(word);
        // The zero flag clear means a key is waiting. The word is not removed, so a later read
        // still returns it.
        r.eflags &= ~0x40u;
      } else {
        r.eflags |= 0x40u;
      }
      return;
    }
    case 0x02:
    case 0x12: {
      irq::Hold hold;
      const std::uint8_t shift = Peek8(kShift);
      std::uint16_t ax = shift;
      if (ah == 0x12) {
        const std::uint8_t s2 = Peek8(kShift2);
        const std::uint8_t s3 = Peek8(kStatus3);
        // AH takes bits 0, 1 and 4 to 6 from the second shift byte, bits 2 and 3 from status byte
        // 3, and bit 7 from bit 2 of the second shift byte. With CapsLock on and still held, AX is
        // 4040h.
        ax |= std::uint16_t((s2 & 0x01) | (s2 & 0x02) | (s3 & 0x04) | (s3 & 0x08) |
                            (s2 & 0x70) | (s2 & 0x04 ? 0x80 : 0)) << 8;
      }
      r.eax = (r.eax & 0xFFFF0000u) | ax;
      return;
    }
    case 0x05: {
      irq::Hold hold;
      const bool ok = BufferPut(std::uint16_t(r.ecx));
      // AL reports 0 for stored and 1 for a full buffer; AH and the upper half of EAX are kept.
      r.eax = (r.eax & 0xFFFFFF00u) | (ok ? 0 : 1);
      return;
    }
    default: return;
  }
}

// The data area is set up before the handlers, so that they meet an empty buffer and valid
// pointers.
struct Install {
  Install() {
    InitBda();
    SetPortHandler(0x60, PortRead, nullptr, nullptr);
    SetPortHandler(0x64, PortRead, nullptr, nullptr);
    SetInterruptHandler(0x09, BiosInt09, nullptr);
    SetInterruptHandler(0x16, BiosInt16, nullptr);
  }
};
const Install g_install;

}  // namespace

// Returns how many bytes it wrote, at most 6 (Pause), or 0 for an unknown key. The Right key gives
// E0 4D on press and E0 CD on release.
std::size_t ScanCodes(std::uint16_t hid, bool pressed, std::uint8_t out[8]) {
  const Key* k = FindKey(hid);
  if (k == nullptr) return 0;
  std::size_t n = 0;
  if (hid == 0x48) {  // Pause: one sequence on press, nothing on release
    if (!pressed) return 0;
    static constexpr std::uint8_t kPause[] = {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5};
    std::memcpy(out, kPause, sizeof kPause);
    return sizeof kPause;
  }
  if (hid == 0x46) {  // PrintScreen: a fake shift around it
    static constexpr std::uint8_t kDown[] = {0xE0, 0x2A, 0xE0, 0x37};
    static constexpr std::uint8_t kUp[] = {0xE0, 0xB7, 0xE0, 0xAA};
    std::memcpy(out, pressed ? kDown : kUp, 4);
    return 4;
  }
  if (k->extended) out[n++] = 0xE0;
  out[n++] = std::uint8_t(pressed ? k->code : k->code | 0x80);
  return n;
}

void InjectHostKey(std::uint16_t hid, bool pressed) {
  std::uint8_t bytes[8];
  const std::size_t n = ScanCodes(hid, pressed, bytes);
  if (n != 0) Push(bytes, n);
}

bool HostKeyFromName(const char* name, std::uint16_t* hid) {
  if (name == nullptr) return false;
  for (const Key& k : kKeys) {
    if (std::strlen(k.name) != std::strlen(name)) continue;
    bool same = true;
    // The equal lengths checked above keep k.name[i] in range. Case is ignored, so "escape" finds
    // Escape.
    for (std::size_t i = 0; same && name[i]; ++i) {
      same = std::tolower(static_cast<unsigned char>(name[i])) ==
             std::tolower(static_cast<unsigned char>(k.name[i]));
    }
    if (same) {
      if (hid != nullptr) *hid = k.hid;
      return true;
    }
  }
  return false;
}

// Counts bytes, not keys, since the program started; ResetKeyboard does not clear it.
std::uint64_t DroppedBytes() {
  std::lock_guard<std::mutex> hold(Kbc().m);
  return Kbc().dropped;
}

void ResetKeyboard() {
  {
    Controller& c = Kbc();
    std::lock_guard<std::mutex> hold(c.m);
    // delivering is left as it is: a Deliver already posted still runs, finds no bytes and clears
    // the flag itself. Clearing it here could let Push post a second Deliver beside the first.
    c.count = 0;
    c.full = false;
  }
  // The block above has released the mutex by now, because a Deliver still running needs it to
  // finish.
  irq::Synchronize();
  // Keeps INT 09h from working on the buffer between InitBda's separate byte writes.
  irq::Hold hold;
  InitBda();
}

}  // namespace qpx::pc::keyboard
