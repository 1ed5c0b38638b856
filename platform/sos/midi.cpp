// The kit's MIDI service: the driver and its synth, the 8 song slots, each
// sequenced by a timer event of the kit at its song's rate.
//
// The synth is rendered on the interrupt context up to the instant of each
// song tick before the tick's messages reach it, and by an event of its own
// between ticks, so every message sounds at its tick's instant and the
// output is the same on every run under the virtual clock.
#include "midi.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "../audio/audio.h"
#include "../clock/clock.h"
#include "../irq/irq.h"
#include "card.h"
#include "song.h"
#include "synth.h"

namespace qpx::pc::sos {
namespace {

// Plays songs from a fixed set of slots through one synth into one sound source. MidiInitDriver
// creates the synth and the source, MidiInitSong claims a slot, and MidiStartSong registers the
// timer event whose SongTick lets the song send its messages through SlotOut. Volumes are scaled
// on that path, and sent again when a volume setting changes. One lock guards all this state, but
// it is let go while timer events are registered or removed, so a slot can change during those
// calls.
constexpr unsigned kNoEvent = ~0u;
constexpr unsigned kRenderRate = 100;  // between ticks, to keep the output fed
constexpr std::size_t kChunk = 512;

// A song advances only while started is set and neither ended nor paused is. After the end,
// started stays set until MidiSongDone or StopSlot gives the timer event back. cc7 holds each
// channel's volume as the song asked for it, before scaling, so that a later volume change starts
// from the true value.
struct Slot {
  bool used = false;
  bool started = false;  // its timer event runs it
  bool ended = false;    // it ended by itself since it was started
  bool paused = false;
  bool muted = false;
  unsigned volume = 255;
  unsigned rate = 0;
  unsigned event = kNoEvent;
  EndOfSongFunction eos = nullptr;
  std::uint8_t cc7[16];
  Song song;
};

// rendered counts the frames accounted for since t0_ns; together they place the synth in time.
// source stays null when the synth is not audible, and nothing is rendered then.
struct Driver {
  bool open = false;
  std::uint32_t device_id = 0;
  std::uint32_t rate = 44100;
  std::unique_ptr<Synth> synth;
  audio::Source* source = nullptr;
  int render_event = irq::kNoEvent;
  std::int64_t t0_ns = 0;
  std::uint64_t rendered = 0;
  std::int16_t chunk[kChunk * 2];
};

// Guards the driver, its synth and the slots; taken by the song ticks and
// the render event at interrupt time, never held while calling the timer
// service or removing an event (those wait for a running tick).
constinit std::mutex g_lock;
constinit bool g_system = false;
std::string g_dir;
Driver g_driver;
Slot g_slots[kMaxSongs];
constinit unsigned g_master = 255;
constinit bool g_stealing = true;

// Multiplies everything before the one division, so rounding happens once: value 100 at song
// volume 128 and master 255 gives 3264000 / 65025 = 50. The largest product, 127 * 255 * 255, fits
// easily in 32 bits.
unsigned Scaled(const Slot& s, unsigned value) { return value * s.volume * g_master / (255 * 255); }

// Renders the synth up to now (lock held).
void RenderToNow() {
  Driver& d = g_driver;
  if (!d.open || !d.source) return;
  const std::int64_t now = clock::NowNs();
  // Also keeps the difference below from wrapping when it is cast to unsigned.
  if (now <= d.t0_ns) return;
  // Counted from the start and not from the last call, so the fractions lost to rounding do not
  // add up. At 44100 Hz, 10 ms after t0_ns, 441 frames are due.
  const std::uint64_t due = std::uint64_t(now - d.t0_ns) * d.rate / 1'000'000'000ull;
  if (due <= d.rendered) return;
  std::uint64_t n = due - d.rendered;
  if (n > d.rate) {  // the context stalled: a second of sound is enough
    // The skipped frames count as rendered, which keeps the synth in step with the clock. With
    // 132300 frames due and none rendered at 44100 Hz, 88200 are skipped and the last 44100 are
    // made.
    d.rendered = due - d.rate;
    n = d.rate;
  }
  while (n) {
    const std::size_t k = n < kChunk ? std::size_t(n) : kChunk;
    d.synth->Render(d.chunk, k);
    audio::Write(d.source, d.chunk, k);
    d.rendered += k;
    n -= k;
  }
}

void RenderEvent(void*) {
  std::lock_guard<std::mutex> lock(g_lock);
  RenderToNow();
}

// The song's messages on their way to the synth: mute, volumes.
class SlotOut final : public MidiOut {
 public:
  SlotOut(Slot& slot, unsigned index) : slot_(slot), index_(index) {}
  void Send(const std::uint8_t* m, std::size_t length) override {
    Synth* synth = g_driver.synth.get();
    if (!synth) return;
    const std::uint8_t kind = m[0] & 0xF0;
    // Only real note-ons are held back. Note-offs, including note-ons of velocity 0, and
    // controller and program changes still pass, so sounding notes can end and the channels are up
    // to date when the song is unmuted.
    if (kind == 0x90 && length == 3 && m[2] != 0 && slot_.muted) return;
    if (kind == 0xB0 && length == 3 && m[1] == 7) {
      // Remembered unscaled, since SendVolumes scales it afresh each time.
      slot_.cc7[m[0] & 0x0F] = m[2];
      const std::uint8_t v[3] = {m[0], 7, std::uint8_t(Scaled(slot_, m[2]))};
      synth->Message(v, 3, index_, slot_.song.tick());
      return;
    }
    synth->Message(m, length, index_, slot_.song.tick());
  }

