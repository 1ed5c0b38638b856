// QPXSound: the digital sound effects. It starts the sound card's driver
// from section "DIGITAL" of "oxa.ini" (or from settings the caller gives),
// keeps the table of the game's named sounds, loads their samples from
// "/CDDATA/SOUNDS" of the library image on demand, plays them at once or
// after a delay, keeps sample bytes pinned while they play and lets the
// memory manager discard them when idle. IQPXSound objects (QPXSound::Create)
// are single plays the game controls while they sound.
//
// Samples are ".RAW" files: 8-bit unsigned mono at 11,025 samples a second.
// Everything here runs on the game's main thread; only the card's mixing
// runs at interrupt time, on sample bytes that are not movable and not
// volatile while they play.
#pragma once
#include "mem_qv9m.h"
#include "export.h"

class IQPXSound;
class QPXSound;

// One named sound of the table. Its position in the table is its sound id.
struct QPXSoundClass {
  dword useCount;      // sound objects counted as playing it
  char name[16];       // at most 15 characters
  dword size;          // bytes of the sample file
  dword loopPoint;     // where the looped section begins
  dword loopLength;    // bytes of the looped section; 0 = none
  word loopCount;      // repeats; 0 = play once; 0xFFFF = endless
  word volume;         // 0 to 0x7FFF
  word id;             // the position in the table; 0xFFFF = sample file missing
  HSimple<byte> data;  // the loaded sample; invalid = not loaded
};

// A table entry, held as the table's handle and the entry's byte offset in
// it, so that it survives the table block moving.
struct QPXSoundClassRef {
  HSimple<QPXSoundClass> table;
  word offset = 0;

  QPXSoundClass* ptr() const {
    byte* base = reinterpret_cast<byte*>(table.ptr());
    return base ? reinterpret_cast<QPXSoundClass*>(base + offset) : nullptr;
  }
};

// The parameters of one play; the static members are the service.
class SND_QV9M_API QPXSound {
 public:
  void* userData = nullptr;
  int volume = 0x7FFF;   // 0x7FFF = full
  int pan = 0;           // signed; 0 = centre
  int pitch = 0x10000;   // 16.16; 0x10000 = as recorded
  int delay = 0;         // time until the play starts, in the game's units
  QPXSoundClassRef sound;
  signed char (*callback)(QPXSound&) = nullptr;  // false cancels; may change the record
  int tag = 0;

  static constexpr int kMaxDelayed = 128;
  static constexpr dword kMaxSounds = 1490;
  static constexpr word kFullVolume = 256;

  // --- service state (one instance for the game and every library) ----------
  static sbyte On;
  static word MasterVolume;                 // 0 to 256; 256 = unchanged
  static HSimple<QPXSoundClass> Sounds;     // the sound table ("QPXSoundClass")
  static dword NSounds;
  static dword Port, IRQ, DMA;              // the card settings in use
  static unsigned int DriverHandle;
  static unsigned int ServiceEvent;         // timer event of the driver's service
  static int LastDirect;                    // kit sample of the last direct Play; -1 = none
  static QPXSound DelayQueue[kMaxDelayed];  // sorted by delay
  static int NDelayed;
  static dword RoundRobin;                  // next entry Process looks at
  static int DetectCursor;                  // position in the device list; -1 = before it

  // --- starting and stopping ----------------------------------------------------
  // From "oxa.ini" (section "DIGITAL"), then the sound table. True without a
  // "DeviceID    " key, with sound off. False when the table had to be built
  // from "oxa.ini" (the index file is written then) although sound is on.
  static sbyte Init();
  // Restarts with the given settings, then loads the sound table.
  static sbyte Init(int deviceId, int port, int dma, int irq);
  // Stops the driver and frees the table and every sample; the delay queue
  // is kept.
  static void Deinit();

  // --- playing --------------------------------------------------------------------
  // Sound `id` at once, centred, as recorded. Answers -1.
  static int Play(int id, int volume);
  // Caller's bytes as one sample (no loop). The bytes stay the caller's and
  // must stay in place until the sample ends or StopAll.
  static sbyte Play(HSimple<unsigned char> data, unsigned int size, int id, int volume, int pan,
                    int pitch);
  // Sound `id` after `delay` game time units (at once for 0). The queue holds
  // 128 plays; a 129th is refused (nothing is queued). Answers -1.
  static int DelayPlay(int id, int delay, int volume, void* userData,
                       signed char (*callback)(QPXSound&));
  // Called by the game regularly with the time since the last call: starts
  // the delayed plays that are due, and lets one idle sample be discarded.
  static void Process(int elapsed);
  static sbyte SetVolume(unsigned short volume);  // master volume, at most 256
  static unsigned short GetVolume();
  static sbyte IsDone();   // off, or nothing playing
  static void StopAll();   // the last direct sample

  // --- the table ------------------------------------------------------------------
  // The id of the first sound of that name (0xFFFF for a sound whose sample is
  // missing), -1 when none.
  static int GetSoundId(char* name);
  // The sound's name, "none" outside the table. Good until the next call.
  static char* GetSoundName(int id);

  // --- memory ---------------------------------------------------------------------
  // The memory manager's clean-up hook: frees idle samples.
  static void FreeMem(unsigned int request);
  // Frees every sample it can and empties the delay queue; true.
  static sbyte FreeMem();

  // --- objects, detection, window -----------------------------------------------
  static HClass<IQPXSound> Create(int id);
  // Next card of the kit's device list that answers; its id and port, or -1.
  static sbyte FindHardware(int& deviceId, int& port);
  // Next {DMA, IRQ} of the lists the card accepts at that port.
  static sbyte FindSettings(unsigned short deviceId, int port, int& dma, int& irq,
                            QPXArray<int, 1> const& dmaList, QPXArray<int, 1> const& irqList);
  static sbyte WinEvent(unsigned int, unsigned int, unsigned short, unsigned int);
};

// One controllable play of a named sound. Made by QPXSound::Create; the
// caller owns it and destroys it through the handle. Slot order: destructor,
// play, stop, isDone, getId, getPitch, getPan, getAux, getVolume,
// getUserData, setPitch, setPan, setAux, setVolume, setUserData.
class SND_QV9M_API IQPXSound : public QPXManaged {
 public:
  virtual ~IQPXSound();
  virtual signed char play() = 0;
  virtual signed char stop() = 0;
  virtual signed char isDone() = 0;
  virtual int getId() = 0;
  virtual int getPitch() = 0;
  virtual int getPan() = 0;
  virtual int getAux() = 0;
  virtual int getVolume() = 0;
  virtual void* getUserData() = 0;
  virtual int setPitch(int pitch) = 0;
  virtual int setPan(int pan) = 0;
  virtual int setAux(int aux) = 0;
  virtual int setVolume(int volume) = 0;
  virtual void* setUserData(void* userData) = 0;

  // Objects live in the managed heap (QPXManaged).
};
