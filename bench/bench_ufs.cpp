// Library images against PhysicsFS reading the same files from a stored
// (zip -0) ZIP archive, and against plain fopen/fread of the same files on
// disk, in the same run: mounting, opening and reading 10,000 entries of
// 1 KB in 100 directories, and 100 entries of 1 MB (with a memcpy of 1 MB
// as the memory-copy limit). The ratios (peer time / UFS time) are printed
// at the end.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#ifdef QPX_HAVE_PHYSFS
#include <physfs.h>
#endif

#include "ufs_qv9m.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 100;
constexpr int kSmallPerDir = 100;
constexpr int kSmall = kDirs * kSmallPerDir;
constexpr std::size_t kSmallSize = 1024;
constexpr int kLarge = 100;
constexpr std::size_t kLargeSize = 1u << 20;

// MakeFixtures sets this before any benchmark runs, and main removes the whole tree after the last
// one.
fs::path g_root;
// True only when both archives were built. Otherwise the PhysicsFS benchmarks skip themselves and
// their ratios are not printed.
bool g_have_zip = false;

// Four parallel lists: index i names the same entry in each, so they must be filled together. The
// readers step one index and pick the list that suits their library.
struct Names {
  std::vector<std::string> dir;   // "/D07" inside the image
  std::vector<std::string> file;  // "F042"
  std::vector<std::string> disk;  // <root>/small/D07/F042
  std::vector<std::string> zip;   // small/D07/F042 inside the archive
};
Names g_small, g_large;

// Fills a file with a pattern that depends on the seed: with seed 1 the first bytes are 7, 138 and
// 13 (269 & 255). Only seed * 7 modulo 256 matters, so files 0 and 256 have equal contents.
void Write(const fs::path& p, std::size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = char((i * 131 + seed * 7) & 0xFF);
  std::FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(bytes.data(), 1, n, f);
  std::fclose(f);
}

// Low byte first whatever the host's byte order: 2400 (0x960) becomes 60 09 00 00.
void PutLe32(std::string* s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(char(v >> (8 * i)));
}

// The plain files come first because both images and both archives are made from them. Together
// the three forms take over 300 MB of temporary space, even when a filter selects a single
// benchmark.
void MakeFixtures() {
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/qpxbenchufsXXXXXX";
  g_root = ::mkdtemp(tmpl);
  for (int d = 0; d < kDirs; ++d) {
    char dir[8];
    std::snprintf(dir, sizeof dir, "D%02d", d);
    fs::create_directories(g_root / "small" / dir);
    for (int f = 0; f < kSmallPerDir; ++f) {
      char file[8];
      std::snprintf(file, sizeof file, "F%03d", f);
      // The seed is the entry's index in g_small: directory 7, file 42 gives 742.
      Write(g_root / "small" / dir / file, kSmallSize, unsigned(d * kSmallPerDir + f));
      g_small.dir.push_back(std::string("/") + dir);
      g_small.file.push_back(file);
      g_small.disk.push_back((g_root / "small" / dir / file).string());
      g_small.zip.push_back(std::string("small/") + dir + "/" + file);
    }
  }
  fs::create_directories(g_root / "large");
  for (int i = 0; i < kLarge; ++i) {
    char file[8];
    std::snprintf(file, sizeof file, "L%03d", i);
    Write(g_root / "large" / file, kLargeSize, unsigned(i));
    // The large image has no subdirectories, so each entry is looked up in the root.
    g_large.dir.push_back("/");
    g_large.file.push_back(file);
    g_large.disk.push_back((g_root / "large" / file).string());
    g_large.zip.push_back(std::string("large/") + file);
  }

  // The small image through the library, directory by directory.
  {
    QPXUFSLib lib;
    lib.open((g_root / "small.ufs").c_str());
    for (int d = 0; d < kDirs; ++d) {
      char dir[8];
      std::snprintf(dir, sizeof dir, "D%02d", d);
      // The directory is added as "D07" without a slash, while the readers ask for "/D07".
      lib.add((g_root / "small" / dir).c_str(), dir, 0);
    }
    lib.save();
  }
  // The large one written out directly: 100 MB do not fit the heap at once,
  // and adding them one by one would save (and move) the image each time.
  {
    // Layout: a 4-byte directory size, then 24 bytes per entry (size, offset, 16-byte name field),
    // then the file data end to end.
    std::string image;
    PutLe32(&image, kLarge * 24);
    // Offsets count from the start of the image, past the size field and the directory: the first
    // file is at 4 + 2400 = 2404, the second at 2404 + 1048576 = 1050980.
    std::uint32_t at = 4 + kLarge * 24;
    for (int i = 0; i < kLarge; ++i) {
      PutLe32(&image, std::uint32_t(kLargeSize));
      PutLe32(&image, at);
      std::string name = g_large.file[std::size_t(i)];
      // Zero padding keeps every entry at 24 bytes. The last byte of the field holds the type,
      // which leaves 15 for the name.
      name.resize(16, '\0');
      name[15] = 0;  // type 0: a file
      image += name;
      at += std::uint32_t(kLargeSize);
    }
    std::FILE* f = std::fopen((g_root / "large.ufs").c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), f);
    // The data must follow in directory order, or the offsets above would point at the wrong
    // files. Only one file is held in memory at a time.
    for (int i = 0; i < kLarge; ++i) {
      std::FILE* in = std::fopen(g_large.disk[std::size_t(i)].c_str(), "rb");
      std::vector<char> bytes(kLargeSize);
      std::fread(bytes.data(), 1, kLargeSize, in);
      std::fclose(in);
      std::fwrite(bytes.data(), 1, kLargeSize, f);
    }
    std::fclose(f);
  }
  // Changing into the root first makes the archived names start with "small/" or "large/", as the
  // zip lists expect. The && chain yields 0 only if every step succeeded.
  const std::string zip = "cd '" + g_root.string() +
                          "' && zip -0 -q -r small.zip small && zip -0 -q -r large.zip large";
  g_have_zip = std::system(zip.c_str()) == 0;
}

