// Fonts: loading into the font table, drawing, measuring, line breaking.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bitmap_internal.h"
#include "graf/bitmap.h"
#include "graf/font.h"
#include "graf/prim.h"
#include "mem/error.h"
#include "mem/memory.h"
#include "ufs_qv9m.h"

using namespace qpx::graf::img;

// Keeps a growable table of fonts, each a block holding a character map and handles to its glyph
// bitmaps, and draws, measures and breaks text with whichever font is current. Loading fills the
// first empty slot or grows the table by one, and the slot number is what callers pass to select
// or unload a font. Measuring, breaking and drawing step by the same per-character advances, so
// measured widths match what is drawn. Blocks are marked swappable, so raw pointers are fetched
// again from handles after calls that may move them.
constinit HSimple<dword> QPXFont::fonts{};
constinit sdword QPXFont::nFonts = 0;
constinit HClass<Fonts> QPXFont::currentFont{};

namespace {

constexpr sdword kTabAdvance = 9;
constexpr sdword kNoGlyphAdvance = 3;

word SlotHandle(int i) { return word(QPXFont::fonts[std::size_t(i)] & 0xFFFF); }

// Zero or less frees the table. When growing fails, nFonts keeps its old value, so callers can go
// on using the existing slots.
bool ResizeTable(sdword n) {
  if (n <= 0) {
    QPXFont::fonts.release();
    QPXFont::nFonts = 0;
    return true;
  }
  if (!QPXFont::fonts.resizeCount(dword(n)) || !QPXFont::fonts.ptr()) return false;
  QPXMem::SetPtrData(QPXFont::fonts.ptr(), "Fonts");
  QPXMem::SetSwapable(QPXFont::fonts);
  QPXFont::nFonts = n;
  return true;
}

// A glyph that failed to load leaves an empty entry; it counts as no glyph.
const Bitmap* Glyph(const Fonts* f, byte c) {
  if (!f) return nullptr;
  HClass<Bitmap> g = f->glyph(c);
  return g.isValid() ? g.ptr() : nullptr;
}

// A glyph's own width wins even for a tab; the fixed 9 and 3 pixel advances apply only when the
// font has no glyph for the character.
sdword Advance(const Fonts* f, byte c) {
  if (const Bitmap* g = Glyph(f, c)) return g->width;
  return c == '\t' ? kTabAdvance : kNoGlyphAdvance;
}

void ReleaseGlyphs(word h) {
  auto* f = static_cast<Fonts*>(QPXMemHandles::GetPtr(h));
  if (!QPXMemHandles::IsValid(h) || !f) return;
  // The count is clamped because it bounds the walk over glyphs, which has kMaxGlyphs entries.
  const int n = std::clamp<sdword>(f->count, 0, Fonts::kMaxGlyphs);
  for (int i = 0; i < n; ++i) {
    f = static_cast<Fonts*>(QPXMemHandles::GetPtr(h));  // freeing may swap it in again
    HClass<Bitmap>(word(f->glyphs[i])).destroy();
    f = static_cast<Fonts*>(QPXMemHandles::GetPtr(h));
    f->glyphs[i] = QPX_NULL_HANDLE;
  }
}

void ReleaseFont(word h) {
  ReleaseGlyphs(h);
  HAny<void>(h).release();
}

}  // namespace

void Fonts::releaseOwned(word self) {
  ReleaseGlyphs(self);
  // The table must not keep a handle number that is about to be reused.
  for (int i = 0; i < QPXFont::nFonts; ++i)
    if (SlotHandle(i) == self) QPXFont::fonts[std::size_t(i)] = QPX_NULL_HANDLE;
  if (QPXFont::currentFont.handle == self) QPXFont::currentFont = HClass<Fonts>();
}

// Reuses the lowest slot whose handle is no longer valid. With slots 0 to 2 all in use it grows
// the table to four and returns 3; it returns -1 if growing fails.
int QPXFont::findFree() {
  for (int i = 0; i < nFonts; ++i)
    if (!QPXMemHandles::IsValid(SlotHandle(i))) return i;
  const sdword n = nFonts;
  if (!ResizeTable(n + 1)) return -1;
  fonts[std::size_t(n)] = QPX_NULL_HANDLE;
  return n;
}

