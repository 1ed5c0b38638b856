// CD-ROM sector reads through the whole chain (IQPXCDROM::ReadSectors ->
// INT 2Fh 1508h -> MSCDEX -> the image) against pread of the same 2048
// bytes from the same cached file, sequential and random; and the opening
// of 60-minute cue sheets (one BINARY file with 20 tracks, and 20 files).
// Targets: reads at 200 MB/s or more; a sheet opened in under 10 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "mem_qv9m.h"
#include "platform/cdrom/cdrom.h"
#include "platform/cdrom/disc.h"

namespace {

// A power of two, so rng() % kSectors in Order picks every sector equally often.
constexpr long kSectors = 16384;  // a 32 MB image
std::string g_dir, g_iso;
HClass<IQPXCDROM> g_drive;
int g_fd = -1;

// Writes v in the both-endian form ISO 9660 uses for numbers: little-endian in p[0..3], big-endian
// in p[4..7]. So 16384 (0x4000) becomes 00 40 00 00 00 00 40 00. The caller must have 8 writable
// bytes at p.
void Put32Both(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = std::uint8_t(v >> (8 * i));
    p[7 - i] = std::uint8_t(v >> (8 * i));
  }
}

// A plain ISO 9660 image: a primary volume descriptor, a terminator, an
// empty root directory and random data sectors.
void MakeIso() {
  std::vector<std::uint8_t> img(std::size_t(kSectors) * 2048);
  // Fixed seed, so the data sectors are the same in each run.
  std::mt19937 rng(1);
  for (auto& b : img) b = std::uint8_t(rng());
  // ISO 9660 keeps sectors 0 to 15 for system use, so the volume descriptors start at 16. Those
  // first sectors keep their random bytes.
  std::uint8_t* pvd = &img[16 * 2048];
  std::memset(pvd, 0, 2048);
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  Put32Both(pvd + 80, kSectors);
  // The root directory's own 34-byte record, embedded in the descriptor: extent at sector 18,
  // length 2048 bytes, flag 2 for a directory, and a name of one byte, which is 0.
  std::uint8_t* root = pvd + 156;
  root[0] = 34;
  Put32Both(root + 2, 18);
  Put32Both(root + 10, 2048);
  root[25] = 2;
  root[32] = 1;
  std::uint8_t* term = &img[17 * 2048];
  std::memset(term, 0, 2048);
  term[0] = 255;
  std::memcpy(term + 1, "CD001", 5);
  std::uint8_t* dir = &img[18 * 2048];
  std::memset(dir, 0, 2048);
  // Even an empty directory holds records for itself (name byte 0) and its parent (name byte 1).
  // The root is its own parent, so both are copies of the same record; the zeros after them end
  // the list.
  for (int i = 0; i < 2; ++i) {
    std::memcpy(dir + 34 * i, root, 34);
    dir[34 * i + 33] = std::uint8_t(i);
  }
  std::FILE* f = std::fopen(g_iso.c_str(), "wb");
  std::fwrite(img.data(), 1, img.size(), f);
  std::fclose(f);
}

// A sparse file of `bytes`: opening a sheet only needs the files' lengths.
void Sparse(const std::string& path, off_t bytes) {
  // ftruncate extends the new file with a hole, so the 635,040,000 bytes of one.bin cost almost no
  // disk space or time.
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0 || ::ftruncate(fd, bytes) != 0) std::abort();
  ::close(fd);
}

// Turns a frame count into the mm:ss:ff of a cue sheet, at 75 frames a second and 4500 a minute:
// 13350 gives 02:58:00. f must not be negative.
std::string Msf(long f) {
  char b[16];
  std::snprintf(b, sizeof b, "%02ld:%02ld:%02ld", f / 4500, f / 75 % 60, f % 75);
  return b;
}

