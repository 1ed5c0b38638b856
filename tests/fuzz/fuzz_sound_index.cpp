// The sound library on arbitrary bytes as its ".SND" index file: the table is
// read or refused whole (and then built from "oxa.ini"), and every sound of
// it is played and mixed. Entries may name the one sample of the image with
// any size and loop values. Crashes, reads outside a sample and hangs are
// failures, and so is a table entry with an id outside the table.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock/clock.h"
#include "core/src/internal.h"
#include "snd_qv9m.h"
#include "sos/sos_testing.h"
#include "ufs_qv9m.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "sound index invariant broken: %s\n", what);
  std::abort();
}

void Put(const char* name, const std::string& bytes) {
  std::FILE* f = std::fopen(name, "wb");
  if (!f) std::abort();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/qpxfuzzsndXXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  if (::chdir(dir) != 0) std::abort();
  ::setenv("QPX_AUDIO", "none", 1);
  if (!qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual)) std::abort();
  Put("HMIDRV.386", "QPX virtual sound driver: digital\n");
  Put("oxa.ini",
      "[System]\r\nUFSMain=snd.ufs\r\nsounds=1\r\nsound1=A\r\n\r\n"
      "[DIGITAL]\r\nDeviceID    = 0xE015\r\nDevicePort  = 0x220\r\n\r\n");
  // The image: one 100-byte sample "A.RAW" under /CDDATA/SOUNDS.
  ::mkdir("img", 0755);
  ::mkdir("img/CDDATA", 0755);
  ::mkdir("img/CDDATA/SOUNDS", 0755);
  std::string sample(100, '\0');
  for (int i = 0; i < 100; ++i) sample[i] = char(128 + (i % 20 < 10 ? 90 : -90));
  Put("img/CDDATA/SOUNDS/A.RAW", sample);
  qpx::core::ResetForTests(8u << 20);
  QPXUFSLib* lib = new QPXUFSLib;
  if (!lib->open("snd.ufs") || !lib->add("img/CDDATA", "CDDATA") || !lib->save()) std::abort();
  delete lib;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qpx::core::ResetForTests(8u << 20);
  std::strcpy(QPXSystem::AppName, "FUZZ");
  Put("FUZZ.SND", std::string(reinterpret_cast<const char*>(data), size));
  Check(QPXUFSLib::Init() != 0, "the image did not mount");
  QPXSound::Init();
  Check(QPXSound::On != 0, "the card did not start");
  for (dword i = 0; i < QPXSound::NSounds; ++i) {
    const QPXSoundClass* e = QPXSound::Sounds.ptr() + i;
    Check(e->id == 0xFFFF || e->id < QPXSound::NSounds, "an id outside the table");
    Check(std::memchr(e->name, 0, sizeof e->name) != nullptr, "a name without its end");
  }
  const dword n = QPXSound::NSounds < 64 ? QPXSound::NSounds : 64;
  for (dword i = 0; i < n; ++i) {
    QPXSound::Play(int(i), 0x7FFF);
    HClass<IQPXSound> o = QPXSound::Create(int(i));
    if (o.isSet()) {
      o->play();
      o->setPitch(0x30000);
    }
    qpx::pc::sos::testing::RunTimers(30'000'000);
    if (o.isSet()) o->stop();
    o.destroy();
    QPXSound::Process(1);
  }
  QPXSound::Deinit();
  while (QPXCallBackTimer::TimerOn) QPXCallBackTimer::Deinit();
  QPXUFSLib::Lib.destroy();
  std::remove("FUZZ.SND");
  return 0;
}
