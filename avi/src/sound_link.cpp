#include "sound_link.h"

#include "snd_qv9m.h"

// The fixed arguments of movie sound: no sample id, full volume, centred,
// at its own pitch.
void PlayMovieSound(HSimple<unsigned char> bytes, dword size) {
  if (size) QPXSound::Play(bytes, size, -1, 0x7FFF, 0, 0x10001);
}
void StopMovieSound() { QPXSound::StopAll(); }
