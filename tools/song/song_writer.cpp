/*
 * Serialises a Song into one block with little-endian numbers: a zeroed 904-byte header, the
 * tracks, a branch count for each track, the 24-byte branch records and last the controller lists
 * they point to. Write appends in that order and goes back to patch the header once the branch
 * table's offset is known. Events builds the bytes a Track carries, with Delta encoding the time
 * before each event.
 */
#include "song_writer.h"

#include <cstring>

namespace qpx::song {
namespace {

// Overwrites four bytes in place, low byte first; s must already reach at + 4.
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(std::uint8_t(v >> (8 * i)));
}
void Add32(std::string& s, std::uint32_t v) {
  s.resize(s.size() + 4);
  Put32(s, s.size() - 4, v);
}

}  // namespace

std::string Delta(std::uint32_t ticks) {
  std::string out;
  do {
    out += char(ticks & 0x7F);
    ticks >>= 7;
  } while (ticks);
  // The flag marks the last byte, the reverse of a Standard MIDI File: 300 becomes 0x2C 0x82.
  out.back() = char(std::uint8_t(out.back()) | 0x80);
  return out;
}

Events& Events::At(std::uint32_t ticks, std::initializer_list<std::uint8_t> bytes) {
  bytes_ += Delta(ticks);
  for (std::uint8_t b : bytes) bytes_ += char(b);
  return *this;
}

std::string Write(const Song& song) {
  const std::size_t ntracks = song.tracks.size() > 16 ? 16 : song.tracks.size();
  std::string out(904, '\0');
  std::memcpy(out.data(), "HMIMIDIP013195", 14);
  Put32(out, 48, std::uint32_t(ntracks));
  Put32(out, 56, song.ticks_per_second);
  for (std::size_t i = 0; i < ntracks; ++i)
    for (int k = 0; k < 5; ++k) Put32(out, 128 + 20 * i + 4 * k, song.tracks[i].devices[k]);
  for (std::size_t i = 0; i < ntracks; ++i) {
    const Track& t = song.tracks[i];
    Add32(out, std::uint32_t(i));
    // The length includes this 12-byte track header.
    Add32(out, std::uint32_t(12 + t.events.size()));
    Add32(out, 0);
    out += t.events;
  }
  // The branch table, then the controller lists.
  const std::size_t table = out.size();
  Put32(out, 32, std::uint32_t(table));
  std::size_t nrecords = 0;
  for (std::size_t i = 0; i < ntracks; ++i) {
    const std::size_t n = song.tracks[i].branches.size() > 255 ? 255 : song.tracks[i].branches.size();
    out += char(std::uint8_t(n));
    nrecords += n;
  }
  // The lists follow all the records, so their base is fixed before the first record is appended:
  // three records put it 72 bytes further on.
  std::size_t list = out.size() + nrecords * 24;
  std::string lists;
  for (std::size_t i = 0; i < ntracks; ++i) {
    const Track& t = song.tracks[i];
    for (std::size_t r = 0; r < t.branches.size() && r < 255; ++r) {
      const Branch& b = t.branches[r];
      std::string rec(24, '\0');
      Put32(rec, 0, b.target);
      rec[4] = char(b.id);
      rec[5] = char(b.program);
      rec[6] = char(b.loop_count);
      const std::size_t pairs = b.controllers.size() > 127 ? 127 : b.controllers.size();
      // Counted in bytes; 127 pairs give 254, the most that fits.
      rec[7] = char(std::uint8_t(pairs * 2));
      Put32(rec, 12, std::uint32_t(list + lists.size()));
      for (std::size_t k = 0; k < pairs; ++k) {
        lists += char(b.controllers[k].first);
        lists += char(b.controllers[k].second);
      }
      out += rec;
    }
  }
  out += lists;
  return out;
}

}  // namespace qpx::song
