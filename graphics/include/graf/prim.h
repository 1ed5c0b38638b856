// Drawing primitives into the screen bitmap, translated and clipped by the
// top region of its clip stack. No primitive writes outside that region.
#pragma once
#include "mem_qv9m.h"
#include "graf/export.h"

struct Bitmap;

// Pen of putLineTo.
GRAFQV9M_API extern sdword currentXPos;
GRAFQV9M_API extern sdword currentYPos;
GRAFQV9M_API extern byte defaultColor;

// Colours of putBox: face, light edge, dark edge.
constexpr byte kBoxFace = 24;
constexpr byte kBoxLight = 31;
constexpr byte kBoxDark = 8;

// putImage flag: copy rows as they are (colour 0 drawn too).
constexpr byte kPutOpaque = 2;

GRAFQV9M_API void putPixel(sdword x, sdword y, byte colour);
GRAFQV9M_API byte getPixel(sdword x, sdword y);
GRAFQV9M_API void putHLine(sdword x, sdword y, sdword length, byte colour);
GRAFQV9M_API void putVLine(sdword x, sdword y, sdword length, byte colour);
GRAFQV9M_API void putLine(sdword x0, sdword y0, sdword x1, sdword y1, byte colour);
GRAFQV9M_API void putLineTo(sdword x, sdword y);
GRAFQV9M_API void putBar(sdword x, sdword y, sdword width, sdword height, byte colour);
GRAFQV9M_API void putRectangle(sdword x, sdword y, sdword width, sdword height, byte colour);
GRAFQV9M_API void putBox(sdword x, sdword y, sdword width, sdword height, int style);
GRAFQV9M_API void putXorHLine(sdword x, sdword y, sdword length, byte colour);
GRAFQV9M_API void putXorVLine(sdword x, sdword y, sdword length, byte colour);
GRAFQV9M_API void putXorBar(sdword x, sdword y, sdword width, sdword height, byte colour);
GRAFQV9M_API void putXorRectangle(sdword x, sdword y, sdword width, sdword height, byte colour);
GRAFQV9M_API void putImage(sdword x, sdword y, HClass<Bitmap> bitmap, byte flags);
GRAFQV9M_API void putLetter(sdword x, sdword y, HClass<Bitmap> bitmap, byte colour);
GRAFQV9M_API HClass<Bitmap> getImage(sdword x, sdword y, sdword width, sdword height,
                                     HClass<Bitmap> bitmap);
GRAFQV9M_API void clrScreen(byte colour);
