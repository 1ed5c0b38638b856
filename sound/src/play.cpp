// QPXSound: loading samples, starting plays, the delay queue, and giving
// sample memory back.
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "ufs_qv9m.h"

namespace sos = qpx::pc::sos;

namespace qpx::snd {

// A reference is good only if it names the present table, its offset falls on a record boundary
// and the entry lies below NSounds. Delayed plays and sound objects keep references for a long
// time, so they are tested again before use.
bool RefValid(const QPXSoundClassRef& ref) {
  return QPXSound::Sounds.isSet() && ref.table == QPXSound::Sounds &&
         ref.offset % sizeof(QPXSoundClass) == 0 &&
         dword(ref.offset) / sizeof(QPXSoundClass) < QPXSound::NSounds;
}

// The directory part stays and only the extension changes. The dot is looked for after the last
// separator, so one in a directory name does not cut the path: "A.B\FIRE" becomes "A.B\FIRE.RAW"
// and "BANG.WAV" becomes "BANG.RAW".
void SampleFileName(const char* name, char* out, std::size_t size) {
  const char* file = name;
  for (const char* p = name; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') file = p + 1;
  const char* dot = std::strchr(file, '.');
  const std::size_t stem = dot ? std::size_t(dot - name) : std::strlen(name);
  std::snprintf(out, size, "%.*s.RAW", int(stem), name);
}

// On true the entry's bytes are in memory. *loaded_now is true only if this very call read them,
// which tells the caller whether it may free them again when no sample starts.
bool LoadSample(const QPXSoundClassRef& ref, bool* loaded_now) {
  *loaded_now = false;
  QPXSoundClass* e = ref.ptr();
  if (!e || e->id == kMissing || !QPXUFSLib::Lib.isSet()) return false;
  HSimple<byte> data = e->data;
  if (data.isValid() && data.ptr()) {
    // Process marks idle samples volatile. The mark has to go before the card is given the
    // address, or the bytes could be discarded during the play.
    if (QPXMem::IsVolatile(data.ptr())) QPXMem::ClrVolatile(HAny<void>(data));
    return true;
  }
  // Never loaded, or discarded while it was volatile (the handle stays).
  e->data = HSimple<byte>();
  data.release();
  char file[32];
  SampleFileName(e->name, file, sizeof file);
  const dword have = QPXUFSLib::Lib->getSize(file, kSoundDir);
  HAny<void> copy = QPXUFSLib::Lib->copyData(file, kSoundDir);  // may move the table
  e = ref.ptr();
  // The entry is looked up anew above because the old address may be stale. On failure it keeps
  // its empty handle, so a later play tries the load again.
  if (!copy.isSet() || !e) {
    copy.release();
    return false;
  }
  QPXMem::SetPtrData(copy.ptr(), "Sound Sample");
  QPXMem::ClrMovable(copy);  // the card reads it at interrupt time
  e->data = HSimple<byte>(copy.handle);
  // An index that claims more than the file holds plays what there is.
  if (e->size > have) e->size = have;
  *loaded_now = true;
  return true;
}

// Does not look at the card: the caller must know that no sample is still reading these bytes. The
// entry is emptied before the release, so it never holds a released handle.
void FreeSample(const QPXSoundClassRef& ref) {
  QPXSoundClass* e = ref.ptr();
  if (!e) return;
  HSimple<byte> data = e->data;
  e->data = HSimple<byte>();
  data.release();
}

// Turns entry and record into a kit request, or says why nothing should start. Call it only after
// LoadSample succeeded, as the entry is used without a null test. An entry volume of 0x4000 with a
// record volume of 0x8000 gives 0x4000 before Effective is applied.
Prepared Prepare(const QPXSoundClassRef& ref, const QPXSound& record, sos::SampleRequest* r) {
  const QPXSoundClass* e = ref.ptr();
  const dword v = dword(e->volume) * dword(record.volume) / 32768;
  if (v == 0) return Prepared::kSilent;
  if (e->loopCount == 0xFFFF && e->useCount > 4) {
    // Endless sounds beyond four copies: only the 6th, 8th, 12th, 20th ...
    const dword extra = e->useCount - 4;
    // The power-of-two test: a useCount of 6 gives extra 2, and 2 & 1 is 0, so it plays; 7 gives
    // extra 3, and 3 & 2 is 2, so it is limited. A sound object counts itself before it comes
    // here.
    if (extra < 2 || (extra & (extra - 1)) != 0) return Prepared::kLimited;
  }
  const dword eff = Effective(v);
  if (eff == 0) return Prepared::kSilent;
  *r = sos::SampleRequest{};
  r->data = e->data.ptr();
  r->length = e->size;
  r->flags = sos::kSampleVolume | sos::kSamplePitch | sos::kSamplePan;
  if (e->loopCount) {
    r->loop_count = e->loopCount;
    r->flags |= sos::kSampleLoopCount;
  }
  r->volume = eff;
  r->sample_id = e->id;
  r->tag = record.tag;
  if (e->loopLength) {
    r->loop_point = e->loopPoint;
    r->loop_length = e->loopLength;
    r->flags |= sos::kSampleLoopSection;
  }
  r->pitch = dword(record.pitch);
  // Signed pan becomes the kit's unsigned one: 0 turns into 0x8000 and -0x8000 into 0.
  r->pan = dword(record.pan + 0x8000) & 0xFFFF;
  return Prepared::kReady;
}

// A fire-and-forget start: useCount is not raised, so code that frees samples must ask the card as
// well.
int StartRecord(const QPXSound& record) {
  if (!RefValid(record.sound)) return -1;
  bool loaded_now = false;
  if (!LoadSample(record.sound, &loaded_now)) return -1;
  sos::SampleRequest request;
  if (Prepare(record.sound, record, &request) != Prepared::kReady) {
    // Bytes that were already loaded stay, since another play may be using them.
    if (loaded_now) FreeSample(record.sound);
    return -1;
  }
  return sos::StartSample(QPXSound::DriverHandle, &request);
}

}  // namespace qpx::snd

using namespace qpx::snd;

// The result is -1 whether or not a sample started, so the caller gets no handle to stop it by.
int QPXSound::Play(int id, int volume) {
  if (!On || id < 0 || dword(id) >= NSounds) return -1;
  QPXSound record;
  record.volume = volume;
  record.sound = EntryRef(dword(id));
  StartRecord(record);
  return -1;
}

// Plays the caller's own bytes without the table. Nothing is copied, so the block must stay in
// place until the sample ends. Sound off or a silent volume counts as success (1); no data gives
// 0.
sbyte QPXSound::Play(HSimple<unsigned char> data, unsigned int size, int id, int volume, int pan,
                     int pitch) {
  if (!On) return 1;
  if (!data.isSet() || size == 0) return 0;
  const dword eff = Effective(dword(volume));
  if (eff == 0) return 1;
  // Never past the caller's block, whatever size says.
  const dword block = QPXMem::GetPtrSize(data.ptr());
  sos::SampleRequest r = {};
  r.data = data.ptr();
  r.length = block && size > block ? block : size;
  r.volume = eff;
  r.sample_id = dword(id);
  r.pan = dword(pan + 0x8000) & 0xFFFF;
  r.pitch = dword(pitch);
  r.flags = sos::kSampleVolume | sos::kSamplePitch | sos::kSamplePan;
  LastDirect = sos::StartSample(DriverHandle, &r);
  return LastDirect >= 0;
}

// The queue is kept in ascending order of delay. The strict comparison places equal delays in call
// order. With 10 and 30 queued, a 20 moves the 30 up one place and goes between them. A delay of 0
// skips the queue and asks the callback at once.
int QPXSound::DelayPlay(int id, int delay, int volume, void* userData,
                        signed char (*callback)(QPXSound&)) {
  if (!On || id < 0 || dword(id) >= NSounds) return -1;
  QPXSound record;
  record.userData = userData;
  record.volume = volume;
  record.delay = delay;
  record.sound = EntryRef(dword(id));
  record.callback = callback;
  if (delay == 0) {
    if (!callback || callback(record)) StartRecord(record);
    return -1;
  }
  if (NDelayed >= kMaxDelayed) return -1;  // the queue is full: refused
  int at = NDelayed;
  while (at > 0 && DelayQueue[at - 1].delay > delay) {
    DelayQueue[at] = DelayQueue[at - 1];
    --at;
  }
  DelayQueue[at] = record;
  ++NDelayed;
  return -1;
}

void QPXSound::Process(int elapsed) {
  if (!On) return;
  if (NSounds) {
    // One table entry is examined per call, which spreads the search for idle samples over many
    // calls.
    const dword i = RoundRobin % NSounds;
    RoundRobin = (i + 1) % NSounds;
    const QPXSoundClass* e = Sounds.ptr() + i;
    void* p = e->data.isValid() ? e->data.ptr() : nullptr;
    if (p && !QPXMem::IsVolatile(p) && sos::FindSample(DriverHandle, e->id) < 0)
      QPXMem::SetVolatile(HAny<void>(e->data));
  }
  int due = 0;
  while (due < NDelayed && DelayQueue[due].delay <= elapsed) ++due;
  if (!due && !NDelayed) return;
  // Taken out of the queue before any callback runs: a callback may queue
  // another play.
  QPXSound taken[kMaxDelayed];
  for (int i = 0; i < due; ++i) taken[i] = DelayQueue[i];
  // The queue is sorted, so the due plays are its front part. With delays 5, 20 and 30 and 20
  // elapsed, two are taken and the third moves to the front with 10 left.
  for (int i = due; i < NDelayed; ++i) {
    DelayQueue[i - due] = DelayQueue[i];
    DelayQueue[i - due].delay -= elapsed;
  }
  NDelayed -= due;
  for (int i = 0; i < due; ++i) {
    QPXSound& r = taken[i];
    // A play queued before the table was loaded again names nothing now.
    if (!RefValid(r.sound)) continue;
    // The callback gets the record by reference, so its changes count for the start; a result of 0
    // drops the play.
    if (r.callback && !r.callback(r)) continue;
    if (!On) break;  // a callback may have stopped the sound system
    StartRecord(r);
  }
}

// With a request of 0, samples on the card are stopped so that their bytes can go; any other value
// takes only idle endless sounds. TurnOn registers this as the memory clean-up hook.
void QPXSound::FreeMem(unsigned int request) {
  for (dword i = 0; i < NSounds; ++i) {
    const QPXSoundClassRef ref = EntryRef(i);
    const QPXSoundClass* e = ref.ptr();
    if (!e || e->id == kMissing || !e->data.isValid() || !e->data.ptr()) continue;
    const word id = e->id;
    if (request != 0) {
      // Idle endless sounds only, and never one the card is still playing
      // (a fire-and-forget start is not counted in useCount).
      if (e->loopCount != 0xFFFF || e->useCount != 0 || sos::FindSample(DriverHandle, id) >= 0)
        continue;
    } else {
      int stops = 0;
      bool failed = false;
      while (stops < 32) {
        if (sos::SamplesPlaying(DriverHandle) == 0) break;
        const int h = sos::FindSample(DriverHandle, id);
        if (h < 0 || sos::GetSampleId(DriverHandle, h) != id) break;
        if (sos::StopSample(DriverHandle, h) != sos::kOk) {
          failed = true;
          break;
        }
        ++stops;
      }
      // If a stop failed or 32 stops were used up, the card may still be reading, so the bytes are
      // kept.
      if (stops >= 32 || failed) continue;
    }
    FreeSample(ref);
    if (QPXSystem::IsMallocRequestDone()) return;
  }
}

// Also forgets the delayed plays, without calling their callbacks.
sbyte QPXSound::FreeMem() {
  FreeMem(0u);
  NDelayed = 0;
  return 1;
}
