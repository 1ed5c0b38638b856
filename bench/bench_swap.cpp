// Swapping a 64 KB block out to "SWAP" and back in (swapOut, then the
// GetPtr that reads it back) against writing and reading the same bytes with
// plain stdio (fopen, fwrite, fclose, fopen, fread, fclose, remove). Both
// work in the same fresh directory. The ratios (ours / stdio) are printed at
// the end; the target is 1.5x or better. What the swap adds is the DOS name
// rules (each name is looked up component by component, and a new file's
// directory is searched without regard to case) and the file object's
// position discipline.
//
// BM_SwapThrough moves 50 MB through a 2 MB heap with 4, 8 and 64 KB blocks
// and prints the time per MB beside the same file traffic through stdio.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/src/internal.h"

namespace {

constexpr dword kBlock = 64 * 1024;

std::vector<byte> Pattern() {
  std::vector<byte> bytes(kBlock);
  for (dword i = 0; i < kBlock; ++i) bytes[i] = byte(i * 131u + (i >> 9));
  return bytes;
}

void BM_SwapOutIn(benchmark::State& state) {
  qpx::core::ResetForTests(4u << 20);
  word h = QPX_NULL_HANDLE;
  QPXMemHandles::MallocPtr(h, kBlock);
  const std::vector<byte> bytes = Pattern();
  std::memcpy(QPXMemHandles::GetPtr(h), bytes.data(), kBlock);
  for (auto _ : state) {
    QPXMem::SetSwapable(HAny<void>(h));
    QPXMemHandles::Handles.entries[h - 1].swapOut();
    void* p = QPXMemHandles::GetPtr(h);  // reads the file back
    benchmark::DoNotOptimize(p);
  }
  if (std::memcmp(QPXMemHandles::GetPtr(h), bytes.data(), kBlock) != 0) state.SkipWithError("data");
  HAny<void>(h).release();
  state.SetBytesProcessed(state.iterations() * 2 * kBlock);
}

// The same file-system work as a swap: a new file each time (swap numbers
// are never reused), written, read back and deleted.
template <bool kNewName> void StdioWriteRead(benchmark::State& state) {
  std::filesystem::create_directory("SWAP");
  const std::vector<byte> bytes = Pattern();
  std::vector<byte> back(kBlock);
  unsigned n = 0;
  char name[32] = "SWAP/PEER.SWP";
  for (auto _ : state) {
    if (kNewName) std::snprintf(name, sizeof name, "SWAP/P%07X.SWP", n++);
    std::FILE* f = std::fopen(name, "wb");
    if (!f || std::fwrite(bytes.data(), 1, kBlock, f) != kBlock) state.SkipWithError("write");
    std::fclose(f);
    f = std::fopen(name, "rb");
    if (!f || std::fread(back.data(), 1, kBlock, f) != kBlock) state.SkipWithError("read");
    std::fclose(f);
    std::remove(name);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(state.iterations() * 2 * kBlock);
}
void BM_StdioWriteRead(benchmark::State& state) { StdioWriteRead<true>(state); }
// One name over and over, for comparison.
void BM_StdioWriteReadSameName(benchmark::State& state) { StdioWriteRead<false>(state); }

// Swapping under pressure: 50 MB of swapable blocks pass through a 2 MB
// heap and are read back in turn, so every allocation and every read pushes
// older blocks out. The peer writes the same blocks to files and reads them
// back with stdio. Block sizes 4, 8 and 64 KB: the number of handles grows
// as the blocks shrink, and the cost per MB must not.
constexpr dword kThrough = 50u << 20;

void BM_SwapThrough(benchmark::State& state) {
  const dword block = dword(state.range(0)) * 1024;
  const dword n = kThrough / block;
  std::vector<word> handles(n, QPX_NULL_HANDLE);
  for (auto _ : state) {
    qpx::core::ResetForTests(2u << 20);
    for (dword i = 0; i < n; ++i) {
      QPXMemHandles::MallocPtr(handles[i], block);
      auto* p = static_cast<byte*>(QPXMemHandles::GetPtr(handles[i]));
      std::memset(p, int(i), block);
      QPXMem::SetSwapable(HAny<void>(handles[i]));
    }
    for (dword i = 0; i < n; ++i) {
      const auto* p = static_cast<const byte*>(QPXMemHandles::GetPtr(handles[i]));
      if (!p || p[block - 1] != byte(i)) state.SkipWithError("data");
      QPXMem::SetSwapable(HAny<void>(handles[i]));  // read back: marked again
    }
    for (word& h : handles) HAny<void>(h).release();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kThrough));
}

void BM_StdioThrough(benchmark::State& state) {
  const dword block = dword(state.range(0)) * 1024;
  const dword n = kThrough / block;
  std::filesystem::create_directory("SWAP");
  std::vector<byte> bytes(block), back(block);
  char name[32];
  for (auto _ : state) {
    for (dword i = 0; i < n; ++i) {
      std::memset(bytes.data(), int(i), block);
      std::snprintf(name, sizeof name, "SWAP/P%07X.SWP", i);
      std::FILE* f = std::fopen(name, "wb");
      if (!f || std::fwrite(bytes.data(), 1, block, f) != block) state.SkipWithError("write");
      std::fclose(f);
    }
    for (dword i = 0; i < n; ++i) {
      std::snprintf(name, sizeof name, "SWAP/P%07X.SWP", i);
      std::FILE* f = std::fopen(name, "rb");
      if (!f || std::fread(back.data(), 1, block, f) != block) state.SkipWithError("read");
      std::fclose(f);
      std::remove(name);
      benchmark::DoNotOptimize(back.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kThrough));
}

BENCHMARK(BM_SwapOutIn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwapThrough)->Arg(4)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StdioThrough)->Arg(4)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StdioWriteRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdioWriteReadSameName)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::filesystem::path old = std::filesystem::current_path();
  std::string tmpl = (std::filesystem::temp_directory_path() / "qpxbenchXXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  std::filesystem::current_path(tmpl);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nswap-out + swap-in time / stdio write + read time (target: 1.5x or less against new names):\n");
  reporter.Ratio("BM_SwapOutIn", "BM_StdioWriteRead");
  reporter.Ratio("BM_SwapOutIn", "BM_StdioWriteReadSameName");
  std::printf("\n50 MB through a 2 MB heap, time per MB (ours, stdio) and ours / stdio:\n");
  for (const char* kb : {"4", "8", "64"}) {
    const auto ours = reporter.times.find(std::string("BM_SwapThrough/") + kb);
    const auto peer = reporter.times.find(std::string("BM_StdioThrough/") + kb);
    if (ours == reporter.times.end() || peer == reporter.times.end()) continue;
    std::printf("%3s KB blocks: %8.3f ms/MB  %8.3f ms/MB  %6.2fx\n", kb, ours->second * 1e3 / 50,
                peer->second * 1e3 / 50, ours->second / peer->second);
  }
  std::filesystem::current_path(old);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  benchmark::Shutdown();
  return 0;
}