// Returns the slot, or -1 on failure. The file stays the caller's to close, and the new font is
// not made current.
int QPXFont::load(HClass<QPXFile> file) {
  QPXFile* in = file.ptr();
  if (!file.isValid() || !in) return -1;
  const int slot = findFree();
  if (slot < 0) return -1;
  word h = SlotHandle(slot);
  if (QPXMemHandles::IsValid(h)) ReleaseFont(h);
  h = QPX_NULL_HANDLE;
  QPXMemHandles::MallocPtr(h, sizeof(Fonts));
  auto* f = static_cast<Fonts*>(QPXMemHandles::GetPtr(h));
  if (!f) return -1;
  QPXMem::SetPtrData(f, "Fonts");
  std::memset(f, 0, sizeof(Fonts));
  for (dword& g : f->glyphs) g = QPX_NULL_HANDLE;
  // Stored before the glyphs are read, so the table already refers to the font while it is being
  // filled.
  fonts[std::size_t(slot)] = h;
  QPXMem::SetSwapable(HAny<void>(h));

  // The header is 260 bytes: a 4-byte little-endian glyph count, then the 256-byte character map.
  byte head[260];
  const bool ok = ReadAll(*in, head, sizeof head);
  const sdword count = ReadLE32(head);
  // A count the block cannot hold, or a header the file does not have, is
  // refused: the slot goes back to empty.
  if (!ok || count < 0 || count > Fonts::kMaxGlyphs) {
    HAny<void>(h).release();
    fonts[std::size_t(slot)] = QPX_NULL_HANDLE;
    return -1;
  }
  f = static_cast<Fonts*>(QPXMemHandles::GetPtr(h));
  f->count = count;
  std::memcpy(f->map, head + 4, 256);
  for (int i = 0; i < count; ++i) {
    HClass<QPXBitmap> g = QPXBitmap::LoadQPXBitmap(*file.ptr());
    if (!g.ptr()) {
      // On the stack: the fatal stop may leave through the game's longjmp.
      char message[48];
      std::snprintf(message, sizeof message, "unable to load font entry %d.\n\n", i);
      QPXError::Report(QPX_ERR_DATA_CORRUPT, message, __LINE__, __FILE__);
      // The entry stays null and the count still includes it, so later glyphs keep their indices
      // and this one is spaced as a missing character.
      continue;
    }
    QPXMem::SetSwapable(HAny<void>(g.handle));
    f = static_cast<Fonts*>(QPXMemHandles::GetPtr(h));
    f->glyphs[i] = g.handle;
  }
  return slot;
}

int QPXFont::load(const char* name, const char* directory) {
  QPXUFSLib* lib = QPXUFSLib::Lib.ptr();
  if (!name || !lib) return -1;
  HClass<QPXFile> file = lib->openBin(name, directory);
  if (!file.ptr()) return -1;
  const int slot = load(file);
  file.destroy();
  return slot;
}

// Only the last slot shrinks the table; an earlier one is blanked so the other slot numbers stay
// valid. Of three fonts, unloading 1 leaves nFonts at 3, while unloading 2 makes it 2. Either way
// the current font becomes slot 0, or none if slot 0 was unloaded.
void QPXFont::unload(int slot) {
  if (slot < 0 || slot >= nFonts) return;
  ReleaseFont(SlotHandle(slot));
  if (slot == nFonts - 1) {
    ResizeTable(nFonts - 1);
  } else {
    fonts[std::size_t(slot)] = QPX_NULL_HANDLE;
  }
  currentFont = (slot != 0 && nFonts > 0) ? HClass<Fonts>(SlotHandle(0)) : HClass<Fonts>();
}

void QPXFont::unloadAll() {
  for (int i = 0; i < nFonts; ++i) ReleaseFont(SlotHandle(i));
  ResizeTable(0);
  currentFont = HClass<Fonts>();
}

void QPXFont::setFont(int slot) {
  if (slot >= 0 && slot < nFonts) currentFont = HClass<Fonts>(SlotHandle(slot));
}

int QPXFont::getFont() {
  if (!currentFont.isValid()) return -1;
  for (int i = 0; i < nFonts; ++i)
    if (SlotHandle(i) == currentFont.handle) return i;
  return -1;
}

// The tallest glyph anywhere in the string; line breaks do not add to it.
sdword QPXFont::getHeight(const char* s) {
  const Fonts* f = currentFont.ptr();
  if (!s || !f) return 0;
  sdword h = 0;
  for (; *s; ++s)
    if (const Bitmap* g = Glyph(currentFont.ptr(), byte(*s))) h = std::max(h, g->height);
  return h;
}

