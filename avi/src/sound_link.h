// The player's two calls into the sound library, in one place.
#pragma once
#include "mem_qv9m.h"

// Starts a chunk of movie sound (already in the kit's format) at once.
void PlayMovieSound(HSimple<unsigned char> bytes, dword size);
// Stops the movie's sound.
void StopMovieSound();
