// Writes song blocks ("HMIMIDIP013195", layout in platform/sos/song.h) from
// tracks of delta-and-event bytes. The converter qpxsong, the tests and the
// benchmarks build their songs with it.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qpx::song {

// A delta time in the song's encoding: 7-bit groups, least significant
// first, the last with bit 7 set (0 is 0x80, 200 is 0x48 0x81).
std::string Delta(std::uint32_t ticks);

struct Branch {
  std::uint32_t target = 0;  // offset in the track's event bytes (a delta starts there)
  std::uint8_t id = 0;       // bit 7: a global branch
  std::uint8_t program = 0;
  std::uint8_t loop_count = 255;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> controllers;
};

struct Track {
  std::uint32_t devices[5] = {0, 0, 0, 0, 0};
  std::string events;  // delta, event, delta, event, ...
  std::vector<Branch> branches;
};

struct Song {
  std::uint32_t ticks_per_second = 120;
  std::vector<Track> tracks;
};

// The block; at most 16 tracks and 255 branches a track are written.
std::string Write(const Song& song);

// A track's events built step by step.
class Events {
 public:
  // An event `ticks` after the previous one.
  Events& At(std::uint32_t ticks, std::initializer_list<std::uint8_t> bytes);
  Events& End(std::uint32_t ticks = 0) { return At(ticks, {0xFF, 0x2F, 0x00}); }
  // Where the next delta will start (a branch target).
  std::uint32_t Here() const { return std::uint32_t(bytes_.size()); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace qpx::song
