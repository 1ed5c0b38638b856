// qpxdemo: a small game loop over the libraries. It brings the system up from
// "oxa.ini" (library image "UFSMain", driver "graphics"), plays the start-up
// movie "intro.avi" when it lies beside the data (demo/intro.cpp), fades a scene in,
// animates it (bars, lines, boxes, a floor fill, flat and Gouraud polygons, a
// transparent sprite zoomed and rotated, shading, text, a smart line, a
// shake), fades out and takes everything down again, reporting any block it
// forgot to free.
//
//   qpxdemo [--frames N] [--seconds N] [--record FILE] [--play FILE]
//
// Input comes from the devices "oxa.ini" lists: Escape ends the demo, the
// arrow keys move the bouncing ball off its path and the mouse pointer
// carries it; typing "qpx" turns the sky red and back. --record writes the
// run's input to a script, --play plays one back in place of live input.
//
// In a window it runs until the window is closed, Escape is pressed or
// --seconds have passed; without one (QPX_DISPLAY=png or none) it draws
// --frames frames (default 300), and with png writes snapshots of a few of
// them. Frames are paced at 70 a second on the counter
// (QueryPerformanceCounter, the platform's clock) in a window and under
// QPX_CLOCK=virtual, where a headless run is the same every time, sound
// included. The mouse pointer (INT 33h) is drawn as a cross. Installed, it finds
// the package's system.ufs by itself when no "oxa.ini" names an image.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "Evt_qv9m.h"
#include "grafqv9m.h"
#include "intro.h"
#include "Mathqv9m.h"
#include "snd_qv9m.h"
#include "clock/clock.h"
#include "extender/extender.h"
#include "host/display.h"

namespace {

// Colours of the standard palette (graf/palette_layout.h).
using QPXPalette::kBlue;
using QPXPalette::kBrown;
using QPXPalette::kCyan;
using QPXPalette::kGreen;
using QPXPalette::kMagenta;
using QPXPalette::kRed;
using QPXPalette::kYellow;

constexpr sdword kTurn = 65536;  // binary angle of the blits
constexpr int kHorizon = 104;

struct Options {
  long frames = 300;
  double seconds = 0;  // 0: until the window closes
  const char* record = nullptr;
  const char* play = nullptr;
};

bool ParseCount(const char* s, long& out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (!s[0] || *end || v <= 0) return false;
  out = v;
  return true;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    long v = 0;
    if (!std::strcmp(argv[i], "--frames") && has_value && ParseCount(argv[i + 1], v)) {
      o.frames = v;
      ++i;
    } else if (!std::strcmp(argv[i], "--seconds") && has_value && ParseCount(argv[i + 1], v)) {
      o.seconds = double(v);
      ++i;
    } else if ((!std::strcmp(argv[i], "--record") || !std::strcmp(argv[i], "--play")) &&
               has_value && argv[i + 1][0]) {
      (argv[i][2] == 'r' ? o.record : o.play) = argv[i + 1];
      ++i;
    } else {
      std::fprintf(stderr, "usage: qpxdemo [--frames N] [--seconds N] [--record FILE] [--play FILE]\n");
      return false;
    }
  }
  return true;
}

// The picture is shown at 4:3 whatever the mode, so a mode's pixels may be
// taller than wide (1.2 times in 640x400 and 320x200). Round things are
// drawn this many pixels high for every pixel of width: 0x10000 = square.
sdword Squash() { return sdword((long long)scrHeight * 4 * 0x10000 / (3LL * scrWidth)); }
sdword Tall(sdword width) { return sdword((long long)width * Squash() >> 16); }

// A ball n pixels wide with a dark rim and a light spot, as tall as makes it
// round on the screen; 0 around it is transparent.
HClass<QPXBitmap> MakeBall(int n) {
  const int rows = std::max(1, int(Tall(n)));
  HClass<QPXBitmap> b = QPXBitmap::Create(n, rows);
  if (!b.isSet()) return b;
  b->hotX = n / 2;
  b->hotY = rows / 2;
  byte* p = b->pixels();
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < n; ++x) {
      // Coordinates in ball widths, y stretched back to a circle.
      const int dx = 2 * x - (n - 1), dy = int((2LL * y - (rows - 1)) * 0x10000 / Squash());
      const int d2 = dx * dx + dy * dy;
      byte c = 0;
      if (d2 < n * n) {
        const int sx = dx + 10, sy = dy + 10;  // light from the upper left
        const int shade = 15 - std::min(15, (sx * sx + sy * sy) / 160);
        c = QPXRamp(kYellow, shade);
        if (d2 > (n - 4) * (n - 4)) c = QPXRamp(kBrown, 3);
      }
      p[y * n + x] = c;
    }
  return b;
}