void MakeCues() {
  constexpr long kTrack = 3 * 60 * 75;  // 20 tracks of 3 minutes
  Sparse(g_dir + "/one.bin", off_t(20 * kTrack) * 2352);
  std::string one = "FILE \"one.bin\" BINARY\n";
  std::string many;
  for (int t = 1; t <= 20; ++t) {
    char n[8];
    std::snprintf(n, sizeof n, "%02d", t);
    one += std::string("  TRACK ") + n + " AUDIO\n";
    // In the single file the two-second gap (150 frames) is taken from the end of the track
    // before: track 2 has INDEX 00 at 13350 and INDEX 01 at 13500. Track 1 has nothing before it,
    // and its INDEX 00 would come out negative.
    if (t > 1) one += "    INDEX 00 " + Msf((t - 1) * kTrack - 150) + "\n";
    one += "    INDEX 01 " + Msf((t - 1) * kTrack) + "\n";
    const std::string file = std::string("t") + n + ".bin";
    Sparse(g_dir + "/" + file, off_t(kTrack) * 2352);
    many += "FILE \"" + file + "\" BINARY\n  TRACK " + n + " AUDIO\n";
    // Index times count from the start of the current FILE, so each track here begins at zero. The
    // gap is in none of the files and has to be declared with PREGAP.
    if (t > 1) many += "    PREGAP 00:02:00\n";
    many += "    INDEX 01 00:00:00\n";
  }
  std::FILE* f = std::fopen((g_dir + "/one.cue").c_str(), "wb");
  std::fputs(one.c_str(), f);
  std::fclose(f);
  f = std::fopen((g_dir + "/many.cue").c_str(), "wb");
  std::fputs(many.c_str(), f);
  std::fclose(f);
}

void Setup() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qpxbenchcdXXXXXX").string();
  // mkdtemp replaces the X's in place, which is why tmpl is a modifiable string and holds the real
  // directory name afterwards.
  if (!::mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  g_iso = g_dir + "/disc.iso";
  MakeIso();
  MakeCues();
  ::setenv("QPX_CDROM_D", g_iso.c_str(), 1);
  // The image and the variable naming it are in place before the system starts and drive D is
  // opened.
  QPXSystem::InitSystem("BENCH");
  g_drive = IQPXCDROM::Create('D');
  if (!g_drive.isSet()) std::abort();
  g_fd = ::open(g_iso.c_str(), O_RDONLY);
}

// Draws the sector numbers before the timing starts. Both read benchmarks get the same list
// because the seed is fixed. The sequential list covers sectors 0 to 4095, the first 8 MB; the
// random one ranges over the whole image.
std::vector<long> Order(bool random) {
  std::vector<long> s(4096);
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = random ? long(rng() % kSectors) : long(i % kSectors);
  return s;
}

void BM_ReadSectors(benchmark::State& state) {
  const auto order = Order(state.range(0) != 0);
  alignas(64) std::uint8_t buf[2048];
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index at the 4096 entries of the list, without a division inside the
    // timed loop.
    if (!g_drive->ReadSectors(buf, order[i++ & 4095], 1)) state.SkipWithError("read");
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(state.iterations() * 2048);
}

void BM_Pread(benchmark::State& state) {
  const auto order = Order(state.range(0) != 0);
  alignas(64) std::uint8_t buf[2048];
  std::size_t i = 0;
  for (auto _ : state) {
    if (::pread(g_fd, buf, 2048, off_t(order[i++ & 4095]) * 2048) != 2048) state.SkipWithError("pread");
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(state.iterations() * 2048);
}

void BM_OpenCue(benchmark::State& state) {
  const std::string path = g_dir + (state.range(0) ? "/many.cue" : "/one.cue");
  for (auto _ : state) {
    std::string error;
    auto disc = qpx::pc::cdrom::Disc::Open(path, &error);
    // The track count shows that the sheet was read to its end, not merely opened.
    if (!disc || disc->LastTrack() != 20) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(disc);
  }
}

// Argument 0 is sequential and 1 random; for BM_OpenCue they pick one.cue and many.cue. The
// arguments become the "/0" and "/1" in the names main looks up.
BENCHMARK(BM_ReadSectors)->Arg(0)->Arg(1);
BENCHMARK(BM_Pread)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenCue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  Setup();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nchain / pread (time per sector):\n");
  // The chain is the first operand, so here a figure above 1 means slower than pread.
  reporter.Ratio("BM_ReadSectors/0", "BM_Pread/0");
  reporter.Ratio("BM_ReadSectors/1", "BM_Pread/1");
  for (const char* n : {"BM_ReadSectors/0", "BM_ReadSectors/1"}) {
    // A benchmark filter can leave a name out, hence the lookup. Times are seconds per iteration
    // of one sector: 10.24 microseconds would be 200 MB/s.
    auto it = reporter.times.find(n);
    if (it != reporter.times.end())
      std::printf("%-28s %8.0f MB/s (target 200)\n", n, 2048.0 / it->second / 1e6);
  }
  for (const char* n : {"BM_OpenCue/0", "BM_OpenCue/1"}) {
    auto it = reporter.times.find(n);
    if (it != reporter.times.end()) std::printf("%-28s %8.3f ms (target 10)\n", n, it->second * 1e3);
  }
  // The drive goes before the system it runs on, and the files go last, once neither needs them.
  g_drive.destroy();
  QPXSystem::DeinitSystem();
  std::filesystem::remove_all(g_dir);
  return 0;
}
