// avi_qv9m: movie playback of the qpx run-time layer. A game includes this
// one header and links qpx::avi_qv9m.
#pragma once
#include "mem_qv9m.h"
#include "avi/export.h"
#include "avi/avi.h"
