// mem_qv9m: system services, the memory manager, the foundation classes and
// the CD-ROM interface of the qpx run-time layer. A game includes this one
// header and links qpx::mem_qv9m; every other library builds on it.
//
// Where to start: mem/system.h (QPXSystem: naming the game, "oxa.ini",
// search paths, shut-down and hooks), mem/handles.h (the 16-bit handles
// that own every long-lived block and object, and how each is freed),
// mem/file.h (one file interface over disk and memory), mem/cdrom.h (drives
// and CD audio), mem/error.h (reports and the fatal stop). The guide:
// docs/first-program.md.
#pragma once
#include "mem/types.h"
#include "mem/export.h"
#include "mem/error.h"
#include "mem/system.h"
#include "mem/memory.h"
#include "mem/handles.h"
#include "mem/marray.h"
#include "mem/obj.h"
#include "mem/qstring.h"
#include "mem/file.h"
#include "mem/registry.h"
#include "mem/cdrom.h"
#include "mem/debug.h"
#include "mem/error_inline.h"
