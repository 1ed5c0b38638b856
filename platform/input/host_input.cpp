// The quit request, the window's mapping to the picture, and the input file
// player (one timer event, set each time for the next line's instant).
#include "input/host_input.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#include "clock/clock.h"
#include "input/keyboard.h"
#include "input/mouse.h"
#include "irq/irq.h"
#include "settings.h"

namespace qpx::pc {
namespace {
// Constant-initialised, so it is usable before load-time constructors such as g_auto_play run, and
// atomic because the window, the file player and waiting readers can touch it from different
// threads.
constinit std::atomic<bool> g_quit{false};
}

bool QuitRequested() { return g_quit.load(); }
void PostQuit() { g_quit.store(true); }
void ClearQuitRequest() { g_quit.store(false); }

}  // namespace qpx::pc

namespace qpx::pc::host {

// With pic_x 16, pic_w 640 and card_w 320, column 16 maps to 0.25 and column 655 to 319.75, both
// inside; column 15 maps to -0.25, which is outside and clamps to 0. An empty box returns false
// and leaves x and y unwritten, so a caller must initialise them.
bool WindowToPicture(const Letterbox& b, int wx, int wy, double* x, double* y) {
  if (b.pic_w <= 0 || b.pic_h <= 0 || b.card_w <= 0 || b.card_h <= 0) return false;
  const double px = (wx + 0.5 - b.pic_x) * b.card_w / b.pic_w;
  const double py = (wy + 0.5 - b.pic_y) * b.card_h / b.pic_h;
  const bool inside = px >= 0 && py >= 0 && px < b.card_w && py < b.card_h;
  // nextafter gives the largest double below the width, so truncating the clamped point yields at
  // most 319 on a 320-pixel picture, not 320.
  if (x != nullptr) *x = std::clamp(px, 0.0, std::nextafter(double(b.card_w), 0.0));
  if (y != nullptr) *y = std::clamp(py, 0.0, std::nextafter(double(b.card_h), 0.0));
  return inside;
}

namespace {

enum class Kind { kKeyDown, kKeyUp, kMove, kMotion, kButtonDown, kButtonUp, kQuit };
// The kind decides which fields count: key for keys, a and b for move and motion, button for mouse
// buttons; quit uses none.
struct InputEvent {
  // Relative to the file's start after parsing; PlayInputFile adds the start time before Tick
  // compares it with the clock.
  std::int64_t at_ns;
  Kind kind;
  std::uint16_t key = 0;
  double a = 0, b = 0;
  int button = 0;
};

struct Player {
  std::mutex m;
  std::vector<InputEvent> events;
  std::size_t next = 0;
  std::int64_t start_ns = 0;
  // kNoEvent while no timer is armed, so that a finished file's timer is not removed a second
  // time.
  int event = irq::kNoEvent;
};
// Allocated on first use and not destroyed, so that it works for g_auto_play at load time and
// still exists if the timer fires during exit.
Player& P() {
  static Player* p = new Player;
  return *p;
}

// Tick calls this with the player's mutex held, so nothing reached from here may take that mutex
// again, as InputEventsPending does.
void Play(const InputEvent& e) {
  switch (e.kind) {
    case Kind::kKeyDown: keyboard::InjectHostKey(e.key, true); break;
    case Kind::kKeyUp: keyboard::InjectHostKey(e.key, false); break;
    case Kind::kMove: mouse::InjectPosition(e.a, e.b); break;
    case Kind::kMotion: mouse::InjectMotion(e.a, e.b); break;
    case Kind::kButtonDown: mouse::InjectButton(e.button, true); break;
    case Kind::kButtonUp: mouse::InjectButton(e.button, false); break;
    case Kind::kQuit: PostQuit(); break;
  }
}

// On the interrupt context at each line's instant.
void Tick(void*) {
  Player& p = P();
  std::lock_guard<std::mutex> hold(p.m);
  const std::int64_t now = clock::NowNs();
  while (p.next < p.events.size() && p.events[p.next].at_ns <= now) Play(p.events[p.next++]);
  // The periodic timer gets a new period for each wait: with events at 100 and 150 ms, a tick at
  // 102 ms plays the first and sets 48 ms. The floor of 1000 ns keeps a very near event from
  // asking for a tiny period.
  if (p.next < p.events.size()) {
    irq::SetTimerPeriod(p.event, std::max<std::int64_t>(p.events[p.next].at_ns - now, 1000));
  } else {
    irq::RemoveTimerEvent(p.event);
    p.event = irq::kNoEvent;
  }
}

bool ParseButton(const std::string& s, int* button) {
  if (s == "left") *button = mouse::kLeft;
  else if (s == "right") *button = mouse::kRight;
  else if (s == "middle") *button = mouse::kMiddle;
  else return false;
  return true;
}

// Events may already be appended when it fails, for instance on trailing words; both users of the
// parser discard the whole vector then.
bool ParseLine(const std::string& line, std::vector<InputEvent>* out, std::string* why) {
  std::istringstream in(line);
  double ms = 0;
  std::string what, verb;
  // Up to a year of milliseconds, so that the instant stays in range.
  if (!(in >> ms) || ms < 0 || !std::isfinite(ms) || ms > 3.2e10) {
    *why = "a time in milliseconds (0 to 32000000000) comes first";
    return false;
  }
  const std::int64_t at = std::int64_t(std::llround(ms * 1e6));
  in >> what;
  InputEvent e{at, Kind::kQuit};
  if (what == "quit") {
    out->push_back(e);
  } else if (what == "key") {
    std::string name;
    if (!(in >> verb >> name)) {
      *why = "key down|up|tap <name>";
      return false;
    }
    if (!keyboard::HostKeyFromName(name.c_str(), &e.key)) {
      *why = "unknown key '" + name + "'";
      return false;
    }
    if (verb == "down" || verb == "tap") {
      e.kind = Kind::kKeyDown;
      out->push_back(e);
    }
    // The same event is moved by 50 ms and appended again, so a tap at 100 ms gives a press at 100
    // and a release at 150.
    if (verb == "tap") e.at_ns += 50'000'000;
    if (verb == "up" || verb == "tap") {
      e.kind = Kind::kKeyUp;
      out->push_back(e);
    }
    if (verb != "down" && verb != "up" && verb != "tap") {
      *why = "key down|up|tap <name>";
      return false;
    }
  } else if (what == "mouse") {
    in >> verb;
    if (verb == "move" || verb == "motion") {
      // The negated comparisons also reject NaN, for which <= is false.
      if (!(in >> e.a >> e.b) || !(std::fabs(e.a) <= 1e6) || !(std::fabs(e.b) <= 1e6)) {
        *why = "mouse " + verb + " <x> <y> (at most 1000000 each way)";
        return false;
      }
      e.kind = verb == "move" ? Kind::kMove : Kind::kMotion;
    } else if (verb == "down" || verb == "up") {
      std::string b;
      if (!(in >> b) || !ParseButton(b, &e.button)) {
        *why = "mouse down|up left|right|middle";
        return false;
      }
      e.kind = verb == "down" ? Kind::kButtonDown : Kind::kButtonUp;
    } else {
      *why = "mouse move|motion|down|up";
      return false;
    }
    out->push_back(e);
  } else {
    *why = "key, mouse or quit";
    return false;
  }
  std::string rest;
  if (in >> rest) {
    *why = "unexpected '" + rest + "'";
    return false;
  }
  return true;
}

// The whole text; false with the line number and the reason.
bool ParseText(const std::string& text, std::vector<InputEvent>* events, int* bad_line,
               std::string* why) {
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!ParseLine(line, events, why)) {
      if (bad_line != nullptr) *bad_line = number;
      return false;
    }
  }
  return true;
}

}  // namespace

