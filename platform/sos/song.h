// The song sequencer: one "HMIMIDIP013195" song block prepared in place and
// played tick by tick. No threads, no allocation: the MIDI service runs it
// on its timer event, the fuzz target and the benchmark run it directly.
//
// The block (little-endian; offsets from its start):
//     0  14  signature "HMIMIDIP013195"
//    32   4  offset of the branch table
//    48   4  number of tracks (at most 16)
//    56   4  ticks a second
//   128  20  per track: five 32-bit device ids
//   768 128  controller flags (written: all 1 when prepared)
//   896   4  written: the song's slot (where the 32-bit kit kept its
//            end-of-song function)
//   904      track chunks: 12-byte header (second word: the whole chunk's
//            length), then delta, event, delta, event, ...
// Deltas are 7-bit groups, least significant first, the last byte with bit
// 7 set (0 is 0x80). Events carry their status; lengths with the status:
// 0x80-0xBF, 0xE0-0xEF 3; 0xC0-0xDF 2; 0xF1, 0xF3 1; 0xF2, 0xF8-0xFE 2;
// 0xFF 0x2F 3; 0xFF 0x51 5; other 0xFF 2.
// Branch table: one count byte per track, then 24-byte records, track 0's
// first: target (4, from the first event byte of the track), id (1; bit 7
// for global branches), program (1), loop count (1; 255 endless, written
// while playing), controller-list length (1), written: the list's offset
// (4, where the 32-bit kit kept its address), the list's offset (4), 8
// unread. A controller list is (controller, value) pairs.
#pragma once
#include <cstddef>
#include <cstdint>

#include "../export.h"

namespace qpx::pc::sos {

constexpr char kSongSignature[] = "HMIMIDIP013195";
constexpr std::uint32_t kSongHeaderBytes = 904;
constexpr std::uint32_t kBranchRecordBytes = 24;
constexpr unsigned kSongTracks = 16;

// Where a song's messages go.
class MidiOut {
 public:
  virtual void Send(const std::uint8_t* message, std::size_t length) = 0;

 protected:
  ~MidiOut() = default;
};

// Which driver serves a device id of a track's device list.
QPX_PC_API bool DriverServes(std::uint32_t driver_id, std::uint32_t device_id);

class QPX_PC_API Song {
 public:
  // The work one tick may do, in events and jumps over all tracks; a song
  // that needs more (a loop back onto itself with delta 0) is stopped.
  static constexpr unsigned kMaxEventsPerTick = 4096;

  // Checks and prepares the block for the driver `driver_id` with the
  // caller's track map; false (nothing written) for a block the sequencer
  // cannot play safely. `slot` goes to offset 896.
  bool Prepare(std::uint8_t* block, std::uint32_t size, std::uint32_t driver_id,
               const std::uint8_t track_map[kSongTracks], unsigned slot);
  // Back to the beginning: positions, controller flags, loop counts as
  // they were when prepared.
  void Rewind();
  // One tick; false once the song has ended (or was stopped for its work).
  bool Tick(MidiOut& out);

  bool playing() const { return playing_mask_ != 0; }
  std::uint32_t rate() const { return rate_; }
  std::uint32_t tick() const { return tick_; }
  // Bit n: the song has sent an event on channel n since its beginning.
  std::uint16_t channels_used() const { return channels_used_; }
  unsigned tracks() const { return tracks_; }

 private:
  struct Track {
    std::uint32_t start = 0;  // first event byte (after the chunk header)
    std::uint32_t end = 0;    // one past the chunk
    std::uint32_t pos = 0;
    std::uint32_t remaining = 0;  // ticks until the next event
    std::uint32_t first_delta_pos = 0;
    std::uint32_t records = 0;  // offset of this track's first branch record
    std::uint8_t nrecords = 0;
    std::uint8_t channel = 0;
    bool rerun = false;
  };

  // Reads the delta at pos; false when it runs off the track.
  bool ReadDelta(Track& t, std::uint32_t* delta) const;
  // Handles events while the track's next event is due; false when it ends.
  bool Run(unsigned index, MidiOut& out);
  void EndTrack(unsigned index);
  bool Event(unsigned index, MidiOut& out);
  void Controller(unsigned index, std::uint8_t number, std::uint8_t value, MidiOut& out);
  std::uint32_t FindRecord(const Track& t, std::uint8_t id) const;  // 0: none
  void Jump(unsigned index, std::uint32_t record, MidiOut& out);
  void Stop();

  std::uint8_t* block_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t rate_ = 0;
  unsigned tracks_ = 0;
  std::uint16_t enabled_mask_ = 0;  // tracks that play at all
  std::uint16_t playing_mask_ = 0;
  std::uint16_t channels_used_ = 0;
  std::uint16_t ran_mask_ = 0;  // tracks that have run this tick
  std::uint32_t tick_ = 0;
  unsigned work_ = 0;
  int current_ = -1;  // the track being run, for jumps of other tracks
  Track track_[kSongTracks];
  // Loop counts when prepared, restored on Rewind; records in table order.
  static constexpr unsigned kMaxRecords = 16 * 255;
  std::uint32_t branch_start_ = 0;  // first record
  std::uint32_t nrecords_ = 0;
  std::uint8_t loop_counts_[kMaxRecords] = {};
};

}  // namespace qpx::pc::sos
