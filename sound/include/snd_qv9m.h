// snd_qv9m: the callback timer, sound effects, sound objects and music of the qpx
// run-time layer, on the sound kit of the virtual PC. A game includes this
// one header and links qpx::snd_qv9m.
#pragma once
#include "mem_qv9m.h"
#include "ufs_qv9m.h"
#include "snd/export.h"
#include "snd/timer.h"
#include "snd/sound.h"
#include "snd/music.h"
