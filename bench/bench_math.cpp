// iSin / iCos against their peers in the same run: std::sin on doubles (what
// a game would otherwise call) and a plain read of a full-turn table (the
// floor for any table method). Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Mathqv9m.h"

namespace {

constexpr int kBatch = 4096;

// Random angles, wrapped beyond one turn and negative as callers hand them in.
const std::vector<sdword>& Angles() {
  static const std::vector<sdword> angles = [] {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<sdword> d(-1 << 20, 1 << 20);
    std::vector<sdword> v(kBatch);
    for (auto& a : v) a = d(rng);
    return v;
  }();
  return angles;
}

void BM_iSin(benchmark::State& state) {
  const auto& angles = Angles();
  for (auto _ : state) {
    sdword sum = 0;
    for (sdword a : angles) sum += iSin(a);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_iSin);

void BM_iCos(benchmark::State& state) {
  const auto& angles = Angles();
  for (auto _ : state) {
    sdword sum = 0;
    for (sdword a : angles) sum += iCos(a);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_iCos);

void BM_StdSin(benchmark::State& state) {
  std::vector<double> radians;
  for (sdword a : Angles()) radians.push_back(a * (3.14159265358979323846 / 32768.0));
  for (auto _ : state) {
    double sum = 0;
    for (double r : radians) sum += std::sin(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StdSin);

// A whole turn in one table: one masked read, no quadrant logic, 256 KB.
void BM_FullTurnTableRead(benchmark::State& state) {
  static std::array<sdword, 65536> table;
  for (int i = 0; i < 65536; ++i) table[i] = sdword(std::lround(std::sin(i * (3.14159265358979323846 / 32768.0)) * 1048576.0));
  const auto& angles = Angles();
  for (auto _ : state) {
    sdword sum = 0;
    for (sdword a : angles) sum += table[dword(a) & 0xFFFF];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FullTurnTableRead);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto ratio = [&](const std::string& a, const std::string& b) { reporter.Ratio(a, b); };
  std::printf("\nTime ratios (lower is faster for the left side):\n");
  ratio("BM_iSin", "BM_StdSin");
  ratio("BM_iCos", "BM_StdSin");
  ratio("BM_iSin", "BM_FullTurnTableRead");
  ratio("BM_iCos", "BM_FullTurnTableRead");
  return 0;
}