// --- mounting ----------------------------------------------------------------------

void BM_Mount_UFS(benchmark::State& state) {
  const std::string image = (g_root / "small.ufs").string();
  for (auto _ : state) {
    QPXUFSLib lib;
    lib.open(image.c_str());
    benchmark::DoNotOptimize(lib.root.handle);
    lib.close();
  }
}
BENCHMARK(BM_Mount_UFS)->Unit(benchmark::kMillisecond);

#ifdef QPX_HAVE_PHYSFS
void BM_Mount_PhysFS(benchmark::State& state) {
  const std::string zip = (g_root / "small.zip").string();
  if (!g_have_zip) return state.SkipWithError("no zip");
  for (auto _ : state) {
    PHYSFS_mount(zip.c_str(), "/", 1);
    benchmark::DoNotOptimize(PHYSFS_exists("small/D00/F000"));
    // Unmounting is part of the cycle: mounting an archive that is already mounted does nothing,
    // so later passes would measure no work.
    PHYSFS_unmount(zip.c_str());
  }
}
BENCHMARK(BM_Mount_PhysFS)->Unit(benchmark::kMillisecond);
#endif

// --- reading entries ---------------------------------------------------------------------

template <std::size_t Size>
void ReadUFS(benchmark::State& state, const char* image_name, const Names& names) {
  // Opened outside the loop, so mounting is not counted in the read times.
  QPXUFSLib lib;
  lib.open((g_root / image_name).c_str());
  std::size_t i = 0;
  for (auto _ : state) {
    // The data arrives in a block of the heap, as fread's arrives in its
    // buffer: no copy on top.
    const char* dir = names.dir[i].c_str();
    HAny<void> data = lib.getData(names.file[i].c_str(), dir);
    // The volatile read makes the program really touch the first byte of the block.
    benchmark::DoNotOptimize(*static_cast<volatile char*>(data.ptr()));
    lib.unload(data, dir);
    // Wraps round, so a run longer than the list starts again at the first entry.
    if (++i == names.file.size()) i = 0;
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(Size));
}

template <std::size_t Size>
void ReadUFSOpenBin(benchmark::State& state, const char* image_name, const Names& names) {
  QPXUFSLib lib;
  lib.open((g_root / image_name).c_str());
  // Static because the library may call this function several times while it settles the iteration
  // count; the buffer is allocated once for each Size.
  static std::vector<char> out(Size);
  std::size_t i = 0;
  for (auto _ : state) {
    HClass<QPXFile> f = lib.openBin(names.file[i].c_str(), names.dir[i].c_str(), 0);
    f->read(out.data(), 1, Size);
    // The file object is destroyed in every pass, so its whole life is timed, like fopen to fclose
    // in ReadFopen.
    f.destroy();
    benchmark::DoNotOptimize(out.data());
    if (++i == names.file.size()) i = 0;
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(Size));
}

template <std::size_t Size>
void ReadFopen(benchmark::State& state, const Names& names) {
  static std::vector<char> out(Size);
  std::size_t i = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(names.disk[i].c_str(), "rb");
    std::fread(out.data(), 1, Size, f);
    std::fclose(f);
    benchmark::DoNotOptimize(out.data());
    if (++i == names.disk.size()) i = 0;
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(Size));
}

