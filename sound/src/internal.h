// Contracts between the files of snd_qv9m.
#pragma once
#include "snd_qv9m.h"
#include "sos/sos.h"

namespace qpx::snd {

namespace sos = qpx::pc::sos;

constexpr const char* kSoundDir = "/CDDATA/SOUNDS";
constexpr word kMissing = 0xFFFF;

// The entry at table position i (no bounds test).
inline QPXSoundClassRef EntryRef(dword i) {
  QPXSoundClassRef r;
  r.table = QPXSound::Sounds;
  r.offset = word(i * sizeof(QPXSoundClass));
  return r;
}
// A reference that still names an entry of the current table.
bool RefValid(const QPXSoundClassRef& ref);

// "name.ext" -> "name.RAW"; the extension is that of the last path component.
void SampleFileName(const char* name, char* out, std::size_t size);

// Makes the entry's sample present, not movable and not volatile. False when
// it cannot be had; *loaded_now tells whether this call loaded it.
bool LoadSample(const QPXSoundClassRef& ref, bool* loaded_now);
// Frees the entry's sample (the kit must not be playing it).
void FreeSample(const QPXSoundClassRef& ref);

enum class Prepared { kReady, kSilent, kLimited };
// The kit request for a start of the entry with the record's values, or why
// there is none. The entry's useCount already counts an object now starting.
Prepared Prepare(const QPXSoundClassRef& ref, const QPXSound& record, sos::SampleRequest* request);
// Loads, prepares and starts a fire-and-forget play; the kit's handle or -1.
int StartRecord(const QPXSound& record);

// Effective volume: min(0x7FFF, master x v / 256), in the 32-bit arithmetic
// the values come in.
inline dword Effective(dword v) {
  const dword e = dword(QPXSound::MasterVolume) * v / 256;
  return e < 0x7FFF ? e : 0x7FFF;
}

// Standard output, one flushed piece.
void Print(const char* text);

// " 0x%p": blanks, then "0x", then hexadecimal digits (the card settings of
// "DIGITAL" and "MIDI"). False, value untouched, when the text has another form.
bool ParseHex(const char* text, dword* value);

}  // namespace qpx::snd
