// The song sequencer (layout of the block in song.h).
#include "song.h"

#include <cstring>

namespace qpx::pc::sos {
namespace {

// Turns a song block into timed MIDI messages. Prepare checks the block, adopts it and calls
// Rewind; each Tick then runs the playing tracks, whose due events go to the MidiOut or, as
// sequencer controllers, change flags and loop counts or make tracks jump. Flags and counts live
// in the block itself and change during play, so Rewind has to restore them before the song starts
// over. A bit in playing_mask_ stands for each running track, and a mask of zero means the song is
// over.
constexpr std::uint32_t kFlags = 768;
constexpr std::uint32_t kSlotField = 896;

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Bytes of the event whose status is p[0] (avail > 0); 0 for one a song
// cannot hold (a data byte where a status belongs, system exclusive, the
// undefined system statuses).
std::uint32_t EventLength(const std::uint8_t* p, std::uint32_t avail) {
  const std::uint8_t s = p[0];
  if (s < 0x80) return 0;
  if (s < 0xC0 || (s >= 0xE0 && s < 0xF0)) return 3;
  if (s < 0xE0) return 2;
  switch (s) {
    case 0xF1:
    case 0xF3: return 1;
    case 0xF2: return 2;
    case 0xFF:
      // Answering 2 with only one byte left makes the length exceed what is available, so Event
      // ends the track without reading p[1].
      if (avail < 2) return 2;
      return p[1] == 0x2F ? 3 : p[1] == 0x51 ? 5 : 2;
    default: return s >= 0xF8 ? 2 : 0;
  }
}

}  // namespace

// The match is one-way: a track marked 0xA000 plays on driver 0xA008, but a track marked 0xA008
// does not play on driver 0xA000.
bool DriverServes(std::uint32_t driver_id, std::uint32_t device_id) {
  if (device_id == 0xA000) return driver_id == 0xA000 || driver_id == 0xA001 || driver_id == 0xA008;
  if (device_id == 0xA002) return driver_id == 0xA002 || driver_id == 0xA009;
  return driver_id == device_id;
}

bool Song::Prepare(std::uint8_t* block, std::uint32_t size, std::uint32_t driver_id,
                   const std::uint8_t track_map[kSongTracks], unsigned slot) {
  if (!block || size < kSongHeaderBytes) return false;
  if (std::memcmp(block, kSongSignature, 14) != 0) return false;
  const std::uint32_t ntracks = Le32(block + 48);
  const std::uint32_t rate = Le32(block + 56);
  if (ntracks == 0 || ntracks > kSongTracks || rate == 0) return false;

  // Parsed into locals so that a refused block is left unwritten and the members keep their
  // earlier values.
  Track tracks[kSongTracks];
  // Offsets are summed in 64 bits: a length near 4 GB from the block would wrap in 32 bits and
  // pass the size checks.
  std::uint64_t pos = kSongHeaderBytes;
  for (std::uint32_t i = 0; i < ntracks; ++i) {
    if (pos + 12 > size) return false;
    const std::uint32_t length = Le32(block + pos + 4);
    if (length < 12 || pos + length > size) return false;
    tracks[i].start = std::uint32_t(pos + 12);
    tracks[i].end = std::uint32_t(pos + length);
    pos += length;
  }

  // The branch table: counts, then every track's records, all inside.
  const std::uint64_t table = Le32(block + 32);
  if (table + ntracks > size) return false;
  std::uint64_t record = table + ntracks;
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; i < ntracks; ++i) {
    tracks[i].nrecords = block[table + i];
    tracks[i].records = std::uint32_t(record);
    record += std::uint64_t(tracks[i].nrecords) * kBranchRecordBytes;
    total += tracks[i].nrecords;
  }
  if (record > size || total > kMaxRecords) return false;
  for (std::uint32_t i = 0; i < ntracks; ++i) {
    for (std::uint32_t r = 0; r < tracks[i].nrecords; ++r) {
      const std::uint8_t* rec = block + tracks[i].records + r * kBranchRecordBytes;
      // Branch targets count from the first byte after the track's 12-byte header. Jump relies on
      // this check and does not repeat it.
      const std::uint64_t target = Le32(rec);
      if (tracks[i].start + target >= tracks[i].end) return false;
      const std::uint64_t list = Le32(rec + 12);
      if (list + rec[7] > size) return false;
    }
  }

