// The video core: driver binding, the screen bitmap, bring-up and shut-down.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "extender/extender.h"
#include "screen_raw.h"

using namespace qpx::graf;

namespace {

// No-op defaults for the driver entry points that callers use without a null test. The entry
// points with no such default are null while no driver is bound.
void NopSetPalette(word, word, const byte*) {}
sbyte NopWinEvent(unsigned, unsigned, word, unsigned) { return 0; }
void NopLowerBar() {}
void PaletteWrapper(word first, word count, const byte* colours);

// One driver kept loaded ahead of use. The name is the expanded device name, which
// setGraphicsDriver compares exactly; library means something only while name is set.
struct Preloaded {
  char* name;  // temporary heap, null when the slot is empty
  std::uintptr_t library;
};

// Library handle of the bound driver, 0 when there is none. A preload slot may hold the same
// handle, so ReleaseDriver asks IsPreloaded before unloading it.
constinit std::uintptr_t g_driver = 0;
constinit Preloaded g_preloaded[4] = {};
// Pixels the screen block has room for, header not counted. It does not shrink on a mode change:
// going from 640 x 480 to 320 x 200 leaves it at 307,200, so going back needs no new block. Zero
// makes the next MakeScreen allocate.
constinit dword g_capacity = 0;
constinit QPXDrvSetPalette g_driverSetPalette = NopSetPalette;
constinit QPXDrvShake g_driverShake = nullptr;

void Say(const char* text) { std::cout << text << std::flush; }

}  // namespace

// --- exported state ----------------------------------------------------------------

constinit byte* videoMemory = nullptr;
constinit sdword scrWidth = 0;
constinit sdword scrHeight = 0;
constinit QPXDrvRefresh refresh = nullptr;
constinit QPXDrvSetMode setVideoMode = nullptr;
constinit QPXDrvSetMode setTextMode = nullptr;
// Usable before any bind: the copy is kept and nothing is shown.
constinit QPXDrvSetPalette setPalette = PaletteWrapper;
constinit QPXDrvLowerBar enableLowerBar = NopLowerBar;
constinit QPXDrvLowerBar disableLowerBar = NopLowerBar;
constinit QPXDrvWinEvent QPXVideoWinEvent = NopWinEvent;
constinit HClass<Point> polyBuffer;
constinit HClass<Point> gouraudBuffer;
constinit byte hazeLevel = 0;
constinit byte nightLevel = 0;

// A marker that change compares by address. Null could not serve, because it already asks for the
// configured setting.
const char* const QPXVideo::kLeaveAsIs = reinterpret_cast<const char*>(std::intptr_t(-1));
constinit sdword* QPXVideo::lineOff = nullptr;
constinit byte* QPXVideo::maxVideoMemory = nullptr;
// 0xFF from the last step of a successful init until deinit, otherwise 0. Both deinit and the
// unload hook at the end do nothing while it is 0.
constinit sbyte QPXVideo::graphOn = 0;
constinit byte* QPXVideo::shadeDark = nullptr;
constinit byte* QPXVideo::shadeLight = nullptr;
constinit byte QPXVideo::palettes[kPaletteSlots][kPaletteBytes] = {};
constinit byte QPXVideo::hardwarePalette[kPaletteBytes] = {};
constinit char QPXVideo::paletteName[32] = {};
constinit float QPXVideo::gamma = 1.0f;
constinit QPXVideoStatistics QPXVideo::statistics = {};

