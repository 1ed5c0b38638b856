// One round: a minute of stars and rocks coming in over a scrolling floor.
// The ship follows the arrow keys or the mouse; a star caught scores, a rock
// hit costs a life. P pauses, Escape ends the round, and typing NOVA while
// flying turns a shield on (the cheat). At the end a score good enough for
// the table asks for a name.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <Mathqv9m.h>
#include <extender/extender.h>

#include "comet.h"

namespace comet {
namespace {

constexpr int kMaxThings = 24;
constexpr int kFar = 1024;        // depth where things appear
constexpr int kWorld = 1000;      // world x runs from -kWorld to kWorld
constexpr int kCatch = 160;       // how near in x a thing must pass to touch the ship

struct Thing {
  bool live = false;
  bool rock = false;
  int x = 0;       // world x
  int z = 0;       // depth, kFar far away, 0 at the ship
  sdword spin = 0;  // binary angle
  sdword turn = 0;  // per frame
};

class Random {
 public:
  explicit Random(std::uint32_t seed) : s_(seed ? seed : 1) {}
  int below(int n) {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return int(s_ % std::uint32_t(n));
  }

 private:
  std::uint32_t s_;
};

struct Round {
  Thing things[kMaxThings];
  int ship_x = 0;  // screen column of the ship's middle
  int speed = 0;   // column steps the keys give, signed
  int score = 0;
  int lives = 3;
  int combo = 0;
  long frame = 0;
  int shake = 0;
  int message_frames = 0;
  char message[32] = "";
  bool shield = false;
  bool paused = false;
};

sdword Horizon() { return scrHeight * 2 / 5; }
sdword ShipY() { return scrHeight - scrHeight / 8; }

// Perspective: 256 / (256 + z) of the near size, as 16.16 source pixels per
// screen pixel and as a screen position.
unsigned ScaleAt(int z) { return unsigned((256u + unsigned(z)) * 0x10000u / 256u); }
sdword ScreenX(int x, int z) { return scrWidth / 2 + sdword(long(x) * (scrWidth / 2) * 256 / ((256 + z) * long(kWorld))); }
sdword ScreenY(int z) { return Horizon() + sdword(long(ShipY() - Horizon()) * 256 / (256 + z)); }
int WorldX(int screen_x) { return int(long(screen_x - scrWidth / 2) * kWorld / (scrWidth / 2)); }

void Say(Round& r, const char* text) {
  std::snprintf(r.message, sizeof r.message, "%s", text);
  r.message_frames = 2 * kFramesPerSecond;
}

void DrawFloor(Art& art, const Round& r) {
  const sdword w = scrWidth, h = scrHeight, horizon = Horizon();
  std::uint8_t block[sizeof(Poly) + 4 * sizeof(Point)];
  Poly* quad = reinterpret_cast<Poly*>(block);
  quad->n = 4;
  quad->vertices[0] = {0, horizon + 1};
  quad->vertices[1] = {w, horizon + 1};
  quad->vertices[2] = {w, h};
  quad->vertices[3] = {0, h};
  scanPoly(quad);
  // The eye slides with the ship and the floor runs toward it.
  const sdword view[3] = {sdword(r.ship_x * 2), 160, sdword(r.frame * 12)};
  bmpFloorFill(w / 2, horizon, view, AsBitmap(art.floor), 0);
}

void DrawRock(sdword x, sdword y, int z, sdword spin) {
  constexpr int kCorners = 7;
  std::uint8_t block[sizeof(Poly) + kCorners * sizeof(Point)];
  Poly* rock = reinterpret_cast<Poly*>(block);
  rock->n = kCorners;
  const sdword radius = sdword(20L * 256 / (256 + z)) + 2;
  for (int i = 0; i < kCorners; ++i) {
    const sdword a = spin + sdword(i * 65536 / kCorners);
    const sdword r = radius - (i % 3 == 0 ? radius / 4 : 0);  // a lumpy outline
    rock->vertices[i] = {x + sdword((long long)iCos(a) * r >> 20), y - sdword((long long)iSin(a) * r >> 20)};
  }
  defaultColor = byte(kBrown + 4 + (kFar - z) * 8 / kFar);
  putPolyCounterClockwise(rock);
}

void DrawThings(Art& art, const Round& r) {
  // Far ones first, so that near ones cover them.
  int order[kMaxThings], n = 0;
  for (int i = 0; i < kMaxThings; ++i)
    if (r.things[i].live) order[n++] = i;
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && r.things[order[j]].z > r.things[order[j - 1]].z; --j) {
      const int t = order[j];
      order[j] = order[j - 1];
      order[j - 1] = t;
    }
  for (int k = 0; k < n; ++k) {
    const Thing& t = r.things[order[k]];
    const sdword x = ScreenX(t.x, t.z), y = ScreenY(t.z);
    if (t.rock) {
      DrawRock(x, y, t.z, t.spin);
    } else if (t.z > kFar * 2 / 3) {
      // Far stars are small and dim: a quarter size, darkened.
      bmpZoomImageShadeScale(x - 4, y - 4, AsBitmap(art.star), 18, sbyte(24));
    } else if (t.z > kFar / 3) {
      bmpZoomImageShadeScale(x - 8, y - 8, AsBitmap(art.star), 17, sbyte(10));
    } else {
      bmpRotImage(x, y, AsBitmap(art.star), t.spin, ScaleAt(t.z));
    }
  }
}

void DrawShip(Art& art, const Round& r) {
  const sdword y = ShipY();
  QPXVideo::putShadedImage(r.ship_x - art.shadow->hotX, y + 14, AsBitmap(art.shadow));
  // The ship banks as it moves.
  const sdword bank = sdword(-r.speed * 600);
  bmpRotImage(r.ship_x, y, AsBitmap(art.ship), bank, 0x10000);
  if (r.shield && (r.frame / 4) % 2 == 0) putRectangle(r.ship_x - 28, y - 16, 56, 32, byte(kCyan + 13));
}

void DrawPanel(Art& art, const Round& r) {
  const sdword w = scrWidth;
  const int big = art.bigFont >= 0 ? art.bigFont : QPXFont::getFont();
  char text[40];
  std::snprintf(text, sizeof text, "SCORE %d", r.score);
  QPXFont::putFormatEx(8, 6, text, QPXFont::kShadowDownRight, byte(kYellow + 11), byte(kGrey + 1), big);
  const long left = kRoundSeconds - r.frame / kFramesPerSecond;
  std::snprintf(text, sizeof text, "%ld", left > 0 ? left : 0);
  QPXFont::putFormatEx(w - 8, 6, text, QPXFont::kRight | QPXFont::kShadowDownRight, byte(kGrey + 28),
                       byte(kGrey + 1), big);
  for (int i = 0; i < r.lives; ++i) bmpZoomImage(w / 2 - 30 + i * 30, 16, AsBitmap(art.ship), 0x20000);
  if (r.message_frames > 0)
    QPXFont::putFormat(w / 2, Horizon() - 20, r.message, byte(kGreen + 12), QPXFont::kCentre);
}

void Draw(Art& art, const Round& r) {
  DrawSky(Horizon(), r.frame);
  DrawFloor(art, r);
  DrawThings(art, r);
  DrawShip(art, r);
  DrawPanel(art, r);
  if (r.paused) {
    const sdword w = scrWidth, h = scrHeight;
    QPXVideo::putShadedBar(w / 4, h / 2 - 30, w / 2, 60, 30);
    QPXFont::putFormat(w / 2, h / 2, "PAUSED  -  P GOES ON", byte(kGrey + 27), QPXFont::kCentre);
  }
}

void Spawn(Round& r, Random& rnd) {
  // More often as the minute goes on.
  const int every = 40 - int(r.frame / (kFramesPerSecond * 3));
  if (r.frame % (every > 12 ? every : 12) != 0) return;
  for (Thing& t : r.things) {
    if (t.live) continue;
    t.live = true;
    t.rock = rnd.below(10) < 3;
    t.x = rnd.below(2 * kWorld - 200) - (kWorld - 100);
    t.z = kFar;
    t.spin = rnd.below(65536);
    t.turn = rnd.below(2400) - 1200;
    return;
  }
}

void Move(Round& r) {
  const int step = 6 + int(r.frame / (kFramesPerSecond * 10));
  const int ship = WorldX(r.ship_x);
  for (Thing& t : r.things) {
    if (!t.live) continue;
    t.spin += t.turn;
    t.z -= step;
    if (t.z > 0) continue;
    t.live = false;
    const bool touches = (t.x > ship ? t.x - ship : ship - t.x) < kCatch;
    const sdword x = ScreenX(t.x, 0);
    if (t.rock) {
      if (!touches) continue;
      sfx::Crash(x);
      r.shake = 12;
      r.combo = 0;
      if (!r.shield) --r.lives;
    } else if (touches) {
      ++r.combo;
      r.score += 10 * (r.combo < 5 ? r.combo : 5);
      sfx::Catch(x);
    } else {
      r.combo = 0;
      sfx::Miss(x);
    }
  }
}

// The keys typed this frame; false when the round is to end now.
bool TakeKeys(Round& r) {
  for (int key; (key = input::NextKey()) != 0;) {
    const int scan = key >> 8;
    if (scan == input::kEscape) return false;
    if (scan == input::kP) {
      r.paused = !r.paused;
      cdaudio::Pause(r.paused);
    }
  }
  // The cheat: the events library watches the letters typed.
  if (input::TakeCheat() && !r.paused) {
    r.shield = !r.shield;
    Say(r, r.shield ? "SHIELD ON" : "SHIELD OFF");
  }
  return true;
}

void Steer(Round& r) {
  const input::Mouse m = input::ReadMouse();
  const int w = int(scrWidth);
  int target = r.ship_x;
  if (input::Held(input::kLeft)) r.speed = r.speed > -8 ? r.speed - 1 : -8;
  else if (input::Held(input::kRight)) r.speed = r.speed < 8 ? r.speed + 1 : 8;
  else r.speed = r.speed / 2;
  target += r.speed;
  if (m.moved) {
    // The mouse places the ship; the bank follows the distance it went.
    const int d = m.x - r.ship_x;
    r.speed = d / 8 > 8 ? 8 : (d / 8 < -8 ? -8 : d / 8);
    target = m.x;
  }
  r.ship_x = target < 24 ? 24 : (target > w - 24 ? w - 24 : target);
}

// A good score asks for a name (letters and digits, Enter to keep it).
void AskName(Art& art, Round& r, scores::Entry (&table)[scores::kEntries]) {
  char name[11] = "";
  for (long t = 0; !input::Quit(); ++t) {
    bool done = false;
    for (int key; (key = input::NextKey()) != 0;) {
      const int scan = key >> 8;
      const char c = char(key & 0xFF);
      const std::size_t n = std::strlen(name);
      if (scan == input::kEnter || scan == input::kEscape) done = true;
      else if (c == 8 && n) name[n - 1] = 0;
      else if (n + 1 < sizeof name && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
        name[n] = char(c >= 'a' ? c & ~0x20 : c), name[n + 1] = 0;
    }
    if (done) break;
    Draw(art, r);
    const sdword w = scrWidth, h = scrHeight;
    QPXVideo::putShadedBar(w / 6, h / 3, w * 2 / 3, h / 3, 36);
    const int big = art.bigFont >= 0 ? art.bigFont : QPXFont::getFont();
    QPXFont::putFormatEx(w / 2, h / 3 + 24, "A NEW BEST!", QPXFont::kCentre | QPXFont::kShadowDownRight,
                         byte(kYellow + 11), byte(kGrey + 1), big);
    char line[32];
    std::snprintf(line, sizeof line, "YOUR NAME: %s%s", name, (t / 20) % 2 ? "_" : " ");
    QPXFont::putFormat(w / 2, h / 2 + 10, line, byte(kGrey + 27), QPXFont::kCentre);
    EndFrame();
  }
  if (!scores::Insert(table, r.score, name))
    std::fprintf(stderr, "comet: the high scores could not be written to oxa.ini\n");
}

}  // namespace

Next Play(Art& art, scores::Entry (&table)[scores::kEntries]) {
  Round r;
  r.ship_x = scrWidth / 2;
  std::int64_t seed = 0;
  qpx::pc::QueryPerformanceCounter(&seed);
  Random rnd(std::uint32_t(seed ^ (seed >> 32)));
  while (input::NextKey()) {
  }
  input::TakeCheat();  // typed on the title: not this round's
  bool quit = false;
  for (;;) {
    if (input::Quit()) {
      quit = true;
      break;
    }
    if (!TakeKeys(r)) break;
    if (!r.paused) {
      ++r.frame;
      Steer(r);
      Spawn(r, rnd);
      Move(r);
      if (r.message_frames > 0) --r.message_frames;
      if (r.lives <= 0 || r.frame >= long(kRoundSeconds) * kFramesPerSecond) break;
    }
    QPXVideo::Shake(r.shake > 0 && !r.paused ? (r.shake-- & 2) * 2 : 0);
    sfx::Engine(!r.paused, r.ship_x);
    Draw(art, r);
    EndFrame();
  }
  QPXVideo::Shake(0);
  sfx::Engine(false, 0);
  r.paused = false;
  cdaudio::Pause(false);
  std::printf("comet: round over, score %d\n", r.score);
  if (quit) return Next::kQuit;
  if (scores::Place(table, r.score) >= 0) AskName(art, r, table);
  return input::Quit() ? Next::kQuit : Next::kTitle;
}

}  // namespace comet
