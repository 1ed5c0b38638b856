// Title music through the jukebox: "TITLE.HMP" from "/CDDATA/SOUNDS" of
// comet.ufs, looping while the title screen shows, held during a round and
// going on where it stopped on the next title. Without a "MIDI" section in
// "oxa.ini" music is off and all of this is quiet.
#include <snd_qv9m.h>

#include "comet.h"

namespace comet::music {
namespace {

bool on = false;
bool queued = false;

}  // namespace

void Init() { on = QPXMusic::Init() && QPXMusic::IsOn(); }

void Title(bool showing) {
  if (!on) return;
  if (!showing) {
    QPXMusicJukeBox::Halt();
  } else if (!queued) {
    QPXMusicJukeBox::Play("TITLE.HMP", QPXMusicJukeBox::kLoop);
    queued = true;
  } else {
    QPXMusicJukeBox::Continue();
  }
  // One tune at a time: the disc waits while the title plays its own.
  cdaudio::Pause(showing);
}

void Frame() {
  if (on) QPXMusicJukeBox::Process();
}

void Deinit() {
  // Frees the queued song and stops the driver.
  if (on) QPXMusic::Deinit();
  on = queued = false;
}

}  // namespace comet::music