// A pinwheel of four blades for the rotating blit: a rotation turns the
// mode's pixels, not the screen's, so nothing round is asked of it.
HClass<QPXBitmap> MakePinwheel() {
  constexpr int n = 32;
  HClass<QPXBitmap> b = QPXBitmap::Create(n, n);
  if (!b.isSet()) return b;
  b->hotX = n / 2;
  b->hotY = n / 2;
  byte* p = b->pixels();
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const int dx = 2 * x - (n - 1), dy = 2 * y - (n - 1);
      const int d2 = dx * dx + dy * dy;
      // Each quadrant holds one blade: the half of it on one side of its
      // diagonal, cyan and red in turn.
      const bool even = (dx > 0) == (dy > 0);
      const bool blade = even ? std::abs(dx) > std::abs(dy) : std::abs(dy) > std::abs(dx);
      byte c = 0;
      if (d2 < n * n && d2 > 16 && blade)
        c = QPXRamp(even ? kCyan : kRed, 4 + 10 * std::max(std::abs(dx), std::abs(dy)) / n);
      p[y * n + x] = c;
    }
  return b;
}

// A 64 x 64 chequer of two ramps, each square shaded toward its middle.
HClass<QPXBitmap> MakeFloorTexture() {
  HClass<QPXBitmap> b = QPXBitmap::Create(64, 64);
  if (!b.isSet()) return b;
  byte* p = b->pixels();
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const bool dark = ((x >> 4) ^ (y >> 4)) & 1;
      const int edge = std::min(std::min(x & 15, 15 - (x & 15)), std::min(y & 15, 15 - (y & 15)));
      const int step = std::min(edge * 2, 15);
      p[y * 64 + x] = dark ? QPXRamp(kGreen, step) : QPXGrey(16 + step);
    }
  return b;
}

// The far floor melts into the haze above the horizon: an ordered dither
// that covers all of the first row and none of the last, the floor between
// the dots lightened the more the nearer the horizon, so that the
// texture's finest (and most flickering) rows never show.
void FadeIntoSky(sdword from, sdword rows, byte haze) {
  static const byte kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  for (sdword r = 0; r < rows; ++r) {
    const sdword y = from + r;
    if (y < 0 || y >= scrHeight) continue;
    const int cover = 16 - int(16 * r / rows);  // of 16 pixels in a 4 x 4 cell
    const sbyte lighten = sbyte(-(40 * (rows - r) / rows));
    byte* row = videoMemory + QPXVideo::lineOff[y];
    for (sdword x = 0; x < scrWidth; ++x)
      row[x] = kBayer[y & 3][x & 3] < cover ? haze : QPXShade(row[x], lighten);
  }
}

// A triangle shaded across its corners: colours are 16.16 steps above
// defaultColor. Corners in any order; the polygon scanner's globals are set
// for the fill.
void GouraudTriangle(Point a, sdword ca, Point b, sdword cb, Point c, sdword cc, byte base) {
  struct V {
    Point p;
    sdword c;
  } v[3] = {{a, ca}, {b, cb}, {c, cc}};
  if (v[1].p.y < v[0].p.y) std::swap(v[0], v[1]);
  if (v[2].p.y < v[1].p.y) std::swap(v[1], v[2]);
  if (v[1].p.y < v[0].p.y) std::swap(v[0], v[1]);
  const V& top = v[0];
  const V& mid = v[1];
  const V& bot = v[2];
  if (bot.p.y == top.p.y) return;
  polyMinY = top.p.y;
  polyMaxY = bot.p.y;
  polyHeight = bot.p.y - top.p.y;
  polyStartIndex = top.p.y;
  polyStopIndex = bot.p.y;
  // Which side the middle corner is on: where the long edge passes its row.
  const long long cross = (long long)(bot.p.x - top.p.x) * (mid.p.y - top.p.y) -
                          (long long)(mid.p.x - top.p.x) * (bot.p.y - top.p.y);
  const byte long_side = cross < 0 ? 0 : 1;
  const byte short_side = byte(1 - long_side);
  scanSideGouraud(top.p.x, top.p.y, top.c, bot.p.x, bot.p.y, bot.c, long_side);
  scanSideGouraud(top.p.x, top.p.y, top.c, mid.p.x, mid.p.y, mid.c, short_side);
  scanSideGouraud(mid.p.x, mid.p.y, mid.c, bot.p.x, bot.p.y, bot.c, short_side);
  defaultColor = base;
  fillPolyGouraud();
}

