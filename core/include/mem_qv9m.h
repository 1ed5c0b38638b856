// mem_qv9m: system services, the memory manager and the foundation classes
// of the qpx run-time layer. A game includes this one header and links
// qpx::mem_qv9m.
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
