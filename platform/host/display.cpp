// The display thread and the table of presenters.
//
// A real card scans its memory out continuously; here the presenter samples
// it. Present() (a driver's end of refresh) samples at once, on the caller's
// thread, so the picture is exactly the finished frame; calls that come
// sooner than 1/70 s after the last sample only mark the card dirty, and the
// display thread samples it on its next tick. When no Present() has come for
// a while (programs that never call it, a text screen, a program that has
// stopped refreshing) the display thread samples the card itself on every
// tick. See video/README.md.
#include "display.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "../clock/clock.h"
#include "../settings.h"
#include "../video/card_state.h"
#include "png_writer.h"
#include "presenters.h"

namespace qpx::pc::host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::nanoseconds(1'000'000'000 / 70);
// Without Present() for this long, the display thread samples by itself.
constexpr auto kPresentQuiet = std::chrono::milliseconds(100);

bool Always() { return true; }
bool Never() { return false; }
Presenter* NoPresenter() { return nullptr; }

constexpr PresenterEntry kPresenters[] = {
#if defined(QPX_HAVE_SDL2)
    {"sdl", "SDL2 window (Alt+Enter: full screen, F12: screenshot)", CreateSdlPresenter,
     SdlIsDefault},
#endif
#if defined(QPX_HAVE_PNG)
    {"png", "no window; PNG snapshots on request and at exit", CreatePngPresenter, Never},
#endif
    {"none", "nothing is shown", NoPresenter, Always},
};
constexpr std::size_t kPresenterCount = sizeof kPresenters / sizeof kPresenters[0];

struct DisplayState {
  std::mutex lock;
  // Held from deciding to sample until the frame is rendered, so that a mode
  // set (BeforeModeSet) cannot slip in between.
  std::mutex sample_lock;
  std::condition_variable wake;
  std::thread* thread = nullptr;
  pid_t owner = 0;
  const char* name = "none";
  bool tried = false;     // auto-start happened (or StopDisplay forbids it)
  bool stopping = false;
  bool started = false;   // the thread has picked its presenter
  bool at_exit = false;   // StopDisplay is registered with atexit
  // Handed over by Present().
  video::Frame pending;
  bool has_pending = false;
  bool dirty = false;
  Clock::time_point last_sample{};
  std::uint64_t last_changes = ~std::uint64_t(0);  // card's ChangeCount at the last sample
  Clock::time_point last_present{};
};
// Built on first use (std::condition_variable has no constant initialiser),
// so the display may be reached from any constructor.
DisplayState& Display() {
  static DisplayState state;
  return state;
}
constinit std::atomic<std::uint64_t> g_frames{0};

const PresenterEntry* FindPresenter(const std::string& name) {
  for (const PresenterEntry& e : kPresenters) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

// The display thread's own sample: a frame Present() left dirty, or any
// change once Present() has been quiet for a while.
bool SampleIfDue(video::Frame* frame) {
  DisplayState& d = Display();
  std::lock_guard<std::mutex> sampling(d.sample_lock);
  {
    std::lock_guard<std::mutex> hold(d.lock);
    const Clock::time_point now = Clock::now();
    const std::uint64_t changes = video::ChangeCount();
    // The text page is plain memory the card cannot watch: always sample it.
    const bool changed = changes != d.last_changes || video::CurrentMode() == 0x03;
    if (!d.dirty && !(changed && now - d.last_present >= kPresentQuiet)) return false;
    d.dirty = false;
    d.last_sample = now;
    d.last_changes = changes;
  }
  video::RenderFrame(frame);
  return true;
}

// The display thread: owns the presenter from creation to destruction, so
// host libraries that care which thread calls them (SDL) see only this one.
void DisplayMain(const PresenterEntry* chosen) {
  clock::MarkPlatformThread();  // its looks at the clock never move virtual time
  Presenter* presenter = nullptr;
  const PresenterEntry* entry = chosen;
  if (entry != nullptr) {
    presenter = entry->create();
  } else {
    for (const PresenterEntry& e : kPresenters) {
      if (e.is_default() && (presenter = e.create()) != nullptr) {
        entry = &e;
        break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> hold(Display().lock);
    Display().name = presenter != nullptr ? entry->name : "none";
    Display().started = true;
  }
  Display().wake.notify_all();
  if (presenter == nullptr) return;

  DisplayState& d = Display();
  video::Frame frame;
  for (bool stopping = false; !stopping;) {
    bool show = false;
    {
      std::unique_lock<std::mutex> hold(d.lock);
      d.wake.wait_for(hold, kTick, [&] { return d.stopping || d.has_pending; });
      stopping = d.stopping;
      // A frame handed over just before the stop is still shown.
      if (d.has_pending) {
        std::swap(frame, d.pending);
        d.has_pending = false;
        show = true;
      }
    }
    if (!show && !stopping) show = SampleIfDue(&frame);
    if (show) {
      presenter->Show(frame);
      g_frames.fetch_add(1);
    }
    if (!stopping) presenter->Poll();
  }
  video::RenderFrame(&frame);
  presenter->Show(frame);
  g_frames.fetch_add(1);
  presenter->Finish();
  delete presenter;
}

void StopAtExit() { StopDisplay(); }

// fork() copies only the calling thread: take the locks the display thread
// uses, so none is held by a thread the child will not have, and let the
// child forget the parent's display (it may start its own).
void BeforeFork() {
  Display().sample_lock.lock();
  Display().lock.lock();
  video::g_card.lock.lock();
}
void AfterForkInParent() {
  video::g_card.lock.unlock();
  Display().lock.unlock();
  Display().sample_lock.unlock();
}
void AfterForkInChild() {
  AfterForkInParent();
  DisplayState& d = Display();
  d.thread = nullptr;  // the parent's; never joined or deleted here
  d.name = "none";
  d.tried = true;
}

}  // namespace

const PresenterEntry* Presenters(std::size_t* count) {
  if (count != nullptr) *count = kPresenterCount;
  return kPresenters;
}

bool StartDisplay() {
  std::unique_lock<std::mutex> hold(Display().lock);
  Display().tried = true;
  if (Display().thread != nullptr) return std::strcmp(Display().name, "none") != 0;
  std::string name;
  const PresenterEntry* chosen = nullptr;
  if (GetSetting("DISPLAY", &name) && !name.empty()) {
    chosen = FindPresenter(name);
    if (chosen == nullptr) {
      std::fprintf(stderr, "qpx: display '%s' is not built in; nothing is shown\n", name.c_str());
    }
    if (chosen == nullptr || std::strcmp(chosen->name, "none") == 0) {
      Display().name = "none";
      return false;
    }
  }
  Display().stopping = false;
  Display().started = false;
  Display().has_pending = false;
  Display().dirty = false;
  Display().last_present = Clock::time_point{};
  Display().last_sample = Clock::time_point{};
  Display().last_changes = ~std::uint64_t(0);
  Display().owner = getpid();
  Display().thread = new std::thread(DisplayMain, chosen);
  Display().wake.wait(hold, [] { return Display().started; });
  if (!Display().at_exit) {
    Display().at_exit = true;
    std::atexit(StopAtExit);
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  }
  if (std::strcmp(Display().name, "none") != 0) return true;
  if (chosen != nullptr) {
    std::fprintf(stderr, "qpx: display '%s' could not start; nothing is shown\n", chosen->name);
  }
  std::thread* idle = Display().thread;
  Display().thread = nullptr;
  hold.unlock();
  idle->join();
  delete idle;
  return false;
}

void StopDisplay() {
  std::unique_lock<std::mutex> hold(Display().lock);
  Display().tried = true;
  std::thread* running = Display().thread;
  Display().thread = nullptr;
  Display().name = "none";
  if (running == nullptr) return;
  if (Display().owner != getpid()) {
    // A forked child has no display thread: forget the parent's.
    return;
  }
  Display().stopping = true;
  hold.unlock();
  Display().wake.notify_all();
  running->join();
  delete running;
}

const char* DisplayName() {
  std::lock_guard<std::mutex> hold(Display().lock);
  return Display().name;
}

std::uint64_t FramesShown() { return g_frames.load(); }

void NoteModeSet() {
  {
    std::lock_guard<std::mutex> hold(Display().lock);
    if (Display().tried) return;
  }
  StartDisplay();
}

// A picture not yet sampled would be gone once the mode changes (a game's
// last frame, or the end of its fade, before it returns to text mode):
// sample it now. So the last picture of a mode does not depend on when the
// display thread happened to look, and exit snapshots are the same on every
// run.
void BeforeModeSet() {
  DisplayState& d = Display();
  std::lock_guard<std::mutex> sampling(d.sample_lock);
  {
    std::lock_guard<std::mutex> hold(d.lock);
    if (d.thread == nullptr || (!d.dirty && video::ChangeCount() == d.last_changes)) return;
    d.dirty = false;
    d.last_sample = Clock::now();
    d.last_changes = video::ChangeCount();
  }
  video::Frame frame;
  video::RenderFrame(&frame);
  {
    std::lock_guard<std::mutex> hold(d.lock);
    std::swap(d.pending, frame);
    d.has_pending = true;
  }
  d.wake.notify_all();
}

void RequestQuit() { PostQuit(); }

bool SaveFrameSnapshot(const video::Frame& frame, std::string* path) {
  std::string dir;
  if (!GetSetting("SCREENSHOT_DIR", &dir) || dir.empty()) dir = ".";
  return WriteNumberedPng(dir, frame.width, frame.height, frame.rgb.data(), path);
}

bool SaveSnapshot(std::string* path) {
  // The display the settings choose decides where pictures go: with "none"
  // they go nowhere, snapshots included.
  NoteModeSet();
  if (std::strcmp(DisplayName(), "none") == 0) return false;
  video::Frame frame;
  video::RenderFrame(&frame);
  return SaveFrameSnapshot(frame, path);
}

}  // namespace qpx::pc::host

namespace qpx::pc::video {

void Present() {
  using host::Display;
  host::NoteModeSet();  // a first frame before any mode set brings the display up
  const host::Clock::time_point now = host::Clock::now();
  {
    std::lock_guard<std::mutex> hold(Display().lock);
    if (Display().thread == nullptr) return;
    Display().last_present = now;
    const std::uint64_t changes = ChangeCount();
    if (changes == Display().last_changes && CurrentMode() != 0x03) return;
    if (now - Display().last_sample < host::kTick) {
      Display().dirty = true;
      return;
    }
    Display().last_sample = now;
    Display().last_changes = changes;
  }
  Frame frame;
  RenderFrame(&frame);
  {
    std::lock_guard<std::mutex> hold(Display().lock);
    if (Display().thread == nullptr) return;
    std::swap(Display().pending, frame);
    Display().has_pending = true;
    Display().dirty = false;
  }
  Display().wake.notify_all();
}

}  // namespace qpx::pc::video
