// Clip regions: the rectangle and origin every primitive applies, kept as a
// stack attached to a bitmap (attachment kind 1).
#pragma once
#include "mem_qv9m.h"
#include "graf/export.h"

struct Bitmap;

// One region of the stack, in the temporary heap behind a memory handle.
// A caller point (x, y) lands on column x + left + originX and row
// y + top + originY; it may be written when left <= column < right and
// top <= row < bottom.
struct QPXClipRgn {
  sdword left;
  sdword top;
  sdword right;
  sdword bottom;
  sdword originX;
  sdword originY;
  word next;  // the region below in the stack (0xFFFF: none)
};

// Pushes a copy of `region` onto the bitmap's clip stack (releasing a
// palette or line-index table the bitmap held). Pops the top region; the
// kind becomes 0 when none is left. Both do nothing for an empty handle.
GRAFQV9M_API void pushClipRgn(HClass<Bitmap> bitmap, const QPXClipRgn& region);
GRAFQV9M_API void popClipRgn(HClass<Bitmap> bitmap);
// The top region of a bitmap's stack, null when it has none.
GRAFQV9M_API QPXClipRgn* getClipRgn(HClass<Bitmap> bitmap);
// The top region of the screen bitmap, null while there is no screen.
GRAFQV9M_API QPXClipRgn* getScreenClipRgn();
