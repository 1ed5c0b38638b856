// The handle table against its peers: reading an address through a handle
// against reading it from a plain pointer array, and a handle-owned block's
// allocate/release against glibc malloc/free.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "core/src/internal.h"

namespace {

constexpr int kBlocks = 4096;

// The fixed seed gives both read benchmarks the same sequence of block numbers, so they differ
// only in how an address is found. Each entry is below kBlocks and can index either array
// unchecked.
std::vector<word> Order(int n) {
  std::vector<word> order(n);
  std::mt19937 random(1);
  for (int i = 0; i < n; ++i) order[i] = word(random() % kBlocks);
  return order;
}

void BM_GetPtr(benchmark::State& state) {
  qpx::core::ResetForTests(16u << 20);
  std::vector<HSimple<int>> handles(kBlocks);
  for (auto& h : handles) h.resize(16);
  const std::vector<word> order = Order(1 << 16);
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask must stay one less than the 1 << 16 entries in order: i = 65536 wraps to entry 0.
    const HSimple<int>& h = handles[order[i++ & 0xFFFF]];
    benchmark::DoNotOptimize(h.ptr());
  }
  for (auto& h : handles) h.release();
}
BENCHMARK(BM_GetPtr);

void BM_PlainPointerArray(benchmark::State& state) {
  std::vector<int*> pointers(kBlocks);
  for (auto& p : pointers) p = static_cast<int*>(std::malloc(16));
  const std::vector<word> order = Order(1 << 16);
  std::size_t i = 0;
  // Only the stored address is loaded; the block behind it is never touched, matching the handle
  // loop.
  for (auto _ : state) benchmark::DoNotOptimize(pointers[order[i++ & 0xFFFF]]);
  for (auto* p : pointers) std::free(p);
}
BENCHMARK(BM_PlainPointerArray);

void BM_MallocPtrRelease(benchmark::State& state) {
  qpx::core::ResetForTests(16u << 20);
  const dword size = dword(state.range(0));
  for (auto _ : state) {
    HAny<void> h;
    // Fills the wrapper's handle directly, so the timed work is allocation, one address lookup
    // through ptr() and the release.
    QPXMemHandles::MallocPtr(h.handle, size);
    benchmark::DoNotOptimize(h.ptr());
    h.release();
  }
}
BENCHMARK(BM_MallocPtrRelease)->Arg(16)->Arg(1024);

void BM_GlibcMallocFree(benchmark::State& state) {
  const std::size_t size = std::size_t(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    // Makes the pointer observable; otherwise the compiler may remove the malloc/free pair
    // altogether.
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_GlibcMallocFree)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
