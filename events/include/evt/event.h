// The event service: a queue that devices and the game post to at any time
// (also from the interrupt context), handed once a frame to the handler on
// top of a stack; modifier keys, the typed history and cheats; recording
// of the run's input to a script file and playing such a file back.
//
// Script file, little-endian, a run of blocks: u32 idle frames (frames
// without input before this block's frame), u32 n (at most 256), n events
// of 12 bytes {type, data1, data2}. Only device input events (classes 1 to
// 3) are written, never QPX_EV_STOP_SCRIPT.
#pragma once
#include <atomic>

#include "mem/types.h"
#include "codes.h"
#include "export.h"

struct QPXEventRecord {
  dword type;
  dword data1;
  dword data2;
  bool operator==(const QPXEventRecord&) const = default;
};

// Answers false to stop the frame.
using QPXEventHandler = sbyte (*)(unsigned type, unsigned data1, unsigned data2);

class EVT_QV9M_API QPXEvent {
 public:
  static constexpr dword kQueueSize = 256;  // events a frame can hold
  static constexpr dword kHistorySize = 20;
  static constexpr dword kScriptNameSize = 80;

  // Turns the service on (pushing the default handler) and loads the input
  // devices (QPXDevice::Init); its answer. Already on: true.
  static sbyte Init();
  // Unloads the devices; empties cheats, typed history and handlers; stops a
  // script; appends "Events Ignored: N" to "eventerr.log" when any were.
  static void Deinit();

  // Posts an event; safe from any thread and from the interrupt context,
  // never waits. Dropped while off, while a script plays (device input other
  // than QPX_EV_STOP_SCRIPT), when the frame already holds 256 (Dropped), and
  // when another post or the frame swap holds the queue (Ignored).
  static void Trigger(unsigned type, unsigned data1, unsigned data2);
  // One frame: frame start, the frame's events, frame end, to the top
  // handler. False when a handler answered false or a quit request came.
  // Called again from inside a handler it does nothing and answers true.
  static sbyte Process();

  static sbyte AddHandler(QPXEventHandler handler);     // on top; false for null
  static sbyte RemoveHandler(QPXEventHandler handler);  // topmost occurrence; false when absent
  // When text is typed (any case), {type, data1, data2} is posted.
  static void AddCheat(const char* text, unsigned type, unsigned data1, unsigned data2);

  static sbyte RecordFile(const char* name);  // creates the file empty; records from now on
  static sbyte PlayFile(const char* name);    // plays it in place of live input
  static void StopFile();                     // ends recording and playback

  static bool IsPlaying();
  static bool IsRecording();

  // Shared state, one instance for the game and every library.
  static std::atomic<sbyte> On;
  static dword Modifiers;                    // QPX_MOD_* bits
  static char Typed[kHistorySize + 1];       // last characters typed, newest first
  static char ScriptName[kScriptNameSize];   // the script recorded or played; "" = none
  static std::atomic<dword> Ignored;         // posts that found the queue busy
  static std::atomic<dword> Dropped;         // posts that found the frame full
};