sdword Sin(sdword angle, sdword radius) { return sdword((long long)iSin(angle) * radius >> 20); }
sdword Cos(sdword angle, sdword radius) { return sdword((long long)iCos(angle) * radius >> 20); }

// What the player did, as the demo's event handler saw it.
constexpr dword kCheatEvent = 0x40000001;
struct Input {
  int vx = 0, vy = 0;  // arrows held
  int dx = 0, dy = 0;  // the ball's offset from its path
  bool pointer = false;
  int px = 0, py = 0;  // the mouse pointer, once it has moved
  bool cheat = false;
  int ball_x = 0;          // where the ball was last drawn
  bool key_struck = false;  // a key went down since the last frame
};
Input g_input;

sbyte DemoEvents(unsigned type, unsigned data1, unsigned) {
  Input& in = g_input;
  if (QPXIsKeyEvent(type) && QPXIsPress(type)) in.key_struck = true;
  switch (type) {
    case QPX_EV_QUIT_KEY: QPXEvent::Trigger(QPX_EV_QUIT, 0, 0); break;
    case QPXKeyPress(QPX_KEY_LEFT): in.vx = -1; break;
    case QPXKeyPress(QPX_KEY_RIGHT): in.vx = 1; break;
    case QPXKeyPress(QPX_KEY_UP): in.vy = -1; break;
    case QPXKeyPress(QPX_KEY_DOWN): in.vy = 1; break;
    case QPXKeyRelease(QPX_KEY_LEFT):
    case QPXKeyRelease(QPX_KEY_RIGHT): in.vx = 0; break;
    case QPXKeyRelease(QPX_KEY_UP):
    case QPXKeyRelease(QPX_KEY_DOWN): in.vy = 0; break;
    case QPX_EV_POINTER_MOVED:
      in.pointer = true;
      in.px = QPXPointerX(data1);
      in.py = QPXPointerY(data1);
      break;
    case kCheatEvent: in.cheat = !in.cheat; break;
    case QPX_EV_FRAME_END:
      in.dx += 4 * in.vx;
      in.dy += 4 * in.vy;
      break;
    default: break;
  }
  return 1;
}

class Scene {
 public:
  bool init() {
    ball_ = MakeBall(32);
    pinwheel_ = MakePinwheel();
    floor_ = MakeFloorTexture();
    return ball_.isSet() && pinwheel_.isSet() && floor_.isSet();
  }
  void free() {
    smart_.free();
    ball_.destroy();
    pinwheel_.destroy();
    floor_.destroy();
  }

