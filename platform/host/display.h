// The display: a presenter turns the card's pictures into something the host
// shows or keeps. Presenters are peers in one table; the setting DISPLAY
// (QPX_DISPLAY) names one ("sdl", "png", "none"), and without it the first
// presenter that can be the default here is used (an SDL window when SDL2 is
// built in and a display is reachable, else none).
//
// The display starts with the first mode set (or the first Present or
// StartDisplay) and runs on its own thread, which owns the presenter and
// every host call it makes; it stops at exit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "../export.h"
#include "../input/host_input.h"
#include "../video/card.h"

namespace qpx::pc::host {

// Runs on the display thread only.
class Presenter {
 public:
  virtual ~Presenter() = default;
  // A new picture of the card.
  virtual void Show(const video::Frame& frame) = 0;
  // Host events, about 70 times a second.
  virtual void Poll() {}
  // The display is stopping (at exit): the last picture has been shown.
  virtual void Finish() {}
};

struct PresenterEntry {
  const char* name;
  const char* description;
  // Null when the presenter cannot start here.
  Presenter* (*create)();
  // Whether it may be chosen when DISPLAY is not set.
  bool (*is_default)();
};

// The presenters built in, in order of preference; the last is "none".
QPX_PC_API const PresenterEntry* Presenters(std::size_t* count);

// Starts the configured presenter unless one runs; true when one other than
// "none" runs afterwards.
QPX_PC_API bool StartDisplay();
// Shows the card's last picture, lets the presenter finish (the "png"
// presenter writes its exit snapshot), and stops the display thread. Runs at
// exit by itself; mode sets after it do not start the display again (an
// explicit StartDisplay does).
QPX_PC_API void StopDisplay();
// Name of the running presenter ("none" when there is none).
QPX_PC_API const char* DisplayName();
// Pictures the presenter has been given since the display started.
QPX_PC_API std::uint64_t FramesShown();

// Whether PNG snapshots are built in.
QPX_PC_API bool PngSupported();
// Writes the card's current picture to the next free "qpx-NNNNN.png" in the
// setting SCREENSHOT_DIR (default: the current directory). False when PNG
// support is not built in, the display is "none" (no pictures anywhere) or
// the file cannot be written.
QPX_PC_API bool SaveSnapshot(std::string* path = nullptr);
// Same for a given picture.
QPX_PC_API bool SaveFrameSnapshot(const video::Frame& frame, std::string* path = nullptr);

// For the card and the presenters.
void BeforeModeSet();
void NoteModeSet();
void RequestQuit();

}  // namespace qpx::pc::host