namespace {

void PaletteWrapper(word first, word count, const byte* colours) {
  // The copy holds 256 entries; a run past its end is cut there (the driver
  // still gets the whole call).
  const dword start = dword(first) * 3;
  if (colours && start < sizeof QPXVideo::hardwarePalette) {
    // With first = 250 and count = 10, start is 750 and only 768 - 750 = 18 bytes, six entries,
    // are copied.
    const dword n = std::min<dword>(dword(count) * 3, sizeof QPXVideo::hardwarePalette - start);
    // memmove, because colours may point into hardwarePalette itself, for instance when a caller
    // shows the kept copy again.
    std::memmove(QPXVideo::hardwarePalette + start, colours, n);
  }
  g_driverSetPalette(first, count, colours);
}

bool IsPreloaded(std::uintptr_t library) {
  for (const Preloaded& p : g_preloaded) {
    if (p.name && p.library == library) return true;
  }
  return false;
}

// Forgets the bound driver: unloads it unless a preload slot still holds it,
// and takes its entry points away so nothing calls into an unloaded library.
void ReleaseDriver() {
  if (!g_driver) return;
  if (!IsPreloaded(g_driver)) qpx::pc::FreeLibrary(g_driver);
  g_driver = 0;
  refresh = nullptr;
  setVideoMode = nullptr;
  setTextMode = nullptr;
  // The public setPalette is left alone: it points at PaletteWrapper, which outlives the driver,
  // so changing the target behind it is enough.
  g_driverSetPalette = NopSetPalette;
  g_driverShake = nullptr;
  QPXVideoWinEvent = NopWinEvent;
  enableLowerBar = NopLowerBar;
  disableLowerBar = NopLowerBar;
}

// Wraps the handle as it is now. After an allocation has changed the handle it must be called
// again, as PushWholeScreen does.
HClass<Bitmap> ScreenAsBitmap() { return HClass<Bitmap>(QPXBitmap::Screen.handle); }

void WriteScreenHeader(byte* b) {
  Put32(b, kOffWidth, scrWidth);
  Put32(b, kOffHeight, scrHeight);
  Put32(b, kOffHotX, 0);
  Put32(b, kOffHotY, 0);
  // Only the low five bits are replaced by the width code; the other flags survive. A fresh block
  // therefore needs its flags zeroed before this call, or leftover memory would be kept as flags.
  Put16(b, kOffFlags, word((Get16(b, kOffFlags) & ~0x1Fu) | WidthCode(scrWidth)));
}

void PushWholeScreen() {
  // Right and bottom are the full width and height, not the last pixel, so scrWidth and scrHeight
  // must be set first.
  const QPXClipRgn whole{0, 0, scrWidth, scrHeight, 0, 0, QPX_NULL_HANDLE};
  pushClipRgn(ScreenAsBitmap(), whole);
}

// The screen bitmap in the size the driver reported; false when it cannot
// be made (the size is not a usable screen).
bool MakeScreen() {
  InvalidateTarget();
  // Multiplied in 64 bits so that a large size cannot wrap past the limit. The limit of 2^30
  // pixels also keeps the row offsets of FillLineOffsets within a signed 32-bit value.
  const unsigned long long pixels = (unsigned long long)scrWidth * (unsigned long long)scrHeight;
  if (scrWidth <= 0 || scrHeight <= 0 || pixels > 0x40000000ull) return false;
  HClass<Bitmap> screen = ScreenAsBitmap();
  // Too small or no block: allocate, fill in a whole header and publish the new pixel address.
  // Otherwise the block and videoMemory stay, and only the header and clip region follow the new
  // size.
  if (g_capacity < pixels) {
    if (screen.isSet()) popClipRgn(screen);
    const dword size = dword(pixels) + kHeaderSize;
    if (QPXBitmap::Screen.isValid()) {
      QPXMemHandles::ReallocPtr(QPXBitmap::Screen.handle, size);
    } else {
      QPXMemHandles::MallocPtr(QPXBitmap::Screen.handle, size);
    }
    byte* b = ScreenBlock();
    if (!b) return false;
    QPXMem::SetPtrData(b, "QPXBitmap::Create");
    Put16(b, kOffAttach, QPX_NULL_HANDLE);
    Put16(b, kOffFlags, 0);
    WriteScreenHeader(b);
    // videoMemory holds a raw address into this block, so the movable mark is cleared before that
    // address is taken.
    QPXMem::ClrMovable(HAny<void>(QPXBitmap::Screen.handle));
    PushWholeScreen();
    videoMemory = ScreenBlock() + kHeaderSize;
    g_capacity = dword(pixels);
  } else {
    // The region on top still describes the previous size; it is replaced rather than stacked
    // upon.
    if (getClipRgn(screen)) popClipRgn(screen);
    WriteScreenHeader(ScreenBlock());
    PushWholeScreen();
  }
  return true;
}

// Clip regions go first, while the handle still names the bitmap. Clearing videoMemory and
// g_capacity with the handle makes the next MakeScreen start from nothing.
void ReleaseScreen() {
  InvalidateTarget();
  HClass<Bitmap> screen = ScreenAsBitmap();
  while (getClipRgn(screen)) popClipRgn(screen);
  HAny<void> block(QPXBitmap::Screen.handle);
  block.release();
  QPXBitmap::Screen.handle = QPX_NULL_HANDLE;
  videoMemory = nullptr;
  g_capacity = 0;
}

// Expects g_driver to be set. Answers 0xFF only when the screen, the three required entry points
// and video mode 0 all work; otherwise the driver is released and g_driver is 0 again. The screen
// block is not freed on failure.
sbyte BindDriver() {
  auto hook = reinterpret_cast<QPXDrvHook>(qpx::pc::GetProcAddress(g_driver, "hookDevice"));
  if (!hook) {
    Say("Could not load HookFunction.\n");
    ReleaseDriver();
    return 0;
  }
  QPXClipRgn record{0, 0, 0, 0, 0, 0, QPX_NULL_HANDLE};
  // The driver reports its size through right and bottom of the record. It gets the address of
  // videoMemory, not its value, and this call comes before MakeScreen, which needs the size and
  // may store a new pixel address there.
  hook(&record, &videoMemory);
  scrWidth = record.right;
  scrHeight = record.bottom;
  // The result is kept for later instead of returning at once, so that missing entry points are
  // still reported.
  const bool screen_ok = MakeScreen();

  auto find = [](const char* entry) { return qpx::pc::GetProcAddress(g_driver, entry); };
  refresh = reinterpret_cast<QPXDrvRefresh>(find("refresh"));
  if (!refresh) Say("Could not link a required graphics service: 'refresh()'.\n");
  setVideoMode = reinterpret_cast<QPXDrvSetMode>(find("setVideoMode"));
  if (!setVideoMode) Say("Could not link a required graphics service: 'setVideoMode()'.\n");
  setTextMode = reinterpret_cast<QPXDrvSetMode>(find("setTextMode"));
  if (!setTextMode) Say("Could not link a required graphics service: 'setTextMode()'.\n");
  // From here on the entry points are optional: a missing one gets its no-op, or null for shake,
  // and does not fail the bind.
  if (auto p = reinterpret_cast<QPXDrvSetPalette>(find("setPalette"))) {
    g_driverSetPalette = p;
  } else {
    g_driverSetPalette = NopSetPalette;
  }
  auto win = reinterpret_cast<QPXDrvWinEvent>(find("winEvent"));
  QPXVideoWinEvent = win ? win : NopWinEvent;
  auto on = reinterpret_cast<QPXDrvLowerBar>(find("enableLowerBar"));
  enableLowerBar = on ? on : NopLowerBar;
  auto off = reinterpret_cast<QPXDrvLowerBar>(find("disableLowerBar"));
  disableLowerBar = off ? off : NopLowerBar;
  g_driverShake = reinterpret_cast<QPXDrvShake>(find("shake"));
  setPalette = PaletteWrapper;

  if (refresh && setVideoMode && setTextMode && videoMemory && screen_ok) {
    if (setVideoMode(0)) return sbyte(0xFF);
    Say("Unable to initialize the correct video mode.");
  } else {
    Say("Graphic Driver initialization failed.\n");
    std::cout << "Video Mem: " << static_cast<const void*>(videoMemory) << std::endl;
  }
  ReleaseDriver();
  return 0;
}

// Why a driver did not load: missing, or there but too big.
void DiagnoseLoadFailure(const char* name, const char* device) {
  // SearchPath is steered by putting PATH into the global AppendPath for the length of this check,
  // so the old contents are saved here and must be put back before returning.
  char saved[sizeof QPXSystem::AppendPath];
  std::memcpy(saved, QPXSystem::AppendPath, sizeof saved);
  const char* path = std::getenv("PATH");
  std::snprintf(QPXSystem::AppendPath, sizeof QPXSystem::AppendPath, "%s", path ? path : "");
  bool found = false;
  QPXDiskFile file;
  if (file.open(device, QPX_FILE_READ)) {
    found = true;
  } else {
    // Room for a 1,024-character directory and a 512-character name. Being static, it is shared by
    // all calls.
    static char resolved[1024 + 512];
    if (QPXSystem::SearchPath(resolved, device) && file.open(resolved, QPX_FILE_READ)) {
      found = true;
    }
  }
  if (found) file.close();
  std::memcpy(QPXSystem::AppendPath, saved, sizeof saved);
  std::cout << (found ? "Not enough memory to load graphics driver (" : "Cannot find graphics driver: '")
            << name << (found ? ").\n" : "'\n") << std::flush;
}

// Device names may expand to 511 characters (environment references).
constexpr dword kDeviceNameSize = 512;

}  // namespace

