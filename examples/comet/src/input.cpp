// The keyboard and mouse as a DOS game reads them: a keyboard interrupt
// handler (INT 09h) that keeps which keys are held and hands every byte on
// to the BIOS, which keeps the typed keys for INT 16h; the mouse driver's
// position and buttons through INT 33h.
#include <atomic>
#include <cstring>

#include <extender/extender.h>

#include "comet.h"

namespace comet::input {
namespace {

std::atomic<bool> held[128];
std::atomic<bool> extended{false};
qpx::pc::InterruptHandler bios = nullptr;
void* bios_context = nullptr;
bool hooked = false;
bool have_mouse = false;
int last_x = -1, last_y = -1;

// Runs at interrupt time: no allocation, only the table.
void Keyboard(qpx::pc::RealModeRegs& regs, void*) {
  const byte code = qpx::pc::InPort(0x60);
  if (code == 0xE0) {
    extended = true;
  } else if (code != 0xE1) {
    // Extended keys (the arrows of the middle block) share the keypad's codes.
    held[code & 0x7F] = (code & 0x80) == 0;
    extended = false;
  }
  if (bios) bios(regs, bios_context);
}

qpx::pc::RealModeRegs Int(byte vector, std::uint32_t eax, std::uint32_t ebx = 0) {
  qpx::pc::RealModeRegs r;
  std::memset(&r, 0, sizeof r);
  r.eax = eax;
  r.ebx = ebx;
  qpx::pc::IssueRealModeInterrupt(vector, &r);
  return r;
}

}  // namespace

bool Init() {
  for (auto& k : held) k = false;
  bios = qpx::pc::SetInterruptHandler(0x09, Keyboard, nullptr, &bios_context);
  hooked = true;
  have_mouse = (Int(0x33, 0x0000).eax & 0xFFFF) == 0xFFFF;
  return true;
}

void Deinit() {
  if (hooked) qpx::pc::SetInterruptHandler(0x09, bios, bios_context);
  hooked = false;
}

bool Held(byte scan) { return held[scan & 0x7F]; }

int NextKey() {
  const qpx::pc::RealModeRegs look = Int(0x16, 0x0100);
  if (look.eflags & 0x40) return 0;  // ZF: nothing typed
  return int(Int(0x16, 0x0000).eax & 0xFFFF);
}

Mouse ReadMouse() {
  Mouse m;
  if (!have_mouse) return m;
  const qpx::pc::RealModeRegs r = Int(0x33, 0x0003);
  m.x = int(r.ecx & 0xFFFF);
  m.y = int(r.edx & 0xFFFF);
  m.left = (r.ebx & 1) != 0;
  m.moved = last_x >= 0 && (m.x != last_x || m.y != last_y);
  last_x = m.x;
  last_y = m.y;
  return m;
}

}  // namespace comet::input
