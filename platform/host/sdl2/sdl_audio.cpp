// "sdl": the mix played through an SDL2 audio device, 16-bit stereo.
//
// SDL picks its first working driver; when the device cannot open there,
// the next driver SDL offers is tried (never "dummy" or "disk" unless
// SDL_AUDIODRIVER names them), and one line on standard error says which
// driver plays, or that none could. The device asks for 256-frame buffers
// (about 5 ms at 48,000 Hz; SDL keeps two), so that a producer keeping 35 ms
// queued, as the sound kit does from its 40 Hz service, is heard within
// 50 ms.
#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../audio/audio.h"
#include "../../clock/clock.h"
#include "../audio_out.h"
#include "sdl_lock.h"

namespace qpx::pc::host {

std::mutex& SdlInitLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

namespace {

constexpr int kBufferFrames = 256;

class SdlAudio final : public AudioDevice {
 public:
  ~SdlAudio() override { Close(); }

  bool Open(std::uint32_t rate) {
    SDL_AudioSpec want{};
    want.freq = rate != 0 ? int(rate) : 48000;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = kBufferFrames;
    want.callback = Callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // The rate may change to the device's own (no second resampling in
    // SDL); format and channels stay as asked (SDL converts if it must).
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have,
                                  rate != 0 ? 0 : SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (device_ == 0) return false;
    rate_ = std::uint32_t(have.freq);
    buffer_frames_ = have.samples;
    return true;
  }

  void Play() { SDL_PauseAudioDevice(device_, 0); }

  std::uint32_t RateHz() const override { return rate_; }
  std::size_t BufferedFrames() const override { return 2 * buffer_frames_; }
  void Finish() override { Close(); }

 private:
  static void Callback(void* self, Uint8* stream, int len) {
    static thread_local bool marked = false;
    if (!marked) {
      clock::MarkPlatformThread();
      marked = true;
    }
    (void)self;
    audio::Mix(reinterpret_cast<std::int16_t*>(stream), std::size_t(len) / 4);
  }

  void Close() {
    if (device_ == 0) return;
    // A forked child has no device thread: the device is the parent's.
    if (::getpid() != owner_) {
      device_ = 0;
      return;
    }
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    std::lock_guard<std::mutex> hold(SdlInitLock());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
  }

  SDL_AudioDeviceID device_ = 0;
  pid_t owner_ = ::getpid();
  std::uint32_t rate_ = 0;
  std::size_t buffer_frames_ = 0;
};

// Starts SDL's audio with `driver` (null: SDL's own choice) and opens the
// device; null when either fails (SDL's audio is stopped again).
SdlAudio* TryDriver(const char* driver, std::uint32_t rate, std::string* why) {
  {
    std::lock_guard<std::mutex> hold(SdlInitLock());
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (driver != nullptr) SDL_SetHint(SDL_HINT_AUDIODRIVER, driver);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      *why = SDL_GetError();
      return nullptr;
    }
  }
  auto* a = new SdlAudio;
  if (!a->Open(rate)) {
    *why = SDL_GetError();
    delete a;  // not open: only the subsystem to stop
    std::lock_guard<std::mutex> hold(SdlInitLock());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return nullptr;
  }
  return a;
}

bool HaveSoundCard() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/snd", ec)) {
    if (e.path().filename().string().rfind("pcmC", 0) == 0) return true;
  }
  return false;
}

}  // namespace

AudioDevice* CreateSdlAudio(std::uint32_t rate_hz) {
  std::string why;
  const char* forced = std::getenv("SDL_AUDIODRIVER");
  if (forced != nullptr && *forced != '\0') {
    SdlAudio* a = TryDriver(nullptr, rate_hz, &why);
    if (a == nullptr) {
      std::fprintf(stderr, "qpx: audio 'sdl': driver '%s' did not open (%s)\n", forced, why.c_str());
      return nullptr;
    }
    a->Play();
    return a;
  }
  std::string tried;
  for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) {
    const std::string name = SDL_GetAudioDriver(i);
    if (name == "dummy" || name == "disk") continue;
    // Without a sound card ALSA's own library (sndio plays through it on
    // Linux) would fill standard error with its complaints before failing.
    if ((name == "alsa" || name == "sndio") && !HaveSoundCard()) {
      tried += (tried.empty() ? "'" : ", '") + name + "' (no sound card)";
      continue;
    }
    SdlAudio* a = TryDriver(name.c_str(), rate_hz, &why);
    if (a != nullptr) {
      if (!tried.empty()) {
        std::fprintf(stderr, "qpx: audio 'sdl': %s did not open, playing through '%s'\n",
                     tried.c_str(), name.c_str());
      }
      a->Play();
      return a;
    }
    tried += (tried.empty() ? "'" : ", '") + name + "'";
  }
  std::fprintf(stderr, "qpx: audio 'sdl': no audio device opened (tried %s); sound is off\n",
               tried.empty() ? "no driver" : tried.c_str());
  return nullptr;
}

// Under the virtual clock the program runs as fast as the CPU allows, which
// no device can play: such runs default to "none" (or take "wav" by name).
bool SdlAudioIsDefault() { return !clock::IsVirtual(); }

}  // namespace qpx::pc::host