// Prefers a preloaded library over loading one. It does not release a driver bound earlier;
// switchGraphicsDriver and QPXVideo::change do that before they call it.
sbyte setGraphicsDriver(const char* name) {
  if (!name) name = "";
  char device[kDeviceNameSize];
  QPXSystem::AsDeviceName(device, name);
  std::uintptr_t library = 0;
  for (const Preloaded& p : g_preloaded) {
    if (p.name && std::strcmp(p.name, device) == 0) {
      library = p.library;
      break;
    }
  }
  if (!library) {
    library = qpx::pc::LoadLibraryA(device);
    // LoadLibraryA reports failure with values below 32; folding them to 0 leaves one test for
    // "not loaded".
    if (library < 32) library = 0;
  }
  if (library) {
    g_driver = library;
    return BindDriver();
  }
  DiagnoseLoadFailure(name, device);
  return 0;
}

sbyte switchGraphicsDriver(const char* name) {
  if (g_driver) {
    popClipRgn(ScreenAsBitmap());
    ReleaseDriver();
  }
  setGraphicsDriver(name);
  // g_driver tells the outcome: it was cleared above, and stays or becomes 0 whether the load or
  // the bind fails.
  return g_driver ? sbyte(0xFF) : 0;
}

// Loads the library first and then looks for a free slot among the four. If none is free, or the
// name cannot be stored, the library is unloaded again and the answer is 0.
sbyte preloadGraphicsDriver(const char* name) {
  char device[kDeviceNameSize];
  QPXSystem::AsDeviceName(device, name ? name : "");
  std::uintptr_t library = qpx::pc::LoadLibraryA(device);
  if (library < 32) {
    std::cout << "Could not find graphics driver: '" << device << "'\n" << std::flush;
    return 0;
  }
  for (Preloaded& p : g_preloaded) {
    if (!p.name) {
      const std::size_t n = std::strlen(device) + 1;
      p.name = static_cast<char*>(QPXMEMTmp::Malloc(dword(n)));
      if (!p.name) break;
      QPXMem::SetPtrData(p.name, "string");
      std::memcpy(p.name, device, n);
      p.library = library;
      return sbyte(0xFF);
    }
  }
  std::cout << "Could not add graphics driver: '" << device << "'\n" << std::flush;
  qpx::pc::FreeLibrary(library);
  return 0;
}

