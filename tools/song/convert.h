// Standard MIDI Files (format 0 and 1) to songs: tempo folded into one
// fixed tick rate, one track per MIDI channel behind a conductor track 0,
// a device list per track, loops and branches as branch records.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "song_writer.h"

namespace qpx::song {

struct ConvertOptions {
  std::uint32_t rate = 0;  // ticks a second; 0: the file's own when it fits, else 120
  std::uint32_t devices[5] = {0xA000, 0xA002, 0, 0, 0};
  std::map<int, std::vector<std::uint32_t>> channel_devices;  // by channel 1-16
  std::uint8_t loop_count = 255;  // of a "loopStart" marker: 255 endless
};

struct ConvertResult {
  bool ok = false;
  std::string error;                  // when not ok
  std::vector<std::string> warnings;  // dropped events and the like
  std::uint32_t rate = 0;
  std::uint32_t ticks = 0;  // length in song ticks
  Song song;
};

// `smf`: the whole file.
ConvertResult Convert(const std::string& smf, const ConvertOptions& options);

}  // namespace qpx::song
