// The timer chip's channel 0 (an 8253/8254 at 1,193,182 Hz) and the BIOS's
// INT 08h handler over it, as a DOS program expects them: IRQ 0 every
// reload/1193182 s (65536 counts, 18.2065 Hz, at power-on), INT 08h counting
// ticks at 0040:006C (the day's tick count, 1800B0h a day, the midnight flag
// at 0040:0070) and calling INT 1Ch, the user hook.
//
// Ports: 43h takes the control word (channel in bits 6-7; access 00 latches
// the count, 01 low byte, 10 high byte, 11 low then high); 40h reads and
// writes channel 0's count. Channels 1 and 2 are accepted and ignored.
//
// The channel runs from the first time a program hooks INT 08h or INT 1Ch
// or reprograms it (a program that never asks pays nothing), as one timer
// event of the interrupt context with the chip's period.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "clock/clock.h"
#include "extender/extender.h"
#include "irq/context_internal.h"
#include "irq/irq.h"

namespace qpx::pc::irq {
namespace {

constexpr std::int64_t kChipHz = 1'193'182;
constexpr std::uint32_t kTicksPerDay = 0x1800B0;

struct Pit {
  std::mutex m;
  std::uint32_t reload = 65536;
  std::int64_t base_ns = 0;  // when the count last started from reload
  int event = kNoEvent;
  // Port 40h's byte order and latch.
  std::uint8_t access = 3;
  bool low_next = true;       // writes: low byte next
  bool read_low_next = true;  // reads
  std::uint16_t written_low = 0;
  bool latched = false;
  std::uint16_t latch = 0;
};
Pit& P() {
  static Pit* p = new Pit;
  return *p;
}
constinit std::atomic<bool> g_installed{false};

std::int64_t PeriodNs(std::uint32_t reload) { return std::int64_t(reload) * 1'000'000'000 / kChipHz; }

void Tick(void*) {
  RealModeRegs r{};
  IssueRealModeInterrupt(0x08, &r);
}

// Under p.m.
void RunLocked(Pit& p) {
  p.base_ns = clock::NowNs();
  if (p.event == kNoEvent) {
    p.event = AddTimerEventPeriod(PeriodNs(p.reload), Tick, nullptr);
  } else {
    SetTimerPeriod(p.event, PeriodNs(p.reload));
  }
}

std::uint16_t CurrentCount(const Pit& p) {
  const std::int64_t elapsed = clock::NowNs() - p.base_ns;
  const std::int64_t counts = elapsed <= 0 ? 0 : std::int64_t((unsigned __int128)elapsed * kChipHz / 1'000'000'000);
  return std::uint16_t(p.reload - std::uint32_t(counts % p.reload));
}

std::uint8_t Peek8(std::uint32_t linear) {
  std::uint8_t v = 0;
  CopyFromConventional(&v, RealPtr(std::uint16_t(linear >> 4), std::uint16_t(linear & 15)), 1);
  return v;
}

// The BIOS's INT 08h: the day's ticks, then the user hook.
void BiosInt08(RealModeRegs&, void*) {
  std::uint8_t b[4];
  CopyFromConventional(b, RealPtr(0x40, 0x6C), 4);
  std::uint32_t ticks = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
  if (++ticks >= kTicksPerDay) {
    ticks = 0;
    const std::uint8_t midnight = std::uint8_t(Peek8(0x470) + 1);
    CopyToConventional(RealPtr(0x40, 0x70), &midnight, 1);
  }
  for (int i = 0; i < 4; ++i) b[i] = std::uint8_t(ticks >> (8 * i));
  CopyToConventional(RealPtr(0x40, 0x6C), b, 4);
  RealModeRegs r{};
  IssueRealModeInterrupt(0x1C, &r);
}

void BiosInt1C(RealModeRegs&, void*) {}

std::uint8_t PortRead(std::uint16_t port, void*) {
  if (port != 0x40) return 0xFF;
  Pit& p = P();
  std::lock_guard<std::mutex> hold(p.m);
  const std::uint16_t count = p.latched ? p.latch : CurrentCount(p);
  std::uint8_t v;
  switch (p.access) {
    case 1: v = std::uint8_t(count); p.latched = false; break;
    case 2: v = std::uint8_t(count >> 8); p.latched = false; break;
    default:
      v = p.read_low_next ? std::uint8_t(count) : std::uint8_t(count >> 8);
      if (!p.read_low_next) p.latched = false;
      p.read_low_next = !p.read_low_next;
      break;
  }
  return v;
}

void PortWrite(std::uint16_t port, std::uint8_t value, void*) {
  Pit& p = P();
  std::lock_guard<std::mutex> hold(p.m);
  if (port == 0x43) {
    if ((value >> 6) != 0) return;  // channels 1 and 2, and read-back
    const std::uint8_t access = (value >> 4) & 3;
    if (access == 0) {
      p.latch = CurrentCount(p);
      p.latched = true;
      p.read_low_next = true;
      return;
    }
    p.access = access;
    p.low_next = true;
    p.read_low_next = true;
    return;
  }
  if (port != 0x40) return;
  std::uint16_t count;
  switch (p.access) {
    case 1: count = value; break;
    case 2: count = std::uint16_t(value << 8); break;
    default:
      if (p.low_next) {
        p.written_low = value;
        p.low_next = false;
        return;
      }
      p.low_next = true;
      count = std::uint16_t(p.written_low | value << 8);
      break;
  }
  p.reload = count == 0 ? 65536 : std::max<std::uint32_t>(count, 2);
  RunLocked(p);
}

struct Install {
  Install() {
    SetInterruptHandler(0x08, BiosInt08, nullptr);
    SetInterruptHandler(0x1C, BiosInt1C, nullptr);
    SetPortHandler(0x40, PortRead, PortWrite, nullptr);
    SetPortHandler(0x43, nullptr, PortWrite, nullptr);
    g_installed.store(true);
  }
};
const Install g_install;

}  // namespace

namespace internal {

void NoteVectorSet(std::uint8_t vector) {
  if ((vector != 0x08 && vector != 0x1C) || !g_installed.load()) return;
  Pit& p = P();
  std::lock_guard<std::mutex> hold(p.m);
  if (p.event == kNoEvent) RunLocked(p);
}

}  // namespace internal
}  // namespace qpx::pc::irq