sbyte QPXVideo::preload(const char* driver) {
  // Declared outside the if because driver may point into it until the call below.
  char configured[80];
  if (!driver) {
    QPXSystem::GetRegistryString("graphics", "MCGA.DRV", configured, sizeof configured);
    driver = configured;
  }
  return preloadGraphicsDriver(driver);
}

// Releases what an earlier run left before allocating, so it can be called repeatedly. It ends
// with no screen block; the next driver bind makes one.
sbyte initGraphicsData() {
  HAny<Point>(polyBuffer.handle).release();
  QPXMemHandles::MallocPtr(polyBuffer.handle, QPXVideo::kSpanBufferSize);
  if (void* p = polyBuffer.ptr()) QPXMem::SetPtrData(p, "polyBuffer");
  HAny<Point>(gouraudBuffer.handle).release();
  QPXMemHandles::MallocPtr(gouraudBuffer.handle, QPXVideo::kSpanBufferSize);
  if (void* p = gouraudBuffer.ptr()) QPXMem::SetPtrData(p, "gouraudBuffer");
  g_capacity = 0;
  videoMemory = nullptr;
  InvalidateTarget();
  if (QPXBitmap::Screen.isValid()) ReleaseScreen();
  return sbyte(0xFF);
}

void deinitGraphics() {
  for (Preloaded& p : g_preloaded) {
    if (!p.name) continue;
    // The bound driver is skipped here: once its slot is cleared, ReleaseDriver below unloads it.
    // Freeing it here too would unload it twice, and before setTextMode is called in it.
    if (p.library != g_driver) qpx::pc::FreeLibrary(p.library);
    QPXMEMTmp::Free(p.name);
    p = Preloaded{};
  }
  if (g_driver) {
    if (setTextMode) setTextMode(0);
    popClipRgn(ScreenAsBitmap());
    ReleaseDriver();  // no slot holds it any more: unloaded
  }
  if (videoMemory) ReleaseScreen();
  HAny<Point> poly(polyBuffer.handle);
  poly.release();
  polyBuffer.handle = QPX_NULL_HANDLE;
  HAny<Point> gouraud(gouraudBuffer.handle);
  gouraud.release();
  gouraudBuffer.handle = QPX_NULL_HANDLE;
}