 private:
  Slot& slot_;
  unsigned index_;
};

// Notes off on every channel the song has used (lock held).
void Silence(Slot& s, unsigned index) {
  Synth* synth = g_driver.synth.get();
  if (!synth) return;
  // What is due so far must be rendered first, or the notes would be cut at the end of the last
  // render instead of now.
  RenderToNow();
  for (unsigned ch = 0; ch < 16; ++ch) {
    if (!(s.song.channels_used() >> ch & 1)) continue;
    // Controller 123 is MIDI's All Notes Off.
    const std::uint8_t off[3] = {std::uint8_t(0xB0 | ch), 123, 0};
    synth->Message(off, 3, index, s.song.tick());
  }
}

// Sends each used channel its volume again, scaled with the current song and master volumes, so a
// change is heard without waiting for the song's next volume message. The caller holds the lock.
void SendVolumes(Slot& s, unsigned index) {
  Synth* synth = g_driver.synth.get();
  if (!synth) return;
  RenderToNow();
  for (unsigned ch = 0; ch < 16; ++ch) {
    if (!(s.song.channels_used() >> ch & 1)) continue;
    const std::uint8_t v[3] = {std::uint8_t(0xB0 | ch), 7, std::uint8_t(Scaled(s, s.cc7[ch]))};
    synth->Message(v, 3, index, s.song.tick());
  }
}

// A timer function takes no argument, so each slot has its own instance, with the slot number
// built in.
template <unsigned N> void SongTick() {
  EndOfSongFunction eos = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    Slot& s = g_slots[N];
    // The event goes on firing while the song is paused or ended, and may fire once more while
    // StopSlot is removing it; the song must not move in any of these cases.
    if (!s.used || !s.started || s.ended || s.paused || !g_driver.open) return;
    RenderToNow();
    SlotOut out(s, N);
    if (!s.song.Tick(out)) {
      // Ended: ready to be played again from the start.
      s.ended = true;
      s.song.Rewind();
      eos = s.eos;
    }
  }
  // Called with the lock released, because the function may call this service, whose functions
  // take the same non-recursive lock.
  if (eos) eos(N);
}
constexpr TimerFunction kTicks[kMaxSongs] = {SongTick<0>, SongTick<1>, SongTick<2>, SongTick<3>,
                                             SongTick<4>, SongTick<5>, SongTick<6>, SongTick<7>};

// Null for a number out of range and for a slot not in use. Callers hold the lock.
Slot* GetSlot(unsigned song) { return song < kMaxSongs && g_slots[song].used ? &g_slots[song] : nullptr; }

// Takes the slot's timer event away (lock held on entry and on return; it
// is let go while the event is removed).
void DropEvent(std::unique_lock<std::mutex>& lock, Slot& s) {
  const unsigned id = s.event;
  // Cleared before the lock is let go, so a second thread arriving here finds no event and does
  // not remove it twice.
  s.event = kNoEvent;
  if (id == kNoEvent) return;
  // The removal waits for a running tick, and that tick may be waiting for this lock; keeping it
  // would deadlock.
  lock.unlock();
  TimerRemoveEvent(id);
  lock.lock();
}

// Silences the song while its state still says it is playing, then clears the flags before
// DropEvent opens the lock, so a tick slipping in returns at once. Volume and mute are kept. The
// slot may have changed by the time this returns.
void StopSlot(std::unique_lock<std::mutex>& lock, Slot& s, unsigned index) {
  if (s.started && !s.ended) Silence(s, index);
  s.started = false;
  s.ended = false;
  s.paused = false;
  DropEvent(lock, s);
}

}  // namespace

