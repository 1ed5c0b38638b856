// Palette slots, the shade tables, gamma, fades and shaded drawing.
#include <cstring>

#include "extender/extender.h"
#include "screen_raw.h"

using namespace qpx::graf;

namespace {

// A system data file: from the library image's "/CDDATA/SYSTEM" when it has
// one, else a plain disk file (which goes along the search path).
class SystemFile {
 public:
  explicit SystemFile(const char* name) {
    if (QPXUFSLib::Lib.isSet()) lib_ = QPXUFSLib::Lib->openBin(name, "/CDDATA/SYSTEM");
    if (lib_.isSet()) return;
    disk_ = new QPXDiskFile;
    if (!disk_) return;
    QPXMem::SetPtrData(disk_, "QPXDiskFile");
    if (!disk_->open(name, QPX_FILE_READ)) {
      delete disk_;
      disk_ = nullptr;
    }
  }
  ~SystemFile() {
    if (lib_.isValid()) lib_.destroy();
    if (disk_) {
      disk_->close();
      delete disk_;
    }
  }
  SystemFile(const SystemFile&) = delete;
  SystemFile& operator=(const SystemFile&) = delete;
  QPXFile* file() { return lib_.isSet() ? lib_.ptr() : disk_; }

 private:
  HClass<QPXFile> lib_;
  QPXDiskFile* disk_ = nullptr;
};

// "dir/standard.pal" -> "dir/standard.DRK": the extension is everything from
// the first "." of the file-name part.
void ShadeName(char* out, std::size_t size, const char* palette, const char* ext) {
  const char* base = palette;
  for (const char* p = palette; *p; ++p) {
    if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
  }
  const char* dot = std::strchr(base, '.');
  const std::size_t keep = dot ? std::size_t(dot - palette) : std::strlen(palette);
  std::snprintf(out, size, "%.*s.%s", int(keep), palette, ext);
}

bool ReadTable(const char* palette, const char* ext, byte* table) {
  if (!table) return false;
  char name[1024];
  ShadeName(name, sizeof name, palette, ext);
  SystemFile f(name);
  return f.file() && f.file()->read(table, QPXVideo::kShadeTableSize, 1) == 1;
}

// Waits until a fade step's time has passed; answers the milliseconds it took.
int WaitStep(std::int64_t frequency, std::int64_t& start, int step_ms) {
  std::int64_t now = start;
  std::int64_t elapsed_ms = 0;
  for (;;) {
    qpx::pc::QueryPerformanceCounter(&now);
    elapsed_ms = frequency > 0 ? (now - start) * 1000 / frequency : step_ms;
    if (elapsed_ms >= step_ms) break;
  }
  start = now;
  return int(elapsed_ms);
}

}  // namespace

sbyte QPXVideo::loadPalette(const char* name, int slot) {
  if (slot < 0 || slot >= kPaletteSlots || !name) return 0;
  if (slot == 0) {
    // A name that does not fit is not remembered (a cut one would name
    // another file): a gamma change then re-sends slot 0 as it is.
    if (std::strlen(name) < sizeof paletteName) {
      std::memcpy(paletteName, name, std::strlen(name) + 1);
    } else {
      paletteName[0] = 0;
    }
  }
  SystemFile f(name);
  QPXFile* file = f.file();
  if (!file) return 0;
  byte* p = palettes[slot];
  if (file->read(p, 3, 256) != 256) return 0;
  for (byte& b : palettes[slot]) {
    const float v = float(b >> 2) * gamma;
    b = v > 63.0f ? 63 : (v > 0.0f ? byte(v) : 0);  // NaN gives 0
  }
  return sbyte(0xFF);
}

sbyte QPXVideo::loadPaletteShades(const char* name) {
  if (!name) return 0;
  if (!ReadTable(name, "DRK", shadeDark)) return 0;
  if (!ReadTable(name, "LHT", shadeLight)) return 0;
  return sbyte(0xFF);
}

void QPXVideo::setPalette(int slot) {
  if (slot < 0 || slot >= kPaletteSlots) return;  // no such slot: nothing sent
  ::setPalette(0, 256, palettes[slot]);
}