  // One frame into the back buffer; the smart line is left drawn.
  void draw(long t) {
    const sdword w = scrWidth, h = scrHeight;
    const sdword horizon = kHorizon * h / 200;
    // Sky: bands of the blue ramp (red while the cheat is on), lighter toward
    // the horizon, where the haze begins.
    const QPXPalette::Ramp sky = g_input.cheat ? kRed : kBlue;
    const byte haze = QPXRamp(sky, 13);
    for (int i = 0; i < 16; ++i)
      putBar(0, horizon * i / 16, w, horizon / 16 + 1, QPXRamp(sky, 2 + i * 11 / 15));

    // Floor: the lower part of the screen as one polygon, filled in
    // perspective while the viewer turns and moves, fading into the haze.
    std::uint8_t quad[sizeof(Poly) + 4 * sizeof(Point)];
    Poly* floor = reinterpret_cast<Poly*>(quad);
    floor->n = 4;
    floor->vertices[0] = {0, horizon + 1};
    floor->vertices[1] = {w, horizon + 1};
    floor->vertices[2] = {w, h};
    floor->vertices[3] = {0, h};
    scanPoly(floor);
    const sdword view[3] = {sdword(t * 6), 160, sdword(t * 4)};
    bmpFloorFill(w / 2, horizon, view, AsBitmap(floor_), sdword(t * 96));
    putBar(0, horizon, w, 2, haze);
    FadeIntoSky(horizon + 2, h / 5, haze);

    // Sun: a flat (convex) polygon turning on itself.
    constexpr int kCorners = 8;
    std::uint8_t sun_block[sizeof(Poly) + kCorners * sizeof(Point)];
    Poly* sun = reinterpret_cast<Poly*>(sun_block);
    sun->n = kCorners;
    const sdword sx = w - w / 6, sy = horizon / 3;
    for (int i = 0; i < kCorners; ++i) {
      const sdword a = sdword(t * 300 + i * kTurn / kCorners);
      const sdword r = w / 14;
      sun->vertices[i] = {sx + Cos(a, r), sy - Sin(a, Tall(r))};
    }
    defaultColor = QPXRamp(kYellow, 12);
    putPolyCounterClockwise(sun);

    // A Gouraud triangle swinging about.
    const sdword gx = w / 4, gy = horizon / 2 + h / 10;
    const sdword ga = sdword(t * 500);
    GouraudTriangle({gx + Cos(ga, h / 5), gy - Sin(ga, h / 7)}, 0,
                    {gx + Cos(ga + kTurn / 3, h / 5), gy - Sin(ga + kTurn / 3, h / 7)}, 15 << 16,
                    {gx + Cos(ga + 2 * kTurn / 3, h / 5), gy - Sin(ga + 2 * kTurn / 3, h / 7)}, 7 << 16,
                    QPXRamp(kMagenta, 0));

    // Lines: a fan from the lower left corner.
    for (int i = 0; i < 12; ++i) {
      const sdword a = sdword(i * kTurn / 48 + (t * 200) % (kTurn / 48));
      putLine(0, h - 1, Cos(a, w), h - 1 - Sin(a, h), QPXRamp(kCyan, 4 + i));
    }

    // The sprite: bouncing at 1:1, then zoomed in and out, then rotating.
    sdword bx = w / 2 + Cos(sdword(t * 700), w / 3) + g_input.dx;
    sdword by = horizon + h / 6 - std::abs(Sin(sdword(t * 1100), h / 4)) + g_input.dy;
    if (g_input.pointer) {
      bx = g_input.px + g_input.dx;
      by = g_input.py + g_input.dy;
    }
    ball_->put({bx, by}, 1, AsBitmap(QPXBitmap::Screen));
    g_input.ball_x = bx;
    const unsigned scale = unsigned(0x10000 + Sin(sdword(t * 800), 0x9000));
    bmpZoomImage(w / 2, horizon / 2, AsBitmap(ball_), scale);
    bmpRotImage(w / 2 + w / 5, horizon + h / 4, AsBitmap(pinwheel_), sdword(t * 600), 0xC000);

    // A shadow under the bouncing ball, and a shaded panel.
    QPXVideo::putShadedBar(bx - 12, horizon + h / 6 + 14, 24, 5, 20);

    // The panel: a box with a frame, text in the engine font.
    const sdword px = 8, py = h - h / 4, pw = w / 2 - 16, ph = h / 5;
    QPXVideo::putShadedBar(px + 4, py + 4, pw, ph, 30);
    putBox(px, py, pw, ph, 0);
    putRectangle(px + 2, py + 2, pw - 4, ph - 4, QPXRamp(kRed, 10));
    // Centred text is centred on y as well.
    const sdword th = QPXFont::getHeight("Ag"), ty = py + 4 + th / 2;
    QPXFont::putFormatEx(px + pw / 2, ty, "qpx demo", QPXFont::kCentre | QPXFont::kShadowDownRight,
                         QPXRamp(kRed, 6), QPXGrey(14), QPXFont::getFont());
    char line[48];
    std::snprintf(line, sizeof line, "frame %ld", t);
    QPXFont::putFormat(px + pw / 2, ty + th + 2, line, QPXRamp(kBlue, 2),
                       QPXFont::kCentre);

    // A scanning beam that is taken away after each frame is shown.
    const sdword lx = sdword((t * 3) % w);
    smart_.draw(lx, 0, w - 1 - lx, h - 1, QPXRamp(kRed, 15));
  }

