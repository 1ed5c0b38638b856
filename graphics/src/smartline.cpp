// Smart lines: putLine's walk, saving each pixel before it is written.
#include "graf/smartline.h"

#include <cmath>
#include <cstdlib>
#include <ostream>

#include "line_walk.h"
#include "screen_raw.h"

using namespace qpx::graf;

namespace {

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
