// The temporary allocator against glibc: Malloc+Free and Realloc over a
// mixed, deterministic pattern of sizes from 16 bytes to 4 KB with 1,000
// blocks live, and reading addresses through 10,000 handles against a plain
// pointer array. The ratios (ours / peer) are printed at the end.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/src/internal.h"

namespace {

constexpr int kLive = 1000;
constexpr int kPattern = 4096;  // a power of two
constexpr int kHandles = 10000;
constexpr dword kHeapBytes = 32u << 20;

// Sizes spread evenly over the powers of two from 16 to 4096, so small
// blocks are as common as they are in a game's temporary memory.
const std::vector<dword>& Sizes() {
  static const std::vector<dword> sizes = [] {
    std::vector<dword> s(kPattern);
    std::uint32_t x = 12345;
    for (dword& n : s) {
      x = x * 1103515245u + 12345u;
      const int shift = 4 + int((x >> 16) % 9);  // 16 .. 4096
      x = x * 1103515245u + 12345u;
      n = (1u << shift) + ((x >> 8) % (1u << shift));
      if (n > 4096) n = 4096;
    }
    return s;
  }();
  return sizes;
}

// Slot i % kLive is freed and allocated again with the next size.
template <class Alloc, class Release> void Churn(benchmark::State& state, Alloc alloc, Release release) {
  const std::vector<dword>& sizes = Sizes();
  std::vector<void*> live(kLive);
  for (int i = 0; i < kLive; ++i) live[i] = alloc(sizes[i]);
  std::size_t i = 0;
  for (auto _ : state) {
    void*& slot = live[i % kLive];
    release(slot);
    slot = alloc(sizes[i & (kPattern - 1)]);
    benchmark::DoNotOptimize(slot);
    ++i;
  }
  for (void* p : live) release(p);
}

template <class Resize> void Resizing(benchmark::State& state, Resize resize) {
  const std::vector<dword>& sizes = Sizes();
  std::vector<void*> live(kLive, nullptr);
  for (int i = 0; i < kLive; ++i) live[i] = resize(nullptr, sizes[i]);
  std::size_t i = 0;
  for (auto _ : state) {
    void*& slot = live[i % kLive];
    slot = resize(slot, sizes[(i * 7) & (kPattern - 1)]);
    benchmark::DoNotOptimize(slot);
    ++i;
  }
  for (void* p : live) resize(p, 0);
}

void BM_QPXMallocFree(benchmark::State& state) {
  qpx::core::ResetForTests(kHeapBytes);
  Churn(state, [](dword n) { return QPXMEMTmp::Malloc(n); }, [](void* p) { QPXMEMTmp::Free(p); });
}
BENCHMARK(BM_QPXMallocFree);

void BM_GlibcMallocFree(benchmark::State& state) {
  Churn(state, [](dword n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}
BENCHMARK(BM_GlibcMallocFree);

void BM_QPXRealloc(benchmark::State& state) {
  qpx::core::ResetForTests(kHeapBytes);
  Resizing(state, [](void* p, dword n) { return QPXMEMTmp::Realloc(p, n); });
}
BENCHMARK(BM_QPXRealloc);

void BM_GlibcRealloc(benchmark::State& state) {
  Resizing(state, [](void* p, dword n) -> void* {
    if (n == 0) {
      std::free(p);
      return nullptr;
    }
    return std::realloc(p, n);
  });
}
BENCHMARK(BM_GlibcRealloc);

// One iteration reads the first word of all 10,000 blocks.
void BM_GetPtrThroughHAny(benchmark::State& state) {
  qpx::core::ResetForTests(kHeapBytes);
  std::vector<HAny<int>> handles(kHandles);
  for (int i = 0; i < kHandles; ++i) {
    handles[i].resize(16);
    *handles[i].ptr() = i;
  }
  for (auto _ : state) {
    int sum = 0;
    for (const HAny<int>& h : handles) sum += *h.ptr();
    benchmark::DoNotOptimize(sum);
  }
  for (auto& h : handles) h.release();
}
BENCHMARK(BM_GetPtrThroughHAny);

void BM_PlainPointerArray(benchmark::State& state) {
  qpx::core::ResetForTests(kHeapBytes);
  std::vector<int*> pointers(kHandles);
  for (int i = 0; i < kHandles; ++i) {
    pointers[i] = static_cast<int*>(QPXMEMTmp::Malloc(16));
    *pointers[i] = i;
  }
  for (auto _ : state) {
    int sum = 0;
    for (int* p : pointers) sum += *p;
    benchmark::DoNotOptimize(sum);
  }
  for (int* p : pointers) QPXMEMTmp::Free(p);
}
BENCHMARK(BM_PlainPointerArray);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b) { reporter.Ratio(a, b); };
  std::printf("\ntime ratios (ours / peer; below 1 is faster):\n");
  ratio("BM_QPXMallocFree", "BM_GlibcMallocFree");
  ratio("BM_QPXRealloc", "BM_GlibcRealloc");
  ratio("BM_GetPtrThroughHAny", "BM_PlainPointerArray");
  benchmark::Shutdown();
  return 0;
}
