// Scaled, mirrored, turned and shaded bitmaps. Every variant reduces to one
// clipped screen rectangle and two small tables, built once per call: the
// source offset of each drawn screen column and of each drawn screen row.
// The inner loop then only gathers, so clipping, stepping and the turns all
// stay out of it.
#include <type_traits>
#include <vector>

#include "grafqv9m.h"
#include "screen_raw.h"

using namespace qpx::graf;

namespace {

using i128 = __int128;

// dist * step, saturated at limit (dist >= 0): a far-off start with a fine
// step must not overflow on its way to "nothing left to draw".
i64 StartPos(i64 dist, i64 step, i64 limit) {
  const i128 p = i128(dist) * step;
  return p >= limit ? limit : i64(p);
}

// Number of k >= 0 with start + k * step < limit.
i64 Steps(i64 start, i64 step, i64 limit) {
  if (start >= limit) return 0;
  return (limit - start + step - 1) / step;
}

word WidthCodeOf(word handle) {
  const byte* b = BlockOf(handle);
  return b ? word(Get16(b, kOffFlags) & 0x1F) : 0;
}

struct CopyOp {
  byte operator()(byte, byte s) const { return s; }
};
// A colour written through a 256-entry table (the shade-scale variants).
struct LutOp {
  const byte* lut;
  byte operator()(byte, byte s) const { return lut[s]; }
};
// The source value is a shade applied to the screen pixel.
struct ShadeDstOp {
  const byte* dark;
  const byte* light;
  byte operator()(byte d, byte s) const {
    const sbyte v = sbyte(s);
    // Values above 64 or below -63 would index past the 16 KB tables for the
    // top colours: such reads stop at the table's last byte.
    const i64 i = v > 0 ? i64(d) * 64 + v - 1 : i64(d) * 64 - v;
    return v > 0 ? dark[std::min<i64>(i, QPXVideo::kShadeTableSize - 1)]
                 : light[std::min<i64>(i, QPXVideo::kShadeTableSize - 1)];
  }
};

// Screen columns [x0, x0 + cols.size()) of rows [y0, y0 + rows.size()) get
// src[rows[k] + cols[j]] where that is not 0.
template <class Op>
void Gather(const Target& t, const byte* src, i64 x0, i64 y0, const std::vector<i64>& cols,
            const std::vector<i64>& rows, Op op) {
  const std::size_t n = cols.size();
  const i64* c = cols.data();
  if constexpr (std::is_same_v<Op, CopyOp>) {
    // Plain copies: each source row is picked apart once into a line, which
    // the enlarged rows that repeat it then blend without gathering again.
    // The blend reads and writes every byte, so it compiles branch-free.
    std::vector<byte> line(n);
    byte* l = line.data();
    i64 last = -1;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (rows[k] != last) {
        const byte* s = src + rows[k];
        for (std::size_t j = 0; j < n; ++j) l[j] = s[c[j]];
        last = rows[k];
      }
      byte* d = t.row(y0 + i64(k)) + x0;
      for (std::size_t j = 0; j < n; ++j) d[j] = l[j] ? l[j] : d[j];
    }
  } else {
    for (std::size_t k = 0; k < rows.size(); ++k) {
      byte* d = t.row(y0 + i64(k)) + x0;
      const byte* s = src + rows[k];
      for (std::size_t j = 0; j < n; ++j) {
        const byte p = s[c[j]];
        if (p) d[j] = op(d[j], p);
      }
    }
  }
}

enum class Counting { kZoom, kScale };

// The upright family: X, Y the unclipped first column and row, step the
// source step per screen pixel (16.16), cols the reject width.
template <class Op>
void Zoom(const Target& t, const Image& img, word code, i64 X, i64 Y, i64 step, i64 cols, bool inv,
          bool flip, Counting counting, Op op) {
  if (X + cols < t.left || X >= t.right) return;
  QPXVideoStatistics& st = QPXVideo::statistics;
  if (counting == Counting::kZoom) ++st.zoomBlits;
  const i64 W = img.width << 16, H = img.height << 16;
  dword clipped = 0;
  i64 sy = 0, sx0 = 0;
  if (Y < t.top) sy = StartPos(t.top - Y, step, H), Y = t.top, ++clipped;
  if (X < t.left) sx0 = StartPos(t.left - X, step, W), X = t.left, ++clipped;
  i64 ncols = Steps(sx0, step, W);
  if (ncols > t.right - X) {
    ncols = t.right - X;
    // The mirrored and flipped ones cut their rows at the right edge up front.
    if (inv || flip) ++clipped;
  }
  const i64 nrows = std::max<i64>(0, std::min(Steps(sy, step, H), t.bottom - Y));
  if (counting == Counting::kZoom) {
    st.zoomRows += dword(clipped + nrows);
  } else if (code == 0) {
    st.scaleRows += dword(nrows);
  }
  if (ncols <= 0 || nrows <= 0) return;
  std::vector<i64> cv(static_cast<std::size_t>(ncols)), rv(static_cast<std::size_t>(nrows));
  for (i64 j = 0, sx = sx0; j < ncols; ++j, sx += step) {
    const i64 c = sx >> 16;
    cv[std::size_t(j)] = inv ? img.width - 1 - c : c;
  }
  for (i64 k = 0; k < nrows; ++k, sy += step) {
    const i64 r = sy >> 16;
    rv[std::size_t(k)] = (flip ? img.height - 1 - r : r) * img.width;
  }
  Gather(t, img.pixels, X, Y, cv, rv, op);
}

