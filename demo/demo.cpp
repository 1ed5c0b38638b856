// qpxdemo: a small game loop over the libraries. It brings the system up from
// "oxa.ini" (library image "UFSMain", driver "graphics"), fades a scene in,
// animates it (bars, lines, boxes, a floor fill, flat and Gouraud polygons, a
// transparent sprite zoomed and rotated, shading, text, a smart line, a
// shake), fades out and takes everything down again, reporting any block it
// forgot to free.
//
//   qpxdemo [--frames N] [--seconds N]
//
// In a window it runs until the window is closed or --seconds have passed;
// without one (QPX_DISPLAY=png or none) it draws --frames frames (default
// 300) and writes PNG snapshots of a few of them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "grafqv9m.h"
#include "Mathqv9m.h"
#include "snd_qv9m.h"
#include "host/display.h"

namespace {

// Ramps of the standard palette: 0-31 grey, then 16 shades each.
constexpr byte kGrey = 0;
constexpr byte kRed = 32;
constexpr byte kYellow = 64;
constexpr byte kGreen = 96;
constexpr byte kCyan = 128;
constexpr byte kBlue = 160;
constexpr byte kMagenta = 192;
constexpr byte kBrown = 224;

constexpr sdword kTurn = 65536;  // binary angle of the blits
constexpr int kHorizon = 104;

struct Options {
  long frames = 300;
  double seconds = 0;  // 0: until the window closes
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
    } else {
      std::fprintf(stderr, "usage: qpxdemo [--frames N] [--seconds N]\n");
      return false;
    }
  }
  return true;
}

// A ball with a dark rim and a light spot; 0 around it is transparent.
HClass<QPXBitmap> MakeSprite() {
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
      byte c = 0;
      if (d2 < n * n) {
        const int sx = dx + 10, sy = dy + 10;  // light from the upper left
        const int shade = 15 - std::min(15, (sx * sx + sy * sy) / 160);
        c = byte(kYellow + shade);
        if (d2 > (n - 4) * (n - 4)) c = byte(kBrown + 3);
      }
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
      p[y * 64 + x] = byte((dark ? kGreen : kGrey + 16) + std::min(edge * 2, 15));
    }
  return b;
}