const char* MidiErrorText(unsigned code) {
  switch (code) {
    case kErrNoFreeEventSlot: return "No Handles Available";
    case kErrBankNotValid: return "Bank Is Not Valid";
    case kErrDataNotValid: return "Data Is Not Valid";
    default: return ErrorText(code);
  }
}

unsigned MidiInitSystem(const char* driver_dir, unsigned) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_system) return kErrAlreadyInitialized;
  g_system = true;
  g_dir = driver_dir ? driver_dir : "";
  return kOk;
}

unsigned MidiUninitSystem() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_system) return kErrNotInitialized;
  }
  // Takes the lock itself, so it must be free here. Having no open driver is no error, and the
  // result is ignored.
  MidiUninitDriver(0, 0);
  std::lock_guard<std::mutex> lock(g_lock);
  g_system = false;
  return kOk;
}

unsigned MidiInitDriver(unsigned device_id, MidiSettings* settings, MidiConfig*, unsigned* handle) {
  if (!settings || !handle) return kErrInvalidParameter;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_system) return kErrNotInitialized;
    if (g_driver.open) return kErrNoFreeHandle;
  }
  if (!DriverFilePresent(g_dir.c_str(), kMidiDriverFile)) return kErrDriverNotFound;
  const VirtualCard card = GetVirtualCard();
  if (device_id != card.midi_device_id) return kErrNoDevice;
  if (settings->port != card.midi_port) return kErrNoHardware;
  settings->irq = 0;  // the MIDI port raises no IRQ

  const SynthBackEnd* back = ChooseSynth(device_id);
  Synth* synth = back->create(card.mix_rate);
  if (!synth) {
    std::fprintf(stderr, "qpx: the MIDI synth \"%s\" is not available; music is silent\n",
                 back->name);
    synth = CreateNullSynth(card.mix_rate);
  }
  // The setting outlives the driver, so a new synth has to be told of it.
  synth->SetStealing(g_stealing);
  audio::Source* source = nullptr;
  if (synth->Audible()) {
    audio::SourceConfig config;
    config.name = "sos midi";
    config.format = {card.mix_rate, 2, audio::SampleType::kS16};
    source = audio::OpenSource(config);
  }
  {
    std::lock_guard<std::mutex> lock(g_lock);
    Driver& d = g_driver;
    d.open = true;
    d.device_id = device_id;
    d.rate = card.mix_rate;
    d.synth.reset(synth);
    d.source = source;
    // The lead of silence written below is not counted in rendered, so it remains in the queue as
    // a reserve ahead of the clock.
    d.t0_ns = clock::NowNs();
    d.rendered = 0;
    if (source) {
      // A little sound ahead, as the card's buffer, so the output never
      // waits on the next render.
      std::memset(d.chunk, 0, sizeof d.chunk);
      // One render period and a little: at 44100 Hz, 441 + 32 = 473 frames.
      std::size_t lead = d.rate / kRenderRate + 32;
      while (lead) {
        const std::size_t n = lead < kChunk ? lead : kChunk;
        audio::Write(source, d.chunk, n);
        lead -= n;
      }
    }
  }
  if (source) {
    const int id = irq::AddTimerEvent(kRenderRate, RenderEvent, nullptr);
    std::lock_guard<std::mutex> lock(g_lock);
    g_driver.render_event = id;
  }
  *handle = 0;
  return kOk;
}

