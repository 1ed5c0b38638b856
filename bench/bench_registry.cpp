// One key from a 500-line "oxa.ini": QPXSystem::GetRegistryInt (a whole
// create-read-destroy cycle of a registry object, as every static read
// does) against the same lookup by a plain stdio line scan (fopen, fgets,
// match section and key, fclose). The key is in "System", the last of 20
// sections, and missing from the application's section, so both read the
// whole file once. The ratio (stdio time / registry time) is printed at the
// end.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "mem_qv9m.h"

namespace {

std::string g_dir;

// 20 sections of 23 keys each, with a blank line after each section: 500
// lines. The key read is in the last section, "System".
void MakeFile() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qpxbenchregXXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  if (::chdir(g_dir.c_str()) != 0) std::abort();
  std::FILE* f = std::fopen("oxa.ini", "wb");
  if (!f) std::abort();
  int lines = 0;
  for (int s = 0; s < 20; ++s) {
    if (s == 19)
      std::fprintf(f, "[System]\r\n");
    else
      std::fprintf(f, "[Section%02d]\r\n", s);
    ++lines;
    for (int k = 0; k < (s == 19 ? 22 : 23); ++k, ++lines)
      std::fprintf(f, "key%02d=value number %d of section %d\r\n", k, k, s);
    if (s == 19) {
      std::fprintf(f, "memory=4096\r\n");
      ++lines;
    }
    std::fprintf(f, "\r\n");
    ++lines;
  }
  std::fclose(f);
  if (lines != 500) std::abort();
}

// The same lookup in its plainest stdio form, in one pass like the registry:
// headers "[name]" (the first of each name counts), key lines "key=value"
// up to the first line without "=", names without regard to case; the
// application's value when it is not empty, else the one in "System".
int StdioGetInt(const char* key, int def) {
  std::FILE* f = std::fopen("oxa.ini", "rb");
  if (!f) return def;
  const char* sections[2] = {QPXSystem::AppName, "System"};
  bool seen[2] = {false, false};
  bool in[2] = {false, false};
  bool found[2] = {false, false};
  char values[2][512] = {};
  const std::size_t key_length = std::strlen(key);
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (line[0] == '[') {
      const char* close = std::strchr(line + 1, ']');
      const std::size_t n = close ? std::size_t(close - line - 1) : std::strlen(line + 1);
      for (int i = 0; i < 2; ++i) {
        in[i] = !seen[i] && n == std::strlen(sections[i]) &&
                ::strncasecmp(line + 1, sections[i], n) == 0;
        seen[i] = seen[i] || in[i];
      }
      continue;
    }
    if (!in[0] && !in[1]) continue;
    const char* eq = std::strchr(line, '=');
    const bool match =
        eq && std::size_t(eq - line) == key_length && ::strncasecmp(line, key, key_length) == 0;
    for (int i = 0; i < 2; ++i) {
      if (!in[i]) continue;
      if (match) {
        std::snprintf(values[i], i == 0 ? 80 : sizeof values[i], "%s", eq + 1);
        found[i] = true;
      }
      if (!eq || match) in[i] = false;
    }
    if ((found[0] && values[0][0]) || (seen[0] && seen[1] && !in[0] && !in[1])) break;
  }
  std::fclose(f);
  if (found[0] && values[0][0]) return std::atoi(values[0]);
  return found[1] ? std::atoi(values[1]) : def;
}

void BM_Registry_GetRegistryInt(benchmark::State& state) {
  long sum = 0;
  for (auto _ : state) sum += QPXSystem::GetRegistryInt("memory", 0);
  if (sum != 4096L * long(state.iterations())) state.SkipWithError("wrong value");
  benchmark::DoNotOptimize(sum);
}

void BM_Stdio_LineScan(benchmark::State& state) {
  long sum = 0;
  for (auto _ : state) sum += StdioGetInt("memory", 0);
  if (sum != 4096L * long(state.iterations())) state.SkipWithError("wrong value");
  benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_Registry_GetRegistryInt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stdio_LineScan)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::strcpy(QPXSystem::AppName, "GAME");
  MakeFile();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nspeed-up of the registry (stdio line scan time / registry time):\n");
  reporter.Ratio("BM_Stdio_LineScan", "BM_Registry_GetRegistryInt");
  std::filesystem::remove_all(g_dir);
  benchmark::Shutdown();
  return 0;
}