template <class Op>
void Zoom16(sdword x, sdword y, word handle, unsigned int scale, bool inv, bool flip, Op op) {
  Target t;
  Image img;
  // Scale 0 would step through no source pixel: refused, nothing drawn.
  if (scale == 0 || !GetTarget(t) || !GetImage(handle, img)) return;
  const i64 s = scale;
  const i64 X = inv ? x + t.offX + (img.hotX - img.width + 1) * 0x10000 / s
                    : x + t.offX - img.hotX * 0x10000 / s;
  const i64 Y = flip ? y + t.offY + (img.hotY - img.height + 1) * 0x10000 / s
                     : y + t.offY - img.hotY * 0x10000 / s;
  Zoom(t, img, WidthCodeOf(handle), X, Y, s, img.width * 0x10000 / s, inv, flip, Counting::kZoom, op);
}

enum class Turn { k0, k90, k180, k270 };

// Shift form. anchored: the hot spot lands on (x, y); otherwise the turned
// image's top-left corner does.
template <class Op>
void Scaled(sdword x, sdword y, word handle, unsigned char shift, Turn turn, bool anchored, Op op) {
  Target t;
  Image img;
  if (!BlockOf(handle)) return;
  ++QPXVideo::statistics.scaleBlits;
  if (!GetTarget(t) || !GetImage(handle, img)) return;
  const int s = shift & 31;
  const i64 step = i64(1) << s;
  const word code = WidthCodeOf(handle);
  const i64 bx = x + t.offX, by = y + t.offY;
  const i64 hx = (img.hotX * 0x10000) >> s, hy = (img.hotY * 0x10000) >> s;
  if (turn == Turn::k0) {
    const i64 X = anchored ? bx - hx : bx, Y = anchored ? by - hy : by;
    Zoom(t, img, code, X, Y, step, (img.width * 0x10000) >> s, false, false, Counting::kScale, op);
    return;
  }
  // Screen pixels along the source's columns and rows.
  const i64 nA = Steps(0, step, img.width << 16), nB = Steps(0, step, img.height << 16);
  // (X0, Y0): where source (0, 0) lands; ex, ey: the screen direction in
  // which the j and i distances grow; rowsFromCols: screen columns walk
  // source rows (the odd turns).
  i64 X0, Y0, ex, ey, nx, ny;
  bool rowsFromCols;
  switch (turn) {
    case Turn::k90:
      X0 = anchored ? bx + hy : bx + nB - 1;
      Y0 = anchored ? by - hx : by;
      ex = -1, ey = 1, nx = nB, ny = nA, rowsFromCols = true;
      break;
    case Turn::k180:
      X0 = anchored ? bx + hx : bx + nA - 1;
      Y0 = anchored ? by + hy : by + nB - 1;
      ex = -1, ey = -1, nx = nA, ny = nB, rowsFromCols = false;
      break;
    default:
      X0 = anchored ? bx - hy : bx;
      Y0 = anchored ? by + hx : by + nA - 1;
      ex = 1, ey = -1, nx = nB, ny = nA, rowsFromCols = true;
      break;
  }
  // The unclipped screen box, then the part inside the region.
  const i64 left = ex > 0 ? X0 : X0 - nx + 1, top = ey > 0 ? Y0 : Y0 - ny + 1;
  const i64 x0 = std::max(left, t.left), x1 = std::min(left + nx, t.right);
  const i64 y0 = std::max(top, t.top), y1 = std::min(top + ny, t.bottom);
  if (x0 >= x1 || y0 >= y1) return;
  if (code == 0) QPXVideo::statistics.scaleRows += dword(y1 - y0);
  std::vector<i64> cv(std::size_t(x1 - x0)), rv(std::size_t(y1 - y0));
  for (i64 X = x0; X < x1; ++X) {
    const i64 J = (((X - X0) * ex) * step) >> 16;
    cv[std::size_t(X - x0)] = rowsFromCols ? J * img.width : J;
  }
  for (i64 Y = y0; Y < y1; ++Y) {
    const i64 I = (((Y - Y0) * ey) * step) >> 16;
    rv[std::size_t(Y - y0)] = rowsFromCols ? I : I * img.width;
  }
  Gather(t, img.pixels, x0, y0, cv, rv, op);
}