  void afterShow() { smart_.erase(); }

 private:
  HClass<QPXBitmap> ball_;
  HClass<QPXBitmap> pinwheel_;
  HClass<QPXBitmap> floor_;
  QPXSmartLine smart_;
};

// The demo's sounds ("hit", "key", "hum" in "/CDDATA/SOUNDS"): a hit each
// time the ball lands, a blip for each key struck and when the ground
// shakes, and an endless hum panned with the ball. Without a "DIGITAL" section in "oxa.ini" the sound
// system stays off and all of this is silent.
class DemoSound {
 public:
  void init() {
    if (!QPXSound::Init() && !QPXSound::On) return;  // false also when the index was written
    hit_ = QPXSound::GetSoundId(const_cast<char*>("hit"));
    key_ = QPXSound::GetSoundId(const_cast<char*>("key"));
    const int hum = QPXSound::GetSoundId(const_cast<char*>("hum"));
    if (hum >= 0 && hum != 0xFFFF) hum_ = QPXSound::Create(hum);
    if (hum_.isSet()) hum_->play();
    std::printf("qpxdemo: sound %s, %d sounds\n", QPXSound::On ? "on" : "off", int(QPXSound::NSounds));
  }
  // pan from -0x8000 (left) to 0x7FFF (right).
  void frame(bool landed, bool shake_starts, int pan) {
    if (!QPXSound::On) return;
    if (hum_.isSet()) hum_->setPan(pan);
    if (landed && hit_ >= 0) QPXSound::DelayPlay(hit_, 0, 0x6000, reinterpret_cast<void*>(std::intptr_t(pan)), Panned);
    if (shake_starts && key_ >= 0) QPXSound::Play(key_, 0x6000);
    QPXSound::Process(1);
  }
  void free() {
    if (hum_.isSet()) hum_->stop();
    hum_.destroy();
    QPXSound::Deinit();
  }

 private:
  static signed char Panned(QPXSound& play) {
    play.pan = int(reinterpret_cast<std::intptr_t>(play.userData));
    return 1;
  }
  int hit_ = -1;
  int key_ = -1;
  HClass<IQPXSound> hum_;
};

// The demo's music through the jukebox: "FANFARE.HMP" once, then
// "THEME.HMP" looping behind it. Without a "MIDI" section in "oxa.ini" music
// stays off.
class DemoMusic {
 public:
  void init() {
    if (!QPXMusic::Init() || !QPXMusic::IsOn()) return;
    QPXMusicJukeBox::Play("FANFARE.HMP", 0);
    QPXMusicJukeBox::Play("THEME.HMP", QPXMusicJukeBox::kLoop | QPXMusicJukeBox::kKeep);
    std::printf("qpxdemo: music on, %u songs queued\n", unsigned(QPXMusicJukeBox::Count()));
  }
  void frame() { QPXMusicJukeBox::Process(); }
  void free() { QPXMusic::Deinit(); }
};

// The keyboard and mouse as a DOS game reads them: INT 16h for keys (Escape
// ends the run), INT 33h for the pointer, drawn as a small cross.
struct Pointer {
  bool present = false;
  sdword x = 0, y = 0;
  bool pressed = false;
};

qpx::pc::RealModeRegs Int(std::uint8_t vector, std::uint32_t eax) {
  qpx::pc::RealModeRegs r{};
  r.eax = eax;
  qpx::pc::IssueRealModeInterrupt(vector, &r);
  return r;
}

bool EscapePressed() {
  bool escape = false;
  for (;;) {
    const qpx::pc::RealModeRegs look = Int(0x16, 0x0100);
    if (look.eflags & 0x40) break;  // ZF: no key waits
    const std::uint16_t key = std::uint16_t(Int(0x16, 0x0000).eax);
    if ((key >> 8) == 0x01) escape = true;
  }
  return escape;
}

