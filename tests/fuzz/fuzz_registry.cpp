// The registry on arbitrary bytes as "oxa.ini": reads through the statics
// and a registry object, then writes. Crashes, reads outside buffers and
// hangs are failures, and so is a written key that does not read back as
// written.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/src/internal.h"
#include "mem_qv9m.h"

namespace {

std::string g_dir;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "registry invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under TMPDIR: scripts/fuzz.sh gives each run its own and removes it.
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/qpxfuzzregXXXXXX";
  char* dir = scratch.data();
  if (!::mkdtemp(dir)) std::abort();
  g_dir = dir;
  if (::chdir(dir) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qpx::core::ResetForTests(4u << 20);
  std::strcpy(QPXSystem::AppName, "GAME");
  std::FILE* f = std::fopen("oxa.ini", "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  // A key named by the input itself, so that lookups also hit.
  char key[8] = "k";
  for (std::size_t i = 0; i < size && i < 4; ++i)
    if (data[i] != '=' && data[i] != '\r' && data[i] != '\n' && data[i] != '[' && data[i])
      key[i] = char(data[i]);

  char buffer[600];
  QPXSystem::GetRegistryString(key, "", buffer, sizeof buffer);
  QPXSystem::GetRegistryString("A", key, "", buffer, sizeof buffer, "oxa.ini");
  QPXSystem::GetRegistryInt("memory", 0);
  QPXSystem::GetRegistryInt("System", key, 0, "oxa.ini");

  HClass<IQPXRegistry> r = QPXSystem::GetRegistry("oxa.ini");
  Check(r.isSet(), "no registry object");
  r->GetFloat(key, 0.0f);
  HClass<IQPXRegistrySection> s = r->GetSection("A");
  s->GetString(key, "", buffer, sizeof buffer);
  Check(s->WriteString("fz", "1") == 1, "write refused");
  Check(s->GetInt("fz", 0) == 1, "written key not read back");
  Check(r->WriteString("GAME", key, "two") == 1, "write refused");
  r->GetString(key, "", buffer, sizeof buffer);
  Check(std::strcmp(buffer, "two") == 0, "application key not read back");
  r->DeleteKey("B", key);
  r->DeleteKey("System", nullptr);
  s.destroy();
  r.destroy();

  Check(QPXSystem::GetRegistryInt("A", "fz", 0, "oxa.ini") == 1, "key lost in the write-back");
  Check(QPXSystem::WriteRegistryString("A", "fz", nullptr, "oxa.ini") == 1, "delete refused");
  return 0;
}
