// Sound output of the virtual PC: sources in their own formats, mixed and
// resampled to the host's rate, and handed to an audio back end.
//
// A source is one producer of sound: the sound kit's digital mixer, its MIDI
// synth, CD audio. Each has its own format (8-bit unsigned or 16-bit signed,
// mono or stereo, 4,000 to 192,000 Hz; the kit uses 11,025 to 48,000 Hz) and
// is either
//   - pushed: the producer writes frames into the source's queue (Write),
//     from any one thread at a time, the interrupt context included: Write
//     takes no lock and never allocates; or
//   - pulled: the output calls the source's pull function for the frames it
//     needs, on the output's thread (SDL's audio thread for "sdl"; the
//     interrupt context for "wav" and "none", so the function follows the
//     interrupt-time rules).
// A pushed source's producer that runs on a timer (the kit's 40 Hz service)
// keeps its queue at a level, writing what is missing to it each time, so
// the device's pace sets the rate and a small queue keeps the latency low;
// a source that can make frames on demand (a decoder) is better pulled.
// Every source is converted to stereo floating point, resampled to the
// output rate by libsamplerate (its state kept from call to call, so buffer
// boundaries leave no trace), scaled by the source's gain and summed; the sum
// is clipped to 16-bit stereo. A source at the output's rate is not resampled.
//
// The output (host/audio_out.h) starts with the first OpenSource, or with
// StartOutput, and stops at exit. Setting AUDIO (QPX_AUDIO) names the back
// end: "sdl" (the default when an audio device opens, except under the
// virtual clock, which no device could follow), "wav" (the file WAV,
// QPX_WAV, default "qpx.wav", written on the clock: bit-exact under the
// virtual clock) or "none" (sources are consumed on the clock and dropped).
// AUDIO_RATE (QPX_AUDIO_RATE) asks for an output rate, default 44,100 Hz for
// "wav" and "none" and the device's own for "sdl".
#pragma once
#include <cstddef>
#include <cstdint>

#include "../export.h"

namespace qpx::pc::audio {

enum class SampleType : std::uint8_t {
  kU8,   // unsigned 8-bit, silence 0x80
  kS16,  // signed 16-bit, host byte order (little-endian on the PC)
};

struct Format {
  std::uint32_t rate_hz = 0;
  std::uint8_t channels = 0;  // 1 or 2 (interleaved left, right)
  SampleType type = SampleType::kS16;
};
constexpr std::uint32_t kMinRateHz = 4000;
constexpr std::uint32_t kMaxRateHz = 192000;
constexpr bool IsValid(const Format& f) {
  return f.rate_hz >= kMinRateHz && f.rate_hz <= kMaxRateHz && (f.channels == 1 || f.channels == 2);
}
constexpr std::size_t FrameBytes(const Format& f) {
  return std::size_t(f.channels) * (f.type == SampleType::kU8 ? 1 : 2);
}

// Answers how many frames it wrote to `frames` (in the source's format), up
// to `count`; fewer means the source had no more now (an underrun of the
// source if it is still playing).
using PullFunction = std::size_t (*)(void* context, void* frames, std::size_t count);

struct SourceConfig {
  const char* name = "";  // for messages ("sos digital", "cd audio")
  Format format;
  // Pushed sources: room of the queue, in frames (0: a quarter of a second).
  std::size_t queue_frames = 0;
  // Pulled sources: the function and its context (null for a pushed source).
  PullFunction pull = nullptr;
  void* context = nullptr;
  float gain = 1.0f;
};

class Source;

// Opens a source and starts the output if it is not running. Null for an
// invalid format. Main line (not at interrupt time: it allocates).
QPX_PC_API Source* OpenSource(const SourceConfig& config);
// Closes the source: once it returns the output neither reads its queue nor
// runs its pull function any more, and `source` is gone. Main line.
QPX_PC_API void CloseSource(Source* source);

// Pushed sources. Write copies up to `count` frames into the queue and
// answers how many it took (fewer when the queue is full; the rest is for
// the producer to keep). Writable answers the room, Queued what waits.
QPX_PC_API std::size_t Write(Source* source, const void* frames, std::size_t count);
QPX_PC_API std::size_t Writable(const Source* source);
QPX_PC_API std::size_t Queued(const Source* source);

// 0 = silent, 1 = as written. Any thread.
QPX_PC_API void SetGain(Source* source, float gain);
// A paused source is not read and counts no underruns (CD audio stopped).
QPX_PC_API void SetPaused(Source* source, bool paused);

struct SourceStats {
  std::uint64_t frames_in;   // frames written (pushed) or pulled
  std::uint64_t frames_out;  // output frames made from them
  // Times the source ran dry while playing: one per dry spell, counted when
  // the output needed frames the source did not have.
  std::uint64_t underruns;
};
QPX_PC_API SourceStats GetSourceStats(const Source* source);

// --- the output -------------------------------------------------------------------
// Starts the configured back end unless one runs; false when it is "none".
QPX_PC_API bool StartOutput();
// Writes what is due, finishes the back end (the WAV file is completed) and
// stops. Runs at exit by itself.
QPX_PC_API void StopOutput();
QPX_PC_API const char* OutputName();  // "sdl", "wav", "none"
QPX_PC_API std::uint32_t OutputRateHz();

struct OutputStats {
  std::uint64_t frames;      // output frames mixed since the output started
  std::uint64_t underruns;   // mixes in which a source that was being fed ran dry
  std::int64_t latency_ns;   // from a source's queue to the device (estimate; "sdl")
};
QPX_PC_API OutputStats GetOutputStats();

// For the back ends: mixes `frames` stereo 16-bit frames at the output rate
// from every source.
QPX_PC_API void Mix(std::int16_t* out, std::size_t frames);

}  // namespace qpx::pc::audio