  // Accepted: from here on the block is the song's.
  block_ = block;
  size_ = size;
  rate_ = rate;
  tracks_ = ntracks;
  branch_start_ = std::uint32_t(table + ntracks);
  nrecords_ = total;
  enabled_mask_ = 0;
  for (std::uint32_t i = 0; i < ntracks; ++i) {
    track_[i] = tracks[i];
    // Any map entry other than 0xFF enables the track. With 0xFF, a zero first device id enables
    // it, and otherwise one of the five ids has to suit the driver.
    bool enabled = track_map[i] != 0xFF;
    const std::uint8_t* ids = block + 128 + 20 * i;
    if (!enabled && Le32(ids) == 0) enabled = true;  // the default map
    for (int k = 0; !enabled && k < 5; ++k) enabled = DriverServes(driver_id, Le32(ids + 4 * k));
    if (enabled) enabled_mask_ |= std::uint16_t(1u << i);
  }
  for (std::uint32_t r = 0; r < total; ++r) {
    std::uint8_t* rec = block + branch_start_ + r * kBranchRecordBytes;
    Put32(rec + 8, Le32(rec + 12));  // the list's place, as an offset
    // Playing counts the block's byte down, so the starting value is kept here for Rewind.
    loop_counts_[r] = rec[6];
  }
  Put32(block + kSlotField, slot);
  Rewind();
  return true;
}

// Sets all 128 controller flags, restores the loop counts and reads each enabled track's first
// delta. A track whose first delta cannot be read ends at once.
void Song::Rewind() {
  if (!block_) return;
  std::memset(block_ + kFlags, 1, 128);
  for (std::uint32_t r = 0; r < nrecords_; ++r)
    block_[branch_start_ + r * kBranchRecordBytes + 6] = loop_counts_[r];
  playing_mask_ = enabled_mask_;
  channels_used_ = 0;
  tick_ = 0;
  for (unsigned i = 0; i < tracks_; ++i) {
    Track& t = track_[i];
    t.pos = t.start;
    t.channel = 0;
    if ((playing_mask_ >> i & 1) && !ReadDelta(t, &t.remaining)) EndTrack(i);
  }
}

// Seven bits a byte, lowest group first, with the high bit marking the last byte: 0x10 0x81 gives
// 16 + (1 << 7) = 144. On failure *delta is untouched, though t.pos has moved.
bool Song::ReadDelta(Track& t, std::uint32_t* delta) const {
  std::uint32_t v = 0;
  for (int k = 0; k < 5; ++k) {
    if (t.pos >= t.end) return false;
    const std::uint8_t b = block_[t.pos++];
    v |= std::uint32_t(b & 0x7F) << (7 * k);
    if (b & 0x80) {
      *delta = v;
      return true;
    }
  }
  return false;  // longer than any 32-bit delta
}

// Track 0 cannot keep a song going once another track ends and leaves it alone; a song with only
// track 0 enabled still plays until that track ends.
void Song::EndTrack(unsigned index) {
  playing_mask_ &= std::uint16_t(~(1u << index));
  if (playing_mask_ == 1) playing_mask_ = 0;  // only track 0 left
}

void Song::Stop() { playing_mask_ = 0; }

bool Song::Tick(MidiOut& out) {
  if (!playing_mask_) return false;
  // One budget covers the events and jumps of all tracks in this tick, which also bounds the rerun
  // loop below.
  work_ = 0;
  ran_mask_ = 0;
  for (unsigned i = 0; i < tracks_; ++i) track_[i].rerun = false;
  for (unsigned i = 0; i < tracks_ && playing_mask_; ++i) {
    if (!(playing_mask_ >> i & 1)) continue;
    current_ = int(i);
    ran_mask_ |= std::uint16_t(1u << i);
    Run(i, out);
    // Tracks that ran before this one and were made to jump by it run
    // again, so every jumped track counts from this tick alike.
    for (bool again = true; again && playing_mask_;) {
      again = false;
      for (unsigned j = 0; j <= i; ++j) {
        if (!track_[j].rerun) continue;
        track_[j].rerun = false;
        if (playing_mask_ >> j & 1) {
          current_ = int(j);
          Run(j, out);
          again = true;
        }
      }
    }
  }
  current_ = -1;
  ++tick_;
  return playing_mask_ != 0;
}

// Handles events until the next one lies in a later tick, then counts this tick off. A delta of 0
// fires in the same tick, a delta of 1 in the next.
bool Song::Run(unsigned index, MidiOut& out) {
  Track& t = track_[index];
  while (t.remaining == 0) {
    if (++work_ > kMaxEventsPerTick) {
      Stop();
      return false;
    }
    if (!Event(index, out)) return false;
    // The event may have ended this track or stopped the song through a jump.
    if (!(playing_mask_ >> index & 1)) return false;
  }
  --t.remaining;
  return true;
}

bool Song::Event(unsigned index, MidiOut& out) {
  Track& t = track_[index];
  if (t.pos >= t.end) {
    EndTrack(index);
    return false;
  }
  const std::uint8_t* p = block_ + t.pos;
  const std::uint32_t avail = t.end - t.pos;
  const std::uint32_t length = EventLength(p, avail);
  if (length == 0 || length > avail) {
    EndTrack(index);
    return false;
  }
  const std::uint8_t status = p[0];
  if (status == 0xFF && p[1] == 0x2F) {
    EndTrack(index);
    return false;
  }
  t.pos += length;
  // The next delta is read first, so that a jump made by the event replaces
  // it and 109/115 can look at the event that follows.
  if (!ReadDelta(t, &t.remaining)) {
    t.remaining = 0;
    t.pos = t.end;  // the next Event ends the track
  }
  if (status == 0xFF) return true;  // tempo and the others: skipped
  if (status < 0xF0) {
    t.channel = status & 0x0F;
    channels_used_ |= std::uint16_t(1u << t.channel);
  }
  if ((status & 0xF0) == 0xB0 && p[1] >= 103 && p[1] <= 121 && !(p[1] >= 105 && p[1] <= 107)) {
    Controller(index, p[1], p[2], out);
    return true;
  }
  out.Send(p, length);
  return true;
}

