// One key from a 500-line "oxa.ini": QPXSystem::GetRegistryInt (a whole
// create-read-destroy cycle of a registry object, as every static read
// does) against the same lookup by a plain stdio line scan (fopen, fgets,
// match section and key, fclose). Both look the key up in the last of 20
// sections, and both read section "System" after missing it in the
// application's section, as the section-less read does. The ratio
// (stdio time / registry time) is printed at the end.
#include <benchmark/benchmark.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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

// The reading rules in their plainest stdio form: headers "[name]", key
// lines "key=value" up to the first blank line, names without regard to case.
bool StdioFind(const char* section, const char* key, char* value, std::size_t size) {
  std::FILE* f = std::fopen("oxa.ini", "rb");
  if (!f) return false;
  char line[512];
  const std::size_t section_length = std::strlen(section);
  const std::size_t key_length = std::strlen(key);
  bool in_section = false;
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (line[0] == '[') {
      if (in_section) break;
      const char* close = std::strchr(line + 1, ']');
      const std::size_t n = close ? std::size_t(close - line - 1) : std::strlen(line + 1);
      in_section = n == section_length && ::strncasecmp(line + 1, section, n) == 0;
      continue;
    }
    if (!in_section) continue;
    const char* eq = std::strchr(line, '=');
    if (!eq) break;
    if (std::size_t(eq - line) == key_length && ::strncasecmp(line, key, key_length) == 0) {
      std::snprintf(value, size, "%s", eq + 1);
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

int StdioGetInt(const char* key, int def) {
  char value[512];
  if (StdioFind(QPXSystem::AppName, key, value, 80) && value[0]) return std::atoi(value);
  if (StdioFind("System", key, value, sizeof value)) return std::atoi(value);
  return def;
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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::strcpy(QPXSystem::AppName, "GAME");
  MakeFile();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto p = reporter.times.find("BM_Stdio_LineScan");
  auto o = reporter.times.find("BM_Registry_GetRegistryInt");
  if (p != reporter.times.end() && o != reporter.times.end() && o->second > 0)
    std::printf("stdio line scan / GetRegistryInt = %.2fx\n", p->second / o->second);
  std::filesystem::remove_all(g_dir);
  benchmark::Shutdown();
  return 0;
}
