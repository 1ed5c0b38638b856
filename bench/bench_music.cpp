// The music's costs: the sequencer of a 16-track song beside the FM synth
// that plays it (the sequencer should be well under 1% of it), and FM
// rendering at 44,100 Hz against real time, beside AdPlug's own player
// rendering an IMF file (a format it plays) with the same emulator.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "platform/sos/midi.h"
#include "platform/sos/song.h"
#include "platform/sos/synth.h"
#include "tools/song/song_writer.h"

#if defined(QPX_HAVE_ADPLUG)
#include <adplug/adplug.h>
#include <adplug/nemuopl.h>
#endif

namespace {

namespace sos = qpx::pc::sos;
constexpr std::uint32_t kRate = 44100;
constexpr unsigned kTicks = 120;  // a second of song

// Sixteen tracks (a conductor and 15 channels), each a note every 12 ticks
// with controllers between, and a local loop so it never ends.
std::string SixteenTracks() {
  qpx::song::Song s;
  s.ticks_per_second = kTicks;
  qpx::song::Track conductor;
  conductor.events = qpx::song::Events().At(0, {0xB0, 113, 0}).At(1000000, {0xFF, 0x2F, 0}).bytes();
  s.tracks.push_back(conductor);
  for (std::uint8_t ch = 0; ch < 15; ++ch) {
    const std::uint8_t c = ch == 9 ? 15 : ch;
    qpx::song::Events e;
    e.At(0, {std::uint8_t(0xC0 | c), std::uint8_t(ch * 8)}).At(0, {std::uint8_t(0xB0 | c), 7, 90});
    const std::uint32_t loop = e.Here();
    for (int k = 0; k < 8; ++k) {
      const std::uint8_t key = std::uint8_t(48 + (ch * 5 + k * 7) % 36);
      e.At(k ? 2 : 0, {std::uint8_t(0x90 | c), key, 90}).At(8, {std::uint8_t(0x80 | c), key, 0});
      e.At(2, {std::uint8_t(0xB0 | c), 10, std::uint8_t(k * 16)});
    }
    e.At(0, {std::uint8_t(0xB0 | c), 117, 1}).End();
    qpx::song::Track t;
    t.events = e.bytes();
    t.branches = {qpx::song::Branch{loop, 1, std::uint8_t(ch * 8), 255, {{7, 90}}}};
    s.tracks.push_back(t);
  }
  return qpx::song::Write(s);
}

struct ToSynth final : sos::MidiOut {
  sos::Synth* synth = nullptr;
  std::size_t sent = 0;
  void Send(const std::uint8_t* m, std::size_t n) override {
    ++sent;
    if (synth) synth->Message(m, n, 0, 0);
  }
};

void PrepareSong(sos::Song& song, std::string& bytes) {
  bytes = SixteenTracks();
  std::uint8_t map[16];
  std::memset(map, 0xFF, sizeof map);
  if (!song.Prepare(reinterpret_cast<std::uint8_t*>(bytes.data()), std::uint32_t(bytes.size()), 0xA009, map, 0))
    std::abort();
}

// The sequencer alone: a second of the song (120 ticks), messages counted.
void BM_Sequencer16Tracks(benchmark::State& state) {
  std::string bytes;
  sos::Song song;
  PrepareSong(song, bytes);
  ToSynth out;
  for (auto _ : state) {
    for (unsigned t = 0; t < kTicks; ++t) song.Tick(out);
    benchmark::DoNotOptimize(out.sent);
  }
  state.counters["messages/s"] = benchmark::Counter(double(out.sent) / double(state.iterations()));
}
BENCHMARK(BM_Sequencer16Tracks)->Unit(benchmark::kMicrosecond);

// The synth playing that second: the song's messages, then its audio.
void Synth(benchmark::State& state, const char* opl) {
  ::setenv("QPX_MIDI_OPL", opl, 1);
  std::unique_ptr<sos::Synth> synth(sos::CreateMidiSynth("fm", kRate));
  if (!synth) {
    state.SkipWithError("no FM synth in this build");
    return;
  }
  std::string bytes;
  sos::Song song;
  PrepareSong(song, bytes);
  ToSynth out;
  out.synth = synth.get();
  std::vector<std::int16_t> buf(2 * (kRate / kTicks + 1));
  for (auto _ : state) {
    for (unsigned t = 0; t < kTicks; ++t) {
      song.Tick(out);
      synth->Render(buf.data(), kRate / kTicks);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["x real time"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_FmSongNuked(benchmark::State& state) { Synth(state, "nuked"); }
void BM_FmSongWoody(benchmark::State& state) { Synth(state, "woody"); }
BENCHMARK(BM_FmSongNuked)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FmSongWoody)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(QPX_HAVE_ADPLUG)
// An IMF file (type 0: register writes with delays, the first one empty)
// of 9 voices playing notes, looped by the player as needed.
std::string ImfFile() {
  std::string body;
  auto w = [&](int reg, int val, int delay) {
    body += char(reg);
    body += char(val);
    body += char(delay & 0xFF);
    body += char(delay >> 8);
  };
  for (int v = 0; v < 9; ++v) {
    static const int ops[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};
    w(0x20 + ops[v], 0x21, 0);
    w(0x23 + ops[v], 0x21, 0);
    w(0x40 + ops[v], 0x10, 0);
    w(0x43 + ops[v], 0x00, 0);
    w(0x60 + ops[v], 0xF2, 0);
    w(0x63 + ops[v], 0xF2, 0);
    w(0x80 + ops[v], 0x44, 0);
    w(0x83 + ops[v], 0x44, 0);
    w(0xC0 + v, 0x36, 0);
  }
  for (int n = 0; n < 4000; ++n) {
    const int v = n % 9;
    w(0xB0 + v, 0x00, 0);
    w(0xA0 + v, 0x40 + (n * 37) % 0xA0, 0);
    w(0xB0 + v, 0x20 | ((n % 5 + 2) << 2) | 1, 8);
  }
  return std::string(4, '\0') + body;
}

void BM_AdplugImfNuked(benchmark::State& state) {
  const std::string path = "/tmp/qpx_bench_music.imf";
  {
    std::ofstream(path, std::ios::binary) << ImfFile();
  }
  CNemuopl opl(kRate);
  std::unique_ptr<CPlayer> player(CAdPlug::factory(path, &opl));
  if (!player) {
    state.SkipWithError("AdPlug does not play the file");
    return;
  }
  std::vector<short> buf(2 * kRate);
  for (auto _ : state) {
    // A second of sound in the player's own steps.
    std::uint32_t left = kRate;
    while (left) {
      const float refresh = player->getrefresh();
      std::uint32_t n = std::uint32_t(kRate / (refresh > 0 ? refresh : 70));
      if (n == 0) n = 1;
      if (n > left) n = left;
      if (!player->update()) player->rewind();
      opl.update(buf.data(), int(n));
      left -= n;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["x real time"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  std::remove(path.c_str());
}
BENCHMARK(BM_AdplugImfNuked)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto t = [&](const char* n) {
    auto it = reporter.times.find(n);
    return it == reporter.times.end() ? 0.0 : it->second;
  };
  const double seq = t("BM_Sequencer16Tracks"), nuked = t("BM_FmSongNuked"), woody = t("BM_FmSongWoody"),
               peer = t("BM_AdplugImfNuked");
  if (seq > 0 && nuked > 0)
    std::printf("sequencer / (sequencer + Nuked FM synth) = %.3f%% for a 16-track song\n",
                100.0 * seq / nuked);
  if (nuked > 0) std::printf("FM song, Nuked OPL3 at 44,100 Hz: %.1fx real time\n", 1.0 / nuked);
  if (woody > 0) std::printf("FM song, woody OPL at 44,100 Hz:  %.1fx real time\n", 1.0 / woody);
  if (peer > 0) std::printf("AdPlug's IMF player, Nuked OPL3:  %.1fx real time\n", 1.0 / peer);
  reporter.Ratio("BM_FmSongNuked", "BM_AdplugImfNuked");
  return 0;
}
