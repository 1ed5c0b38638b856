// Test hooks of the sound kit.
#pragma once
#include <cstddef>
#include <cstdint>

#include "../export.h"
#include "sos.h"

// Tests drive the kit under the virtual clock (clock/clock.h).

namespace qpx::pc::sos::testing {

// Waits `ns` nanoseconds on the clock; under the virtual clock time jumps
// there at once, the kit's timer events due on the way having run.
QPX_PC_API void RunTimers(std::uint64_t ns);

// Receives every mixed chunk (signed 16-bit stereo frames) at interrupt time.
using AudioCapture = void (*)(const std::int16_t* frames, std::size_t count, void* context);
QPX_PC_API void SetAudioCapture(AudioCapture capture, void* context);

}  // namespace qpx::pc::sos::testing
