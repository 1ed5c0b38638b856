// An input script of arbitrary bytes, played frame by frame. Crashes, reads
// outside buffers and hangs are failures; so is a frame not bracketed by its
// start and end, and, for a file of whole blocks without stop or quit
// events, any event handed on in another frame or order than the blocks say.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Evt_qv9m.h"

namespace {

constexpr int kFrames = 300;

struct Seen {
  int frame;
  dword type, data1;
  bool operator==(const Seen&) const = default;
};
std::vector<Seen> g_seen;
std::vector<QPXEventRecord> g_calls;  // what the handler got in this frame

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "script invariant broken: %s\n", what);
  std::abort();
}

sbyte Handler(unsigned type, unsigned data1, unsigned data2) {
  g_calls.push_back({type, data1, data2});
  return 1;
}

dword Le(const std::uint8_t* p) {
  return dword(p[0]) | dword(p[1]) << 8 | dword(p[2]) << 16 | dword(p[3]) << 24;
}

// What the blocks say, or false when the file is not a plain run of blocks.
bool Expected(const std::uint8_t* data, std::size_t size, std::vector<Seen>* out) {
  long long frame = 0;
  std::size_t at = 0;
  while (at < size) {
    if (size - at < 8) return false;
    const dword idle = Le(data + at), n = Le(data + at + 4);
    at += 8;
    if (n > QPXEvent::kQueueSize || (size - at) / 12 < n) return false;
    frame += 1 + (long long)idle;
    for (dword i = 0; i < n; ++i, at += 12) {
      const dword type = Le(data + at);
      if (type == QPX_EV_STOP_SCRIPT || type == QPX_EV_QUIT) return false;
      if (frame <= kFrames) out->push_back({int(frame), type, Le(data + at + 4)});
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/qpxfuzzscrXXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  if (::chdir(dir) != 0) std::abort();
  std::strcpy(QPXSystem::AppName, "FUZZ");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen("fuzz.scr", "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  g_seen.clear();
  Check(QPXEvent::Init(), "Init");
  QPXEvent::AddHandler(Handler);
  Check(QPXEvent::PlayFile("fuzz.scr"), "PlayFile");
  for (int frame = 1; frame <= kFrames && QPXEvent::IsPlaying(); ++frame) {
    g_calls.clear();
    QPXEvent::Process();
    Check(g_calls.size() >= 2 && g_calls.front().type == QPX_EV_FRAME_START &&
              g_calls.back().type == QPX_EV_FRAME_END,
          "a frame not bracketed by its start and end");
    Check(g_calls.size() <= 2 * QPXEvent::kQueueSize + 2, "more events than a frame holds");
    for (std::size_t i = 1; i + 1 < g_calls.size(); ++i)
      g_seen.push_back({frame, g_calls[i].type, g_calls[i].data1});
  }
  QPXEvent::StopFile();
  QPXEvent::Deinit();

  std::vector<Seen> expected;
  if (Expected(data, size, &expected)) Check(g_seen == expected, "events differ from the blocks");
  return 0;
}