namespace qpx::graf {
// Fonts (graphics/src/font*.cpp); answer the slot index or -1.
sdword LoadSystemFont(const char* name);
void SelectFirstFont();
void UnloadAllFonts();
}  // namespace qpx::graf

namespace {

// Text that does not begin with a number gives a gamma of 0, since strtod answers 0 for it.
void ReadGamma() {
  char text[32];
  QPXSystem::GetRegistryString("GammaCorr", "1.0", text, sizeof text);
  QPXVideo::gamma = float(std::strtod(text, nullptr));
}

// For a palette named by the caller, failing to load the shades is tolerated; for the configured
// palette it counts as failure.
sbyte LoadConfiguredPalette(const char* name) {
  if (name) {
    if (!QPXVideo::loadPalette(name, 0)) return 0;
    QPXVideo::loadPaletteShades(name);
    return sbyte(0xFF);
  }
  char configured[80];
  QPXSystem::GetRegistryString("palette", "standard.pal", configured, sizeof configured);
  if (!QPXVideo::loadPalette(configured, 0)) return 0;
  return QPXVideo::loadPaletteShades(configured) ? sbyte(0xFF) : sbyte(0);
}

sbyte LoadFont(const char* name) {
  char configured[80];
  if (!name) {
    QPXSystem::GetRegistryString("font", "standard.fnt", configured, sizeof configured);
    name = configured;
  }
  return LoadSystemFont(name) == -1 ? sbyte(0) : sbyte(0xFF);
}

// Writes scrHeight + 1 entries, so lineOff must have been sized for that. At 320 x 200,
// lineOff[200] is 64,000, the offset just past the picture, and maxVideoMemory is videoMemory +
// 63,999, the last pixel.
void FillLineOffsets() {
  for (sdword i = 0; i <= scrHeight; ++i) QPXVideo::lineOff[i] = i * scrWidth;
  QPXVideo::maxVideoMemory = videoMemory + std::ptrdiff_t(scrWidth) * scrHeight - 1;
}

}  // namespace

