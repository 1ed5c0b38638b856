// The video core's use of the font table: the system font at bring-up, and
// the table's release at shut-down.
#include "screen_raw.h"

namespace qpx::graf {

sdword LoadSystemFont(const char* name) {
  HClass<QPXFile> file;
  if (QPXUFSLib::Lib.isSet()) file = QPXUFSLib::Lib->openBin(name, "/CDDATA/SYSTEM");
  const sdword slot = QPXFont::load(file);
  if (file.isValid()) file.destroy();
  return slot;
}

void SelectFirstFont() {
  const dword* slots = QPXFont::fonts.ptr();
  QPXFont::currentFont = HClass<Fonts>(slots && QPXFont::nFonts > 0 ? word(slots[0]) : QPX_NULL_HANDLE);
}

void UnloadAllFonts() { QPXFont::unloadAll(); }

}  // namespace qpx::graf
