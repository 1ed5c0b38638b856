#include "intro.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "Evt_qv9m.h"
#include "avi_qv9m.h"
#include "extender/extender.h"
#include "grafqv9m.h"
#include "host/display.h"

namespace {

bool g_over = false;

// A key or a mouse button pressed since the last look, through the BIOS
// (INT 16h) and the mouse driver (INT 33h).
bool Pressed() {
  qpx::pc::RealModeRegs r{};
  r.eax = 0x0100;  // a key waiting? (ZF clear)
  qpx::pc::IssueRealModeInterrupt(0x16, &r);
  if (!(r.eflags & 0x40)) {
    r = {};
    qpx::pc::IssueRealModeInterrupt(0x16, &r);  // take it
    return true;
  }
  for (std::uint32_t button = 0; button < 2; ++button) {
    r = {};
    r.eax = 0x0005, r.ebx = button;  // presses since the last call
    qpx::pc::IssueRealModeInterrupt(0x33, &r);
    if (r.ebx & 0xFFFF) return true;
  }
  return false;
}
void Over(signed char state) {
  if (state == 0) g_over = true;
}

}  // namespace

void PlayIntro() {
  if (!std::filesystem::exists("intro.avi")) return;
  g_over = false;
  if (QPXAVI::Init("intro.avi", Over) != sbyte(0xFF)) return;
  // The movie is the top event handler while it plays: each frame's start
  // event shows the frame that is due, a key or button press of the input
  // devices stops it. Without input devices (none in "oxa.ini") presses are
  // seen through the BIOS and the mouse driver instead.
  std::int64_t frequency = 1, start = 0, end = 0;
  qpx::pc::QueryPerformanceFrequency(&frequency);
  qpx::pc::QueryPerformanceCounter(&start);
  QPXEvent::AddHandler(QPXAVI::Events);
  const bool devices = QPXDevice::Count() > 0;
  while (!g_over && !qpx::pc::QuitRequested()) {
    QPXEvent::Process();
    if (g_over || (!devices && Pressed() && !QPXAVI::Events(0x10000u, 0xFFFFFFFFu, 0))) break;
    refresh();
    qpx::pc::Sleep(1);  // on the platform's clock
  }
  QPXEvent::RemoveHandler(QPXAVI::Events);
  QPXAVI::Deinit();
  qpx::pc::QueryPerformanceCounter(&end);
  std::printf("qpxdemo: start-up movie, %.2f s\n", double(end - start) / double(frequency));
}
