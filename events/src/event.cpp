// The queue and the frame: Init/Deinit, Trigger, Process and the handler
// stack.
//
// Two buffers: Trigger fills one while Process works through the other, and
// Process swaps them at the start of a frame. The interrupt context is a
// thread of its own here, so the busy counter is an atomic word that is
// raised (exchange 0 -> 1) around every store and around the swap: a post
// that finds it raised never waits, it is counted in Ignored and dropped.
// The swap runs on the main line and may wait for a store that is under way.
// Each post thus ends delivered, in Dropped (the frame held 256) or in
// Ignored, and the three add up to the posts made while the service was on.
#include <cstdio>
#include <cstring>
#include <thread>

#include "Evt_qv9m.h"
#include "internal.h"

std::atomic<sbyte> QPXEvent::On{0};
dword QPXEvent::Modifiers = 0;
char QPXEvent::Typed[QPXEvent::kHistorySize + 1] = {};
char QPXEvent::ScriptName[QPXEvent::kScriptNameSize] = {};
std::atomic<dword> QPXEvent::Ignored{0};
std::atomic<dword> QPXEvent::Dropped{0};

namespace qpx::evt {
namespace {

struct Queue {
  QPXEventRecord events[2][kListSize];
  dword count[2];
  int fill;  // the buffer Trigger stores into
};
constinit Queue g_queue{};
constinit std::atomic<int> g_busy{0};
constinit MArray<QPXEventHandler> g_handlers;  // newest first
dword g_handlers_changed = 0;  // counts changes of the stack, so a frame re-reads its top
bool g_in_process = false;

// Main line only: waits for a store under way, then holds the queue.
void Hold() {
  int expected = 0;
  while (!g_busy.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
    expected = 0;
    std::this_thread::yield();
  }
}
void Let() { g_busy.store(0, std::memory_order_release); }

QPXEventHandler Top() { return g_handlers.isEmpty() ? nullptr : g_handlers[0]; }

// The top handler of the moment; it is looked up again only after the stack
// has changed (a handler may push or pop handlers).
class TopHandler {
 public:
  bool operator()(dword type, dword data1, dword data2) {
    if (seen_ != g_handlers_changed) {
      seen_ = g_handlers_changed;
      top_ = Top();
    }
    return !top_ || top_(type, data1, data2) != 0;
  }

 private:
  dword seen_ = g_handlers_changed;
  QPXEventHandler top_ = Top();
};

sbyte DefaultHandler(unsigned type, unsigned, unsigned) {
  if (type == QPX_EV_QUIT_KEY) Post(QPX_EV_QUIT, 0, 0);
  return 1;
}

void AppendIgnoredLine(dword ignored) {
  char line[48];
  std::snprintf(line, sizeof line, "Events Ignored: %ld\n", long(ignored));
  QPXDiskFile log;
  bool open = log.open("eventerr.log", QPX_FILE_APPEND | QPX_FILE_TEXT);
  if (!open) {
    char path[1024 + 512];
    if (QPXSystem::SearchPath(path, "eventerr.log"))
      open = log.open(path, QPX_FILE_APPEND | QPX_FILE_TEXT);
  }
  if (!open) return;  // nowhere to write it: the count is lost, nothing else
  log.puts(line);
  log.close();
}

}  // namespace

void Post(dword type, dword data1, dword data2) {
  if (!QPXEvent::On.load(std::memory_order_relaxed)) return;
  if (g_busy.exchange(1, std::memory_order_acquire) != 0) {
    QPXEvent::Ignored.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Queue& q = g_queue;
  const int f = q.fill;
  const dword n = q.count[f];
  if (n >= QPXEvent::kQueueSize) {
    Let();
    QPXEvent::Dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  q.events[f][n] = {type, data1, data2};
  q.count[f] = n + 1;
  Let();
}

}  // namespace qpx::evt

using namespace qpx::evt;

sbyte QPXEvent::Init() {
  if (On.load()) return 1;
  Hold();
  g_queue.fill = 0;
  g_queue.count[0] = g_queue.count[1] = 0;
  Let();
  On.store(1);
  g_handlers.insert(0, DefaultHandler);
  ++g_handlers_changed;
  return QPXDevice::Init();
}

void QPXEvent::Deinit() {
  if (!On.load()) return;
  On.store(0);
  // Each plug-in's close unhooks its interrupt handlers (waiting for one
  // that runs) before its library goes.
  QPXDevice::Deinit();
  ClearKeys();
  g_handlers.clear();
  ++g_handlers_changed;
  StopFile();
  const dword ignored = Ignored.exchange(0);
  Dropped.store(0);
  if (ignored) AppendIgnoredLine(ignored);
}

void QPXEvent::Trigger(unsigned type, unsigned data1, unsigned data2) {
  if (QPXIsDeviceEvent(type) && type != QPX_EV_STOP_SCRIPT && Playing()) return;
  Post(type, data1, data2);
}

sbyte QPXEvent::Process() {
  if (!On.load()) return 1;
  if (g_in_process) return 1;  // from inside a handler: the frame is already being worked
  g_in_process = true;

  // 1. The filled buffer becomes the processing list.
  Hold();
  const int p = g_queue.fill;
  g_queue.fill = p ^ 1;
  Let();
  QPXEventRecord* list = g_queue.events[p];
  dword n = g_queue.count[p];

  // 2. The script: played events join the list, or the list is recorded.
  if (Playing())
    n += ReadScriptFrame(list + n, kListSize - n);
  else if (Recording())
    RecordFrame(list, n);

  // 3. Modifiers, typed history, cheats.
  KeysAndCheats(list, n);

  // 4-6. Frame start, the events, frame end.
  TopHandler CallTop;
  bool stopped = !CallTop(QPX_EV_FRAME_START, 0, 0);
  for (dword i = 0; i < n && !stopped; ++i) {
    const QPXEventRecord e = list[i];
    if (Playing()) {
      if (e.type == QPX_EV_STOP_SCRIPT) {
        StopPlayback();
        continue;
      }
      if (e.type == QPX_EV_POINTER_MOVED)
        QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_POSITION, unsigned(QPXPointerX(e.data1)),
                       unsigned(QPXPointerY(e.data1)));
      if (!CallTop(e.type, e.data1, e.data2) || e.type == QPX_EV_QUIT) stopped = true;
    } else {
      if (e.type == QPX_EV_QUIT) {
        stopped = true;
      } else if (e.type == QPX_EV_STOP_SCRIPT && Recording()) {
        ScriptName[0] = 0;
      } else if (!CallTop(e.type, e.data1, e.data2)) {
        stopped = true;
      }
    }
  }
  const bool end_ok = CallTop(QPX_EV_FRAME_END, 0, 0);
  g_queue.count[p] = 0;
  g_in_process = false;
  return sbyte(!stopped && end_ok);
}

sbyte QPXEvent::AddHandler(QPXEventHandler handler) {
  if (!handler) return 0;
  ++g_handlers_changed;
  return sbyte(g_handlers.insert(0, handler));
}

sbyte QPXEvent::RemoveHandler(QPXEventHandler handler) {
  ++g_handlers_changed;
  return sbyte(g_handlers.remove(handler));
}

bool QPXEvent::IsPlaying() { return Playing(); }
bool QPXEvent::IsRecording() { return Recording(); }
