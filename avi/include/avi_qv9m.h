// avi_qv9m: movie playback of the qpx run-time layer: full-screen 8-bit RLE
// movies (AVI) with their palette, fades and PCM sound. A game includes this
// one header and links qpx::avi_qv9m.
//
// Where to start: avi/avi.h (QPXAVI::Init opens a movie from disk, Events is
// the event handler that shows each frame as it falls due and stops on a
// key or button, Deinit frees it). Movies are made by `qpxavi make` from
// numbered pictures and a WAV. The guide: docs/data.md.
#pragma once
#include "mem_qv9m.h"
#include "avi/export.h"
#include "avi/avi.h"
