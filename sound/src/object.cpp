// Sound objects: one controllable play of a table sound.
//
// An object lives in a movable block of the managed heap. Loading a sample
// allocates, and an allocation may move the object, so the one path that
// loads (a start) works through the object's own handle and reads the
// object's address again afterwards.
#include <cstdio>
#include <iostream>

#include "internal.h"

namespace sos = qpx::pc::sos;
using namespace qpx::snd;

namespace {

class IQPXSoundInterface final : public IQPXSound {
 public:
  QPXSound record;
  int sample = -1;       // the kit's sample while audible
  bool playing = false;
  bool counted = false;  // included in the entry's useCount
  word self = QPX_NULL_HANDLE;

  ~IQPXSoundInterface() override;
  signed char play() override;
  signed char stop() override;
  signed char isDone() override;
  int getId() override;
  int getPitch() override;
  int getPan() override;
  int getAux() override;
  int getVolume() override { return record.volume; }
  void* getUserData() override { return record.userData; }
  int setPitch(int pitch) override;
  int setPan(int pan) override;
  int setAux(int aux) override;
  int setVolume(int volume) override;
  void* setUserData(void* userData) override {
    void* old = record.userData;
    record.userData = userData;
    return old;
  }

  bool audible() const { return playing && counted && sample >= 0; }
  QPXSoundClass* entry() const { return RefValid(record.sound) ? record.sound.ptr() : nullptr; }
  void count() {
    if (QPXSoundClass* e = entry()) ++e->useCount;
    counted = true;
  }
  void uncount() {
    if (counted)
      if (QPXSoundClass* e = entry()) --e->useCount;
    counted = false;
  }
  void idle() {
    uncount();
    playing = false;
    sample = -1;
  }
  // The finished-check of isDone.
  void checkFinished() {
    if (audible() && sos::SampleDone(QPXSound::DriverHandle, sample)) idle();
  }
  // Starting from the count on (play's steps after the "already playing" test).
  static signed char Start(word self);
};

IQPXSoundInterface* Object(word h) { return static_cast<IQPXSoundInterface*>(QPXMemHandles::GetPtr(h)); }

signed char IQPXSoundInterface::Start(word self) {
  IQPXSoundInterface* o = Object(self);
  if (!o) return 0;
  if (!QPXSound::On || !o->entry()) {
    o->idle();
    return 0;
  }
  o->count();
  o->playing = true;
  const QPXSoundClassRef ref = o->record.sound;
  bool loaded_now = false;
  const bool loaded = LoadSample(ref, &loaded_now);  // may move the object
  o = Object(self);
  if (!o) return 0;
  if (!loaded) {
    o->idle();
    return 0;
  }
  sos::SampleRequest request;
  switch (Prepare(ref, o->record, &request)) {
    case Prepared::kReady:
      o->sample = sos::StartSample(QPXSound::DriverHandle, &request);
      if (o->sample < 0) {
        o->idle();
        return 0;
      }
      return 1;
    case Prepared::kSilent:
      o->uncount();
      o->sample = -1;
      if (loaded_now) FreeSample(ref);
      return 1;
    case Prepared::kLimited:
      o->sample = -1;
      if (loaded_now) FreeSample(ref);
      return 1;
  }
  return 0;
}

IQPXSoundInterface::~IQPXSoundInterface() {
  checkFinished();
  if (!playing) return;
  std::cout << "ISound '" << QPXSound::GetSoundName(getId()) << "' was never stopped.\n"
            << std::flush;
  stop();
}

signed char IQPXSoundInterface::play() {
  if (playing) return 1;
  return Start(self);  // `this` may have moved: nothing of it is used after this
}

signed char IQPXSoundInterface::stop() {
  if (!playing) return 0;
  if (audible()) sos::StopSample(QPXSound::DriverHandle, sample);
  idle();
  return 1;
}

signed char IQPXSoundInterface::isDone() {
  checkFinished();
  return !playing;
}

int IQPXSoundInterface::getId() {
  if (audible()) return int(sos::GetSampleId(QPXSound::DriverHandle, sample));
  const QPXSoundClass* e = entry();
  return e ? e->id : kMissing;
}

int IQPXSoundInterface::getPitch() {
  return audible() ? int(sos::GetSamplePitch(QPXSound::DriverHandle, sample)) : record.pitch;
}

int IQPXSoundInterface::getPan() {
  return audible() ? int(sos::GetSamplePan(QPXSound::DriverHandle, sample)) - 0x8000 : record.pan;
}

int IQPXSoundInterface::getAux() {
  return audible() ? int(sos::GetSampleAux(QPXSound::DriverHandle, sample)) - 0x8000 : 0x8000;
}

int IQPXSoundInterface::setPitch(int pitch) {
  const int old = record.pitch;
  record.pitch = pitch;
  if (audible()) sos::SetSamplePitch(QPXSound::DriverHandle, sample, unsigned(pitch));
  return old;
}

int IQPXSoundInterface::setPan(int pan) {
  const int old = record.pan;
  record.pan = pan;
  if (audible()) sos::SetSamplePan(QPXSound::DriverHandle, sample, unsigned(pan + 0x8000) & 0xFFFF);
  return old;
}

int IQPXSoundInterface::setAux(int aux) {
  if (audible()) sos::SetSampleAux(QPXSound::DriverHandle, sample, unsigned(aux + 0x8000) & 0xFFFF);
  return 0x8000;
}

int IQPXSoundInterface::setVolume(int volume) {
  if (volume < 1) volume = 0;
  if (volume > 0x1FFFC) volume = 0x1FFFC;
  const int old = record.volume;
  record.volume = volume;
  if (!playing) return old;
  const QPXSoundClass* e = entry();
  const dword eff = e ? Effective(dword(e->volume) * dword(volume) / 32768) : 0;
  if (!audible()) {
    // Silent or limited. A silent one (not counted) starts again from the
    // sample's beginning once it would be heard.
    if (eff != 0 && !counted) Start(self);  // may move `this`: not used after
    return old;
  }
  if (sos::SampleDone(QPXSound::DriverHandle, sample)) {
    idle();
    return old;
  }
  if (eff == 0) {
    sos::StopSample(QPXSound::DriverHandle, sample);
    uncount();
    sample = -1;  // silent, still playing
  } else {
    sos::SetSampleVolume(QPXSound::DriverHandle, sample, eff);
  }
  return old;
}

}  // namespace

IQPXSound::~IQPXSound() = default;

HClass<IQPXSound> QPXSound::Create(int id) {
  if (!On || id < 0 || dword(id) >= NSounds) return HClass<IQPXSound>();
  IQPXSoundInterface* o = new IQPXSoundInterface;
  if (!o) return HClass<IQPXSound>();
  QPXMem::SetPtrData(o, "IQPXSoundInterface");
  o->record.sound = EntryRef(dword(id));
  HClass<IQPXSound> h(QPXMemHandles::AddCheckPtr(static_cast<IQPXSound*>(o)));
  o->self = h.handle;
  return h;
}
