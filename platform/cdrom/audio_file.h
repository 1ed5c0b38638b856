// Audio files of cue sheets (WAVE, FLAC, Ogg Vorbis, AIFF...) decoded to
// 16-bit stereo at 44,100 Hz. Built on libsndfile when it is found at
// configure time; without it such tracks cannot be opened.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace qpx::pc::cdrom {

class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  virtual std::uint64_t Frames() const = 0;  // sample frames
  // Reads up to n stereo sample frames from frame `at`; returns those read.
  // Not thread-safe: the caller serialises.
  virtual std::size_t Read(std::uint64_t at, std::int16_t* stereo, std::size_t n) = 0;
};

// Null with the reason in *error.
std::unique_ptr<AudioDecoder> OpenAudioFile(const std::string& host_path, std::string* error);

}  // namespace qpx::pc::cdrom
