// Sound effects: the sounds "catch", "miss", "crash" and the looping
// "engine" that qpxsnd listed in "oxa.ini". Each play is panned to the
// screen column it comes from. Without a "DIGITAL" section the sound system
// stays off and every call here does nothing.
#include <cstdint>

#include <snd_qv9m.h>

#include "comet.h"

namespace comet::sfx {
namespace {

int catch_id = -1, miss_id = -1, crash_id = -1;
HClass<IQPXSound> engine;
bool engine_on = false;

int Id(const char* name) {
  const int id = QPXSound::GetSoundId(const_cast<char*>(name));
  return id == 0xFFFF ? -1 : id;
}

// -0x8000 at the left edge to 0x7FFF at the right.
int Pan(int x) {
  if (scrWidth <= 1) return 0;
  long p = long(x) * 0xFFFF / (scrWidth - 1) - 0x8000;
  if (p < -0x8000) p = -0x8000;
  if (p > 0x7FFF) p = 0x7FFF;
  return int(p);
}

// Delayed plays carry their pan in the user data; the queue's callback
// puts it on the play as it starts.
signed char Panned(QPXSound& play) {
  play.pan = int(reinterpret_cast<std::intptr_t>(play.userData));
  return 1;
}

void PlayAt(int id, int x) {
  if (!QPXSound::On || id < 0) return;
  QPXSound::DelayPlay(id, 0, 0x7FFF, reinterpret_cast<void*>(std::intptr_t(Pan(x))), Panned);
}

}  // namespace

void Init() {
  // Init answers false also when it has just written the ".SND" index.
  if (!QPXSound::Init() && !QPXSound::On) return;
  catch_id = Id("catch");
  miss_id = Id("miss");
  crash_id = Id("crash");
  const int engine_id = Id("engine");
  if (engine_id >= 0) engine = QPXSound::Create(engine_id);
}

void Deinit() {
  if (engine.isSet()) engine->stop();
  engine.destroy();
  engine_on = false;
  QPXSound::Deinit();
}

void Catch(int x) { PlayAt(catch_id, x); }
void Miss(int x) { PlayAt(miss_id, x); }
void Crash(int x) { PlayAt(crash_id, x); }

void Engine(bool on, int x) {
  if (!engine.isSet()) return;
  if (on != engine_on) {
    if (on) engine->play();
    else engine->stop();
    engine_on = on;
  }
  if (on) engine->setPan(Pan(x));
}

void Frame() {
  if (QPXSound::On) QPXSound::Process(1);
}

}  // namespace comet::sfx
