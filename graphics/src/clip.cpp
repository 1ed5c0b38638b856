// The clip stack of a bitmap: regions in the temporary heap, linked from the
// top through `next`, the top one named by the bitmap's attachment handle.
#include "screen_raw.h"

using namespace qpx::graf;

void pushClipRgn(HClass<Bitmap> bitmap, const QPXClipRgn& region) {
  InvalidateTarget();
  byte* b = BlockOf(bitmap.handle);
  if (!b) return;
  const word kind = Kind(b);
  word below = QPX_NULL_HANDLE;
  if (kind == kKindPalette || kind == kKindLineIndex) {
    HAny<void> old(Get16(b, kOffAttach));
    old.release();
  } else if (kind == kKindClip) {
    below = Get16(b, kOffAttach);
  }
  HAny<QPXClipRgn> top;
  QPXMemHandles::MallocPtr(top.handle, sizeof(QPXClipRgn));
  QPXClipRgn* r = top.ptr();
  if (!r) return;
  QPXMem::SetPtrData(r, "QPXClipRgn");
  // Pinned: the primitives keep its address between calls (screen_raw.h).
  QPXMem::ClrMovable(HAny<void>(top.handle));
  QPXMem::ClrSwapable(HAny<void>(top.handle));
  r = top.ptr();
  *r = region;
  r->next = below;
  b = BlockOf(bitmap.handle);  // the allocation may have moved the bitmap
  Put16(b, kOffAttach, top.handle);
  SetKind(b, kKindClip);
}

void popClipRgn(HClass<Bitmap> bitmap) {
  InvalidateTarget();
  byte* b = BlockOf(bitmap.handle);
  if (!b || Kind(b) != kKindClip) return;
  HAny<QPXClipRgn> top(Get16(b, kOffAttach));
  word next = QPX_NULL_HANDLE;
  if (QPXClipRgn* r = top.ptr()) next = r->next;
  top.release();
  b = BlockOf(bitmap.handle);
  if (QPXMemHandles::IsValid(next) && QPXMemHandles::GetPtr(next)) {
    Put16(b, kOffAttach, next);
  } else {
    Put16(b, kOffAttach, QPX_NULL_HANDLE);
    SetKind(b, 0);
  }
}

QPXClipRgn* getClipRgn(HClass<Bitmap> bitmap) {
  byte* b = BlockOf(bitmap.handle);
  if (!b || Kind(b) != kKindClip) return nullptr;
  return static_cast<QPXClipRgn*>(QPXMemHandles::GetPtr(Get16(b, kOffAttach)));
}

QPXClipRgn* getScreenClipRgn() { return ScreenClip(); }
