// Decoding RLE8 movie frames into the back buffer against libavcodec's
// msrle decoder on the same frames, in the same run: 640 x 400 and 320 x 200
// frames of five kinds (flat areas of long runs, short runs, runs and short
// copies mixed, noise that is all literal copies, and a delta frame that
// keeps most of the previous picture). The peer runs in its fastest form: one open decoder, one packet,
// the output frame released at once so the decoder may reuse its buffer
// without copying. Ratios (libavcodec time / qpx time) are printed at the
// end.
//
// Links avi_codec and, when found, libavcodec (benchmark only); without
// libavcodec it times qpx alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "rle8.h"
#include "tools/avi/rle8_encode.h"

#ifdef QPX_HAVE_LIBAVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Pattern {
  std::string name;
  int w, h;
  Bytes codes;
};

// 0 flat areas (long runs), 1 short runs of 3 to 8 pixels (a run code
// each), 2 runs of 1 to 8 (runs and short copies mixed), 3 noise (copies).
Bytes Picture(int kind, int w, int h, std::mt19937& rng) {
  Bytes p(std::size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w;) {
      int n = 1;
      std::uint8_t v = std::uint8_t(rng());
      switch (kind) {
        case 0: n = 40 - x % 40, v = std::uint8_t(((x / 40) + (y / 25) * 3) % 16); break;
        case 1: n = 3 + int(rng() % 6); break;
        case 2: n = 1 + int(rng() % 8); break;
        default: break;
      }
      for (int i = 0; i < n && x < w; ++i) p[std::size_t(y) * w + x++] = v;
    }
  }
  return p;
}

std::vector<Pattern> Patterns() {
  std::vector<Pattern> out;
  std::mt19937 rng(17);
  const char* kinds[] = {"flat", "short_runs", "mixed", "noise"};
  for (auto [w, h] : {std::pair{640, 400}, std::pair{320, 200}}) {
    const std::string size = "_" + std::to_string(w) + "x" + std::to_string(h);
    for (int kind = 0; kind < 4; ++kind) {
      const Bytes pic = Picture(kind, w, h, rng);
      out.push_back({kinds[kind] + size, w, h, qpxtool::Rle8Encoder::Encode(pic.data(), nullptr, w, h)});
    }
    // A delta: the short-run picture with a band of changes.
    Bytes prev = Picture(1, w, h, rng), cur = prev;
    for (int y = h / 3; y < h / 3 + h / 10; ++y)
      for (int x = 0; x < w; x += 3) cur[std::size_t(y) * w + x] ^= 5;
    out.push_back({"delta" + size, w, h, qpxtool::Rle8Encoder::Encode(cur.data(), prev.data(), w, h)});
  }
  return out;
}

const std::vector<Pattern>& AllPatterns() {
  static const std::vector<Pattern> p = Patterns();
  return p;
}

void BM_Qpx(benchmark::State& state, const Pattern* p) {
  Bytes screen(std::size_t(p->w) * p->h, 0);
  const qpx::avi::Rle8Target t{screen.data(), std::size_t(p->w), p->w, p->h};
  for (auto _ : state) {
    qpx::avi::DecodeRle8(p->codes.data(), p->codes.size(), p->w, p->h, t);
    benchmark::DoNotOptimize(screen.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * p->w * p->h);
}

#ifdef QPX_HAVE_LIBAVCODEC
void BM_Libavcodec(benchmark::State& state, const Pattern* p) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MSRLE);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = p->w;
  ctx->height = p->h;
  ctx->bits_per_coded_sample = 8;
  // The palette goes in as the extradata (BGRA entries).
  ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(1024 + AV_INPUT_BUFFER_PADDING_SIZE));
  ctx->extradata_size = 1024;
  if (!codec || avcodec_open2(ctx, codec, nullptr) < 0) {
    state.SkipWithError("msrle decoder not available");
    avcodec_free_context(&ctx);
    return;
  }
  AVPacket* pkt = av_packet_alloc();
  av_new_packet(pkt, int(p->codes.size()));
  std::copy(p->codes.begin(), p->codes.end(), pkt->data);
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    if (avcodec_send_packet(ctx, pkt) < 0 || avcodec_receive_frame(ctx, frame) < 0) {
      state.SkipWithError("msrle decoding failed");
      break;
    }
    benchmark::DoNotOptimize(frame->data[0]);
    av_frame_unref(frame);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * p->w * p->h);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const Pattern& p : AllPatterns()) {
    benchmark::RegisterBenchmark(("qpx/" + p.name).c_str(), BM_Qpx, &p);
#ifdef QPX_HAVE_LIBAVCODEC
    benchmark::RegisterBenchmark(("libavcodec/" + p.name).c_str(), BM_Libavcodec, &p);
#endif
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nframe sizes in bytes:");
  for (const Pattern& p : AllPatterns()) std::printf(" %s %zu", p.name.c_str(), p.codes.size());
  std::printf("\n");
#ifdef QPX_HAVE_LIBAVCODEC
  for (const Pattern& p : AllPatterns())
    reporter.Ratio("libavcodec/" + p.name, "qpx/" + p.name);
#else
  std::printf("libavcodec not found: no ratios\n");
#endif
  benchmark::Shutdown();
  return 0;
}
