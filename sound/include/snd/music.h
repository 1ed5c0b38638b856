// QPXMusic: MIDI songs through the sound kit's MIDI service, and
// QPXMusicJukeBox: the game's queue of songs.
//
// A QPXMusic is a value of two fields (copied into the active list and the
// jukebox queue): the song bytes, pinned while the song exists, and the
// kit's song handle with the active flag in its top bit. Songs are made by
// the jukebox. While music is off every member does nothing and answers
// true (isValid still tells whether the value holds a song).
#pragma once
#include "mem_qv9m.h"
#include "export.h"

class SND_QV9M_API QPXMusic {
 public:
  static constexpr unsigned int kNoSong = 0x7FFFFFFF;
  static constexpr unsigned int kActive = 0x80000000;

  HAny<void> data;               // the song bytes
  unsigned int song = kNoSong;   // kit handle | kActive

  unsigned int handle() const { return song & kNoSong; }

  // From section "MIDI" of "oxa.ini": "DeviceID    ", "DeviceName  ",
  // "DevicePort  ".
  static sbyte Init();
  // With the given device id and port (shuts a running music down first).
  static sbyte Init(int deviceId, int port);
  static sbyte Deinit();
  static sbyte IsOn();
  static sbyte Reset();
  static sbyte SetVolume(unsigned char volume);  // master volume, 255 = full
  static unsigned char GetVolume();
  static sbyte SetChannelStealing(signed char on);
  // Empties the jukebox queue and stops every song of the active list.
  static sbyte StopAll();

  sbyte isValid() const;
  sbyte play();
  sbyte stop();
  sbyte isDone();
  sbyte free();
  void reg();
  void unreg();
  sbyte mute(signed char on) const;
  sbyte pause(signed char mode) const;  // false, also when it paused
  sbyte resume() const;                 // false when it resumed
  sbyte alterTempo(unsigned int ticksPerSecond) const;
  sbyte setVolume(unsigned char volume) const;
};

class SND_QV9M_API QPXMusicJukeBox {
 public:
  enum : unsigned { kKeep = 1, kLoop = 2 };
  struct Entry {
    QPXMusic song;
    unsigned int flags;
  };

  // Loads the song from "/CDDATA/SOUNDS" and queues it: without kLoop it
  // plays now in front of the others; kLoop alone empties the queue first;
  // kLoop | kKeep queues it at the end.
  static void Play(char* name, unsigned int flags);
  static void Play(const char* name, unsigned int flags) { Play(const_cast<char*>(name), flags); }
  static void Process();
  static void Halt();
  static void Continue();
  static void Drop();
  static sbyte IsHalted();
  static sbyte IsDone();  // a song left the queue by itself; reading clears it
  static dword Count();   // songs queued
  static Entry Head();    // the head (an invalid song when empty)
};