// The first record with the id wins. 0 can mean "none" because records start after at least one
// count byte, so no record has offset 0.
std::uint32_t Song::FindRecord(const Track& t, std::uint8_t id) const {
  for (std::uint32_t r = 0; r < t.nrecords; ++r) {
    const std::uint32_t at = t.records + r * kBranchRecordBytes;
    if (block_[at + 4] == id) return at;
  }
  return 0;
}

void Song::Controller(unsigned index, std::uint8_t number, std::uint8_t value, MidiOut& out) {
  Track& t = track_[index];
  switch (number) {
    case 103: block_[kFlags + (value & 0x7F)] = 0; break;
    case 104: block_[kFlags + (value & 0x7F)] = 1; break;
    case 109:
    case 115: {
      // The loop count is the value of the controller event right after.
      if (t.remaining != 0 || t.pos + 3 > t.end) break;
      const std::uint8_t* next = block_ + t.pos;
      if ((next[0] & 0xF0) != 0xB0) break;
      if (std::uint32_t rec = FindRecord(t, value)) block_[rec + 6] = next[2];
      break;
    }
    case 111:
    case 112:
    case 117:
    case 118: {
      const std::uint32_t rec = FindRecord(t, value);
      if (!rec) break;
      std::uint8_t count = block_[rec + 6];
      // The count is the number of passes: 3 jumps at 2 and at 1, then falls through at 0. 255
      // repeats without end, and 0 never jumps.
      if (count != 255 && count != 0) block_[rec + 6] = --count;
      if (count == 0) break;
      if (number >= 117) {
        Jump(index, rec, out);
        break;
      }
      // 111 and 112 move every playing track from 1 up that has a record with this id, whereas 117
      // and 118 move only their own. The mask is tested each time because a jump can end tracks or
      // stop the song.
      for (unsigned j = 1; j < tracks_; ++j)
        if (playing_mask_ >> j & 1)
          if (std::uint32_t r = FindRecord(track_[j], value)) Jump(j, r, out);
      break;
    }
    case 114:
      // Looks for ids in the upper half, so value 5 jumps to records with id 133, whatever their
      // loop counts.
      for (unsigned j = 1; j < tracks_; ++j)
        if (playing_mask_ >> j & 1)
          if (std::uint32_t r = FindRecord(track_[j], std::uint8_t(value + 128))) Jump(j, r, out);
      break;
    case 121:
      if (std::uint32_t rec = FindRecord(t, value)) Jump(index, rec, out);
      break;
    default: break;  // 108, 110, 113, 116, 119, 120: nothing here
  }
}

// Moves the track to the record's target, replaces its pending delta, then sends the program and
// controller values stored in the record, so the channel sounds right from there.
void Song::Jump(unsigned index, std::uint32_t record, MidiOut& out) {
  Track& t = track_[index];
  const std::uint8_t* rec = block_ + record;
  t.pos = t.start + Le32(rec);  // inside the track: checked when prepared
  if (!ReadDelta(t, &t.remaining)) {
    EndTrack(index);
    return;
  }
  if (++work_ > kMaxEventsPerTick) {
    Stop();
    return;
  }
  std::uint8_t ch = t.channel;
  // The messages go to the channel of the event at the target, or to the track's last channel if
  // no channel event stands there.
  if (t.pos < t.end && block_[t.pos] >= 0x80 && block_[t.pos] < 0xF0) ch = block_[t.pos] & 0x0F;
  if (block_[kFlags + 108]) {
    const std::uint8_t msg[2] = {std::uint8_t(0xC0 | ch), std::uint8_t(rec[5] & 0x7F)};
    out.Send(msg, 2);
  }
  const std::uint8_t* list = block_ + Le32(rec + 12);
  // rec[7] counts bytes, taken in pairs of controller and value; an odd last byte is ignored.
  for (unsigned k = 0; k + 1 < rec[7]; k += 2) {
    const std::uint8_t ctl = list[k] & 0x7F;
    if (!block_[kFlags + ctl]) continue;
    const std::uint8_t msg[3] = {std::uint8_t(0xB0 | ch), ctl, std::uint8_t(list[k + 1] & 0x7F)};
    out.Send(msg, 3);
  }
  // A track that already ran this tick would miss the countdown of its new delta. With delta 2,
  // the rerun leaves 1, as for a track jumped before its turn. The current track needs no mark,
  // since its own Run goes on with the new delta.
  if (int(index) != current_ && (ran_mask_ >> index & 1)) t.rerun = true;
}

}  // namespace qpx::pc::sos
