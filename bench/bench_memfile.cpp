// QPXMemFile against stdio on the same 1 MB text file: byte by byte (getc
// against fgetc) and line by line (gets against fgets). Every iteration opens
// the file, reads all of it and closes it, so the memory file pays for its
// one bulk load. The ratios (stdio time / memory-file time) are printed at
// the end.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "mem_qv9m.h"

namespace {

std::string g_path;

void MakeFile() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qpxbenchXXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  g_path = tmpl + "/lines.txt";
  std::FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) std::abort();
  // Lines of 20 to 99 characters, like configuration and script files.
  unsigned seed = 12345;
  long written = 0;
  while (written < (1L << 20)) {
    seed = seed * 1103515245u + 12345u;
    int len = 20 + int((seed >> 16) % 80);
    for (int i = 0; i < len; ++i) std::fputc('a' + (i + len) % 26, f);
    std::fputc('\n', f);
    written += len + 1;
  }
  std::fclose(f);
}

void BM_MemFile_getc(benchmark::State& state) {
  for (auto _ : state) {
    QPXMemFile f;
    if (!f.open(g_path.c_str(), QPX_FILE_READ)) state.SkipWithError("open");
    long sum = 0;
    for (int c; (c = f.getc()) >= 0;) sum += c;
    f.close();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * (1L << 20));
}

// The same through the interface, as loaders holding an HClass<QPXFile> call it.
void BM_MemFile_getc_virtual(benchmark::State& state) {
  for (auto _ : state) {
    QPXMemFile mem;
    QPXFile& f = mem;
    benchmark::DoNotOptimize(&f);
    if (!f.open(g_path.c_str(), QPX_FILE_READ)) state.SkipWithError("open");
    long sum = 0;
    for (int c; (c = f.getc()) >= 0;) sum += c;
    f.close();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * (1L << 20));
}

void BM_Stdio_fgetc(benchmark::State& state) {
  for (auto _ : state) {
    std::FILE* f = std::fopen(g_path.c_str(), "rb");
    if (!f) state.SkipWithError("open");
    long sum = 0;
    for (int c; (c = std::fgetc(f)) != EOF;) sum += c;
    std::fclose(f);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * (1L << 20));
}

void BM_MemFile_gets(benchmark::State& state) {
  char line[512];
  for (auto _ : state) {
    QPXMemFile mem;
    QPXFile& f = mem;
    benchmark::DoNotOptimize(&f);
    if (!f.open(g_path.c_str(), QPX_FILE_READ)) state.SkipWithError("open");
    long lines = 0;
    while (f.gets(line, sizeof line)) lines += line[0];
    f.close();
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * (1L << 20));
}

void BM_Stdio_fgets(benchmark::State& state) {
  char line[512];
  for (auto _ : state) {
    std::FILE* f = std::fopen(g_path.c_str(), "rb");
    if (!f) state.SkipWithError("open");
    long lines = 0;
    while (std::fgets(line, sizeof line, f)) lines += line[0];
    std::fclose(f);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * (1L << 20));
}

// What the memory file pays up front: the load with its one bulk read.
void BM_MemFile_openClose(benchmark::State& state) {
  for (auto _ : state) {
    QPXMemFile f;
    if (!f.open(g_path.c_str(), QPX_FILE_READ)) state.SkipWithError("open");
    benchmark::DoNotOptimize(f.dataPtr());
    f.close();
  }
  state.SetBytesProcessed(state.iterations() * (1L << 20));
}

BENCHMARK(BM_MemFile_openClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemFile_getc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemFile_getc_virtual)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stdio_fgetc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemFile_gets)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stdio_fgets)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MakeFile();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b) { reporter.Ratio(a, b); };
  std::printf("\nspeed-up of the memory file (stdio time / memory-file time):\n");
  ratio("BM_Stdio_fgetc", "BM_MemFile_getc");
  ratio("BM_Stdio_fgetc", "BM_MemFile_getc_virtual");
  ratio("BM_Stdio_fgets", "BM_MemFile_gets");
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(g_path).parent_path(), ec);
  benchmark::Shutdown();
  return 0;
}
