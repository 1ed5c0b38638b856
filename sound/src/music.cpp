// QPXMusic: starting and stopping the MIDI driver, the banks, the active
// list and the members of a song.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

#include "internal.h"
#include "music_internal.h"
#include "ufs_qv9m.h"

namespace sos = qpx::pc::sos;
using namespace qpx::snd;

namespace {

// Keeps the arrays usable during program exit: the destructor of g_unload still works on them, and
// on the jukebox's queue in another file, whatever order static objects are destroyed in.
template <class T> union NoDestroy {
  constexpr NoDestroy() : value() {}
  ~NoDestroy() {}
  T value;
};

constexpr const char* kMidi = "MIDI";
constexpr const char* kIni = "oxa.ini";

constinit sbyte g_on = 0;
// Outlasts a restart: StartUp hands it to the new driver.
constinit unsigned char g_volume = 255;
constinit dword g_device = 0;
constinit dword g_port = 0;
constinit dword g_irq = 0;
constinit unsigned g_driver = 0;
// Handles of the loaded banks ("InstumentPatch") and the active list; their
// blocks outlive nothing: the library empties them before the heap goes.
constinit NoDestroy<MArray<word, 2>> g_banks;
// Holds flagged copies of the started songs, at most one for each kit handle, because reg refuses
// a second.
constinit NoDestroy<MArray<QPXMusic, 16>> g_active;


void Line(const char* head, unsigned code) {
  std::cout << head << sos::MidiErrorText(code) << ".\n" << std::flush;
}

// The array keeps bare handle numbers, so each is wrapped in an HAny again to release its block.
void FreeBanks() {
  MArray<word, 2>& banks = g_banks.value;
  for (dword i = 0; i < banks.count(); ++i) HAny<void>(banks[i]).release();
  banks.clear();
}

// Loads "MELODIC.BNK" and "DRUM.BNK" into the driver; false (with the
// message) when the kit refuses one.
bool LoadBanks() {
  static constexpr const char* kNames[2] = {"MELODIC.BNK", "DRUM.BNK"};
  static constexpr const char* kHeads[2] = {"QPX Music Instrument: ", "QPX Music Drums: "};
  for (int i = 0; i < 2; ++i) {
    HAny<void> bank;
    dword size = 0;
    if (QPXUFSLib::Lib.isSet()) {
      bank = QPXUFSLib::Lib->copyData(kNames[i], kSoundDir);
      size = bank.isSet() ? QPXUFSLib::Lib->getSize(kNames[i], kSoundDir) : 0;
    }
    const byte* bytes = nullptr;
    if (bank.isSet()) {
      // Listed before the kit is asked, so the caller's FreeBanks also releases a bank that was
      // refused. The address is taken only after this and after ClrMovable, because add may
      // allocate and a block that can still move would leave the driver a stale pointer.
      g_banks.value.add(bank.handle);
      QPXMem::SetPtrData(bank.ptr(), "InstumentPatch");
      QPXMem::ClrMovable(bank);
      bytes = static_cast<const byte*>(bank.ptr());
    }
    const unsigned err = sos::MidiSetInstrumentData(g_driver, bytes, size);
    if (err != sos::kOk) {
      Line(kHeads[i], err);
      return false;
    }
  }
  return true;
}

// Clears the list but not the flag in copies held elsewhere. Callers empty the jukebox first,
// while its songs can still be stopped one by one.
void StopActive() {
  MArray<QPXMusic, 16>& active = g_active.value;
  for (dword i = 0; i < active.count(); ++i)
    if (g_on) sos::MidiStopSong(Kit(active[i]));
  active.clear();
}

// Driver, system, banks and the timer reference, undone.
void ShutDown() {
  // Expects the songs to be stopped already. The driver is reset before the banks go, as it was
  // given their addresses, and the timer reference taken first in StartUp is returned last.
  sos::MidiResetDriver(g_driver);
  FreeBanks();
  sos::MidiUninitDriver(g_driver, 1);
  sos::MidiUninitSystem();
  QPXCallBackTimer::Deinit();
  g_on = 0;
}

// kDriver is kept apart from kFailed because Init() reports it as success with music off.
enum class Start { kOk, kFailed, kDriver };

// Steps 2 to 6 of the start; `talk` prints the messages of the driver file,
// system and driver steps.
Start StartUp(dword device, dword port, bool talk) {
  // Every failing step undoes the ones before it, so after anything but kOk no timer reference,
  // system or driver is left. g_on is left to the caller.
  if (!QPXCallBackTimer::Init()) return Start::kFailed;
  char found[1024 + 512];
  if (!QPXSystem::SearchPath(found, sos::kMidiDriverFile)) {
    QPXCallBackTimer::Deinit();
    return Start::kFailed;
  }
  char dir[1024 + 512];
  const char* file = found;
  for (const char* p = found; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') file = p + 1;
  std::size_t n = std::size_t(file - found);
  if (n > 1 && (found[n - 1] == '\\' || found[n - 1] == '/')) --n;
  // Needs no length test: dir is as large as found, and n is at most the length of the text in it.
  std::memcpy(dir, found, n);
  dir[n] = '\0';
  unsigned err = sos::MidiInitSystem(dir[0] ? dir : nullptr, 0);
  if (err != sos::kOk) {
    if (talk) Line("QPX Music Init System: ", err);
    QPXCallBackTimer::Deinit();
    return Start::kFailed;
  }
  // The IRQ goes in as 0 and is read back from the same record after the driver has started.
  sos::MidiSettings settings = {port, 0};
  sos::MidiConfig config = {};
  unsigned handle = 0;
  err = sos::MidiInitDriver(device, &settings, &config, &handle);
  if (err != sos::kOk) {
    if (talk) Line("QPX Music Init Driver: ", err);
    sos::MidiUninitSystem();
    QPXCallBackTimer::Deinit();
    return Start::kDriver;
  }
  // Stored before the banks are loaded, because LoadBanks addresses the driver through g_driver.
  g_driver = handle;
  g_device = device;
  g_port = port;
  g_irq = settings.irq;
  // Only these two device ids get the banks, so a refused bank can fail the start for them alone.
  if (device == 0xA002 || device == 0xA009) {
    if (!LoadBanks()) {
      FreeBanks();
      sos::MidiUninitDriver(g_driver, 1);
      sos::MidiUninitSystem();
      QPXCallBackTimer::Deinit();
      return Start::kFailed;
    }
  }
  sos::MidiSetMasterVolume(g_volume);
  return Start::kOk;
}

// The library stops the kit as it goes.
struct Unload {
  // Deinit also empties the jukebox and the active list, which is why neither array may be
  // destroyed before this runs.
  ~Unload() {
    if (g_on) QPXMusic::Deinit();
  }
} g_unload;

}  // namespace

namespace qpx::snd {

bool ActiveHas(unsigned int handle) {
  MArray<QPXMusic, 16>& active = g_active.value;
  for (dword i = 0; i < active.count(); ++i)
    if (Kit(active[i]) == handle) return true;
  return false;
}

bool ActiveAdd(const QPXMusic& song) { return g_active.value.add(song); }

// Takes out the first match and leaves at once, as the removal shifts the entries behind it. An
// unknown handle changes nothing.
void ActiveRemove(unsigned int handle) {
  MArray<QPXMusic, 16>& active = g_active.value;
  for (dword i = 0; i < active.count(); ++i)
    if (Kit(active[i]) == handle) {
      active.removeAt(i);
      return;
    }
}

// The kit works on the plain address, so the block must not be discarded, swapped out or moved
// while the song exists.
void PinSong(HAny<void> data) {
  if (QPXMem::IsVolatile(data.ptr())) QPXMem::ClrVolatile(data);
  QPXMem::ClrSwapable(data);
  QPXMem::ClrMovable(data);
}

}  // namespace qpx::snd

// True does not mean that music plays: it is also the answer on NT, without a readable device id,
// and when the driver refuses to start. IsOn tells the difference.
sbyte QPXMusic::Init() {
  if (QPXSystem::IsNT) return 1;
  char name[80];
  char text[128];
  QPXSystem::GetRegistryString(kMidi, "DeviceName  ", "", name, sizeof name, kIni);
  QPXSystem::GetRegistryString(kMidi, "DeviceID    ", "", text, sizeof text, kIni);
  dword device = 0;
  if (!qpx::snd::ParseHex(text, &device)) return 1;  // no music
  QPXSystem::GetRegistryString(kMidi, "DevicePort  ", "0", text, sizeof text, kIni);
  dword port = 0;
  // The result can be ignored, since a failed parse leaves port at 0. The default "0" has no "0x"
  // and so ends in the message below too.
  qpx::snd::ParseHex(text, &port);
  if (port == 0) {
    std::cout << "QPX Music Settings: No legal configuration specified for " << name << ".\n"
              << std::flush;
    return 0;
  }
  switch (StartUp(device, port, true)) {
    case Start::kFailed: return 0;
    case Start::kDriver: return 1;  // music stays off
    case Start::kOk: break;
  }
  char line[160];
  int k = std::snprintf(line, sizeof line, "Device: %s, Port: %xh", name, unsigned(port));
  // k is the length of the first part, and the IRQ is appended there only if that part fitted.
  // Port 0x330 with IRQ 5 ends the line in "Port: 330h, IRQ: 5"; an IRQ of 0 is left out.
  if (g_irq && k > 0 && std::size_t(k) < sizeof line)
    std::snprintf(line + k, sizeof line - std::size_t(k), ", IRQ: %u", unsigned(g_irq));
  std::cerr << line << "\n" << std::flush;
  g_on = 1;
  return 1;
}

sbyte QPXMusic::Init(int deviceId, int port) {
  if (QPXSystem::IsNT) return 1;
  // The songs belong to the driver that is about to go, so queue and list are emptied while it
  // still runs and g_on is still set; with music off, stop would do nothing.
  if (g_on) {
    EmptyJukeBox();
    StopActive();
    ShutDown();
  }
  // Prints none of the start messages itself, and unlike Init() answers false for a refused driver
  // too.
  if (StartUp(dword(deviceId), dword(port), false) != Start::kOk) return 0;
  g_on = 1;
  return 1;
}

sbyte QPXMusic::Deinit() {
  // Both lists are emptied even when music is off, since entries can be queued then as well.
  EmptyJukeBox();
  StopActive();
  if (!g_on) return 1;
  ShutDown();
  return 1;
}

sbyte QPXMusic::IsOn() { return g_on; }

sbyte QPXMusic::Reset() {
  if (!g_on) return 1;
  return sos::MidiResetDriver(g_driver) == sos::kOk ? 1 : 0;
}

sbyte QPXMusic::SetVolume(unsigned char volume) {
  // While music is off the value is not remembered, so a volume set before Init has no effect on
  // the later start.
  if (!g_on) return 1;
  g_volume = volume;
  return sos::MidiSetMasterVolume(volume) == sos::kOk ? 1 : 0;
}

unsigned char QPXMusic::GetVolume() { return g_volume; }

sbyte QPXMusic::SetChannelStealing(signed char on) {
  if (!g_on) return 1;
  return sos::MidiSetChannelStealing(on ? 1 : 0) == sos::kOk ? 1 : 0;
}

sbyte QPXMusic::StopAll() {
  EmptyJukeBox();
  StopActive();
  return 1;
}

sbyte QPXMusic::isValid() const { return Valid(*this) ? 1 : 0; }

sbyte QPXMusic::play() {
  if (!g_on) return 1;
  if (!Valid(*this)) return 0;
  const unsigned h = Kit(*this);
  // A copy that carries the flag may start again only after its song has ended; its old list entry
  // goes first so that reg can enter it anew.
  if (Active(*this)) {
    if (!sos::MidiSongDone(h)) return 0;  // still playing
    ActiveRemove(h);
    song &= ~kActive;
  } else if (ActiveHas(h) && !sos::MidiSongDone(h)) {
    return 0;  // another copy of it plays
  }
  const unsigned err = sos::MidiStartSong(h);
  if (err != sos::kOk) {
    Line("QPX Start Song: ", err);
    return 0;
  }
  reg();
  return 1;
}

sbyte QPXMusic::stop() {
  if (!g_on) return 1;
  // Only the copy carrying the flag can stop the song; an unflagged copy of the same handle gets
  // false.
  if (!Valid(*this) || !Active(*this)) return 0;
  const unsigned err = sos::MidiStopSong(Kit(*this));
  // Done whatever the kit answered, so a failed stop still counts as stopped here and only the
  // result shows it.
  ActiveRemove(Kit(*this));
  song &= ~kActive;
  return err == sos::kOk ? 1 : 0;
}

// More than a query: when the song has ended it also takes this copy off the active list and
// clears its flag.
sbyte QPXMusic::isDone() {
  if (!g_on || !Valid(*this)) return 1;
  if (!sos::MidiSongDone(Kit(*this))) return 0;
  unreg();
  return 1;
}

sbyte QPXMusic::free() {
  if (!g_on || !Valid(*this)) return 1;
  const unsigned h = Kit(*this);
  if (sos::MidiSongDone(h)) {
    unreg();
  } else if (Active(*this)) {
    sos::MidiStopSong(h);
    unreg();
  }
  // The kit lets go of the song before the bytes are unloaded. The value is emptied even if the
  // kit reports an error, so a second free does nothing and answers true.
  const sbyte ok = sos::MidiUninitSong(h) == sos::kOk ? 1 : 0;
  if (QPXUFSLib::Lib.isSet() && data.isValid()) QPXUFSLib::Lib->unload(data, kSoundDir);
  data = HAny<void>();
  song = kNoSong;
  return ok;
}

// Called after the kit has started the song. If the handle is already listed, or the list can't
// take it, the flag stays clear, so a set flag means that this copy made the entry.
void QPXMusic::reg() {
  if (!g_on || !Valid(*this)) return;
  if (ActiveHas(Kit(*this))) {
    song &= ~kActive;
    return;
  }
  QPXMusic copy = *this;
  copy.song |= kActive;
  if (ActiveAdd(copy)) song |= kActive;
  else song &= ~kActive;
}

void QPXMusic::unreg() {
  // Without the flag the list is left alone, so an unflagged copy cannot remove the entry another
  // copy made.
  if (Active(*this)) ActiveRemove(Kit(*this));
  song &= ~kActive;
}

sbyte QPXMusic::mute(signed char on) const {
  if (!g_on) return 1;
  if (!Valid(*this)) return 0;
  const unsigned h = Kit(*this);
  return (on ? sos::MidiMuteSong(h) : sos::MidiUnmuteSong(h)) == sos::kOk ? 1 : 0;
}

sbyte QPXMusic::pause(signed char mode) const {
  if (!g_on) return 1;
  // The kit's answer is dropped, so the result is 0 whether or not the song was paused.
  if (Valid(*this) && Active(*this)) sos::MidiPauseSong(Kit(*this), unsigned(mode));
  return 0;
}

sbyte QPXMusic::resume() const {
  if (!g_on) return 1;
  if (!Valid(*this) || !Active(*this)) return 0;
  // The sense is turned round: 0 when the kit resumed, 1 when it refused. An invalid or inactive
  // song also gives 0, so 0 alone doesn't prove that anything resumed.
  return sos::MidiResumeSong(Kit(*this)) == sos::kOk ? 0 : 1;
}

sbyte QPXMusic::alterTempo(unsigned int ticksPerSecond) const {
  if (!g_on) return 1;
  if (!Valid(*this)) return 0;
  return sos::MidiAlterSongTempo(Kit(*this), ticksPerSecond) == sos::kOk ? 1 : 0;
}

// Needs a valid song but not a playing one, unlike pause and resume.
sbyte QPXMusic::setVolume(unsigned char volume) const {
  if (!g_on) return 1;
  if (!Valid(*this)) return 0;
  return sos::MidiSetSongVolume(Kit(*this), volume) == sos::kOk ? 1 : 0;
}
