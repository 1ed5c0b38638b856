// Where the digital service's mixed output goes: the virtual PC's sound
// output. Internal to the kit.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qpx::pc::sos::detail {

// How full the service keeps the output's queue: one and a half service
// periods, and a little (the card's DMA buffer). The output's pace, not the
// timer's, then sets how much is mixed, and a late service call (up to half
// a period) still finds frames waiting.
constexpr std::size_t QueueLevel(std::uint32_t rate) { return std::size_t(rate) * 3 / 80 + 32; }

// Opens the output for signed 16-bit stereo at `rate`, its queue filled to
// QueueLevel with silence; called from the main line when a driver opens.
void OpenAudio(std::uint32_t rate);
// Frames waiting in the output's queue; kNoOutput when there is no output.
constexpr std::size_t kNoOutput = ~std::size_t(0);
std::size_t QueuedAudio();
// Called at interrupt time with each mixed chunk.
void SubmitAudio(const std::int16_t* frames, std::size_t count);
void CloseAudio();

}  // namespace qpx::pc::sos::detail