Pointer ReadPointer() {
  Pointer p;
  const qpx::pc::RealModeRegs r = Int(0x33, 0x0003);
  p.present = true;
  // The mouse's virtual screen is 640 wide in every mode the demo uses.
  p.x = sdword(r.ecx & 0xFFFF) * scrWidth / 640;
  p.y = sdword(r.edx & 0xFFFF);
  p.pressed = (r.ebx & 1) != 0;
  return p;
}

void DrawPointer(const Pointer& p) {
  if (!p.present) return;
  const byte c = p.pressed ? QPXRamp(kRed, 15) : QPXGrey(31);
  putLine(p.x - 4, p.y, p.x + 4, p.y, c);
  putLine(p.x, p.y - 4, p.x, p.y + 4, c);
}

// The counter the game runs on (the platform's clock), in nanoseconds.
std::int64_t Counter() {
  std::int64_t t = 0;
  qpx::pc::QueryPerformanceCounter(&t);
  return t;
}

// Waits until the counter reaches `t`: the extender's Sleep for whole
// milliseconds, then the counter for the rest.
void WaitUntil(std::int64_t t) {
  for (std::int64_t now = Counter(); now < t; now = Counter()) {
    const std::int64_t ms = (t - now) / 1'000'000;
    if (ms > 0) qpx::pc::Sleep(std::uint32_t(ms));
  }
}

// A copy of palette slot 0 in a managed block, as the fades want it.
HSimple<unsigned char> PaletteCopy() {
  HSimple<unsigned char> p;
  if (p.resizeCount(QPXVideo::kPaletteBytes)) std::memcpy(p.ptr(), QPXVideo::palettes[0], QPXVideo::kPaletteBytes);
  return p;
}

// The installed demo finds the library image the package carries when no
// "oxa.ini" names one: <prefix>/share/qpx/system.ufs beside <prefix>/bin.
bool OpenInstalledImage() {
#if defined(QPX_DEMO_DATA_FROM_BIN)
  char configured[8] = {};
  QPXSystem::GetRegistryString("UFSMain", "", configured, sizeof configured);
  if (configured[0]) return false;  // the game's own choice stands
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  const std::filesystem::path image = exe.parent_path() / QPX_DEMO_DATA_FROM_BIN / "system.ufs";
  if (!std::filesystem::is_regular_file(image, ec)) return false;
  auto* lib = new QPXUFSLib;
  if (!lib) return false;
  if (!lib->open(image.c_str())) {
    delete lib;
    return false;
  }
  QPXUFSLib::Lib = HClass<QPXUFSLib>::adopt(lib);
  QPXMem::ClrMovable(HAny<void>(QPXUFSLib::Lib.handle));
  return true;
#else
  return false;
#endif
}

