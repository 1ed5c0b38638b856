// Bitmaps: one managed block holding a 20-byte header and width x height
// palette indices (row 0 first, no row padding). The screen is one, too.
//
// Header, little-endian, the same 20 bytes that open an engine bitmap file:
//    0  width        signed 32
//    4  height       signed 32
//    8  hot spot x   signed 32   subtracted from the x of every placing draw
//   12  hot spot y   signed 32
//   16  flags        16 bits     bits 0-4 width code, bits 5-7 attachment kind
//   18  attachment   16-bit handle (0xFFFF: none)
//
// Width code: log2(width) for a power-of-two width, 0 for any other width,
// 31 for width 0. Non-zero codes let a row offset be row << code.
// Attachment kinds: 0 none, 1 clip stack (top QPXClipRgn), 2 palette (768
// bytes of red, green, blue 0-255), 3 line-index table (per row: 16-bit
// count of leading and of trailing transparent pixels). Index 0 is
// transparent.
#pragma once
#include <cstddef>
#include <cstdint>

#include "export.h"
#include "mem/file.h"
#include "mem/handles.h"
#include "mem/types.h"

// A point of two signed 32-bit coordinates.
struct QPXVector2 {
  sdword x;
  sdword y;
};
static_assert(sizeof(QPXVector2) == 8);

struct Bitmap {
  static constexpr word kCodeMask = 0x001F;
  static constexpr word kKindMask = 0x00E0;
  static constexpr int kKindShift = 5;
  static constexpr word kCodeZeroWidth = 31;

  enum Kind : byte { kNone = 0, kClipStack = 1, kPalette = 2, kLineIndexes = 3 };

  sdword width;
  sdword height;
  sdword hotX;
  sdword hotY;
  word flags;
  word attachment;  // 16-bit handle, 0xFFFF: none

  byte* pixels() { return reinterpret_cast<byte*>(this) + sizeof(Bitmap); }
  const byte* pixels() const { return reinterpret_cast<const byte*>(this) + sizeof(Bitmap); }
  word widthCode() const { return word(flags & kCodeMask); }
  byte kind() const { return byte((flags & kKindMask) >> kKindShift); }
  void setKind(byte k) { flags = word((flags & ~kKindMask) | ((k << kKindShift) & kKindMask)); }

  // The width code of a width (see above).
  static word WidthCode(sdword width);
  // Ending a bitmap through its handle (HClass::destroy) releases its
  // attachment with it.
  GRAFQV9M_API static void releaseOwned(word self);
};
static_assert(sizeof(Bitmap) == 20 && offsetof(Bitmap, flags) == 16 &&
                  offsetof(Bitmap, attachment) == 18,
              "the bitmap header is 20 bytes on every host");

// One entry of a line-index table.
struct QPXLineIndex {
  word leading;   // transparent pixels before the first opaque one
  word trailing;  // transparent pixels after the last opaque one
};
static_assert(sizeof(QPXLineIndex) == 4);

// The class view of the same block: HClass<QPXBitmap> and HClass<Bitmap>
// name one block. No virtual functions, no extra members: the header stays
// the first 20 bytes.
class GRAFQV9M_API QPXBitmap : public Bitmap {
 public:
  // Loader types.
  static constexpr byte kTypeByName = 0;
  static constexpr byte kTypeEngine = 1;
  static constexpr byte kTypeWinBmp = 2;

  // The screen bitmap (the back buffer); empty until the video core binds.
  static HClass<QPXBitmap> Screen;

  // A bitmap of w x h pixels in `reuse` when that holds a block (resized,
  // contents kept) or in a new block. Attachment cleared (not released),
  // hot spot 0. Empty on a size that does not fit a block.
  static HClass<QPXBitmap> Create(sdword w, sdword h, HClass<QPXBitmap> reuse = HClass<QPXBitmap>());

  // Library image first (QPXUFSLib::Lib), then directory + name, then name
  // on disk. Type 0 chooses by the name's extension. Empty on failure.
  static HClass<QPXBitmap> Load(const char* name, const char* directory, byte type = kTypeByName);
  // Reads from an open file, which stays open.
  static HClass<QPXBitmap> Load(QPXFile& file, byte type);
  static HClass<QPXBitmap> Load(HClass<QPXFile> file, byte type);
  static HClass<QPXBitmap> LoadQPXBitmap(QPXFile& file);
  static HClass<QPXBitmap> LoadWinBmp30(QPXFile& file);

  // Releases the attachment (clip stack popped, palette or table freed) and
  // attaches a fresh line-index table (kind 3).
  void createLineIndexes();
  // Releases whatever is attached and leaves kind 0.
  void releaseAttachment();

  // Draws at position - hot spot through the target's top clip region (or
  // the whole target). Flags bit 0: value 0 is transparent.
  void put(QPXVector2 position, byte flags, HClass<Bitmap> target) const;
  // Scale: source pixels per target pixel, unsigned 16.16 (0x10000 1:1).
  void zoom(QPXVector2 position, dword scale, HClass<Bitmap> target) const;

  // A band of `rows` rows starting at byte `offset` of the pixels, drawn to
  // the screen through its top clip region.
  static void PutAggregate(sdword x, sdword y, dword offset, sdword rows, HClass<Bitmap> bitmap,
                           byte flags);
  static void PutAggregateScale(sdword x, sdword y, dword offset, sdword rows,
                                HClass<Bitmap> bitmap, dword scale);
};
static_assert(sizeof(QPXBitmap) == sizeof(Bitmap));

// Typed handles of the two views convert freely: they name one block.
inline HClass<Bitmap> AsBitmap(HClass<QPXBitmap> h) { return HClass<Bitmap>(h.handle); }
inline HClass<QPXBitmap> AsQPXBitmap(HClass<Bitmap> h) { return HClass<QPXBitmap>(h.handle); }
