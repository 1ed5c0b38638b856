// The demo's start-up movie.
#pragma once

// Plays "intro.avi" (made by the build, copied beside the demo's data) full
// screen with its sound, if it is there; a key or a mouse button press
// skips it. The display is left faded out.
void PlayIntro();