// The driver comes first because the later steps use the screen size, videoMemory and refresh that
// binding sets. The first failing step returns 0 and leaves the earlier ones in place.
sbyte QPXVideo::init(const char* driver, const char* palette, const char* font) {
  initGraphicsData();
  statistics = {};
  ReadGamma();
  // A second init after a failed one finds the tables of the first.
  if (shadeDark) QPXMEMTmp::FreeVolatile(shadeDark);
  if (shadeLight) QPXMEMTmp::FreeVolatile(shadeLight);
  shadeDark = static_cast<byte*>(QPXMEMTmp::Malloc(kShadeTableSize));
  if (shadeDark) QPXMem::SetPtrData(shadeDark, "shadeDark");
  shadeLight = static_cast<byte*>(QPXMEMTmp::Malloc(kShadeTableSize));
  if (shadeLight) QPXMem::SetPtrData(shadeLight, "shadeLight");

  char configured[80];
  if (!driver) {
    QPXSystem::GetRegistryString("graphics", "mcga.drv", configured, sizeof configured);
    driver = configured;
  }
  if (!setGraphicsDriver(driver)) return 0;
  if (!LoadFont(font)) return 0;
  SelectFirstFont();
  if (!LoadConfiguredPalette(palette)) return 0;
  ::setPalette(0, 256, palettes[0]);
  // Fills the whole screen with colour index 1, then has the driver show it.
  std::memset(videoMemory, 1, std::size_t(scrWidth) * std::size_t(scrHeight));
  refresh();
  if (lineOff) QPXMEMTmp::FreeVolatile(lineOff);
  lineOff = static_cast<sdword*>(QPXMEMTmp::Malloc(dword(scrHeight + 1) * 4));
  if (!lineOff) return 0;
  QPXMem::SetPtrData(lineOff, "lineOff");
  FillLineOffsets();
  graphOn = sbyte(0xFF);
  return sbyte(0xFF);
}

// Each argument has three forms: kLeaveAsIs keeps the present one, null takes the configured one,
// anything else is a name. The palette is sent again and the row offsets are rebuilt in every
// successful call, as a new driver may have brought another screen size.
sbyte QPXVideo::change(const char* driver, const char* palette, const char* font) {
  if (driver != kLeaveAsIs) {
    char configured[80];
    if (!driver) {
      QPXSystem::GetRegistryString("graphics", "mcga.drv", configured, sizeof configured);
      driver = configured;
    }
    if (g_driver) {
      popClipRgn(ScreenAsBitmap());
      ReleaseDriver();
    }
    setGraphicsDriver(driver);
    if (!g_driver) return 0;
  }
  if (font != kLeaveAsIs && !LoadFont(font)) return 0;
  SelectFirstFont();
  if (palette != kLeaveAsIs && !LoadConfiguredPalette(palette)) return 0;
  ::setPalette(0, 256, palettes[0]);
  // Held in a separate variable so that a failed reallocation does not overwrite lineOff with
  // null.
  void* grown = QPXMEMTmp::Realloc(lineOff, dword(scrHeight + 1) * 4);
  if (!grown) return 0;
  lineOff = static_cast<sdword*>(grown);
  FillLineOffsets();
  return sbyte(0xFF);
}

// Does nothing unless init completed, which also makes a second call harmless. Clearing graphOn
// keeps the unload hook from acting afterwards.
void QPXVideo::deinit() {
  if (!graphOn) return;
  UnloadAllFonts();
  QPXMEMTmp::FreeVolatile(shadeDark);
  QPXMEMTmp::FreeVolatile(shadeLight);
  QPXMEMTmp::FreeVolatile(lineOff);
  deinitGraphics();
  maxVideoMemory = nullptr;
  graphOn = 0;
}

// Rereads gamma as well as zeroing the counters, so a changed setting is picked up without a new
// init.
void QPXVideo::initStat() {
  statistics = {};
  ReadGamma();
}

void QPXVideo::getStat(QPXVideoStatistics* s) {
  if (s) *s = statistics;
}

void QPXVideo::Shake(int lines) {
  if (g_driverShake) g_driverShake(lines);
}

namespace qpx::graf {
// Hands out the driver's own entry, not PaletteWrapper: a call through it does not update
// hardwarePalette. The pointer is stale once the driver is released.
QPXDrvSetPalette DriverSetPalette() { return g_driverSetPalette; }
}  // namespace qpx::graf

// Leaving the display in a graphics mode would leave the console unusable.
__attribute__((destructor)) static void LeaveGraphicsAtUnload() {
  // Acts only when deinit has not run. setTextMode is null when no driver is bound, for example
  // after a failed change.
  if (QPXVideo::graphOn && setTextMode) setTextMode(0);
}
