// The kit's MIDI service: one MIDI driver on the virtual card, instrument
// banks for its FM synth, and up to 8 prepared songs ("HMIMIDIP013195"
// blocks, layout in song.h), each sequenced from a timer event of the kit at
// the song's own rate and played through the driver's synth.
//
// The synth behind the driver is chosen from a table (synth.h) by the
// driver's device id: FM (0xA002, 0xA009), General MIDI (0xA000, 0xA001,
// 0xA008); setting MIDI_SYNTH (QPX_MIDI_SYNTH) overrides it: "fm", "gm",
// "record" (the message stream with tick times, for tests) or "none".
//
// Song bytes are read and written in place at interrupt time: the caller
// keeps them writable, unmoved and undiscarded from MidiInitSong until
// MidiUninitSong. The service checks every offset of the block against its
// size at preparation and bounds the work of one tick, so no song, however
// damaged, reads outside its block or holds the interrupt context.
#pragma once
#include <cstddef>
#include <cstdint>

#include "../export.h"
#include "sos.h"

namespace qpx::pc::sos {

// Codes of the MIDI service beyond the common ones (sos.h). 11 is also the
// answer when all 8 song slots are taken.
enum MidiError : unsigned {
  kErrBankNotValid = 13,  // a bank of the wrong size or kind
  kErrDataNotValid = 14,  // a song block the sequencer cannot take
};
// The texts of the MIDI service: "No Handles Available" (11), "Bank Is Not
// Valid" (13), "Data Is Not Valid" (14), and the common texts otherwise.
QPX_PC_API const char* MidiErrorText(unsigned code);

constexpr unsigned kMaxSongs = 8;
constexpr unsigned kMaxTracks = 16;
constexpr std::uint8_t kTrackMapAny = 0xFF;

struct MidiSettings {
  std::uint32_t port;
  std::uint32_t irq;  // out: what the card uses (0: none)
};
// Zeroed by the caller; reserved.
struct MidiConfig {
  std::uint32_t reserved[4];
};

QPX_PC_API unsigned MidiInitSystem(const char* driver_dir, unsigned flags);
// Stops every song, closes the driver.
QPX_PC_API unsigned MidiUninitSystem();
// Opens the driver of `device_id` at `settings->port` on the card (one at a
// time): the card's MIDI id and port only (kErrNoDevice, kErrNoHardware).
QPX_PC_API unsigned MidiInitDriver(unsigned device_id, MidiSettings* settings,
                                   MidiConfig* config, unsigned* handle);
// Stops every song and closes the driver; `flag` is reserved.
QPX_PC_API unsigned MidiUninitDriver(unsigned handle, unsigned flag);
// Every note off, every controller back to its start (every song keeps
// playing).
QPX_PC_API unsigned MidiResetDriver(unsigned handle);
// Hands an instrument bank to the driver ("MELODIC.BNK" or "DRUM.BNK", told
// apart by their header; format in synth.h). The driver keeps a copy. A bank
// of the wrong size or kind: kErrBankNotValid. Drivers without banks:
// kErrNotSupported.
QPX_PC_API unsigned MidiSetInstrumentData(unsigned handle, const std::uint8_t* bank,
                                          std::uint32_t size);

// Prepares a song in place: `size` bytes at `song` (which stay pinned), a
// 16-entry track map (255 = choose by the track's device list). The song's
// handle (0 to 7) goes to *song_handle. kErrDataNotValid for a block the
// sequencer refuses (no slot is taken), kErrNoFreeEventSlot (11) when all 8
// are taken, kErrNotInitialized without a driver.
QPX_PC_API unsigned MidiInitSong(std::uint8_t* song, std::uint32_t size,
                                 const std::uint8_t track_map[kMaxTracks], unsigned* song_handle);
QPX_PC_API unsigned MidiUninitSong(unsigned song);
// Starts the song from its beginning (a playing one too).
QPX_PC_API unsigned MidiStartSong(unsigned song);
QPX_PC_API unsigned MidiStopSong(unsigned song);
// Non-zero when the song is not playing (never started, stopped or ended);
// also for a handle that names no song.
QPX_PC_API unsigned MidiSongDone(unsigned song);
// Holds the song where it is; its sounding notes stop. `mode` is reserved.
QPX_PC_API unsigned MidiPauseSong(unsigned song, unsigned mode);
QPX_PC_API unsigned MidiResumeSong(unsigned song);
// A muted song goes on in time and sends no notes.
QPX_PC_API unsigned MidiMuteSong(unsigned song);
QPX_PC_API unsigned MidiUnmuteSong(unsigned song);
// 0-255: scales the song's channel volumes (controller 7) with the master
// volume.
QPX_PC_API unsigned MidiSetSongVolume(unsigned song, unsigned volume);
// A new rate in ticks a second (1 to 1000) for the song's timer event.
QPX_PC_API unsigned MidiAlterSongTempo(unsigned song, unsigned ticks_per_second);
QPX_PC_API unsigned MidiSetMasterVolume(unsigned volume);
// On: a note that finds every synth voice busy takes the oldest; off: it is
// not played.
QPX_PC_API unsigned MidiSetChannelStealing(unsigned on);
// Called at interrupt time when the song ends by itself, with its handle.
using EndOfSongFunction = void (*)(unsigned song);
QPX_PC_API unsigned MidiSetEndOfSongFunction(unsigned song, EndOfSongFunction function);

// True when the synth back end of that name ("fm", "gm", "record", "none")
// is built in and starts here (its library, soundfont and the like).
QPX_PC_API bool MidiSynthAvailable(const char* name);
// A synth of that back end on its own (benchmarks), or null; delete it.
class Synth;
QPX_PC_API Synth* CreateMidiSynth(const char* name, std::uint32_t rate_hz);

}  // namespace qpx::pc::sos
