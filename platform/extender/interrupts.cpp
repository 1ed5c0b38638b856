// Real-mode interrupts (2511h) and I/O ports, dispatched to the emulated
// devices that registered for them.
#include <mutex>

#include "extender/extender.h"

namespace qpx::pc {
namespace {

struct Vector {
  InterruptHandler handler;
  void* context;
};
struct Port {
  PortReader reader;
  PortWriter writer;
  void* context;
};

constinit Vector g_vectors[256] = {};
constinit std::mutex g_vector_mutex;
// One slot per port of the 16-bit I/O space; untouched slots cost no memory.
constinit Port g_ports[65536] = {};
constinit std::mutex g_port_mutex;

Vector GetVector(std::uint8_t vector) {
  std::lock_guard<std::mutex> lock(g_vector_mutex);
  return g_vectors[vector];
}

Port GetPort(std::uint16_t port) {
  std::lock_guard<std::mutex> lock(g_port_mutex);
  return g_ports[port];
}

}  // namespace

InterruptHandler SetInterruptHandler(std::uint8_t vector, InterruptHandler handler, void* context,
                                     void** previous_context) {
  std::lock_guard<std::mutex> lock(g_vector_mutex);
  const Vector old = g_vectors[vector];
  g_vectors[vector] = {handler, handler ? context : nullptr};
  if (previous_context) *previous_context = old.context;
  return old.handler;
}

void IssueRealModeInterrupt(std::uint8_t vector, RealModeRegs* regs) {
  if (!regs) return;
  // Called without the lock held, so handlers may chain or issue interrupts.
  const Vector v = GetVector(vector);
  if (!v.handler) {
    regs->eflags |= kCarryFlag;
    return;
  }
  RealModeRegs r = *regs;
  r.eflags = regs->eflags & kFlagsPassMask;
  v.handler(r, v.context);
  regs->eax = r.eax;
  regs->ebx = r.ebx;
  regs->ecx = r.ecx;
  regs->edx = r.edx;
  regs->esi = r.esi;
  regs->edi = r.edi;
  regs->ebp = r.ebp;
  regs->ds = r.ds;
  regs->es = r.es;
  regs->fs = r.fs;
  regs->gs = r.gs;
  regs->eflags = (regs->eflags & ~kFlagsPassMask) | (r.eflags & kFlagsPassMask);
}

void SetPortHandler(std::uint16_t port, PortReader reader, PortWriter writer, void* context) {
  std::lock_guard<std::mutex> lock(g_port_mutex);
  g_ports[port] = {reader, writer, context};
}

// An ISA bus with nothing behind a port floats high.
std::uint8_t InPort(std::uint16_t port) {
  const Port p = GetPort(port);
  return p.reader ? p.reader(port, p.context) : 0xFF;
}

void OutPort(std::uint16_t port, std::uint8_t value) {
  const Port p = GetPort(port);
  if (p.writer) p.writer(port, value, p.context);
}

}  // namespace qpx::pc
