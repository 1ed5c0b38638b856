// Evt_qv9m: input devices loaded as plug-ins, the event queue with its
// handler stack, modifier keys, typed cheats, and the recording and playback
// of input scripts. A game includes this one header and links qpx::Evt_qv9m.
//
// Where to start: evt/event.h (QPXEvent::Init loads the devices "oxa.ini"
// lists; AddHandler, then Process once a frame hands the frame's events to
// the handler; AddCheat; RecordFile and PlayFile), evt/codes.h (every type
// code and key number), evt/device.h (IQPXDevice, for writing a plug-in).
// The type codes in a table: events/README.md.
#pragma once
#include "mem_qv9m.h"
#include "evt/export.h"
#include "evt/codes.h"
#include "evt/device.h"
#include "evt/event.h"
