// Audio back ends: peers in one table, as the presenters are. Setting AUDIO
// (QPX_AUDIO) names one ("sdl", "wav", "none"); without it the first that can
// be the default here is used ("sdl" when SDL2 is built in and a device
// opens, else "none"). The output itself is in audio/audio.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "../export.h"

namespace qpx::pc::host {

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual std::uint32_t RateHz() const = 0;
  // Takes the last frames due and stops calling audio::Mix; the device is
  // deleted after. Main line.
  virtual void Finish() {}
  // Frames the device holds that have been mixed but not yet played.
  virtual std::size_t BufferedFrames() const { return 0; }
};

struct AudioBackEndEntry {
  const char* name;
  const char* description;
  // `rate_hz` is the AUDIO_RATE setting, 0 when unset. Null when it cannot
  // start here.
  AudioDevice* (*create)(std::uint32_t rate_hz);
  bool (*is_default)();
};

QPX_PC_API const AudioBackEndEntry* AudioBackEnds(std::size_t* count);

// For the back ends.
AudioDevice* CreateClockDevice(std::uint32_t rate_hz, bool to_file);
#if defined(QPX_HAVE_SDL2)
AudioDevice* CreateSdlAudio(std::uint32_t rate_hz);
bool SdlAudioIsDefault();
#endif

}  // namespace qpx::pc::host
