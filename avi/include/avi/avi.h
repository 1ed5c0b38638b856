// QPXAVI: full-screen playback of 8-bit RLE movies with PCM sound.
//
// Init opens a movie, reads or builds its index file (the movie's name with
// the extension "PCA", beside it), preloads frames while more than 1 MB of
// the temporary heap stays free and returns ready. The game then installs
// Events as its event handler (or calls it with every event): each frame-
// start event runs NextState, which decodes the frame that is due straight
// into the back buffer, sets the movie's palette and starts the sound
// chunks that are due. The first frame fades in; a key or mouse button
// press, or the last frame, stops the movie (the sound stops, the picture
// fades out, the callback hears 0). The game calls refresh itself and
// Deinit at the end.
//
// Main thread only.
#pragma once
#include "mem_qv9m.h"
#include "avi/export.h"

// Called with -1 once the first frame has faded in, with 0 when the movie
// is stopped through Events.
using QPXAVICallback = void (*)(signed char);

class AVI_QV9M_API QPXAVI {
 public:
  // 0xFF ready to play, 0 failure (a message says why; nothing is left
  // allocated). A player that exists is ended first.
  static sbyte Init(const char* name, QPXAVICallback callback);
  // True when the frame just shown was the last one (or no movie plays).
  static sbyte NextState();
  // An event handler: 0 when the movie stops, 0xFF to keep going.
  static sbyte Events(unsigned code, unsigned data1, unsigned data2);
  static void Deinit();
};
