#include "sound_link.h"

#ifdef QPX_AVI_WITH_SOUND
#include "snd_qv9m.h"

void PlayMovieSound(HSimple<unsigned char> bytes, dword size) {
  if (size) QPXSound::Play(bytes, size, -1, 0x7FFF, 0, 0x10001);
}
void StopMovieSound() { QPXSound::StopAll(); }
#else
// Built without the sound library: movies play silently.
void PlayMovieSound(HSimple<unsigned char>, dword) {}
void StopMovieSound() {}
#endif