#ifdef QPX_HAVE_PHYSFS
template <std::size_t Size>
void ReadPhysFS(benchmark::State& state, const char* zip_name, const Names& names) {
  const std::string zip = (g_root / zip_name).string();
  if (!g_have_zip) return state.SkipWithError("no zip");
  // Mounted at "/", so the names in the zip list work unchanged as paths. As with the UFS readers,
  // this stays outside the timing.
  PHYSFS_mount(zip.c_str(), "/", 1);
  static std::vector<char> out(Size);
  std::size_t i = 0;
  for (auto _ : state) {
    PHYSFS_File* f = PHYSFS_openRead(names.zip[i].c_str());
    PHYSFS_readBytes(f, out.data(), Size);
    PHYSFS_close(f);
    benchmark::DoNotOptimize(out.data());
    if (++i == names.zip.size()) i = 0;
  }
  PHYSFS_unmount(zip.c_str());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(Size));
}
#endif

void BM_Small_UFS_getData(benchmark::State& s) { ReadUFS<kSmallSize>(s, "small.ufs", g_small); }
void BM_Small_UFS_openBin(benchmark::State& s) {
  ReadUFSOpenBin<kSmallSize>(s, "small.ufs", g_small);
}
void BM_Small_fopen(benchmark::State& s) { ReadFopen<kSmallSize>(s, g_small); }
void BM_Large_UFS_getData(benchmark::State& s) { ReadUFS<kLargeSize>(s, "large.ufs", g_large); }
void BM_Large_UFS_openBin(benchmark::State& s) {
  ReadUFSOpenBin<kLargeSize>(s, "large.ufs", g_large);
}
void BM_Large_fopen(benchmark::State& s) { ReadFopen<kLargeSize>(s, g_large); }
void BM_Large_memcpy(benchmark::State& state) {
  // Both buffers are filled before the loop, so no first-touch page faults fall into the timed
  // copies.
  static std::vector<char> from(kLargeSize, 1), to(kLargeSize);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kLargeSize);
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler treat memory as observed, so that it cannot drop the repeated identical
    // copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kLargeSize));
}
// The registered names are the keys of the ratios in main; after a rename on one side only, the
// ratio silently disappears.
BENCHMARK(BM_Small_UFS_getData)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Small_UFS_openBin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Small_fopen)->Unit(benchmark::kMicrosecond);
#ifdef QPX_HAVE_PHYSFS
void BM_Small_PhysFS(benchmark::State& s) { ReadPhysFS<kSmallSize>(s, "small.zip", g_small); }
void BM_Large_PhysFS(benchmark::State& s) { ReadPhysFS<kLargeSize>(s, "large.zip", g_large); }
BENCHMARK(BM_Small_PhysFS)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_Large_UFS_getData)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Large_UFS_openBin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Large_fopen)->Unit(benchmark::kMicrosecond);
#ifdef QPX_HAVE_PHYSFS
BENCHMARK(BM_Large_PhysFS)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_Large_memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
#ifdef QPX_HAVE_PHYSFS
  PHYSFS_init(argv[0]);
#endif
  // Must come before the run, since the benchmarks open the images and files by path and do not
  // create them.
  MakeFixtures();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b) { reporter.Ratio(a, b); };
  std::printf("\nspeed-up of library images (peer time / UFS time):\n");
  // Above 1 means UFS was faster: a peer at 30 us against 10 us prints 3.00x. Pairs with a side
  // that did not run print nothing.
  ratio("BM_Mount_PhysFS", "BM_Mount_UFS");
  ratio("BM_Small_PhysFS", "BM_Small_UFS_getData");
  ratio("BM_Small_PhysFS", "BM_Small_UFS_openBin");
  ratio("BM_Small_fopen", "BM_Small_UFS_getData");
  ratio("BM_Small_fopen", "BM_Small_UFS_openBin");
  ratio("BM_Large_PhysFS", "BM_Large_UFS_getData");
  ratio("BM_Large_fopen", "BM_Large_UFS_getData");
  ratio("BM_Large_memcpy", "BM_Large_UFS_getData");
  ratio("BM_Large_memcpy", "BM_Large_UFS_openBin");
#ifdef QPX_HAVE_PHYSFS
  PHYSFS_deinit();
#endif
  std::error_code ec;
  // The error_code form does not throw on a file system error, so a failed clean-up cannot abort
  // the program after the results are out.
  fs::remove_all(g_root, ec);
  benchmark::Shutdown();
  return 0;
}
