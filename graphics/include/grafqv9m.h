// grafqv9m: 8-bit graphics into a back buffer that a loadable driver shows.
// A game includes this one header and links qpx::grafqv9m.
//
// Where to start: graf/video.h (QPXVideo::init binds the driver, palette and
// font of "oxa.ini"; refresh shows the back buffer; palettes, shading,
// fades), graf/prim.h (pixels, lines, bars, images), graf/bitmap.h (bitmaps
// and their files), graf/blit.h (scaled, rotated and shaded blits, floor
// and wall fills), graf/poly.h (flat and Gouraud polygons), graf/font.h
// (text and the font colour rule), graf/palette_layout.h (the standard
// palette's colours). The guide: docs/data.md.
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
