// Contracts between the files of the event library.
#pragma once
#include <atomic>

#include "evt/event.h"

namespace qpx::evt {

// The processing list holds a frame's live events (at most 256) followed by
// the events a script adds (at most 256 more), so a script frame never
// crowds out what the game posted.
constexpr dword kListSize = 2 * QPXEvent::kQueueSize;

// Posts into the fill buffer: the queue's own path, without the playback
// filter (the default handler's quit request, the cheats' events).
void Post(dword type, dword data1, dword data2);

// --- keys.cpp: modifiers, typed history, cheats ---------------------------------
// Step over the frame's list: modifier bits, data2 of every key event, the
// typed history, and the cheats it completes (posted for the next frame).
void KeysAndCheats(QPXEventRecord* list, dword n);
void ClearKeys();  // cheats, typed history and modifiers

// --- script.cpp: recording and playback ---------------------------------------
extern std::atomic<bool> g_playing;  // a script file is open (read by Trigger)
inline bool Playing() { return g_playing.load(std::memory_order_relaxed); }
inline bool Recording() { return QPXEvent::ScriptName[0] != 0 && !Playing(); }
// Playing: appends this frame's script events at out (room for `room`) and
// answers how many; ends playback at the end of the file or on damage.
dword ReadScriptFrame(QPXEventRecord* out, dword room);
// Recording: writes the frame's device input as a block, or counts an idle
// frame.
void RecordFrame(const QPXEventRecord* list, dword n);
void StopPlayback();  // closes the file and empties the name

}  // namespace qpx::evt
