#include "intro.h"

#include <cstdio>
#include <filesystem>

#include "avi_qv9m.h"
#include "extender/extender.h"
#include "grafqv9m.h"
#include "host/display.h"

namespace {

bool g_over = false;
void Over(signed char state) {
  if (state == 0) g_over = true;
}

}  // namespace

void PlayIntro() {
  if (!std::filesystem::exists("intro.avi")) return;
  g_over = false;
  if (QPXAVI::Init("intro.avi", Over) != sbyte(0xFF)) return;
  // The movie's handler takes the frame-start event and every press.
  while (!g_over && !qpx::pc::QuitRequested()) {
    if (!QPXAVI::Events(0x80000026u, 0, 0)) break;
    refresh();
    qpx::pc::Sleep(1);  // on the platform's clock
  }
  QPXAVI::Deinit();
  std::printf("qpxdemo: start-up movie played\n");
}
