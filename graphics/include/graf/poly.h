// Convex polygons: edge walkers that record one edge per call into the span
// buffers, whole-polygon scans (unclipped, and clipped to the screen's clip
// region for either winding), and flat and Gouraud fills of what the span
// buffers hold. All state is in the globals below and in polyBuffer /
// gouraudBuffer (768 rows each), so a game can drive the walkers itself.
//
// Whatever the globals or the arguments hold, nothing is written outside
// the span buffers, the screen bitmap or its top clip region: the walkers
// record only rows that fit in the buffers, and the fills cut every span to
// the clip region and draw at most 768 rows.
#pragma once
#include "mem_qv9m.h"
#include "graf/export.h"

// One span-buffer element: [0] is the left end, [1] the right end of a row.
struct Point {
  sdword x;
  sdword y;
};

// n corners (x, y), y growing downward; the caller sizes the block.
struct Poly {
  dword n;
  Point vertices[];  // n of them
};

GRAFQV9M_API extern sdword polyMinY;
GRAFQV9M_API extern sdword polyMaxY;
GRAFQV9M_API extern sdword polyHeight;
GRAFQV9M_API extern sdword polyStartIndex;
GRAFQV9M_API extern sdword polyStopIndex;
GRAFQV9M_API extern sdword polyMinX;
GRAFQV9M_API extern sdword polyMaxX;

// Rows of the span buffers.
constexpr sdword kPolyRows = 768;

// Records scan rows y in [polyStartIndex, polyStopIndex] of the edge into
// buffer row y - polyStartIndex; side 0 left end, 1 right end.
GRAFQV9M_API void scanSide(sdword x1, sdword y1, sdword x2, sdword y2, byte side);
// The same, with the colours (16.16 offsets from defaultColor) beside.
GRAFQV9M_API void scanSideGouraud(sdword x1, sdword y1, sdword c1, sdword x2, sdword y2,
                                  sdword c2, byte side);
// Screen coordinates, either winding, bottom row not drawn.
GRAFQV9M_API void scanPoly(Poly* poly);
// Caller coordinates of the top clip region, bottom row and right column
// drawn; spans never leave the region.
GRAFQV9M_API void clipPolyClockwise(Poly* poly);
GRAFQV9M_API void clipPolyCounterClockwise(Poly* poly);
GRAFQV9M_API void fillPoly();
GRAFQV9M_API void fillPolyGouraud();
GRAFQV9M_API void fillPolyGouraudEnh();
GRAFQV9M_API void putPolyClockwise(Poly* poly);
GRAFQV9M_API void putPolyCounterClockwise(Poly* poly);
