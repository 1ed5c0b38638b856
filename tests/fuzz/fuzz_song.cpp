// Prepares arbitrary bytes as a song for each driver kind and plays what is
// accepted for a bounded number of ticks: nothing may read or write outside
// the block, and no tick may run unbounded.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sos/song.h"

namespace {

struct Count final : qpx::pc::sos::MidiOut {
  std::size_t messages = 0;
  void Send(const std::uint8_t* m, std::size_t n) override {
    if (n == 0 || n > 5 || !m) __builtin_trap();
    messages += m[0] != 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint32_t kDrivers[3] = {0xA009, 0xA001, 0x1234};
  std::uint8_t map[16];
  std::memset(map, 0xFF, sizeof map);
  for (std::uint32_t driver : kDrivers) {
    std::vector<std::uint8_t> block(data, data + size);  // exactly the block: ASan sees past it
    qpx::pc::sos::Song song;
    if (!song.Prepare(block.data(), std::uint32_t(block.size()), driver, map, 3)) continue;
    Count out;
    for (int tick = 0; tick < 2000 && song.Tick(out); ++tick) {
    }
    song.Rewind();
    for (int tick = 0; tick < 50 && song.Tick(out); ++tick) {
    }
  }
  return 0;
}
