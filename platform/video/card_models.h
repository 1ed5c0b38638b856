// Card models: which VESA modes a card lists and how its window and scan
// lines are laid out. They exist so that every branch of a VESA driver's card
// probe can be exercised (a card without 640x400, a finer window granularity,
// cards a driver has to refuse).
#pragma once
#include <cstdint>

namespace qpx::pc::video {

struct VesaMode {
  std::uint16_t number;
  std::uint16_t width;
  std::uint16_t height;
  std::uint16_t bytes_per_line;
};

struct CardModelInfo {
  const char* name;
  std::uint16_t granularity_kb;  // window A steps, in KB
  std::uint8_t mode_count;
  VesaMode modes[2];
};

// The model called name; null when there is none.
const CardModelInfo* FindCardModel(const char* name);
const CardModelInfo& DefaultCardModel();

}  // namespace qpx::pc::video
