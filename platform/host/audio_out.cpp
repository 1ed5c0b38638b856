// The table of audio back ends, and the two that run on the clock: "wav"
// (the mix written to a file) and "none" (the mix made and dropped, so that
// sources drain and count as they would on a device).
//
// Both take the frames due from an event of the interrupt context, 100 times
// a second: frames due = elapsed clock time x rate, so the file's length is
// the run's length on the clock, and under the virtual clock its bytes are
// the same on every run.
#include "audio_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../audio/audio.h"
#include "../clock/clock.h"
#include "../irq/irq.h"
#include "../settings.h"

namespace qpx::pc::host {
namespace {

constexpr std::uint32_t kClockRateHz = 44100;
constexpr std::uint32_t kPumpHz = 100;

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, std::uint16_t(v));
  Put16(p + 2, std::uint16_t(v >> 16));
}

// The canonical 44-byte header of 16-bit stereo PCM.
void WavHeader(std::uint8_t h[44], std::uint32_t rate, std::uint32_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 1);  // PCM
  Put16(h + 22, 2);
  Put32(h + 24, rate);
  Put32(h + 28, rate * 4);
  Put16(h + 32, 4);
  Put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, data_bytes);
}

class ClockDevice final : public AudioDevice {
 public:
  ClockDevice(std::uint32_t rate, bool to_file) : rate_(rate), to_file_(to_file), owner_(::getpid()) {}
  ~ClockDevice() override {
    if (fd_ >= 0 && Ours()) {  // never finished: the file it would replace stays as it was
      ::close(fd_);
      std::remove(part_.c_str());
    }
  }

  bool Open() {
    if (to_file_) {
      std::string name;
      if (!GetSetting("WAV", &name) || name.empty()) name = "qpx.wav";
      // A link is followed, so the file it names is the one replaced.
      std::error_code ec;
      std::filesystem::path target = name;
      if (std::filesystem::is_symlink(target, ec)) {
        target = std::filesystem::weakly_canonical(target, ec);
        if (ec) target = name;
      }
      final_ = target.string();
      part_ = final_ + ".part";
      // A plain descriptor, no stdio buffer: a forked child that exits
      // must have nothing of ours to flush into the parent's file.
      fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd_ < 0) {
        std::fprintf(stderr, "qpx: audio 'wav': cannot write %s (%s)\n", part_.c_str(),
                     std::strerror(errno));
        return false;
      }
      std::uint8_t h[44];
      WavHeader(h, rate_, 0);
      failed_ = !WriteAll(h, sizeof h);
    }
    buffer_.resize(2 * 4096);
    start_ns_ = clock::NowNs();
    event_ = irq::AddTimerEvent(kPumpHz, Tick, this);
    return event_ != irq::kNoEvent;
  }

  std::uint32_t RateHz() const override { return rate_; }

  void Finish() override {
    irq::RemoveTimerEvent(event_);
    event_ = irq::kNoEvent;
    if (!Ours()) {
      fd_ = -1;  // the parent's file: a forked child leaves it alone
      return;
    }
    Pump();
    if (fd_ < 0) return;
    const std::uint64_t bytes = frames_ * 4;
    std::uint8_t h[44];
    WavHeader(h, rate_, bytes > 0xFFFFFFD3u ? 0xFFFFFFD3u : std::uint32_t(bytes));
    bool ok = !failed_ && ::pwrite(fd_, h, sizeof h, 0) == ssize_t(sizeof h) && ::fsync(fd_) == 0;
    // The file it replaces keeps its mode.
    struct stat old;
    if (ok && ::stat(final_.c_str(), &old) == 0) ::fchmod(fd_, old.st_mode & 07777);
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    if (!ok || std::rename(part_.c_str(), final_.c_str()) != 0) {
      std::fprintf(stderr, "qpx: audio 'wav': could not write %s\n", final_.c_str());
      std::remove(part_.c_str());
    }
  }

 private:
  static void Tick(void* self) { static_cast<ClockDevice*>(self)->Pump(); }

  // The frames due up to now. On the interrupt context, and once more from
  // Finish after the event is gone.
  void Pump() {
    if (!Ours()) return;
    std::lock_guard<std::mutex> hold(lock_);
    const std::int64_t elapsed = clock::NowNs() - start_ns_;
    if (elapsed <= 0) return;
    const std::uint64_t due = std::uint64_t((unsigned __int128)elapsed * rate_ / 1'000'000'000u);
    while (frames_ < due) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(due - frames_, buffer_.size() / 2));
      audio::Mix(buffer_.data(), n);
      if (fd_ >= 0 && !failed_) {
        std::uint8_t bytes[4 * 4096];
        for (std::size_t i = 0; i < 2 * n; ++i) Put16(bytes + 2 * i, std::uint16_t(buffer_[i]));
        if (!WriteAll(bytes, 4 * n)) failed_ = true;
      }
      frames_ += n;
    }
  }

  bool WriteAll(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= std::size_t(w);
    }
    return true;
  }

  // A forked child inherits the event and the open file; only the process
  // that opened them writes.
  bool Ours() const { return ::getpid() == owner_; }

  const std::uint32_t rate_;
  const bool to_file_;
  const pid_t owner_;
  std::mutex lock_;
  int fd_ = -1;
  bool failed_ = false;
  std::string final_, part_;
  std::vector<std::int16_t> buffer_;
  std::int64_t start_ns_ = 0;
  std::uint64_t frames_ = 0;
  int event_ = irq::kNoEvent;
};

AudioDevice* CreateWav(std::uint32_t rate) { return CreateClockDevice(rate, true); }
AudioDevice* CreateNone(std::uint32_t rate) { return CreateClockDevice(rate, false); }
bool Never() { return false; }
bool Always() { return true; }

constexpr AudioBackEndEntry kBackEnds[] = {
#if defined(QPX_HAVE_SDL2)
    {"sdl", "SDL2 audio device (the next driver SDL offers if the first fails)", CreateSdlAudio,
     SdlAudioIsDefault},
#endif
    {"wav", "the mix written to the file WAV (default qpx.wav) on the clock", CreateWav, Never},
    {"none", "the mix made on the clock and dropped", CreateNone, Always},
};

}  // namespace

AudioDevice* CreateClockDevice(std::uint32_t rate_hz, bool to_file) {
  auto* d = new ClockDevice(rate_hz != 0 ? rate_hz : kClockRateHz, to_file);
  if (!d->Open()) {
    delete d;
    return nullptr;
  }
  return d;
}

const AudioBackEndEntry* AudioBackEnds(std::size_t* count) {
  if (count != nullptr) *count = sizeof kBackEnds / sizeof kBackEnds[0];
  return kBackEnds;
}

}  // namespace qpx::pc::host
