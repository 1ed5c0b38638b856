// Scaled, mirrored, turned, shaded and rotated bitmaps, and the textured
// wall and floor fills. Everything draws into the screen bitmap through its
// top clip region (translated by its origin), treats source colour 0 as
// transparent (except the floor fill) and advances QPXVideo::statistics.
//
// Scales come in two forms:
//   16.16 (unsigned int): source pixels per screen pixel, 0x10000 = 1:1,
//          0x20000 half size, 0x8000 double size. 0 draws nothing.
//   shift (unsigned char s, low five bits used): 2^(s - 16) source pixels
//          per screen pixel; 16 = 1:1, 15 doubles, 17 halves.
//
// Main thread only.
#pragma once
#include "mem_qv9m.h"
#include "graf/export.h"
#include "graf/poly.h"  // polyMinY, polyStartIndex, polyStopIndex: the spans the fills read

struct Bitmap;

// The shift that turns a distance into the projection scale of the fills.
GRAFQV9M_API extern byte zoomFactor;

// --- 16.16 scale, hot spot anchored ------------------------------------------
GRAFQV9M_API void bmpZoomImage(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned int scale);
GRAFQV9M_API void bmpZoomFlipImage(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned int scale);
GRAFQV9M_API void bmpZoomInvImage(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned int scale);
GRAFQV9M_API void bmpZoomInvFlipImage(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned int scale);
// Source value v is a shade applied to the screen pixel p: v > 0 darkens
// (shadeDark[p * 64 + v - 1]), v < 0 lightens (shadeLight[p * 64 - v]).
// Belongs with QPXVideo's shaded drawing.
GRAFQV9M_API void bmpZoomShadedImage(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned int scale);

// --- shift scale --------------------------------------------------------------
GRAFQV9M_API void bmpZoomImageScale(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift);
GRAFQV9M_API void bmpZoomImageScaleMap(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift);
// Turned 90 degrees clockwise, 180, 90 counter-clockwise; hot spot at (x, y).
GRAFQV9M_API void bmpZoomImageScaleRot90(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift);
GRAFQV9M_API void bmpZoomImageScaleRot180(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift);
GRAFQV9M_API void bmpZoomImageScaleRot270(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift);
// The same turns with the turned image's top-left corner at (x, y).
GRAFQV9M_API void bmpZoomImageScaleMapRot90(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift);
GRAFQV9M_API void bmpZoomImageScaleMapRot180(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift);
GRAFQV9M_API void bmpZoomImageScaleMapRot270(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift);
// Non-zero colour c is written as shadeDark[c * 64 + level - 1] (level > 0)
// or shadeLight[c * 64 - level] (level <= 0). Belong with QPXVideo.
GRAFQV9M_API void bmpZoomImageShadeScale(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift, sbyte level);
GRAFQV9M_API void bmpZoomImageShadeScaleRot90(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift, sbyte level);
GRAFQV9M_API void bmpZoomImageShadeScaleRot180(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift, sbyte level);
GRAFQV9M_API void bmpZoomImageShadeScaleRot270(sdword x, sdword y, HClass<Bitmap> bitmap, unsigned char shift, sbyte level);

// --- any binary angle (iSin/iCos, 65536 a turn; positive turns the image
// counter-clockwise on the screen), 16.16 scale, hot spot at (x, y) -------------
GRAFQV9M_API void bmpRotImage(sdword x, sdword y, HClass<Bitmap> bitmap, sdword angle, unsigned int scale);

// --- perspective fills of the scanned spans (polyBuffer from polyStartIndex
// to polyStopIndex, the first at polyMinY). view: three signed numbers that
// place the eye relative to the plane; (x, y) is the horizon point. --------------
// Walls: each scan index is a screen column, its two values the top row and
// the bottom row (exclusive). Texture sides are powers of two; texture rows
// at or beyond rowLimit (or negative) are not drawn.
GRAFQV9M_API void bmpSideFill(sdword x, sdword y, const sdword* view, HClass<Bitmap> texture, sdword angle,
                              sdword rowLimit);
// Floors: each scan index is a screen row, its two values the first and the
// last column (inclusive). The texture is read as 64 x 64 texels (it needs
// at least 4096 pixels); every texel is drawn, 0 included.
GRAFQV9M_API void bmpFloorFill(sdword x, sdword y, const sdword* view, HClass<Bitmap> texture, sdword angle);
