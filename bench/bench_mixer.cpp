// The sound card's mixer against SDL_mixer: 32 voices into 44,100 Hz
// stereo, each with its own pitch (ours resamples as it mixes; SDL_mixer has
// no pitch, so it is given chunks already resampled, in its output format)
// and its own pan and volume (Mix_Volume, Mix_SetPanning). One iteration is
// one second of sound; its time is the share of a core that second costs.
//
// SDL_mixer mixes on SDL's audio thread: it runs here on SDL's "disk" driver
// writing to /dev/null with no delay, so the thread mixes flat out, and an
// iteration waits until it has mixed one more second (counted by a post-mix
// hook). Patterns: short looped samples (2,000 bytes) and long ones (3 s).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "sos/mixer.h"

#if defined(QPX_HAVE_SDL_MIXER)
#include <SDL.h>
#include <SDL_mixer.h>
#endif

namespace {

namespace sos = qpx::pc::sos;
constexpr int kVoices = 32;
constexpr int kRate = 44100;

struct Voice {
  std::vector<std::uint8_t> bytes;
  std::uint32_t pitch;
  std::uint32_t pan;
  std::uint32_t volume;
};

// The same voices for both: a harmonic tone per voice, seeded pitches (0.5 to
// 2.0), pans and volumes.
std::vector<Voice> MakeVoices(std::size_t length) {
  std::mt19937 rng(15);
  std::vector<Voice> v(kVoices);
  for (int i = 0; i < kVoices; ++i) {
    v[i].bytes.resize(length);
    const double hz = 110.0 * (1 + i % 7);
    for (std::size_t k = 0; k < length; ++k)
      v[i].bytes[k] = std::uint8_t(128 + 60 * std::sin(2 * M_PI * hz * double(k) / 11025.0));
    v[i].pitch = 0x8000 + std::uint32_t(rng() % 0x18000);
    v[i].pan = std::uint32_t(rng() % 0x10000);
    v[i].volume = 0x2000 + std::uint32_t(rng() % 0x6000);
  }
  return v;
}

sos::SampleRequest Request(const Voice& v) {
  sos::SampleRequest r = {};
  r.data = v.bytes.data();
  r.length = std::uint32_t(v.bytes.size());
  r.volume = v.volume;
  r.pan = v.pan;
  r.pitch = v.pitch;
  r.loop_count = sos::kEndlessLoop;
  r.flags = sos::kSampleVolume | sos::kSamplePan | sos::kSamplePitch | sos::kSampleLoopCount;
  return r;
}

void BM_QpxMixer(benchmark::State& state) {
  const auto voices = MakeVoices(std::size_t(state.range(0)));
  static sos::Mixer m(kRate);
  m.StopAll();
  for (const Voice& v : voices) m.Start(Request(v));
  std::vector<std::int16_t> out(2 * kRate / 40);
  for (auto _ : state) {
    for (int chunk = 0; chunk < 40; ++chunk) m.Mix(out.data(), kRate / 40);  // one second, as the service does
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["voices"] = double(m.Playing());
}
BENCHMARK(BM_QpxMixer)->Arg(2000)->Arg(3 * 11025)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

#if defined(QPX_HAVE_SDL_MIXER)
std::atomic<std::uint64_t> g_frames{0};
void CountFrames(void*, Uint8*, int bytes) { g_frames.fetch_add(std::uint64_t(bytes) / 4, std::memory_order_relaxed); }

bool OpenSdlMixer() {
  static int state = 0;  // 0 untried, 1 open, -1 failed
  if (state) return state > 0;
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  setenv("SDL_DISKAUDIODELAY", "0", 1);
  state = -1;
  if (SDL_Init(SDL_INIT_AUDIO) != 0) return false;
  if (Mix_OpenAudio(kRate, AUDIO_S16SYS, 2, 1024) != 0) return false;
  Mix_AllocateChannels(kVoices);
  Mix_SetPostMix(CountFrames, nullptr);
  state = 1;
  return true;
}

// A voice's sound resampled to the output's rate at its pitch, by our own
// mixer (one voice, unpanned, full volume), as SDL_mixer wants its chunks.
std::vector<std::int16_t> Chunk(const Voice& v) {
  sos::Mixer one(kRate);
  sos::SampleRequest r = Request(v);
  r.volume = 0x7FFF;
  r.pan = 0;
  r.loop_count = 0;
  one.Start(r);
  const std::size_t frames = std::size_t(double(v.bytes.size()) * 0x10000 / v.pitch * kRate / 11025);
  std::vector<std::int16_t> lr(2 * frames);
  one.Mix(lr.data(), frames);
  for (std::size_t i = 0; i < frames; ++i) lr[2 * i + 1] = lr[2 * i];
  return lr;
}

void BM_SdlMixer(benchmark::State& state) {
  if (!OpenSdlMixer()) {
    state.SkipWithError("SDL_mixer could not open the disk driver");
    return;
  }
  const auto voices = MakeVoices(std::size_t(state.range(0)));
  std::vector<std::vector<std::int16_t>> data;
  std::vector<Mix_Chunk*> chunks;
  for (const Voice& v : voices) {
    data.push_back(Chunk(v));
    chunks.push_back(Mix_QuickLoad_RAW(reinterpret_cast<Uint8*>(data.back().data()),
                                       Uint32(data.back().size() * 2)));
  }
  for (int i = 0; i < kVoices; ++i) {
    Mix_PlayChannel(i, chunks[i], -1);
    Mix_Volume(i, int(voices[i].volume * MIX_MAX_VOLUME / 0x7FFF));
    Mix_SetPanning(i, Uint8(255 - voices[i].pan / 257), Uint8(voices[i].pan / 257));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto _ : state) {
    const std::uint64_t until = g_frames.load() + kRate;
    while (g_frames.load(std::memory_order_relaxed) < until) std::this_thread::yield();
  }
  Mix_HaltChannel(-1);
  for (int i = 0; i < kVoices; ++i) Mix_UnregisterAllEffects(i);
  for (Mix_Chunk* c : chunks) Mix_FreeChunk(c);
}
BENCHMARK(BM_SdlMixer)->Arg(2000)->Arg(3 * 11025)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* pattern : {"2000", "33075"}) {
    const std::string ours = std::string("BM_QpxMixer/") + pattern;
    auto it = reporter.times.find(ours);
    if (it != reporter.times.end())
      std::printf("%-28s   %.3f%% of a core per second of sound\n", ours.c_str(), it->second * 100);
    reporter.Ratio(std::string("BM_SdlMixer/") + pattern, ours);
  }
#if defined(QPX_HAVE_SDL_MIXER)
  Mix_CloseAudio();
  SDL_Quit();
#endif
  return 0;
}
