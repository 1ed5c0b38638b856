// CD audio: when the machine has a CD-ROM drive with a disc that holds audio
// (QPX_CDROM_D=game.cue), its first audio track plays under the game and
// starts again when it ends. Without one this does nothing.
#include <mem_qv9m.h>

#include "comet.h"

namespace comet::cdaudio {
namespace {

HClass<IQPXCDROM> drive;
HClass<IQPXCDTrack> track;
bool paused = false;
int check = 0;

}  // namespace

void Start() {
  if (track.isSet()) return;
  drive = IQPXCDROM::Create(-1);
  if (!drive.isSet()) return;
  int first = 0, last = -1;
  if (drive->HasDisc() && drive->GetTrackRange(first, last)) {
    for (int t = first; t <= last && !track.isSet(); ++t) {
      HClass<IQPXCDTrack> candidate = drive->GetTrack(t);
      if (candidate.isSet() && !candidate->IsDataTrack() && candidate->Play()) track = candidate;
      else candidate.destroy();
    }
  }
  if (!track.isSet()) drive.destroy();
}

void Pause(bool on) {
  if (!track.isSet() || on == paused) return;
  if (on) track->Stop();
  else track->Resume();
  paused = on;
}

void Frame() {
  // Asking the drive costs a device request: once a second is enough.
  if (!track.isSet() || paused || ++check < kFramesPerSecond) return;
  check = 0;
  if (!drive->IsBusy()) track->Play();
}

void Stop() {
  if (track.isSet()) track->Stop();
  track.destroy();
  drive.destroy();
  paused = false;
}

}  // namespace comet::cdaudio