unsigned MidiUninitDriver(unsigned handle, unsigned) {
  std::unique_lock<std::mutex> lock(g_lock);
  if (!g_driver.open || handle != 0) return kErrInvalidHandle;
  // Songs go first, while the synth and the source are still there to take their notes off.
  for (unsigned i = 0; i < kMaxSongs; ++i) {
    if (!g_slots[i].used) continue;
    StopSlot(lock, g_slots[i], i);
    g_slots[i].used = false;
  }
  // The driver's parts are taken out under the lock and torn down after it is released, because
  // removing the render event waits for a running one, which needs the lock. A late render finds
  // the driver closed and does nothing.
  const int render = g_driver.render_event;
  g_driver.render_event = irq::kNoEvent;
  audio::Source* source = g_driver.source;
  g_driver.source = nullptr;
  g_driver.open = false;
  std::unique_ptr<Synth> synth = std::move(g_driver.synth);
  lock.unlock();
  if (render != irq::kNoEvent) irq::RemoveTimerEvent(render);
  if (source) {
    irq::Synchronize();
    audio::CloseSource(source);
  }
  synth.reset();
  return kOk;
}

unsigned MidiResetDriver(unsigned handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_driver.open || handle != 0) return kErrInvalidHandle;
  // Sound due before the reset is still made with the old state.
  RenderToNow();
  g_driver.synth->Reset();
  return kOk;
}

unsigned MidiSetInstrumentData(unsigned handle, const std::uint8_t* bank, std::uint32_t size) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_driver.open || handle != 0) return kErrInvalidHandle;
  BankKind kind;
  // The bank is checked before the synth is asked for support, so a bad bank is reported as such
  // even by a synth without banks.
  if (!CheckBank(bank, size, &kind)) return kErrBankNotValid;
  if (!g_driver.synth->HasBanks()) return kErrNotSupported;
  g_driver.synth->SetBank(kind, bank);
  return kOk;
}

unsigned MidiInitSong(std::uint8_t* song, std::uint32_t size, const std::uint8_t track_map[16],
                      unsigned* song_handle) {
  if (!song_handle || !track_map) return kErrInvalidParameter;
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_driver.open) return kErrNotInitialized;
  // The size test has to come first, so the comparison does not read past a short buffer.
  if (!song || size < 14 || std::memcmp(song, kSongSignature, 14) != 0) return kErrDataNotValid;
  unsigned i = 0;
  while (i < kMaxSongs && g_slots[i].used) ++i;
  if (i == kMaxSongs) return kErrNoFreeEventSlot;
  Slot& s = g_slots[i];
  // The slot is marked used only after this succeeds, so a refused song leaves it free.
  if (!s.song.Prepare(song, size, g_driver.device_id, track_map, i)) return kErrDataNotValid;
  s.used = true;
  s.started = s.ended = s.paused = s.muted = false;
  s.volume = 255;
  s.rate = s.song.rate();
  s.event = kNoEvent;
  s.eos = nullptr;
  // Every channel counts as volume 100 until the song sends its own; MidiStartSong sets the same
  // again.
  std::memset(s.cc7, 100, sizeof s.cc7);
  *song_handle = i;
  return kOk;
}

unsigned MidiUninitSong(unsigned song) {
  std::unique_lock<std::mutex> lock(g_lock);
  Slot* s = GetSlot(song);
  if (!s) return kErrInvalidHandle;
  StopSlot(lock, *s, song);
  s->used = false;
  return kOk;
}

unsigned MidiStartSong(unsigned song) {
  std::unique_lock<std::mutex> lock(g_lock);
  Slot* s = GetSlot(song);
  if (!s) return kErrInvalidHandle;
  // Starting a playing song restarts it: the old event is removed before a new one is registered.
  StopSlot(lock, *s, song);
  if (!s->used) return kErrInvalidHandle;  // uninitialised meanwhile
  s->song.Rewind();
  std::memset(s->cc7, 100, sizeof s->cc7);
  // Set before the event exists, because the first tick may come before its id is stored and would
  // otherwise be lost.
  s->started = true;
  const unsigned rate = s->rate;
  lock.unlock();
  unsigned id = kNoEvent;
  const unsigned err = TimerRegisterEvent(rate, kTicks[song], &id);
  lock.lock();
  if (err != kOk) {
    s->started = false;
    return err;
  }
  if (!s->started || s->event != kNoEvent) {
    // Stopped or started again meanwhile from another thread: keep theirs.
    lock.unlock();
    TimerRemoveEvent(id);
    return kOk;
  }
  s->event = id;
  return kOk;
}

