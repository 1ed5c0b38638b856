// Real-mode interrupts (2511h) and I/O ports, dispatched to the emulated
// devices that registered for them.
#include <mutex>

#include "extender/extender.h"
#include "irq/context_internal.h"
#include "irq/irq.h"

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
  Vector old;
  {
    std::lock_guard<std::mutex> lock(g_vector_mutex);
    old = g_vectors[vector];
    g_vectors[vector] = {handler, handler ? context : nullptr};
  }
  if (previous_context) *previous_context = old.context;
  if (handler) irq::internal::NoteVectorSet(vector);
  // The old handler may be running on the interrupt context right now.
  if (old.handler) irq::Synchronize();
  return old.handler;
}

// --- real-mode callbacks ------------------------------------------------------------
// Their addresses lie in the BIOS ROM segment, where no program's memory is.
namespace {
constexpr std::uint16_t kCallbackSegment = 0xF000;
constexpr std::uint16_t kCallbackOffset = 0xE000;
constexpr std::uint16_t kCallbackStride = 4;
struct Callback {
  InterruptHandler function;
  void* context;
};
constinit Callback g_callbacks[kRealModeCallbacks] = {};
constinit std::mutex g_callback_mutex;

int CallbackIndex(std::uint32_t real_ptr) {
  if ((real_ptr >> 16) != kCallbackSegment) return -1;
  const std::uint32_t off = real_ptr & 0xFFFF;
  if (off < kCallbackOffset || (off - kCallbackOffset) % kCallbackStride != 0) return -1;
  const std::uint32_t i = (off - kCallbackOffset) / kCallbackStride;
  return i < std::uint32_t(kRealModeCallbacks) ? int(i) : -1;
}
}  // namespace

std::uint32_t AllocateRealModeCallback(InterruptHandler function, void* context) {
  if (!function) return 0;
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  for (int i = 0; i < kRealModeCallbacks; ++i) {
    if (!g_callbacks[i].function) {
      g_callbacks[i] = {function, context};
      return RealPtr(kCallbackSegment, std::uint16_t(kCallbackOffset + i * kCallbackStride));
    }
  }
  return 0;
}

void FreeRealModeCallback(std::uint32_t real_ptr) {
  const int i = CallbackIndex(real_ptr);
  if (i < 0) return;
  {
    std::lock_guard<std::mutex> lock(g_callback_mutex);
    g_callbacks[i] = {};
  }
  irq::Synchronize();
}

void CallRealModeProcedure(std::uint32_t real_ptr, RealModeRegs* regs) {
  if (!regs) return;
  const int i = CallbackIndex(real_ptr);
  Callback cb{};
  if (i >= 0) {
    std::lock_guard<std::mutex> lock(g_callback_mutex);
    cb = g_callbacks[i];
  }
  if (!cb.function) {
    regs->eflags |= kCarryFlag;
    return;
  }
  cb.function(*regs, cb.context);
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