int Run(const Options& o) {
  QPXSystem::InitSystem("QPXDEMO");
  if (!QPXUFSLib::Init() && !OpenInstalledImage()) {
    std::fprintf(stderr, "qpxdemo: no library image (key \"UFSMain\" of oxa.ini)\n");
    QPXSystem::DeinitSystem();
    return 1;
  }
  if (QPXVideo::init(nullptr, nullptr, nullptr) != sbyte(0xFF)) {
    std::fprintf(stderr, "qpxdemo: the graphics driver did not start\n");
    QPXUFSLib::Lib.destroy();
    QPXSystem::DeinitSystem();
    return 1;
  }
  const bool windowed = std::strcmp(qpx::pc::host::DisplayName(), "sdl") == 0;
  // Pictures only where the display setting wants them: "none" means none.
  const bool snapshots = std::strcmp(qpx::pc::host::DisplayName(), "png") == 0;
  std::printf("qpxdemo: %dx%d, display \"%s\"\n", int(scrWidth), int(scrHeight),
              qpx::pc::host::DisplayName());

  // Input: the devices of "oxa.ini", the demo's handler, a cheat, a script.
  if (!QPXEvent::Init()) std::fprintf(stderr, "qpxdemo: a required input device did not start\n");
  QPXEvent::AddHandler(DemoEvents);
  QPXEvent::AddCheat("qpx", kCheatEvent, 0, 0);
  QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_X_RANGE, 0, unsigned(scrWidth - 1));
  QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_Y_RANGE, 0, unsigned(scrHeight - 1));
  if (o.record && !QPXEvent::RecordFile(o.record))
    std::fprintf(stderr, "qpxdemo: the script %s could not be created\n", o.record);
  if (o.play && !QPXEvent::PlayFile(o.play))
    std::fprintf(stderr, "qpxdemo: the script %s could not be opened\n", o.play);

  Scene scene;
  DemoSound sound;
  sound.init();
  PlayIntro();
  DemoMusic music;
  music.init();
  int status = 0;
  HSimple<unsigned char> palette = PaletteCopy();
  // The pointer is shown when a mouse driver answers its version query. Not
  // its reset: that would drop the event handler the mouse plug-in set.
  const bool mouse = (Int(0x33, 0x0024).ebx & 0xFFFF) != 0;
  if (!scene.init() || !palette.isSet()) {
    std::fprintf(stderr, "qpxdemo: out of memory\n");
    status = 1;
  } else {
    // Frames are paced at 70 a second on the counter in a window and under
    // the virtual clock (where waiting costs nothing); a headless run on the
    // real clock goes as fast as it can.
    const bool paced = windowed || qpx::pc::clock::IsVirtual();
    const int fade_ms = paced ? 600 : 120;
    // Snapshot frames of a headless run: a quarter, half and three quarters in.
    const long snap[3] = {o.frames / 4, o.frames / 2, o.frames * 3 / 4};
    scene.draw(0);
    QPXVideo::FadeIn(fade_ms, palette, nullptr);
    scene.afterShow();

    const std::int64_t start = Counter();
    const std::int64_t frame_ns = 1'000'000'000 / 70;
    long frames = 0;
    for (long t = 1;; ++t) {
      const double elapsed = double(Counter() - start) / 1e9;
      if (windowed ? (o.seconds > 0 && elapsed >= o.seconds) : t > o.frames) break;
      // The input plug-ins see Escape first (so a recorded script holds it);
      // the BIOS's buffer ends a run that has no keyboard plug-in.
      if (!QPXEvent::Process()) break;  // Escape, or the script's quit
      if (qpx::pc::QuitRequested() || EscapePressed()) break;
      scene.draw(t);
      if (mouse) DrawPointer(ReadPointer());
      // Every 150 frames the ground shakes for a moment.
      QPXVideo::Shake(t % 150 < 12 ? 4 : 0);
      // The ball lands where its bounce's sine changes sign; the pan follows
      // it across the screen.
      const bool landed = (Sin(sdword(t * 1100), 1 << 20) < 0) != (Sin(sdword((t - 1) * 1100), 1 << 20) < 0);
      const int pan = std::clamp((g_input.ball_x - scrWidth / 2) * 0x8000 / std::max(1, int(scrWidth / 2)),
                                 -0x8000, 0x7FFF);
      sound.frame(landed, t % 150 == 0 || g_input.key_struck, pan);
      g_input.key_struck = false;
      music.frame();
      refresh();
      ++frames;
      if (snapshots && (t == snap[0] || t == snap[1] || t == snap[2])) {
        std::string path;
        if (qpx::pc::host::SaveSnapshot(&path))
          std::printf("qpxdemo: frame %ld written to %s\n", t, path.c_str());
        else
          std::fprintf(stderr, "qpxdemo: the snapshot of frame %ld could not be written\n", t);
      }
      scene.afterShow();
      if (paced) WaitUntil(start + t * frame_ns);
    }
    const double seconds = double(Counter() - start) / 1e9;
    QPXVideo::Shake(0);
    std::printf("qpxdemo: %ld frames in %.2f s, %.1f frames per second\n", frames, seconds,
                seconds > 0 ? double(frames) / seconds : 0.0);
    QPXVideo::FadeOut(fade_ms, palette, nullptr);
    // The "png" display keeps the last picture shown in graphics mode for
    // its exit snapshot: let that be the last frame, not the black of the
    // fade. Nobody sees it in between.
    if (snapshots) {
      setPalette(0, 256, palette.ptr());
      refresh();
    }
  }
  QPXEvent::Deinit();
  scene.free();
  music.free();
  sound.free();
  palette.release();
  QPXVideo::deinit();
  QPXUFSLib::Lib.destroy();
  QPXMEMTmp::ShowUsed(1);
  QPXSystem::DeinitSystem();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) return 2;
  return Run(o);
}
