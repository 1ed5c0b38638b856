// QPXMusicJukeBox: the queue of songs, its head playing.
//
// Entries live in a movable block; members that may allocate (starting a
// song enters it into the active list) run on a copy of the head, which is
// written back afterwards.
#include <iostream>

#include "internal.h"
#include "music_internal.h"
#include "ufs_qv9m.h"

namespace sos = qpx::pc::sos;
using namespace qpx::snd;
using Entry = QPXMusicJukeBox::Entry;

namespace {

// A union does not destroy its member by itself, so the empty destructor leaves the value intact
// at program exit. The constexpr constructor is what allows constinit below.
template <class T> union NoDestroy {
  constexpr NoDestroy() : value() {}
  ~NoDestroy() {}
  T value;
};

constinit NoDestroy<MArray<Entry, 8>> g_queue;
constinit sbyte g_halted = 0;
// Set when Process removes an ended song, cleared by the next Play and by reading it through
// IsDone.
constinit sbyte g_finished = 0;

MArray<Entry, 8>& Queue() { return g_queue.value; }

void Line(const char* head, unsigned code) {
  std::cout << head << sos::MidiErrorText(code) << ".\n" << std::flush;
}

// Answers an invalid song when music is off or the kit refuses the bytes. A file that isn't found
// still goes to the kit, as a null pointer with size 0, so that its error text gets printed.
QPXMusic Load(const char* name) {
  QPXMusic m;
  if (!QPXMusic::IsOn()) return m;
  HAny<void> data;
  dword size = 0;
  if (QPXUFSLib::Lib.isSet() && name) {
    data = QPXUFSLib::Lib->getData(name, kSoundDir);
    if (data.isSet()) {
      // Pinned before the pointer is taken below, as the kit is handed the plain address and not
      // the handle.
      PinSong(data);
      size = QPXUFSLib::Lib->getSize(data, kSoundDir);
    }
  }
  static constexpr std::uint8_t kMap[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  unsigned handle = 0;
  const unsigned err = sos::MidiInitSong(data.isSet() ? static_cast<std::uint8_t*>(data.ptr()) : nullptr,
                                         size, kMap, &handle);
  if (err != sos::kOk) {
    Line("QPX Init Song: ", err);
    if (data.isSet()) QPXUFSLib::Lib->unload(data, kSoundDir);
    return m;
  }
  m.data = data;
  m.song = handle;
  return m;
}

// The entry's song released: stopped or taken off the active list, gone
// from the kit, its bytes given back.
void Release(QPXMusic& m) {
  // Works on the caller's value only; a queue entry it was copied from still holds the old handle,
  // so callers remove that entry right after. The song leaves the kit before its bytes are
  // unloaded, because the kit was given their address.
  if (!Valid(m)) return;
  if (sos::MidiSongDone(Kit(m))) m.unreg();
  else m.stop();
  sos::MidiUninitSong(Kit(m));
  if (QPXUFSLib::Lib.isSet() && m.data.isValid()) QPXUFSLib::Lib->unload(m.data, kSoundDir);
  m.data = HAny<void>();
  m.song = QPXMusic::kNoSong;
}

// Leaves a head that still plays alone, which lets callers use it without testing first. One that
// has ended is taken off the active list before it starts again, since reg refuses a handle that
// is already listed.
void StartHead() {
  if (g_halted || Queue().isEmpty()) return;
  QPXMusic m = Queue()[0].song;
  if (!Valid(m)) return;
  if (Active(m)) {
    if (!sos::MidiSongDone(Kit(m))) return;
    m.unreg();
  }
  const unsigned err = sos::MidiStartSong(Kit(m));
  if (err == sos::kOk) m.reg();
  else Line("QPX Start Song: ", err);
  // Stores the changed active flag. The queue is indexed afresh because reg may allocate and so
  // move the block.
  if (!Queue().isEmpty()) Queue()[0].song = m;
}

void ReleaseAll() {
  while (!Queue().isEmpty()) {
    QPXMusic m = Queue()[0].song;
    Release(m);
    Queue().removeAt(0);
  }
  Queue().clear();
}

}  // namespace

namespace qpx::snd {
// Lets the music service empty the queue when it stops or restarts.
void EmptyJukeBox() { ReleaseAll(); }
}  // namespace qpx::snd

void QPXMusicJukeBox::Play(char* name, unsigned int flags) {
  // Loaded before anything is stopped or released. An entry is queued even if its song is invalid;
  // without kLoop, Process then drops it as if it had ended.
  Entry e{Load(name), flags};
  g_finished = 0;
  if ((flags & kLoop) && !(flags & kKeep)) ReleaseAll();
  if (!(flags & kLoop)) {
    if (!Queue().isEmpty() && Active(Queue()[0].song)) {
      QPXMusic head = Queue()[0].song;
      // The interrupted song stays queued behind the new one with its flag cleared, so StartHead
      // can start it again once the new song is gone.
      head.stop();
      Queue()[0].song = head;
    }
    if (!Queue().insert(0, e)) {
      Release(e.song);
      return;
    }
    // A sole entry is left to the test at the end, which also serves the two looping cases. A song
    // appended behind others starts nothing.
    if (Queue().count() > 1) StartHead();
  } else if (!Queue().add(e)) {
    Release(e.song);
    return;
  }
  if (Queue().count() == 1 && !g_halted) {
    const QPXMusic& head = Queue()[0].song;
    if (!Active(head) || sos::MidiSongDone(Kit(head))) StartHead();
  }
}

void QPXMusicJukeBox::Process() {
  if (g_halted || Queue().isEmpty()) return;
  QPXMusic head = Queue()[0].song;
  if (Valid(head)) {
    // A head that still plays ends the call here. An invalid head skips this test and counts as
    // ended.
    if (!sos::MidiSongDone(Kit(head))) return;
    head.unreg();
    Queue()[0].song = head;
  }
  // A looping head stays in front and is started again below, so the entries behind it wait until
  // it is dropped or the queue is emptied.
  if (!(Queue()[0].flags & kLoop)) {
    Release(head);
    Queue().removeAt(0);
    g_finished = 1;
  }
  StartHead();
}

void QPXMusicJukeBox::Halt() {
  g_halted = 1;
  if (Queue().isEmpty()) return;
  QPXMusic head = Queue()[0].song;
  if (Active(head)) {
    // The head keeps its place and its bytes; only the kit's playing and the active flag end, so
    // Continue can start it again.
    head.stop();
    Queue()[0].song = head;
  }
}

void QPXMusicJukeBox::Continue() {
  g_halted = 0;
  if (Queue().isEmpty()) return;
  const QPXMusic head = Queue()[0].song;
  // Returns when the head is still sounding, so that a Continue without a Halt before it doesn't
  // disturb the song.
  if (Valid(head) && QPXMusic::IsOn() && !sos::MidiSongDone(Kit(head))) return;
  StartHead();
}

// Unlike the removal in Process this leaves g_finished alone, since the game took the song away
// itself.
void QPXMusicJukeBox::Drop() {
  if (Queue().isEmpty()) return;
  QPXMusic head = Queue()[0].song;
  Release(head);
  Queue().removeAt(0);
  if (!Queue().isEmpty() && !g_halted) StartHead();
}

sbyte QPXMusicJukeBox::IsHalted() { return g_halted; }

sbyte QPXMusicJukeBox::IsDone() {
  const sbyte f = g_finished;
  g_finished = 0;
  return f;
}

dword QPXMusicJukeBox::Count() { return Queue().count(); }

Entry QPXMusicJukeBox::Head() {
  if (Queue().isEmpty()) return Entry{QPXMusic(), 0};
  return Queue()[0];
}
