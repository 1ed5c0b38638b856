// The intro movie, "intro.avi" beside the game (the build makes it with
// qpxavi), before the title: the player is the top event handler while it
// plays, so a key or a mouse button of the input devices stops it, and each
// frame-start event shows the frame that is due. Without the file the game
// starts on the title.
#include <cstdio>

#include <Evt_qv9m.h>
#include <avi_qv9m.h>

#include "comet.h"

namespace comet::intro {
namespace {

constexpr const char* kMovie = "intro.avi";
bool over = false;

void Over(signed char state) {
  if (state == 0) over = true;  // stopped by a press or by its last frame
}

}  // namespace

void Play() {
  if (std::FILE* f = std::fopen(kMovie, "rb")) std::fclose(f);
  else return;
  over = false;
  if (QPXAVI::Init(kMovie, Over) != sbyte(0xFF)) return;
  QPXEvent::AddHandler(QPXAVI::Events);
  // Process answers false once the player has stopped (or on a quit).
  while (!over && !input::Quit() && QPXEvent::Process()) {
    refresh();
    WaitFrame();
  }
  QPXEvent::RemoveHandler(QPXAVI::Events);
  QPXAVI::Deinit();
}

}  // namespace comet::intro
