// Bitmap blocks: creation, attachments, line indexes and the unscaled and
// scaled draws.
#include <algorithm>
#include <cstring>

#include "bitmap_internal.h"
#include "graf/bitmap.h"
#include "graf/clip.h"
#include "mem/memory.h"


namespace qpx::graf::img {

// Starts from the whole bitmap and narrows to the top clip region when one is attached. True only
// means the target resolved: the window may still be empty, so callers test empty() or rely on
// BlitClipped doing so.
bool TargetWindow(HClass<Bitmap> target, Window& w) {
  Bitmap* t = target.ptr();
  if (!target.isValid() || !t) return false;
  w.pixels = t->pixels();
  w.stride = std::max<sdword>(t->width, 0);
  const std::int64_t tw = w.stride, th = std::max<sdword>(t->height, 0);
  w.left = 0, w.top = 0, w.right = tw, w.bottom = th, w.originX = 0, w.originY = 0;
  if (t->kind() == Bitmap::kClipStack && QPXMemHandles::IsValid(t->attachment)) {
    if (auto* r = static_cast<const QPXClipRgn*>(QPXMemHandles::GetPtr(t->attachment))) {
      w.left = r->left, w.top = r->top, w.right = r->right, w.bottom = r->bottom;
      w.originX = r->originX, w.originY = r->originY;
      t = target.ptr();  // the region may have been swapped in
      w.pixels = t->pixels();
    }
  }
  // The region's corner is kept from before the intersection because caller coordinates count from
  // it. With a region starting at column -10, position 15 lands on column 5 although left becomes
  // 0.
  w.clipLeft = w.left, w.clipTop = w.top;
  w.left = std::max<std::int64_t>(w.left, 0), w.top = std::max<std::int64_t>(w.top, 0);
  // A region wholly outside the bitmap ends with left >= right or top >= bottom, which empty()
  // reports.
  w.right = std::min(w.right, tw), w.bottom = std::min(w.bottom, th);
  return true;
}

namespace {

// Copies the non-zero bytes of a row. Eight bytes at a time: a run without
// zeros is one store, a run of zeros is skipped.
void TransparentRow(byte* dst, const byte* src, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    if (v == 0) continue;
    // A byte is zero exactly when its high bit ends up clear here.
    const std::uint64_t nonzero = ((v & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | v;
    // Masking to seven bits first keeps each byte's sum at 0xFE or less, so no carry reaches a
    // neighbour. 0x01 gives 0x80, 0x80 gives 0xFF after the OR, and 0x00 gives 0x7F, the only case
    // with a clear high bit.
    if ((nonzero & 0x8080808080808080ull) == 0x8080808080808080ull) {
      std::memcpy(dst + i, &v, 8);
      continue;
    }
    for (int k = 0; k < 8; ++k)
      if (src[i + k]) dst[i + k] = src[i + k];
  }
  for (; i < n; ++i)
    if (src[i]) dst[i] = src[i];
}

}  // namespace

void BlitClipped(const byte* src, std::int64_t srcStride, std::int64_t w, std::int64_t h,
                 std::int64_t x, std::int64_t y, const Window& win, bool transparent) {
  // The empty test has to come before the clamps, since std::clamp is undefined when its lower
  // bound exceeds its upper one.
  if (w <= 0 || h <= 0 || win.empty()) return;
  // Both edges are clamped, and the part cut off at the left or top is skipped in the source. With
  // x = -3, w = 10 and a window of 0 to 320, columns 0 to 7 are drawn starting from source column
  // 3.
  const std::int64_t c0 = std::clamp(x, win.left, win.right);
  const std::int64_t c1 = std::clamp(x + w, win.left, win.right);
  const std::int64_t r0 = std::clamp(y, win.top, win.bottom);
  const std::int64_t r1 = std::clamp(y + h, win.top, win.bottom);
  if (c0 >= c1 || r0 >= r1) return;
  const std::int64_t n = c1 - c0;
  const byte* s = src + (r0 - y) * srcStride + (c0 - x);
  byte* d = win.pixels + r0 * win.stride + c0;
  for (std::int64_t r = r0; r < r1; ++r, s += srcStride, d += win.stride) {
    if (transparent) {
      TransparentRow(d, s, n);
    } else {
      // A bitmap can be drawn onto itself, so a source row may overlap its target row; memcpy
      // would not allow that.
      std::memmove(d, s, std::size_t(n));
    }
  }
}

// A position past the end counts as 0 bytes left, while a negative size or position gives -1.
std::int64_t BytesLeft(QPXFile& file) {
  const long size = file.size();
  if (size < 0 || file.position < 0) return -1;
  return std::max<std::int64_t>(std::int64_t(size) - file.position, 0);
}

// Linear search through the used part of the handle table, so its cost grows with the number of
// handles.
word HandleOf(const void* object) {
  const auto& table = QPXMemHandles::Handles;
  if (!table.entries || !object) return QPX_NULL_HANDLE;
  const std::uintptr_t want = reinterpret_cast<std::uintptr_t>(object);
  for (dword i = 0; i < table.used; ++i) {
    const std::uintptr_t e = table.entries[i].value;
    if (e & (QPXMemHandles::kFree | QPXMemHandles::kSwapped)) continue;
    // The guard bit shares the word with the address and is masked off before comparing. Handles
    // are one more than the index: entry 0 is handle 1.
    if ((e & ~QPXMemHandles::kGuard) == want) return word(i + 1);
  }
  return QPX_NULL_HANDLE;
}

}  // namespace qpx::graf::img

using namespace qpx::graf::img;

// The screen bitmap; the video core makes and releases it.
constinit HClass<QPXBitmap> QPXBitmap::Screen{};

// Gives the exponent of a power-of-two width, so 64 gives 6. Negative widths and other sizes give
// 0, and so does width 1, whose exponent is 0.
word Bitmap::WidthCode(sdword width) {
  if (width == 0) return kCodeZeroWidth;
  if (width < 0 || (width & (width - 1)) != 0) return 0;
  return word(__builtin_ctz(dword(width)));
}

// Reallocates the block of a valid reuse handle, otherwise allocates a new one, and returns an
// empty handle on failure. Only the header is written here, so the caller fills the pixels. A
// reused bitmap's attachment must be released beforehand, as its handle is overwritten.
HClass<QPXBitmap> QPXBitmap::Create(sdword w, sdword h, HClass<QPXBitmap> reuse) {
  const std::int64_t n = PixelCount(w, h);
  if (n < 0) return HClass<QPXBitmap>();
  HAny<void> block(reuse.handle);
  // PixelCount has capped n below 1 GB, so adding the header cannot wrap 32 bits.
  const dword bytes = dword(n) + sizeof(Bitmap);
  if (block.isValid()) {
    QPXMemHandles::ReallocPtr(block.handle, bytes);
  } else {
    block.handle = QPX_NULL_HANDLE;
    QPXMemHandles::MallocPtr(block.handle, bytes);
  }
  auto* b = static_cast<Bitmap*>(block.ptr());
  if (!block.isValid() || !b) return HClass<QPXBitmap>();
  QPXMem::SetPtrData(b, "QPXBitmap::Create");
  b->width = w;
  b->height = h;
  b->hotX = 0;
  b->hotY = 0;
  b->flags = WidthCode(w);  // kind 0: the attachment is dropped, not released
  b->attachment = QPX_NULL_HANDLE;
  return HClass<QPXBitmap>(block.handle);
}

namespace {

// The attachment of bitmap b, whose handle is self (0xFFFF: not a managed
// block, or none known).
void ReleaseAttachment(word self, QPXBitmap* b) {
  if (b->kind() == Bitmap::kClipStack && self != QPX_NULL_HANDLE) {
    // Pop region by region; the count bounds a forged, cyclic chain.
    for (int i = 0; i < 65536; ++i) {
      // The block is looked up by handle on each pass, so no pointer is held across popClipRgn.
      auto* c = static_cast<Bitmap*>(QPXMemHandles::GetPtr(self));
      if (!c || c->kind() != Bitmap::kClipStack || !QPXMemHandles::IsValid(c->attachment)) break;
      popClipRgn(HClass<Bitmap>(self));
    }
    // Detaches whatever the loop left behind, such as an attachment whose handle is no longer
    // valid. Parameter b is not used after the pops, because it may be stale.
    auto* c = static_cast<Bitmap*>(QPXMemHandles::GetPtr(self));
    if (c) {
      c->attachment = QPX_NULL_HANDLE;
      c->setKind(Bitmap::kNone);
    }
    return;
  }
  if (b->kind() == Bitmap::kClipStack) {
    // Not a managed block: walk the chain ourselves.
    word h = b->attachment;
    for (int i = 0; i < 65536 && QPXMemHandles::IsValid(h); ++i) {
      auto* r = static_cast<QPXClipRgn*>(QPXMemHandles::GetPtr(h));
      // The link must be read before the release, which gives up the block holding it.
      const word next = r ? r->next : QPX_NULL_HANDLE;
      HAny<void>(h).release();
      h = next;
    }
  } else if (b->kind() != Bitmap::kNone) {
    HAny<void>(b->attachment).release();
  }
  b->attachment = QPX_NULL_HANDLE;
  b->setKind(Bitmap::kNone);
}

}  // namespace

void QPXBitmap::releaseAttachment() { ReleaseAttachment(HandleOf(this), this); }

void Bitmap::releaseOwned(word self) {
  if (auto* b = static_cast<QPXBitmap*>(QPXMemHandles::GetPtr(self))) ReleaseAttachment(self, b);
}

// Replaces the attachment with a table of the transparent pixels at both ends of each row, which
// zoom uses to skip them. The old attachment goes first, so a failed allocation leaves the bitmap
// with none. After each step that may move the block, it is found again through its handle.
void QPXBitmap::createLineIndexes() {
  const word self = HandleOf(this);
  releaseAttachment();
  QPXBitmap* b = self != QPX_NULL_HANDLE ? static_cast<QPXBitmap*>(QPXMemHandles::GetPtr(self)) : this;
  if (!b || b->height <= 0) return;
  HSimple<QPXLineIndex> table;
  if (!table.resizeCount(dword(b->height)) || !table.ptr()) return;
  QPXMem::SetPtrData(table.ptr(), "QPXBitmap::createLineIndexes");
  // The allocation may have moved the bitmap.
  if (self != QPX_NULL_HANDLE) b = static_cast<QPXBitmap*>(QPXMemHandles::GetPtr(self));
  const std::int64_t w = std::max<sdword>(b->width, 0);
  QPXLineIndex* out = table.ptr();
  const byte* row = b->pixels();
  for (sdword r = 0; r < b->height; ++r, row += w) {
    std::int64_t lead = 0;
    while (lead < w && row[lead] == 0) ++lead;
    std::int64_t trail = 0;
    // A fully transparent row must be caught here, since the backward scan stops only at an opaque
    // pixel. The pair (0, width) makes zoom's end 0, so it draws nothing. A row 0 0 5 0 gives lead
    // 2 and trail 1.
    if (lead == w) {
      lead = 0, trail = w;  // no opaque pixel: (0, width)
    } else {
      while (row[w - 1 - trail] == 0) ++trail;
    }
    // Counts past 16 bits are stored smaller: a draw then reads a few
    // transparent pixels more, but draws the same.
    out[r].leading = word(std::min<std::int64_t>(lead, 0xFFFF));
    out[r].trailing = word(std::min<std::int64_t>(trail, 0xFFFF));
  }
  b->attachment = table.handle;
  b->setKind(kLineIndexes);
}

// The position is where the hot spot lands, counted from the clip region's corner plus its origin.
// Bit 0 of flags selects transparent copying.
void QPXBitmap::put(QPXVector2 position, byte flags, HClass<Bitmap> target) const {
  Window win;
  if (!TargetWindow(target, win)) return;
  const std::int64_t x = std::int64_t(position.x) - hotX + win.clipLeft + win.originX;
  const std::int64_t y = std::int64_t(position.y) - hotY + win.clipTop + win.originY;
  BlitClipped(pixels(), width, width, height, x, y, win, (flags & 1) != 0);
}

// The scale is the source step per target pixel in 16.16 fixed point, so 0x8000 doubles the size
// and 0x20000 halves it. Value 0 is always transparent, hence flag 1 on the unscaled path.
void QPXBitmap::zoom(QPXVector2 position, dword scale, HClass<Bitmap> target) const {
  if (scale == 0x10000) {
    put(position, 1, target);
    return;
  }
  // A scale of 0 would step through no source pixel at all: nothing to draw.
  if (scale == 0 || width <= 0 || height <= 0) return;
  Window win;
  if (!TargetWindow(target, win) || win.empty()) return;
  const std::int64_t s = scale;
  // The hot spot is scaled with the image: hotX 10 at scale 0x8000 moves the start 20 columns
  // left.
  std::int64_t tx0 = std::int64_t(position.x) + win.clipLeft + win.originX - std::int64_t(hotX) * 0x10000 / s;
  std::int64_t ty = std::int64_t(position.y) + win.clipTop + win.originY - std::int64_t(hotY) * 0x10000 / s;
  const std::int64_t cols = std::int64_t(width) * 0x10000 / s;
  if (tx0 + cols <= win.left || tx0 >= win.right) return;
  std::int64_t sy = 0, sx0 = 0;
  // Clipped rows and columns turn into source steps, keeping the fraction. Three rows cut at scale
  // 0x8000 give sy = 0x18000, so drawing starts one and a half source rows down.
  if (ty < win.top) sy = (win.top - ty) * s, ty = win.top;
  if (tx0 < win.left) sx0 = (win.left - tx0) * s, tx0 = win.left;

  const QPXLineIndex* table = nullptr;
  if (kind() == kLineIndexes && QPXMemHandles::IsValid(attachment)) {
    void* t = QPXMemHandles::GetPtr(attachment);
    // A table too short for the height is ignored; the loop then tests those pixels itself and
    // draws the same picture.
    if (t && QPXMem::GetPtrSize(t) >= dword(height) * sizeof(QPXLineIndex))
      table = static_cast<const QPXLineIndex*>(t);
  }
  const std::int64_t w = width;
  const std::int64_t endY = std::int64_t(height) << 16;
  const byte* src = pixels();
  byte* dst = win.pixels + ty * win.stride;
  for (; sy < endY && ty < win.bottom; ++ty, dst += win.stride, sy += s) {
    const std::int64_t row = sy >> 16;
    const byte* line = src + row * w;
    std::int64_t sx = sx0, tx = tx0, end = w << 16;
    if (table) {
      // The skip advances in whole steps of s rather than jumping to lead, so the same source
      // pixels are sampled as without a table.
      const std::int64_t lead = std::min<std::int64_t>(table[row].leading, w) << 16;
      while (sx < lead) ++tx, sx += s;
      end = (w - std::min<std::int64_t>(table[row].trailing, w)) << 16;
    }
    for (; sx < end && tx < win.right; ++tx, sx += s) {
      const byte p = line[sx >> 16];
      if (p) dst[tx] = p;
    }
  }
}

// Draws a band of a tall bitmap to the screen. The offset counts pixels, so row k begins at k *
// width, and the hot spot of the whole bitmap applies.
void QPXBitmap::PutAggregate(sdword x, sdword y, dword offset, sdword rows, HClass<Bitmap> bitmap,
                             byte flags) {
  const Bitmap* b = bitmap.ptr();
  if (!bitmap.isValid() || !b || rows <= 0 || b->width <= 0) return;
  Window win;
  if (!TargetWindow(AsBitmap(Screen), win)) return;
  // A band past the pixels is cut to the rows that exist.
  const std::int64_t total = PixelCount(b->width, std::max<sdword>(b->height, 0));
  if (total < 0 || offset >= std::uint64_t(total)) return;
  // For a 16 x 64 bitmap and offset 960, (1024 - 960) / 16 leaves 4 rows, so a request for 8 is
  // cut to 4. Less than one full row gives 0, and BlitClipped draws nothing.
  const std::int64_t avail = (total - offset) / b->width;
  const std::int64_t n = std::min<std::int64_t>(rows, avail);
  // TargetWindow resolves other handles and may have moved the source, so its pointer is fetched
  // again.
  b = bitmap.ptr();
  const std::int64_t tx = std::int64_t(x) - b->hotX + win.clipLeft + win.originX;
  const std::int64_t ty = std::int64_t(y) - b->hotY + win.clipTop + win.originY;
  BlitClipped(b->pixels() + offset, b->width, b->width, n, tx, ty, win, (flags & 1) != 0);
}

// Copies the band into a temporary bitmap of exactly n rows, so that zoom can clip and scale it
// like any other, then destroys it.
void QPXBitmap::PutAggregateScale(sdword x, sdword y, dword offset, sdword rows,
                                  HClass<Bitmap> bitmap, dword scale) {
  const Bitmap* b = bitmap.ptr();
  if (!bitmap.isValid() || !b || rows <= 0 || b->width <= 0) return;
  const std::int64_t total = PixelCount(b->width, std::max<sdword>(b->height, 0));
  if (total < 0 || offset >= std::uint64_t(total)) return;
  const sdword n = sdword(std::min<std::int64_t>(rows, (total - offset) / b->width));
  if (n <= 0) return;
  HClass<QPXBitmap> tmp = Create(b->width, n);
  QPXBitmap* t = tmp.ptr();
  if (!t) return;
  b = bitmap.ptr();  // the allocation may have moved the source
  t->hotX = b->hotX;
  t->hotY = b->hotY;
  // The low byte comes from the source and the high byte from Create. The kind is reset after this
  // merge, so that the copy cannot claim an attachment it lacks.
  t->flags = word((t->flags & 0xFF00) | (b->flags & 0x00FF));
  t->setKind(kNone);  // the copy carries no attachment
  std::memcpy(t->pixels(), b->pixels() + offset, std::size_t(std::int64_t(n) * b->width));
  t->zoom(QPXVector2{x, y}, scale, AsBitmap(Screen));
  tmp.destroy();
}