// The colour table of a shade level (tables missing: none, nothing drawn).
bool ShadeLut(sbyte level, byte lut[256]) {
  if (!QPXVideo::shadeDark || !QPXVideo::shadeLight) return false;
  for (int c = 0; c < 256; ++c) {
    const i64 i = level > 0 ? i64(c) * 64 + level - 1 : i64(c) * 64 - level;
    // Levels above 64 or below -63 would read past the table for the top
    // colours: such reads stop at its last byte.
    const i64 k = std::min<i64>(i, QPXVideo::kShadeTableSize - 1);
    lut[c] = level > 0 ? QPXVideo::shadeDark[k] : QPXVideo::shadeLight[k];
  }
  return true;
}

void ShadeScaled(sdword x, sdword y, word handle, unsigned char shift, sbyte level, Turn turn) {
  byte lut[256];
  if (!ShadeLut(level, lut)) return;
  Scaled(x, y, handle, shift, turn, true, LutOp{lut});
}

}  // namespace

constinit byte zoomFactor = 8;

void bmpZoomImage(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned int scale) {
  if (scale == 0x10000) {
    putImage(x, y, bitmap, 0);
    return;
  }
  Zoom16(x, y, bitmap.handle, scale, false, false, CopyOp{});
}
void bmpZoomFlipImage(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned int scale) {
  Zoom16(x, y, bitmap.handle, scale, false, true, CopyOp{});
}
void bmpZoomInvImage(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned int scale) {
  Zoom16(x, y, bitmap.handle, scale, true, false, CopyOp{});
}
void bmpZoomInvFlipImage(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned int scale) {
  Zoom16(x, y, bitmap.handle, scale, true, true, CopyOp{});
}
void bmpZoomShadedImage(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned int scale) {
  if (!QPXVideo::shadeDark || !QPXVideo::shadeLight) return;
  Zoom16(x, y, bitmap.handle, scale, false, false, ShadeDstOp{QPXVideo::shadeDark, QPXVideo::shadeLight});
}

void bmpZoomImageScale(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift) {
  if ((shift & 31) == 16) {
    putImage(x, y, bitmap, 0);
    return;
  }
  Scaled(x, y, bitmap.handle, shift, Turn::k0, true, CopyOp{});
}
void bmpZoomImageScaleMap(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift) {
  bmpZoomImageScale(x, y, bitmap, shift);
}
void bmpZoomImageScaleRot90(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift) {
  Scaled(x, y, bitmap.handle, shift, Turn::k90, true, CopyOp{});
}
void bmpZoomImageScaleRot180(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift) {
  Scaled(x, y, bitmap.handle, shift, Turn::k180, true, CopyOp{});
}
void bmpZoomImageScaleRot270(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift) {
  Scaled(x, y, bitmap.handle, shift, Turn::k270, true, CopyOp{});
}
void bmpZoomImageScaleMapRot90(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift) {
  Scaled(x, y, bitmap.handle, shift, Turn::k90, false, CopyOp{});
}
void bmpZoomImageScaleMapRot180(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift) {
  Scaled(x, y, bitmap.handle, shift, Turn::k180, false, CopyOp{});
}
void bmpZoomImageScaleMapRot270(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift) {
  Scaled(x, y, bitmap.handle, shift, Turn::k270, false, CopyOp{});
}
void bmpZoomImageShadeScale(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift, sbyte level) {
  ShadeScaled(x, y, bitmap.handle, shift, level, Turn::k0);
}
void bmpZoomImageShadeScaleRot90(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift, sbyte level) {
  ShadeScaled(x, y, bitmap.handle, shift, level, Turn::k90);
}
void bmpZoomImageShadeScaleRot180(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift, sbyte level) {
  ShadeScaled(x, y, bitmap.handle, shift, level, Turn::k180);
}
void bmpZoomImageShadeScaleRot270(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift, sbyte level) {
  ShadeScaled(x, y, bitmap.handle, shift, level, Turn::k270);
}
