// snd_qv9m: the callback timer, sound effects, sound objects and music of the qpx
// run-time layer, on the sound kit of the virtual PC. A game includes this
// one header and links qpx::snd_qv9m.
//
// Where to start: snd/sound.h (QPXSound::Init starts the card of section
// "DIGITAL" of "oxa.ini"; Play, DelayPlay and Create play the named sounds
// that qpxsnd made; Process once a frame), snd/timer.h (QPXCallBackTimer:
// functions called at interrupt time). The guide: docs/oxa-ini.md and
// docs/data.md.
#pragma once
#include "mem_qv9m.h"
#include "ufs_qv9m.h"
#include "snd/export.h"
#include "snd/timer.h"
#include "snd/sound.h"
#include "snd/music.h"
