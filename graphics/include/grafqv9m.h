// grafqv9m: 8-bit graphics into a back buffer that a loadable driver shows.
#pragma once
#include "mem_qv9m.h"
#include "ufs_qv9m.h"
#include "graf/export.h"
#include "graf/clip.h"
#include "graf/video.h"
#include "graf/palette_layout.h"
#include "graf/prim.h"
#include "graf/bitmap.h"
#include "graf/font.h"
#include "graf/blit.h"
#include "graf/poly.h"
#include "graf/smartline.h"
