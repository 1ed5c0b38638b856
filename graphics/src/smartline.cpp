// Smart lines: putLine's walk, saving each pixel before it is written.
#include "graf/smartline.h"

#include <cmath>
#include <cstdlib>
#include <ostream>

#include "screen_raw.h"

using namespace qpx::graf;

namespace {

// Outcodes, end point clipping and the Bresenham steps of putLine, with
// the write replaced by a visit of the pixel's address.
int OutCode(const Target& t, i64 x, i64 y) {
  int code = 0;
  if (x < t.left) code |= 1;
  if (x >= t.right) code |= 2;
  if (y < t.top) code |= 4;
  if (y >= t.bottom) code |= 8;
  return code;
}

struct Line {
  i64 x0, y0, x1, y1;
  i64 rowAt(i64 col) const {
    return i64(std::trunc(double(y0) + double(col - x0) * double(y1 - y0) / double(x1 - x0)));
  }
  i64 colAt(i64 row) const {
    return i64(std::trunc(double(x0) + double(row - y0) * double(x1 - x0) / double(y1 - y0)));
  }
};

bool ClipPoint(const Target& t, const Line& l, int code, i64& x, i64& y) {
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

// Bytes a line needs saved: one per step of its longer axis, at most a
// screen row's worth.
i64 Needed(const Point& a, const Point& b) {
  const i64 n = std::max(std::llabs(i64(b.x) - a.x), std::llabs(i64(b.y) - a.y)) + 1;
  return n >= scrWidth ? scrWidth : n;
}

}  // namespace

void QPXSmartLine::draw(sdword x0, sdword y0, sdword x1, sdword y1, byte colour) {
  start = Point{x0, y0};
  end = Point{x1, y1};
  const i64 n = std::max<i64>(Needed(start, end), 1);
  byte* saved = static_cast<byte*>(QPXMemHandles::GetPtr(buffer));
  if (!saved || QPXMem::GetPtrSize(saved) < n) {
    if (saved) {
      QPXMemHandles::ReallocPtr(buffer, dword(n), __FILE__, __LINE__);
    } else {
      buffer = QPX_NULL_HANDLE;
      QPXMemHandles::MallocPtr(buffer, dword(n), __FILE__, __LINE__);
    }
    saved = static_cast<byte*>(QPXMemHandles::GetPtr(buffer));
    if (saved) QPXMem::SetPtrData(saved, "QPXSmartLine buffer");
  }
  drawn = 0xFF;
  Target t;
  if (!saved || !GetTarget(t)) return;
  // A pixel that could not be saved is not drawn (a tall screen's vertical
  // line can have more pixels than a row), so erase stays exact.
  const i64 cap = QPXMem::GetPtrSize(saved);
  i64 k = 0;
  WalkLine(t, x0, y0, x1, y1, [&](byte* p) {
    if (k == cap) return false;
    saved[k++] = *p;
    *p = colour;
    return true;
  });
}

void QPXSmartLine::erase() {
  if (drawn) {
    byte* saved = static_cast<byte*>(QPXMemHandles::GetPtr(buffer));
    Target t;
    if (saved && GetTarget(t)) {
      const i64 cap = QPXMem::GetPtrSize(saved);
      i64 k = 0;
      WalkLine(t, start.x, start.y, end.x, end.y, [&](byte* p) {
        if (k == cap) return false;
        *p = saved[k++];
        return true;
      });
    }
  }
  drawn = 0;
}

void QPXSmartLine::free() {
  if (QPXMemHandles::GetPtr(buffer)) QPXMemHandles::FreePtr(buffer);
  buffer = QPX_NULL_HANDLE;
  drawn = 0;
}

void QPXSmartLine::printOn(std::ostream& os) const {
  os << "QPXSmartLine from: [ " << start.x << ", " << start.y << " ], to: [ " << end.x << ", "
     << end.y << " ], line: [ ";
  if (const byte* saved = static_cast<const byte*>(QPXMemHandles::GetPtr(buffer))) {
    const i64 n = std::min<i64>(Needed(start, end), QPXMem::GetPtrSize(saved));
    os << std::hex;
    for (i64 i = 0; i < n; ++i) os << unsigned(saved[i]) << " ";
    os << std::dec;
  }
  os << "]";
}
