// The line walk of putLine, shared by the smart lines: outcodes, end-point
// clipping against the region and the Bresenham steps, with the pixel write
// left to the caller. Private to grafqv9m.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "screen_raw.h"

namespace qpx::graf {

// Outcodes against the region, in translated (bitmap) coordinates.
inline int OutCode(const Target& t, i64 x, i64 y) {
  int code = 0;
  if (x < t.left) code |= 1;
  if (x >= t.right) code |= 2;
  if (y < t.top) code |= 4;
  if (y >= t.bottom) code |= 8;
  return code;
}

struct Line {
  i64 x0, y0, x1, y1;
  // The other coordinate at a column or row, along the whole line, in
  // floating point and truncated toward zero.
  i64 rowAt(i64 col) const {
    return i64(std::trunc(double(y0) + double(col - x0) * double(y1 - y0) / double(x1 - x0)));
  }
  i64 colAt(i64 row) const {
    return i64(std::trunc(double(x0) + double(row - y0) * double(x1 - x0) / double(y1 - y0)));
  }
};

// Moves one end point onto the region's edge; false when the line misses.
inline bool ClipPoint(const Target& t, const Line& l, int code, i64& x, i64& y) {
  if (code == 0) return true;
  const int col_code = code & 3, row_code = code & 12;
  const i64 edge_row = row_code == 4 ? t.top : t.bottom - 1;
  if (col_code) {
    const i64 cx = col_code == 1 ? t.left : t.right - 1;
    const i64 cy = l.rowAt(cx);
    if (cy >= t.top && cy < t.bottom) {
      x = cx;
      y = cy;
      return true;
    }
    const bool beyond_row = (row_code == 4 && cy < t.top) || (row_code == 8 && cy >= t.bottom);
    if (!beyond_row) return false;
  }
  const i64 rx = l.colAt(edge_row);
  if (rx < t.left || rx >= t.right) return false;
  x = rx;
  y = edge_row;
  return true;
}

// Visits the pixels in drawing order; stops early when visit answers false.
template <class Visit>
void WalkLine(const Target& t, i64 x0, i64 y0, i64 x1, i64 y1, Visit visit) {
  const i64 dx = x1 - x0, dy = y1 - y0;
  if (dx == 0) {
    const i64 col = x0 + t.offX;
    if (col < t.left || col >= t.right) return;
    const i64 top = std::min(y0, y1) + t.offY;
    const i64 a = Clamp(top, t.top, t.bottom), b = Clamp(top + std::llabs(dy) + 1, t.top, t.bottom);
    for (i64 r = a; r < b; ++r) {
      if (!visit(t.row(r) + col)) return;
    }
    return;
  }
  if (dy == 0) {
    const i64 r = y0 + t.offY;
    if (r < t.top || r >= t.bottom) return;
    const i64 left = std::min(x0, x1) + t.offX;
    const i64 a = Clamp(left, t.left, t.right), b = Clamp(left + std::llabs(dx) + 1, t.left, t.right);
    for (i64 c = a; c < b; ++c) {
      if (!visit(t.row(r) + c)) return;
    }
    return;
  }
  const Line l{x0 + t.offX, y0 + t.offY, x1 + t.offX, y1 + t.offY};
  const int c0 = OutCode(t, l.x0, l.y0), c1 = OutCode(t, l.x1, l.y1);
  if (c0 & c1) return;
  i64 sx = l.x0, sy = l.y0, ex = l.x1, ey = l.y1;
  if (!ClipPoint(t, l, c0, sx, sy) || !ClipPoint(t, l, c1, ex, ey)) return;

  const i64 adx = std::llabs(dx), ady = std::llabs(dy);
  const i64 ax = 2 * adx, ay = 2 * ady;
  const i64 stepx = dx > 0 ? 1 : -1, stepy = dy > 0 ? 1 : -1;
  byte* p = t.row(sy) + sx;
  const i64 pstepy = stepy * t.pitch;
  if (ay < ax) {
    if ((ex - sx) * stepx < 0) return;
    i64 e = ay - adx, x = sx, y = sy;
    for (;;) {
      if (!visit(p)) return;
      if (x == ex) break;
      if (e >= 0) {
        y += stepy;
        if (y < t.top || y >= t.bottom) break;
        p += pstepy;
        e -= ax;
      }
      x += stepx;
      p += stepx;
      e += ay;
    }
  } else {
    if ((ey - sy) * stepy < 0) return;
    i64 e = ax - ady, x = sx, y = sy;
    for (;;) {
      if (!visit(p)) return;
      if (y == ey) break;
      if (e >= 0) {
        x += stepx;
        if (x < t.left || x >= t.right) break;
        p += stepx;
        e -= ay;
      }
      y += stepy;
      p += pstepy;
      e += ax;
    }
  }
}

}  // namespace qpx::graf