sbyte getPalette(byte* palette) {
  if (palette) std::memcpy(palette, QPXVideo::hardwarePalette, sizeof QPXVideo::hardwarePalette);
  return sbyte(0xFF);
}

void QPXVideo::SetGammaCorrection(float factor) {
  gamma = factor;
  if (paletteName[0]) {
    char name[sizeof paletteName];
    std::memcpy(name, paletteName, sizeof name);
    loadPalette(name, 0);
  }
  ::setPalette(0, 256, palettes[0]);
}

void QPXVideo::FadeOut(int duration_ms, HSimple<unsigned char> palette, int (*callback)(int)) {
  if (!palette.isSet()) return;
  const int step_ms = duration_ms >> 6;
  std::int64_t frequency = 0, start = 0;
  qpx::pc::QueryPerformanceFrequency(&frequency);
  qpx::pc::QueryPerformanceCounter(&start);
  byte work[kPaletteBytes];
  for (int i = 0; i < 63; ++i) {
    const byte* src = palette.ptr();  // the callback may move the block
    for (int k = 0; k < kPaletteBytes; ++k) work[k] = src[k] > i ? byte(src[k] - i) : 0;
    const int took = WaitStep(frequency, start, step_ms);
    if (callback) callback(took);
    DriverSetPalette()(0, 256, work);
    if (i == 0) disableLowerBar();
  }
  std::memset(work, 0, sizeof work);
  DriverSetPalette()(0, 256, work);
}

void QPXVideo::FadeIn(int duration_ms, HSimple<unsigned char> palette, int (*callback)(int)) {
  if (!palette.isSet()) return;
  byte work[kPaletteBytes] = {};
  DriverSetPalette()(0, 256, work);
  disableLowerBar();
  if (refresh) refresh();
  const int step_ms = duration_ms >> 6;
  std::int64_t frequency = 0, start = 0;
  qpx::pc::QueryPerformanceFrequency(&frequency);
  qpx::pc::QueryPerformanceCounter(&start);
  // Taken once: the fade's caller keeps the palette in place meanwhile.
  QPXSwapGuard guard(palette);
  const byte* src = palette.ptr();
  for (int s = 63; s >= 1; --s) {
    for (int k = 0; k < kPaletteBytes; ++k) work[k] = src[k] > s ? byte(src[k] - s) : 0;
    const int took = WaitStep(frequency, start, step_ms);
    if (callback) callback(took);
    DriverSetPalette()(0, 256, work);
  }
  ::setPalette(0, 256, src);
}

void QPXVideo::putShadedBar(sdword x, sdword y, sdword width, sdword height, sbyte shade) {
  Target t;
  Box b;
  if (width <= 0 || height <= 0 || !shadeDark || !shadeLight) return;
  if (!GetTarget(t) || !ClipBox(t, x, y, width, height, b)) return;
  // One table row serves the whole bar.
  const byte* table = shade > 0 ? shadeDark + (shade - 1) : shadeLight - shade;
  for (i64 r = b.y0; r < b.y1; ++r) {
    byte* p = t.row(r);
    for (i64 c = b.x0; c < b.x1; ++c) p[c] = table[p[c] * 64];
  }
}

void QPXVideo::putShadedImage(sdword x, sdword y, HClass<Bitmap> bitmap) {
  Target t;
  Image img;
  if (!shadeDark || !shadeLight || !GetTarget(t) || !GetImage(bitmap.handle, img)) return;
  Box b;
  const i64 px = x - img.hotX, py = y - img.hotY;
  if (!ClipBox(t, px, py, img.width, img.height, b)) return;
  const i64 sx = b.x0 - (px + t.offX), sy = b.y0 - (py + t.offY);
  for (i64 r = b.y0; r < b.y1; ++r) {
    const byte* s = img.pixels + (sy + r - b.y0) * img.width + sx;
    byte* d = t.row(r);
    for (i64 c = b.x0; c < b.x1; ++c, ++s) {
      if (*s) d[c] = QPXShade(d[c], sbyte(*s));
    }
  }
}
