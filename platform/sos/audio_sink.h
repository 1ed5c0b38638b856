// Where the digital service's mixed output goes: the virtual PC's sound
// output. Internal to the kit.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qpx::pc::sos::detail {

// Opens the output for signed 16-bit stereo at `rate`; called from the main
// line when a digital driver opens.
void OpenAudio(std::uint32_t rate);
// Called at interrupt time with each mixed chunk.
void SubmitAudio(const std::int16_t* frames, std::size_t count);
void CloseAudio();

}  // namespace qpx::pc::sos::detail