// The widest line, not the total: with 5-pixel glyphs, "ab\nc" gives 10.
sdword QPXFont::getWidth(const char* s) {
  if (!s) return 0;
  sdword widest = 0, line = 0;
  for (; *s; ++s) {
    if (*s == '\n') {
      line = 0;
      continue;
    }
    line += Advance(currentFont.ptr(), byte(*s));
    widest = std::max(widest, line);
  }
  return widest;
}

void QPXFont::put(sdword x, sdword y, const char* s, byte colour) {
  if (!s) return;
  // One height serves every line, so with a tallest glyph of 8 each new line starts 9 rows lower.
  const sdword h = getHeight(s);
  sdword px = x, py = y;
  for (; *s; ++s) {
    const byte c = byte(*s);
    if (c == '\n') {
      px = x;
      py += h + 1;
      continue;
    }
    const Fonts* f = currentFont.ptr();
    if (f && Glyph(f, c)) {
      const HClass<Bitmap> g = f->glyph(c);
      putLetter(px, py, g, colour);
      px += g.ptr()->width;
    } else {
      px += c == '\t' ? kTabAdvance : kNoGlyphAdvance;
    }
  }
}

void QPXFont::putFormat(sdword x, sdword y, const char* s, byte colour, byte flags) {
  putFormatEx(x, y, s, flags, colour, 1, -1);
}

// A font of -1 keeps the current one; any other choice lasts for this call only.
void QPXFont::putFormatEx(sdword x, sdword y, const char* s, byte flags, byte colour, byte shadow,
                          int font) {
  const HClass<Fonts> remembered = currentFont;
  if (font != -1) setFont(font);
  sdword w = getWidth(s), h = getHeight(s);
  const byte shadowBits = flags & (kShadowDownRight | kShadowUpLeft);
  // The shadow is offset by one pixel, so it widens the box used for alignment, background and
  // frame.
  if (shadowBits) ++w, ++h;
  if (flags & kLower) h -= 2;
  switch (flags & kAlignMask) {
    case kCentre:
      x -= (w - 1) >> 1;
      y -= h >> 1;
      break;
    case kRight:
      x -= w - 1;
      break;
    default:
      break;
  }
  if (flags & kBackground) putBar(x - 2, y - 2, w + 3, h + 4, 1);
  if (flags & kFrame) putRectangle(x - 2, y - 2, w + 3, h + 4, colour);
  // The shadow goes first so that the text covers it where they overlap.
  if (shadowBits == kShadowDownRight) put(x + 1, y + 1, s, shadow);
  if (shadowBits == kShadowUpLeft) put(x - 1, y - 1, s, shadow);
  put(x, y, s, colour);
  currentFont = remembered;
}

// Returns where the next line starts, or null at the end of the text. A first character wider than
// width gives count 0 and returns s itself, so a looping caller must handle no progress.
const char* QPXFont::countVisibleChars(const char* s, sdword& count, sdword width) {
  count = 0;
  if (!s) return nullptr;
  std::int64_t sum = 0;
  for (sdword i = 0;; ++i) {
    const byte c = byte(s[i]);
    if (c == 0) {
      count = i;
      return nullptr;
    }
    if (c == '\n') {
      count = i;
      return s + i + 1;
    }
    sum += Advance(currentFont.ptr(), c);
    if (sum > width) {
      count = i;
      return s + i;
    }
  }
}

// Breaks at the last space that fits and skips it. With 5-pixel advances and width 20, "ab cde"
// overflows at 'd', so count is 2 and the result points at "cde". A word with no earlier space is
// cut at the overflowing character.
const char* QPXFont::countVisibleWords(const char* s, sdword& count, sdword width) {
  count = 0;
  if (!s) return nullptr;
  std::int64_t sum = 0;
  sdword lastBreak = -1;
  for (sdword i = 0;; ++i) {
    const byte c = byte(s[i]);
    if (c == 0) {
      count = i;
      return nullptr;
    }
    if (c == '\n') {
      count = i;
      return s + i + 1;
    }
    sum += Advance(currentFont.ptr(), c);
    if (sum > width) {
      if (c == ' ') {
        count = i;
        return s + i + 1;
      }
      if (lastBreak >= 0) {
        count = lastBreak;
        return s + lastBreak + 1;
      }
      count = i;
      return s + i;
    }
    // A leading space is not remembered, as breaking there would give an empty line.
    if (c == ' ' && i > 0) lastBreak = i;
  }
}
