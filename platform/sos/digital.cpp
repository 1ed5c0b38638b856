// The kit's digital service: drivers on the virtual card, each a mixer whose
// service function, called by the game's timer event 40 times a second,
// mixes the next fortieth of a second into the sound output.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "audio_sink.h"
#include "card.h"
#include "mixer.h"
#include "sos.h"

namespace qpx::pc::sos {
namespace {

constexpr unsigned kMaxDrivers = 2;
// The most frames one service call mixes: the whole queue level at 48,000 Hz.
constexpr std::size_t kMaxChunk = detail::QueueLevel(48000);

struct Driver {
  bool open = false;
  std::uint32_t device_id = 0;
  std::uint64_t calls = 0;  // service calls so far, for the chunk lengths without an output
  Mixer mixer;
  std::int16_t chunk[kMaxChunk * 2];
};

// The mixers are shared by the main line (start, stop, changes) and the
// interrupt context (mixing); this lock guards them and nothing else, and
// is never held while calling out of the kit.
constinit std::mutex g_lock;
constinit bool g_system = false;
std::string g_dir;
Driver g_drivers[kMaxDrivers];
constinit bool g_audio_open = false;

// Each call tops the output's queue up to its level; without an output it
// mixes a fortieth of a second.
template <unsigned N> void Service() {
  std::int16_t* chunk;
  std::size_t frames;
  const std::size_t queued = detail::QueuedAudio();
  {
    std::lock_guard<std::mutex> lock(g_lock);
    Driver& d = g_drivers[N];
    if (!d.open) return;
    const std::uint64_t rate = d.mixer.rate();
    if (queued == detail::kNoOutput) {
      frames = std::size_t((d.calls + 1) * rate / kServiceRate - d.calls * rate / kServiceRate);
    } else {
      const std::size_t level = detail::QueueLevel(std::uint32_t(rate));
      frames = queued < level ? level - queued : 0;
    }
    if (frames > kMaxChunk) frames = kMaxChunk;
    ++d.calls;
    if (!frames) return;
    d.mixer.Mix(d.chunk, frames);
    chunk = d.chunk;
  }
  // The chunk is only rewritten by the next call of this same function, and
  // timer events never run two at once.
  detail::SubmitAudio(chunk, frames);
}
constexpr TimerFunction kServices[kMaxDrivers] = {Service<0>, Service<1>};

Driver* Get(unsigned handle) {
  return handle < kMaxDrivers && g_drivers[handle].open ? &g_drivers[handle] : nullptr;
}

}  // namespace

unsigned DigitalInitSystem(const char* driver_dir, unsigned /*flags*/) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_system) return kErrAlreadyInitialized;
  g_system = true;
  g_dir = driver_dir ? driver_dir : "";
  return kOk;
}

unsigned DigitalUninitSystem() {
  bool close_audio = false;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_system) return kErrNotInitialized;
    for (Driver& d : g_drivers) {
      d.mixer.StopAll();
      d.open = false;
    }
    g_system = false;
    close_audio = g_audio_open;
    g_audio_open = false;
  }
  if (close_audio) detail::CloseAudio();
  return kOk;
}

unsigned DigitalInitDriver(unsigned device_id, CardSettings* settings, DigitalConfig* config,
                           unsigned* handle) {
  if (!settings || !config || !handle) return kErrInvalidParameter;
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_system) return kErrNotInitialized;
    dir = g_dir;
  }
  if (!DriverFilePresent(dir.c_str(), kDigitalDriverFile)) return kErrDriverNotFound;
  const VirtualCard card = GetVirtualCard();
  if (device_id != card.device_id) return kErrNoDevice;
  if (settings->port != card.port) return kErrNoHardware;
  bool open_audio = false;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    unsigned h = 0;
    while (h < kMaxDrivers && g_drivers[h].open) ++h;
    if (h == kMaxDrivers) return kErrNoFreeHandle;
    Driver& d = g_drivers[h];
    d.mixer.StopAll();
    d.mixer.SetRate(card.mix_rate);
    d.device_id = device_id;
    d.calls = 0;
    d.open = true;
    open_audio = !g_audio_open;
    g_audio_open = true;
    *handle = h;
  }
  if (open_audio) detail::OpenAudio(card.mix_rate);
  // The card runs on its own IRQ and DMA whatever was asked.
  settings->irq = card.irq;
  settings->dma = card.dma;
  config->service = kServices[*handle];
  return kOk;
}

unsigned DigitalUninitDriver(unsigned handle, unsigned, unsigned) {
  std::lock_guard<std::mutex> lock(g_lock);
  Driver* d = Get(handle);
  if (!d) return kErrInvalidHandle;
  d->mixer.StopAll();
  d->open = false;
  return kOk;
}

int StartSample(unsigned driver, const SampleRequest* request) {
  if (!request) return -1;
  std::lock_guard<std::mutex> lock(g_lock);
  Driver* d = Get(driver);
  return d ? d->mixer.Start(*request) : -1;
}

unsigned StopSample(unsigned driver, int sample) {
  std::lock_guard<std::mutex> lock(g_lock);
  Driver* d = Get(driver);
  if (!d) return kErrInvalidHandle;
  return d->mixer.Stop(sample) ? kOk : kErrInvalidHandle;
}

unsigned SampleDone(unsigned driver, int sample) {
  std::lock_guard<std::mutex> lock(g_lock);
  Driver* d = Get(driver);
  return !d || d->mixer.Done(sample);
}

int FindSample(unsigned driver, unsigned sample_id) {
  std::lock_guard<std::mutex> lock(g_lock);
  Driver* d = Get(driver);
  return d ? d->mixer.Find(sample_id) : -1;
}

unsigned GetSampleId(unsigned driver, int sample) {
  std::lock_guard<std::mutex> lock(g_lock);
  Driver* d = Get(driver);
  return d ? d->mixer.SampleId(sample) : 0xFFFFFFFFu;
}

unsigned SamplesPlaying(unsigned driver) {
  std::lock_guard<std::mutex> lock(g_lock);
  Driver* d = Get(driver);
  return d ? d->mixer.Playing() : 0;
}

#define QPX_SOS_SETTER(Name, Method)                                 \
  unsigned Name(unsigned driver, int sample, unsigned value) {      \
    std::lock_guard<std::mutex> lock(g_lock);                        \
    Driver* d = Get(driver);                                         \
    if (!d) return kErrInvalidHandle;                                \
    return d->mixer.Method(sample, value) ? kOk : kErrInvalidHandle; \
  }
#define QPX_SOS_GETTER(Name, Method, none)          \
  unsigned Name(unsigned driver, int sample) {      \
    std::lock_guard<std::mutex> lock(g_lock);       \
    Driver* d = Get(driver);                        \
    return d ? d->mixer.Method(sample) : (none);    \
  }
QPX_SOS_SETTER(SetSampleVolume, SetVolume)
QPX_SOS_SETTER(SetSamplePan, SetPan)
QPX_SOS_SETTER(SetSamplePitch, SetPitch)
QPX_SOS_SETTER(SetSampleAux, SetAux)
QPX_SOS_GETTER(GetSampleVolume, Volume, 0)
QPX_SOS_GETTER(GetSamplePan, Pan, 0x8000)
QPX_SOS_GETTER(GetSamplePitch, Pitch, 0)
QPX_SOS_GETTER(GetSampleAux, Aux, 0x8000)
#undef QPX_SOS_SETTER
#undef QPX_SOS_GETTER

}  // namespace qpx::pc::sos
