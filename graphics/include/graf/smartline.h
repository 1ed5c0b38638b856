// A line on the screen bitmap that can be taken away again: drawing saves
// every pixel it overwrites, in drawing order, and erasing puts them back.
// Its pixels are exactly putLine's for the same end points and clip region.
#pragma once
#include <iosfwd>

#include "graf/poly.h"

class GRAFQV9M_API QPXSmartLine {
 public:
  void draw(sdword x0, sdword y0, sdword x1, sdword y1, byte colour);
  // Restores the saved pixels once; assumes the clip region of the draw.
  void erase();
  void free();
  void printOn(std::ostream& os) const;

  word buffer = QPX_NULL_HANDLE;  // saved pixels, "QPXSmartLine buffer"
  Point start{0, 0};
  Point end{0, 0};
  byte drawn = 0;  // 0xFF after draw
};
