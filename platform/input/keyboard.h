// The PC keyboard: the keyboard controller (8042) with its IRQ 1, and the
// BIOS keyboard services over it (the INT 09h handler and INT 16h).
//
// Host keys are named by their USB HID usage (keyboard page 07h), the
// numbering SDL's scan codes use as well: 0x04 'A' ... 0x1D 'Z', 0x28 Enter,
// 0x29 Escape, 0x2C Space, 0x3A-0x45 F1-F12, 0x4F-0x52 arrows, 0xE0-0xE7
// the modifiers. InjectHostKey turns a press or release into the bytes of
// scan code set 1 that a PC keyboard sends (make code, or make | 80h to
// release; extended keys with E0h first; Pause as E1h 1Dh 45h E1h 9Dh C5h).
//
// The controller holds what it has not yet delivered (up to kKeyQueueSize
// bytes; more are dropped and counted). It delivers one byte at a time: the
// byte is put in the output buffer (port 60h; port 64h bit 0 is set while it
// is full) and IRQ 1 is raised on the interrupt context, which issues
// INT 09h. When the handler returns, the next byte follows.
//
// The BIOS's INT 09h handler, there until a program hooks the vector (and
// reached by programs that chain to it), reads port 60h, keeps the shift
// state (0040:0017 and 0040:0018) and puts the key's word (scan code high,
// ASCII low) into the 16-word BIOS buffer (0040:001E, head 0040:001A, tail
// 0040:001C). INT 16h:
//   AH=00h/10h  wait for a key and take it: AX = the word (the wait is a
//               wait on the clock; it gives up with AX=0 when a quit is
//               requested, so a program never hangs on a closed window)
//   AH=01h/11h  look: ZF clear and AX = the word if one waits, else ZF set
//   AH=02h/12h  AL = shift flags (12h: AH = extended flags)
//   AH=05h      CX = word to store: AL=0 stored, AL=1 buffer full
#pragma once
#include <cstddef>
#include <cstdint>

#include "../export.h"

namespace qpx::pc::keyboard {

constexpr std::size_t kKeyQueueSize = 64;

// Any thread. Keys the PC keyboard does not have are ignored.
QPX_PC_API void InjectHostKey(std::uint16_t hid_usage, bool pressed);
// The set-1 bytes of a press or release, at most 8; 0 for an unknown key.
QPX_PC_API std::size_t ScanCodes(std::uint16_t hid_usage, bool pressed, std::uint8_t out[8]);
// Names of keys as the input files write them ("A", "1", "Enter", "Escape",
// "Space", "F1", "Left", "LeftShift", "KeypadEnter", ...), without regard
// to case. False for an unknown name.
QPX_PC_API bool HostKeyFromName(const char* name, std::uint16_t* hid_usage);

// Bytes dropped because the controller's queue was full.
QPX_PC_API std::uint64_t DroppedBytes();
// Empties the controller and the BIOS buffer and clears the shift state
// (tests, and a program's restart).
QPX_PC_API void ResetKeyboard();

}  // namespace qpx::pc::keyboard
