// Cue-sheet audio files through libsndfile, when the build has it.
#include "cdrom/audio_file.h"

#ifdef QPX_HAVE_SNDFILE
#include <sndfile.h>

#include <vector>
#endif

namespace qpx::pc::cdrom {

#ifdef QPX_HAVE_SNDFILE
namespace {

// Owns the open file and closes it when destroyed. `pos_` mirrors the library's read position, so
// consecutive reads continue without a seek and only a jump pays for one.
class SndFileDecoder final : public AudioDecoder {
 public:
  SndFileDecoder(SNDFILE* f, const SF_INFO& info) : file_(f), info_(info) {}
  ~SndFileDecoder() override { sf_close(file_); }
  std::uint64_t Frames() const override { return std::uint64_t(info_.frames); }
  std::size_t Read(std::uint64_t at, std::int16_t* stereo, std::size_t n) override {
    if (at >= Frames()) return 0;
    if (at != pos_) {
      // A failed seek leaves `pos_` alone and reads as no frames.
      if (sf_seek(file_, sf_count_t(at), SEEK_SET) < 0) return 0;
      pos_ = at;
    }
    std::size_t got = 0;
    if (info_.channels == 2) {
      // The readf calls count whole frames, not single samples, so `n` and `got` need no scaling
      // by channels.
      got = std::size_t(sf_readf_short(file_, stereo, sf_count_t(n)));
    } else {
      // Mono: both sides hear the one channel; more channels: the first two.
      buf_.resize(n * std::size_t(info_.channels));
      got = std::size_t(sf_readf_short(file_, buf_.data(), sf_count_t(n)));
      for (std::size_t i = 0; i < got; ++i) {
        const std::int16_t* s = &buf_[i * std::size_t(info_.channels)];
        stereo[2 * i] = s[0];
        stereo[2 * i + 1] = info_.channels > 1 ? s[1] : s[0];
      }
    }
    // Advances by what was really read, which near the end can be less than `n`.
    pos_ += got;
    return got;
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
  std::uint64_t pos_ = 0;
  std::vector<std::int16_t> buf_;
};

}  // namespace

std::unique_ptr<AudioDecoder> OpenAudioFile(const std::string& host_path, std::string* error) {
  SF_INFO info{};
  SNDFILE* f = sf_open(host_path.c_str(), SFM_READ, &info);
  if (!f) {
    *error = std::string("cannot decode ") + host_path + ": " + sf_strerror(nullptr);
    return nullptr;
  }
  // Nothing here resamples, so another rate is refused rather than played at the wrong speed.
  if (info.samplerate != 44100 || info.channels < 1 || info.frames < 0) {
    // No decoder owns the handle yet, so it is closed by hand.
    sf_close(f);
    *error = host_path + ": CD audio must be 44,100 Hz";
    return nullptr;
  }
  // From here the decoder owns the handle.
  return std::make_unique<SndFileDecoder>(f, info);
}
#else
std::unique_ptr<AudioDecoder> OpenAudioFile(const std::string& host_path, std::string* error) {
  *error = host_path + ": this build reads no audio files (libsndfile was not found)";
  return nullptr;
}
#endif

}  // namespace qpx::pc::cdrom
