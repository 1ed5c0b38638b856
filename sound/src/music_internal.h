// Contracts between music.cpp and jukebox.cpp.
#pragma once
#include "snd_qv9m.h"
#include "sos/midi.h"

namespace qpx::snd {

// The active list: songs the music service has started.
bool ActiveHas(unsigned int handle);
bool ActiveAdd(const QPXMusic& song);
void ActiveRemove(unsigned int handle);
// The song bytes pinned for the kit: not movable, not volatile, not swapable.
void PinSong(HAny<void> data);
// Empties the jukebox queue: every song stopped (if playing), uninitialised
// in the kit, its bytes unloaded, the value made invalid.
void EmptyJukeBox();
// Kit song handle of a value (no flag).
inline unsigned Kit(const QPXMusic& m) { return m.song & QPXMusic::kNoSong; }
inline bool Active(const QPXMusic& m) { return (m.song & QPXMusic::kActive) != 0; }
inline bool Valid(const QPXMusic& m) { return Kit(m) != QPXMusic::kNoSong; }

}  // namespace qpx::snd