long CheckInputScript(const std::string& text, int* bad_line, std::string* why) {
  std::vector<InputEvent> events;
  std::string reason;
  if (!ParseText(text, &events, bad_line, &reason)) {
    if (why != nullptr) *why = reason;
    return -1;
  }
  return long(events.size());
}

bool PlayInputFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "qpx: input file %s cannot be read\n", path.c_str());
    return false;
  }
  const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::vector<InputEvent> events;
  int number = 0;
  std::string why;
  if (!ParseText(text, &events, &number, &why)) {
    std::fprintf(stderr, "qpx: input file %s, line %d: %s\n", path.c_str(), number, why.c_str());
    return false;
  }
  // A tap's release can fall after later lines: taps at 0 and 10 ms release at 50 and 60. The sort
  // restores time order, and being stable it keeps file order for equal times.
  std::stable_sort(events.begin(), events.end(),
                   [](const InputEvent& a, const InputEvent& b) { return a.at_ns < b.at_ns; });
  Player& p = P();
  std::unique_lock<std::mutex> hold(p.m);
  const int old = p.event;
  p.event = irq::kNoEvent;
  // The timer is removed without the mutex, because a Tick already running needs it to finish.
  hold.unlock();
  if (old != irq::kNoEvent) irq::RemoveTimerEvent(old);
  hold.lock();
  p.events = std::move(events);
  p.next = 0;
  p.start_ns = clock::NowNs();
  for (InputEvent& e : p.events) e.at_ns += p.start_ns;
  if (!p.events.empty()) {
    // Still under the lock, so a first Tick waits until p.event is set. The floor also covers an
    // event at 0 ms.
    p.event = irq::AddTimerEventPeriod(std::max<std::int64_t>(p.events[0].at_ns - p.start_ns, 1000),
                                       Tick, nullptr);
  }
  return true;
}

std::size_t InputEventsPending() {
  Player& p = P();
  std::lock_guard<std::mutex> hold(p.m);
  return p.events.size() - p.next;
}

}  // namespace qpx::pc::host

namespace qpx::pc::host {
namespace {
struct AutoPlay {
  AutoPlay() {
    std::string path;
    // A file that fails to load is reported by PlayInputFile, and loading the program goes on.
    if (GetSetting("INPUT", &path) && !path.empty()) PlayInputFile(path);
  }
};
const AutoPlay g_auto_play;
}  // namespace
}  // namespace qpx::pc::host
