// Comet: a small game over the qpx libraries. Each piece lives in its own
// file and talks to one library: input.cpp (Evt_qv9m: keyboard, mouse,
// cheat, recorded scripts),
// sfx.cpp (snd_qv9m), cdaudio.cpp (the CD-ROM drive), scores.cpp (the
// registry), title.cpp and play.cpp (grafqv9m), main.cpp (start-up, the
// frame clock and shut-down).
#pragma once
#include <Evt_qv9m.h>
#include <grafqv9m.h>

namespace comet {

// The first colours of the ramps of the palette `qpxpal ramps` makes
// (graf/palette_layout.h): 32 greys, then ramps of 16 shades, dark to light.
// Text in a 4-step font drawn with colour c uses c to c + 3, so text
// colours stay at most 12 steps into a ramp (28 into the greys).
constexpr byte kGrey = QPXGrey(0);
constexpr byte kOrange = QPXRamp(QPXPalette::kOrange, 0);
constexpr byte kYellow = QPXRamp(QPXPalette::kYellow, 0);
constexpr byte kGreen = QPXRamp(QPXPalette::kGreen, 0);
constexpr byte kCyan = QPXRamp(QPXPalette::kCyan, 0);
constexpr byte kBlue = QPXRamp(QPXPalette::kBlue, 0);
constexpr byte kViolet = QPXRamp(QPXPalette::kViolet, 0);
constexpr byte kBrown = QPXRamp(QPXPalette::kBrown, 0);

constexpr int kFramesPerSecond = 70;
constexpr int kRoundSeconds = 60;

// --- input.cpp: keys held, keys typed, the mouse, the cheat (Evt_qv9m) ------
namespace input {
// Key numbers of the events library.
constexpr byte kEscape = QPX_KEY_ESCAPE, kEnter = QPX_KEY_ENTER, kSpace = QPX_KEY_SPACE;
constexpr byte kP = QPX_KEY_P, kF12 = QPX_KEY_F12, kLeft = QPX_KEY_LEFT, kRight = QPX_KEY_RIGHT;
// Starts the devices of "oxa.ini"; record and play name script files (or
// are null). False when a required device or a script did not start.
bool Init(const char* record, const char* play);
void Deinit();
// Once a frame: hands the frame's events to the game.
void Frame();
// The window was closed (or a played script ended with a quit).
bool Quit();
bool Held(byte key);
// The next typed key: key number << 8 | character (0 for keys without one),
// 0 when none is left.
int NextKey();
struct Mouse {
  int x = 0, y = 0;
  bool left = false;
  bool moved = false;  // since the last call
};
Mouse ReadMouse();
// True once after the cheat ("NOVA") was typed.
bool TakeCheat();
}  // namespace input

// --- sfx.cpp: the sounds of "/CDDATA/SOUNDS", panned where they happen -------
namespace sfx {
void Init();
void Deinit();
// pan: the screen column the sound comes from.
void Catch(int x);
void Miss(int x);
void Crash(int x);
void Engine(bool on, int x);
void Frame();
}  // namespace sfx

// --- cdaudio.cpp: the disc's first audio track while the game runs ----------
namespace cdaudio {
void Start();
void Pause(bool paused);
void Frame();
void Stop();
}  // namespace cdaudio

// --- scores.cpp: the high-score table in "oxa.ini" ----------------------------
namespace scores {
constexpr int kEntries = 5;
struct Entry {
  int score = 0;
  char name[12] = "";
};
void Load(Entry (&table)[kEntries]);
// The place a score would take, or -1.
int Place(const Entry (&table)[kEntries], int score);
// Inserts and writes the table back; false when "oxa.ini" could not be written.
bool Insert(Entry (&table)[kEntries], int score, const char* name);
}  // namespace scores

// --- graphics shared by the screens -----------------------------------------
struct Art {
  HClass<QPXBitmap> star, ship, floor, shadow;
  int bigFont = -1;  // font slot of "big.fnt"; the engine font otherwise
  bool load();
  void free();
};
void DrawSky(sdword horizon, long t);
// A frame is over: show it, keep the clock, take a snapshot on F12.
void EndFrame();
void Snapshot();

// --- the screens: each returns what comes next -------------------------------
enum class Next { kPlay, kTitle, kQuit };
Next Title(Art& art, scores::Entry (&table)[scores::kEntries]);
Next Play(Art& art, scores::Entry (&table)[scores::kEntries]);

}  // namespace comet
