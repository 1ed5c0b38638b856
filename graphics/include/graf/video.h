// The video core: binds one graphics driver (a plug-in library found by its
// device file name), owns the screen bitmap whose pixels are the back
// buffer, publishes the driver's entry points as function pointers, and
// holds the palette slots, shade tables and statistics of the library.
//
// A driver exports, with C names: "hookDevice", "refresh", "setVideoMode",
// "setTextMode" (required) and "setPalette", "winEvent", "enableLowerBar",
// "disableLowerBar", "shake" (optional). The back buffer belongs to this
// library; a driver only reads it while refreshing, through the address of
// `videoMemory` it was given when hooked.
//
// Main thread only.
#pragma once
#include "mem_qv9m.h"
#include "ufs_qv9m.h"
#include "graf/clip.h"
#include "graf/export.h"

struct Point;
struct Bitmap;

// Counters in this order; QPXVideo::initStat zeroes them.
struct QPXVideoStatistics {
  dword zoomBlits;
  dword zoomRows;
  dword rotateBlits;
  dword rotateSteps;
  dword scaleBlits;
  dword scaleRows;
  dword unused;  // no operation advances it
  dword fillSteps;
};

// The driver's entry points.
using QPXDrvHook = sbyte (*)(QPXClipRgn* clip, byte** videoMemoryAddress);
using QPXDrvRefresh = void (*)();
using QPXDrvSetMode = sbyte (*)(unsigned mode);
using QPXDrvSetPalette = void (*)(word first, word count, const byte* colours);
using QPXDrvWinEvent = sbyte (*)(unsigned a, unsigned b, word c, unsigned d);
using QPXDrvLowerBar = void (*)();
using QPXDrvShake = void (*)(int lines);

// The back buffer: rows of scrWidth bytes from videoMemory (null while no
// screen exists).
GRAFQV9M_API extern byte* videoMemory;
GRAFQV9M_API extern sdword scrWidth;
GRAFQV9M_API extern sdword scrHeight;

// Entry points of the bound driver. setPalette is the library's wrapper: it
// keeps the hardware palette copy and then calls the driver's own.
GRAFQV9M_API extern QPXDrvRefresh refresh;
GRAFQV9M_API extern QPXDrvSetMode setVideoMode;
GRAFQV9M_API extern QPXDrvSetMode setTextMode;
GRAFQV9M_API extern QPXDrvSetPalette setPalette;
GRAFQV9M_API extern QPXDrvLowerBar enableLowerBar;
GRAFQV9M_API extern QPXDrvLowerBar disableLowerBar;
GRAFQV9M_API extern QPXDrvWinEvent QPXVideoWinEvent;

// Span buffers of the polygon fillers, 6,144 bytes each.
GRAFQV9M_API extern HClass<Point> polyBuffer;
GRAFQV9M_API extern HClass<Point> gouraudBuffer;

// Held for the game; nothing in the library reads them.
GRAFQV9M_API extern byte hazeLevel;
GRAFQV9M_API extern byte nightLevel;

class GRAFQV9M_API QPXVideo {
 public:
  static constexpr int kPaletteSlots = 16;
  static constexpr int kPaletteBytes = 768;
  static constexpr dword kShadeTableSize = 16384;
  static constexpr dword kSpanBufferSize = 6144;

  // --- bring-up ---------------------------------------------------------------
  // Results: 0xFF (true; -1 as a signed byte) on success, 0 on failure.
  //
  // Binds the driver, loads the font (slot 0, current) and the palette with
  // its shade tables, sends the palette, clears the back buffer to colour 1
  // and refreshes. 0xFF when all of it worked; 0 when the driver, the font
  // or the palette could not be had (the reason is printed), and then
  // graphOn stays 0. Names may be null: the configuration ("graphics",
  // default "mcga.drv"; "palette", default "standard.pal"; "font", default
  // "standard.fnt"; fonts and palettes are read from "/CDDATA/SYSTEM" of
  // the library image first).
  static sbyte init(const char* driver, const char* palette, const char* font);
  // Another driver, font or palette while running; names may also be
  // kLeaveAsIs: that part stays. 0xFF, or 0 at the first part that failed.
  static sbyte change(const char* driver, const char* palette, const char* font);
  // Loads a driver into one of 4 slots ahead of use: 0xFF, or 0.
  static sbyte preload(const char* driver);
  static void deinit();
  static void initStat();
  static void getStat(QPXVideoStatistics* s);
  static const char* const kLeaveAsIs;  // the value -1 as a name

  // --- palettes, shading, fades -------------------------------------------------
  // 0xFF when 768 bytes were read into slot 0-15; 0 for a slot of 16 or
  // more, a missing file or a short one. The library image's
  // "/CDDATA/SYSTEM" first, then the disk.
  static sbyte loadPalette(const char* name, int slot);
  // 0xFF when both NAME.DRK and NAME.LHT (16,384 bytes each) were read.
  static sbyte loadPaletteShades(const char* name);
  static void setPalette(int slot);
  static void SetGammaCorrection(float factor);
  static void FadeOut(int duration_ms, HSimple<unsigned char> palette, int (*callback)(int));
  static void FadeIn(int duration_ms, HSimple<unsigned char> palette, int (*callback)(int));
  static void putShadedBar(sdword x, sdword y, sdword width, sdword height, sbyte shade);
  static void putShadedImage(sdword x, sdword y, HClass<Bitmap> bitmap);
  static void Shake(int lines);

  // --- state --------------------------------------------------------------------
  static sdword* lineOff;          // scrHeight + 1 row offsets
  static byte* maxVideoMemory;     // last pixel of the back buffer
  static sbyte graphOn;
  static byte* shadeDark;          // 256 colours x 64 levels
  static byte* shadeLight;
  static byte palettes[kPaletteSlots][kPaletteBytes];  // display form, 0..63
  static byte hardwarePalette[kPaletteBytes];          // last sent through ::setPalette
  static char paletteName[32];                         // slot 0's file, for gamma changes
  static float gamma;
  static QPXVideoStatistics statistics;
};

// Shade value v applied to pixel p: v > 0 darkens by level v - 1, v <= 0
// lightens by level -v.
inline byte QPXShade(byte p, sbyte v) {
  return v > 0 ? QPXVideo::shadeDark[p * 64 + v - 1] : QPXVideo::shadeLight[p * 64 - v];
}

// 0xFF (true) when the driver is bound (loaded, hooked, its mode set), else
// 0 with the reason printed.
GRAFQV9M_API sbyte setGraphicsDriver(const char* name);
GRAFQV9M_API sbyte switchGraphicsDriver(const char* name);
GRAFQV9M_API sbyte preloadGraphicsDriver(const char* name);
// Always 0xFF.
GRAFQV9M_API sbyte initGraphicsData();
GRAFQV9M_API void deinitGraphics();
// Copies the hardware palette copy (768 bytes); answers 0xFF.
GRAFQV9M_API sbyte getPalette(byte* palette);
