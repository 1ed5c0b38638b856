// The ISO 9660 reader on arbitrary images: every directory is walked and
// every file read. Crashes, hangs and reads outside the image are failures.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cdrom/iso9660.h"

namespace cd = qpx::pc::cdrom;

namespace {

// Entries visited for the current input, shared by the whole recursion. The depth limit alone
// would still let wide or self-referencing directories multiply the work.
std::size_t g_visits = 0;

void Walk(const cd::IsoVolume& v, const cd::IsoEntry& dir, int depth) {
  std::vector<cd::IsoEntry> list;
  if (depth > 8 || !v.List(dir, &list)) return;
  for (const cd::IsoEntry& e : list) {
    if (++g_visits > 2000) return;
    cd::IsoEntry found;
    v.Find(e.name, &found);
    if (e.is_directory) {
      Walk(v, e, depth + 1);
    } else {
      std::uint8_t buf[4096];
      v.Read(e, 0, buf, sizeof buf);
      // Starts 10 bytes before the end but asks for 4096, so the request runs past the file: size
      // 100 reads from 90. Sizes up to 10 start at 0.
      v.Read(e, e.size > 10 ? e.size - 10 : 0, buf, sizeof buf);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Rounds up, so 2049 bytes make two sectors.
  const std::int32_t sectors = std::int32_t((size + 2047) / 2048);
  cd::IsoVolume v;
  const bool ok = v.Open(
      [&](std::int32_t lba, std::uint8_t* out) {
        if (lba < 0 || lba >= sectors) {
          std::fprintf(stderr, "read outside the image: sector %d\n", int(lba));
          std::abort();
        }
        const std::size_t at = std::size_t(lba) * 2048;
        // The range check above keeps at below size, so the subtraction can't wrap. With 2049
        // bytes, sector 1 copies one byte and zeroes the other 2047.
        const std::size_t n = std::min<std::size_t>(2048, size - at);
        std::memcpy(out, data + at, n);
        std::memset(out + n, 0, 2048 - n);
        return true;
      },
      sectors);
  if (!ok) return 0;
  g_visits = 0;
  Walk(v, v.Root(), 0);
  cd::IsoEntry e;
  v.Find("\\A\\B\\C\\..\\..\\D.TXT", &e);
  return 0;
}