unsigned MidiStopSong(unsigned song) {
  std::unique_lock<std::mutex> lock(g_lock);
  Slot* s = GetSlot(song);
  if (!s) return kErrInvalidHandle;
  StopSlot(lock, *s, song);
  return kOk;
}

// Returns 1 for an ended song, and also for an invalid handle or a song not started; a paused song
// counts as not done. The call is more than a query: the first one after the end frees the timer
// event.
unsigned MidiSongDone(unsigned song) {
  std::unique_lock<std::mutex> lock(g_lock);
  Slot* s = GetSlot(song);
  if (!s) return 1;
  if (s->started && !s->ended) return 0;
  // An ended song gives its timer event back.
  if (s->started) {
    s->started = false;
    s->ended = false;
    DropEvent(lock, *s);
  }
  return 1;
}

unsigned MidiPauseSong(unsigned song, unsigned) {
  std::lock_guard<std::mutex> lock(g_lock);
  Slot* s = GetSlot(song);
  if (!s) return kErrInvalidHandle;
  if (!s->paused && s->started && !s->ended) Silence(*s, song);
  // The song keeps its place, as SongTick returns early while this is set, and MidiResumeSong
  // continues from there. Notes silenced by the pause are not struck again.
  s->paused = true;
  return kOk;
}

unsigned MidiResumeSong(unsigned song) {
  std::lock_guard<std::mutex> lock(g_lock);
  Slot* s = GetSlot(song);
  if (!s) return kErrInvalidHandle;
  s->paused = false;
  return kOk;
}

unsigned MidiMuteSong(unsigned song) {
  std::lock_guard<std::mutex> lock(g_lock);
  Slot* s = GetSlot(song);
  if (!s) return kErrInvalidHandle;
  // Unlike a pause, muting lets the song run on; only the notes already sounding need ending here.
  if (!s->muted && s->started && !s->ended) Silence(*s, song);
  s->muted = true;
  return kOk;
}

unsigned MidiUnmuteSong(unsigned song) {
  std::lock_guard<std::mutex> lock(g_lock);
  Slot* s = GetSlot(song);
  if (!s) return kErrInvalidHandle;
  s->muted = false;
  return kOk;
}

unsigned MidiSetSongVolume(unsigned song, unsigned volume) {
  std::lock_guard<std::mutex> lock(g_lock);
  Slot* s = GetSlot(song);
  if (!s) return kErrInvalidHandle;
  if (volume > 255) return kErrInvalidParameter;
  s->volume = volume;
  // A song that is not playing only stores the value; SlotOut applies it to the volume messages
  // the song sends once started.
  if (s->started && !s->ended) SendVolumes(*s, song);
  return kOk;
}

unsigned MidiAlterSongTempo(unsigned song, unsigned ticks_per_second) {
  std::unique_lock<std::mutex> lock(g_lock);
  Slot* s = GetSlot(song);
  if (!s) return kErrInvalidHandle;
  if (ticks_per_second == 0 || ticks_per_second > kMaxTimerRate) return kErrInvalidParameter;
  // Kept in the slot as well, so a stopped song starts at this rate next time and a restart keeps
  // it.
  s->rate = ticks_per_second;
  const unsigned id = s->event;
  lock.unlock();
  if (id != kNoEvent) TimerAlterEventRate(id, ticks_per_second);
  return kOk;
}

unsigned MidiSetMasterVolume(unsigned volume) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_driver.open) return kErrNotInitialized;
  if (volume > 255) return kErrInvalidParameter;
  // Shared by all songs and not reset with the driver, so it also applies to songs started later.
  g_master = volume;
  for (unsigned i = 0; i < kMaxSongs; ++i)
    if (g_slots[i].used && g_slots[i].started && !g_slots[i].ended) SendVolumes(g_slots[i], i);
  return kOk;
}

unsigned MidiSetChannelStealing(unsigned on) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_driver.open) return kErrNotInitialized;
  g_stealing = on != 0;
  g_driver.synth->SetStealing(g_stealing);
  return kOk;
}

unsigned MidiSetEndOfSongFunction(unsigned song, EndOfSongFunction function) {
  std::lock_guard<std::mutex> lock(g_lock);
  Slot* s = GetSlot(song);
  if (!s) return kErrInvalidHandle;
  // Null means no call. SongTick reads it under the same lock when the song ends, so it may be
  // changed during play.
  s->eos = function;
  return kOk;
}

}  // namespace qpx::pc::sos
