// Evt_qv9m: input devices loaded as plug-ins, the event queue with its
// handler stack, modifier keys, typed cheats, and the recording and playback
// of input scripts. A game includes this one header and links qpx::Evt_qv9m.
#pragma once
#include "mem_qv9m.h"
#include "evt/export.h"
#include "evt/codes.h"
#include "evt/device.h"
#include "evt/event.h"