void Release(HClass<QPXBitmap>& b) {
  HAny<void>(b.handle).release();
  b = HClass<QPXBitmap>();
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

class Scene {
 public:
  bool init() {
    sprite_ = MakeSprite();
    floor_ = MakeFloorTexture();
    return sprite_.isSet() && floor_.isSet();
  }
  void free() {
    smart_.free();
    Release(sprite_);
    Release(floor_);
  }

  // One frame into the back buffer; the smart line is left drawn.
  void draw(long t) {
    const sdword w = scrWidth, h = scrHeight;
    const sdword horizon = kHorizon * h / 200;
    // Sky: bands of the blue ramp, lighter toward the horizon.
    for (int i = 0; i < 16; ++i) putBar(0, horizon * i / 16, w, horizon / 16 + 1, byte(kBlue + i / 2));

    // Floor: the lower part of the screen as one polygon, filled in
    // perspective while the viewer turns and moves.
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

    // Sun: a flat (convex) polygon turning on itself.
    constexpr int kCorners = 8;
    std::uint8_t sun_block[sizeof(Poly) + kCorners * sizeof(Point)];
    Poly* sun = reinterpret_cast<Poly*>(sun_block);
    sun->n = kCorners;
    const sdword sx = w - w / 6, sy = horizon / 3;
    for (int i = 0; i < kCorners; ++i) {
      const sdword a = sdword(t * 300 + i * kTurn / kCorners);
      const sdword r = h / 10;
      sun->vertices[i] = {sx + Cos(a, r), sy - Sin(a, r)};
    }
    defaultColor = byte(kYellow + 12);
    putPolyCounterClockwise(sun);

    // A Gouraud triangle swinging about.
    const sdword gx = w / 4, gy = horizon / 2 + h / 10;
    const sdword ga = sdword(t * 500);
    GouraudTriangle({gx + Cos(ga, h / 5), gy - Sin(ga, h / 7)}, 0,
                    {gx + Cos(ga + kTurn / 3, h / 5), gy - Sin(ga + kTurn / 3, h / 7)}, 15 << 16,
                    {gx + Cos(ga + 2 * kTurn / 3, h / 5), gy - Sin(ga + 2 * kTurn / 3, h / 7)}, 7 << 16,
                    kMagenta);

    // Lines: a fan from the lower left corner.
    for (int i = 0; i < 12; ++i) {
      const sdword a = sdword(i * kTurn / 48 + (t * 200) % (kTurn / 48));
      putLine(0, h - 1, Cos(a, w), h - 1 - Sin(a, h), byte(kCyan + 4 + i));
    }

    // The sprite: bouncing at 1:1, then zoomed in and out, then rotating.
    const sdword bx = w / 2 + Cos(sdword(t * 700), w / 3);
    const sdword by = horizon + h / 6 - std::abs(Sin(sdword(t * 1100), h / 4));
    sprite_->put({bx, by}, 1, AsBitmap(QPXBitmap::Screen));
    const unsigned scale = unsigned(0x10000 + Sin(sdword(t * 800), 0x9000));
    bmpZoomImage(w / 2, horizon / 2, AsBitmap(sprite_), scale);
    bmpRotImage(w / 2 + w / 5, horizon + h / 4, AsBitmap(sprite_), sdword(t * 600), 0xC000);

    // A shadow under the bouncing ball, and a shaded panel.
    QPXVideo::putShadedBar(bx - 12, horizon + h / 6 + 14, 24, 5, 20);

    // The panel: a box with a frame, text in the engine font.
    const sdword px = 8, py = h - h / 4, pw = w / 2 - 16, ph = h / 5;
    QPXVideo::putShadedBar(px + 4, py + 4, pw, ph, 30);
    putBox(px, py, pw, ph, 0);
    putRectangle(px + 2, py + 2, pw - 4, ph - 4, byte(kRed + 10));
    // Centred text is centred on y as well.
    const sdword th = QPXFont::getHeight("Ag"), ty = py + 4 + th / 2;
    QPXFont::putFormatEx(px + pw / 2, ty, "qpx demo", QPXFont::kCentre | QPXFont::kShadowDownRight,
                         byte(kRed + 6), byte(kGrey + 14), QPXFont::getFont());
    char line[48];
    std::snprintf(line, sizeof line, "frame %ld", t);
    QPXFont::putFormat(px + pw / 2, ty + th + 2, line, byte(kBlue + 2),
                       QPXFont::kCentre);

    // A scanning beam that is taken away after each frame is shown.
    const sdword lx = sdword((t * 3) % w);
    smart_.draw(lx, 0, w - 1 - lx, h - 1, byte(kRed + 15));
  }

  void afterShow() { smart_.erase(); }

 private:
  HClass<QPXBitmap> sprite_;
  HClass<QPXBitmap> floor_;
  QPXSmartLine smart_;
};

// The demo's sounds ("hit", "key", "hum" in "/CDDATA/SOUNDS"): a hit each
// time the ball lands, a blip when the ground shakes, and an endless hum
// panned with the ball. Without a "DIGITAL" section in "oxa.ini" the sound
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

// A copy of palette slot 0 in a managed block, as the fades want it.
HSimple<unsigned char> PaletteCopy() {
  HSimple<unsigned char> p;
  if (p.resizeCount(QPXVideo::kPaletteBytes)) std::memcpy(p.ptr(), QPXVideo::palettes[0], QPXVideo::kPaletteBytes);
  return p;
}

int Run(const Options& o) {
  QPXSystem::InitSystem("QPXDEMO");
  if (!QPXUFSLib::Init()) {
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
  const bool snapshots = !windowed && qpx::pc::host::PngSupported();
  std::printf("qpxdemo: %dx%d, display \"%s\"\n", int(scrWidth), int(scrHeight),
              qpx::pc::host::DisplayName());

  Scene scene;
  DemoSound sound;
  sound.init();
  DemoMusic music;
  music.init();
  int status = 0;
  HSimple<unsigned char> palette = PaletteCopy();
  if (!scene.init() || !palette.isSet()) {
    std::fprintf(stderr, "qpxdemo: out of memory\n");
    status = 1;
  } else {
    // Snapshot frames of a headless run: a quarter, half and three quarters in.
    const long snap[3] = {o.frames / 4, o.frames / 2, o.frames * 3 / 4};
    scene.draw(0);
    QPXVideo::FadeIn(windowed ? 600 : 120, palette, nullptr);
    scene.afterShow();

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long frames = 0;
    for (long t = 1;; ++t) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (windowed ? (qpx::pc::QuitRequested() || (o.seconds > 0 && elapsed >= o.seconds))
                   : t > o.frames)
        break;
      scene.draw(t);
      // Every 150 frames the ground shakes for a moment.
      QPXVideo::Shake(t % 150 < 12 ? 4 : 0);
      // The ball lands where its bounce's sine changes sign.
      const bool landed = (Sin(sdword(t * 1100), 1 << 20) < 0) != (Sin(sdword((t - 1) * 1100), 1 << 20) < 0);
      const sdword ball_x = Cos(sdword(t * 700), 0x7FFF);
      sound.frame(landed, t % 150 == 0, int(ball_x));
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
      // A window shows 70 pictures a second; more would only speed the
      // animation up. Headless runs go as fast as they can.
      if (windowed) std::this_thread::sleep_until(start + std::chrono::microseconds(t * 1000000 / 70));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    QPXVideo::Shake(0);
    std::printf("qpxdemo: %ld frames in %.2f s, %.1f frames per second\n", frames, seconds,
                seconds > 0 ? double(frames) / seconds : 0.0);
    QPXVideo::FadeOut(windowed ? 600 : 120, palette, nullptr);
  }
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
