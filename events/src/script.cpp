// Scripts: the frame's device input recorded as blocks, and blocks played
// back in place of live input. Main line only; Trigger reads the playing
// flag from any thread.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Evt_qv9m.h"
#include "extender/extender.h"
#include "internal.h"

namespace qpx::evt {
namespace {

constexpr std::size_t kEventBytes = 12;

QPXDiskFile g_play;                    // the script being played
dword g_idle = 0;                      // recording: idle frames; playing: frames still to wait
dword g_pending = 0;                   // events of the block being waited for
bool g_waiting = false;

dword Le32(const byte* p) {
  return dword(p[0]) | dword(p[1]) << 8 | dword(p[2]) << 16 | dword(p[3]) << 24;
}
void PutLe32(byte* p, dword v) {
  p[0] = byte(v);
  p[1] = byte(v >> 8);
  p[2] = byte(v >> 16);
  p[3] = byte(v >> 24);
}

void CopyName(const char* name) {
  std::strncpy(QPXEvent::ScriptName, name, QPXEvent::kScriptNameSize - 1);
  QPXEvent::ScriptName[QPXEvent::kScriptNameSize - 1] = 0;
}

void ClosePlayback() {
  if (g_play.isOpen()) g_play.close();
  g_playing.store(false);
  g_waiting = false;
  g_pending = 0;
}

dword Finish(bool corrupt) {
  char line[64 + sizeof QPXSystem::AppName + QPXEvent::kScriptNameSize];
  std::snprintf(line, sizeof line,
                corrupt ? "*** '%s' has finished playing CORRUPT script file '%s' ***\n"
                        : "*** '%s' has finished playing script file '%s' ***\n",
                QPXSystem::AppName, QPXEvent::ScriptName);
  qpx::pc::OutputDebugString(line);
  StopPlayback();
  return 0;
}

// The g_pending events of the current block, now.
dword ReadBlockEvents(QPXEventRecord* out, dword room) {
  const dword n = g_pending;
  g_pending = 0;
  if (n == 0) return 0;
  byte raw[QPXEvent::kQueueSize * kEventBytes];
  if (n > room || g_play.read(raw, 1, n * kEventBytes) != n * kEventBytes) return Finish(true);
  for (dword i = 0; i < n; ++i) {
    const byte* e = raw + i * kEventBytes;
    out[i] = {Le32(e), Le32(e + 4), Le32(e + 8)};
  }
  return n;
}

}  // namespace

constinit std::atomic<bool> g_playing{false};

void StopPlayback() {
  ClosePlayback();
  QPXEvent::ScriptName[0] = 0;
}

dword ReadScriptFrame(QPXEventRecord* out, dword room) {
  if (g_waiting) {
    if (--g_idle != 0) return 0;
    g_waiting = false;
    return ReadBlockEvents(out, room);
  }
  byte head[8];
  const std::size_t got = g_play.read(head, 1, 4);
  if (got == 0) return Finish(false);
  if (got < 4 || g_play.read(head + 4, 1, 4) != 4) return Finish(true);
  const dword idle = Le32(head);
  g_pending = Le32(head + 4);
  // A recorded block never holds more than one frame's queue.
  if (g_pending > QPXEvent::kQueueSize) return Finish(true);
  if (idle > 0) {
    g_waiting = true;
    g_idle = idle;
    return 0;
  }
  return ReadBlockEvents(out, room);
}

void RecordFrame(const QPXEventRecord* list, dword n) {
  std::vector<byte> block(8);
  dword m = 0;
  for (dword i = 0; i < n; ++i) {
    const QPXEventRecord& e = list[i];
    if (!QPXIsDeviceEvent(e.type) || e.type == QPX_EV_STOP_SCRIPT) continue;
    const std::size_t at = block.size();
    block.resize(at + kEventBytes);
    PutLe32(&block[at], e.type);
    PutLe32(&block[at + 4], e.data1);
    PutLe32(&block[at + 8], e.data2);
    ++m;
  }
  if (m == 0) {
    ++g_idle;
    return;
  }
  PutLe32(&block[0], g_idle);
  PutLe32(&block[4], m);
  g_idle = 0;
  // A file error loses this frame's block; the next frame tries again.
  QPXDiskFile f;
  if (!f.open(QPXEvent::ScriptName, QPX_FILE_APPEND)) return;
  f.write(block.data(), 1, block.size());
  f.close();
}

}  // namespace qpx::evt

using namespace qpx::evt;

sbyte QPXEvent::RecordFile(const char* name) {
  if (!name) return 0;
  CopyName(name);
  g_idle = 0;
  QPXDiskFile f;
  const bool made = f.open(ScriptName, QPX_FILE_WRITE) || f.open(ScriptName, QPX_FILE_WRITE_SEARCH);
  if (made) f.close();
  return sbyte(made);
}

sbyte QPXEvent::PlayFile(const char* name) {
  if (!name) return 0;
  ClosePlayback();
  CopyName(name);
  if (!g_play.open(ScriptName, QPX_FILE_READ)) {
    // Left in the buffer, the name would start recording over the file
    // that was to be played.
    ScriptName[0] = 0;
    return 0;
  }
  g_idle = 0;
  g_playing.store(true);
  return 1;
}

void QPXEvent::StopFile() { StopPlayback(); }
