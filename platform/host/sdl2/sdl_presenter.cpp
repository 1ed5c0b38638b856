// "sdl": the card's picture in an SDL2 window, as a 4:3 monitor shows it,
// and the window's keys and mouse as the PC's keyboard and mouse.
//
// 320x200, 640x400 and the text mode have pixels 1.2 times as tall as wide,
// 640x480 square ones; around the picture the overscan (border) colour shows
// in a frame of 1/40 of the width on each side. The window opens at 672x512
// times the setting SCALE (QPX_SCALE), by default the largest whole scale
// that fits the desktop's usable area, and can be resized; with
// INTEGER_SCALE=1 the picture only grows in whole steps. The letterbox (bars
// where the window's shape differs) is computed here, once per draw and per
// mouse event, so that a window pixel maps back to the card pixel drawn
// there. Frames are presented on the display's vertical blank when the
// renderer can wait for it (no tearing); the newest frame handed over wins.
//
// Host keys: Alt+Enter toggles full screen, F11 puts the next disc image
// in every CD-ROM drive that has several, F12 writes a screenshot,
// Ctrl+F10 releases a captured mouse; every other key reaches the keyboard
// controller as the PC key it is (SDL's scan codes are the USB usages the
// keyboard stand-in takes). Closing the window posts the quit request.
//
// The mouse: by default the pointer's window position maps through the
// letterbox to the picture (absolute). With MOUSE_CAPTURE=1
// (QPX_MOUSE_CAPTURE) a click in the window grabs the pointer: the host
// cursor goes, relative motion (scaled by MOUSE_SENSITIVITY) moves the PC's
// mouse, as DOS games that read mickeys expect; Ctrl+F10 lets it go.
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "../../cdrom/cdrom.h"
#include "../../settings.h"
#include "../../input/host_input.h"
#include "../../input/keyboard.h"
#include "../../input/mouse.h"
#include "../presenters.h"
#include "sdl_lock.h"

namespace qpx::pc::host {
namespace {

constexpr int kBaseWidth = 672;
constexpr int kBaseHeight = 512;

bool HaveDisplayServer() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool InitVideo() {
  std::lock_guard<std::mutex> hold(SdlInitLock());
  // The game owns SIGINT and SIGTERM; SDL must not turn them into quit events.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

// Only video: other parts of the platform may use SDL's audio. When nothing
// else is left, SDL's own state (D-Bus connection, hints) goes too.
void QuitVideo() {
  std::lock_guard<std::mutex> hold(SdlInitLock());
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

class SdlPresenter final : public Presenter {
 public:
  ~SdlPresenter() override {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    QuitVideo();
  }

  bool Open() {
    const long setting = GetSettingInt("SCALE", 0);
    const int scale = setting >= 1 ? int(setting) : FittingScale(0, 0);
    window_ = SDL_CreateWindow("qpx", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                               kBaseWidth * scale, kBaseHeight * scale, SDL_WINDOW_RESIZABLE);
    if (window_ == nullptr) return false;
    // Sharp pixels: each card pixel becomes a block of screen pixels.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_PRESENTVSYNC);
    if (renderer_ == nullptr) renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (renderer_ == nullptr) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    if (renderer_ == nullptr) return false;
    // Once mapped, the window manager may tell the frame it adds: a window
    // that no longer fits with it goes one step down.
    int top = 0, left = 0, bottom = 0, right = 0;
    if (setting < 1 && SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) == 0) {
      const int framed = FittingScale(left + right, top + bottom);
      if (framed < scale) {
        SDL_SetWindowSize(window_, kBaseWidth * framed, kBaseHeight * framed);
        SDL_SetWindowPosition(window_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
      }
    }
    integer_scale_ = GetSettingInt("INTEGER_SCALE", 0) != 0;
    capture_ = GetSettingInt("MOUSE_CAPTURE", 0) != 0;
    return true;
  }

  void Show(const video::Frame& frame) override {
    if (frame.width <= 0 || frame.height <= 0) return;
    if (texture_ == nullptr || frame.width != texture_width_ || frame.height != texture_height_) {
      if (texture_ != nullptr) SDL_DestroyTexture(texture_);
      texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING,
                                   frame.width, frame.height);
      if (texture_ == nullptr) return;
      texture_width_ = frame.width;
      texture_height_ = frame.height;
    }
    SDL_UpdateTexture(texture_, nullptr, frame.rgb.data(), frame.width * 3);
    border_ = frame.width / 40;
    shown_height_ = int(std::lround(frame.height * frame.pixel_aspect));
    border_colour_[0] = frame.border[0];
    border_colour_[1] = frame.border[1];
    border_colour_[2] = frame.border[2];
    have_frame_ = true;
    Draw();
  }

  void Poll() override {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      switch (e.type) {
        case SDL_QUIT: RequestQuit(); break;
        case SDL_WINDOWEVENT:
          if (e.window.event == SDL_WINDOWEVENT_CLOSE) RequestQuit();
          if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
              e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            Draw();
          }
          if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) ReleaseKeys();
          break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: Key(e.key); break;
        case SDL_MOUSEMOTION:
          if (grabbed_) {
            mouse::InjectMotion(e.motion.xrel, e.motion.yrel);
          } else {
            MoveTo(e.motion.x, e.motion.y);
          }
          break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: Button(e.button); break;
        default: break;
      }
    }
  }

  // Where the picture lies in the window, in the renderer's pixels.
  Letterbox Box() const {
    Letterbox b;
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(renderer_, &ow, &oh);
    b.window_w = ow;
    b.window_h = oh;
    b.card_w = texture_width_;
    b.card_h = texture_height_;
    const int logical_w = texture_width_ + 2 * border_;
    const int logical_h = shown_height_ + 2 * border_;
    if (logical_w <= 0 || logical_h <= 0 || ow <= 0 || oh <= 0) return b;
    double scale = std::min(double(ow) / logical_w, double(oh) / logical_h);
    if (integer_scale_) scale = std::max(1.0, std::floor(scale));
    const double x0 = std::floor((ow - logical_w * scale) / 2);
    const double y0 = std::floor((oh - logical_h * scale) / 2);
    b.pic_x = x0 + border_ * scale;
    b.pic_y = y0 + border_ * scale;
    b.pic_w = texture_width_ * scale;
    b.pic_h = shown_height_ * scale;
    frame_x_ = x0;
    frame_y_ = y0;
    frame_w_ = logical_w * scale;
    frame_h_ = logical_h * scale;
    return b;
  }

 private:
  void Key(const SDL_KeyboardEvent& k) {
    const bool down = k.type == SDL_KEYDOWN;
    const SDL_Keycode sym = k.keysym.sym;
    if (sym == SDLK_RETURN && (k.keysym.mod & KMOD_ALT) != 0) {
      if (down && k.repeat == 0) ToggleFullscreen();
      return;
    }
    if (sym == SDLK_F12) {
      if (down && k.repeat == 0) Screenshot();
      return;
    }
    if (sym == SDLK_F11) {
      if (down && k.repeat == 0) cdrom::NextDiscEverywhere();  // the user swaps discs
      return;
    }
    if (sym == SDLK_F10 && (k.keysym.mod & KMOD_CTRL) != 0) {
      if (down && k.repeat == 0) Grab(false);
      return;
    }
    // A held key repeats its make code, as the keyboard's typematic does.
    const std::uint16_t usage = std::uint16_t(k.keysym.scancode);
    keyboard::InjectHostKey(usage, down);
    if (usage < sizeof held_) held_[usage] = down;
  }

  // Keys still down when the window loses the focus would stay down on the
  // PC: let them go.
  void ReleaseKeys() {
    for (std::size_t u = 0; u < sizeof held_; ++u) {
      if (held_[u]) keyboard::InjectHostKey(std::uint16_t(u), false);
      held_[u] = false;
    }
  }

  // Window points to renderer pixels (they differ on high-density screens).
  void ToPixels(int x, int y, int* px, int* py) const {
    int ww = 0, wh = 0, ow = 0, oh = 0;
    SDL_GetWindowSize(window_, &ww, &wh);
    SDL_GetRendererOutputSize(renderer_, &ow, &oh);
    *px = ww > 0 ? int(std::floor(double(x) * ow / ww)) : x;
    *py = wh > 0 ? int(std::floor(double(y) * oh / wh)) : y;
  }

  void MoveTo(int x, int y) {
    if (!have_frame_) return;
    int px, py;
    ToPixels(x, y, &px, &py);
    double cx = 0, cy = 0;
    WindowToPicture(Box(), px, py, &cx, &cy);
    mouse::InjectPosition(cx, cy);
  }

  void Button(const SDL_MouseButtonEvent& b) {
    const bool down = b.type == SDL_MOUSEBUTTONDOWN;
    if (capture_ && !grabbed_ && down) {
      Grab(true);  // the click that grabs is the host's
      return;
    }
    if (!grabbed_) MoveTo(b.x, b.y);
    const int button = b.button == SDL_BUTTON_LEFT    ? mouse::kLeft
                       : b.button == SDL_BUTTON_RIGHT ? mouse::kRight
                       : b.button == SDL_BUTTON_MIDDLE ? mouse::kMiddle
                                                       : -1;
    if (button >= 0) mouse::InjectButton(button, down);
  }

  void Grab(bool on) {
    if (on == grabbed_) return;
    if (SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) != 0 && on) return;
    grabbed_ = on;
    SDL_SetWindowTitle(window_, on ? "qpx (Ctrl+F10 releases the mouse)" : "qpx");
  }

  void Screenshot() {
    std::string path;
    if (SaveSnapshot(&path)) {
      std::fprintf(stderr, "qpx: screenshot %s\n", path.c_str());
    } else {
      std::fprintf(stderr, "qpx: could not write a screenshot\n");
    }
  }

 private:
  // The largest whole multiple of 672x512 that fits the usable area of the
  // first display (the desktop less its panels; the window opens centred
  // there) with a frame of the given size around it; at least 1.
  static int FittingScale(int frame_w, int frame_h) {
    SDL_Rect room{};
    if (SDL_GetDisplayUsableBounds(0, &room) != 0 || room.w <= 0 || room.h <= 0) {
      SDL_DisplayMode mode{};
      if (SDL_GetDesktopDisplayMode(0, &mode) != 0) return 1;
      room.w = mode.w;
      room.h = mode.h;
    }
    return std::max(1, std::min((room.w - frame_w) / kBaseWidth, (room.h - frame_h) / kBaseHeight));
  }

  void Draw() {
    if (!have_frame_) return;
    const Letterbox b = Box();
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_SetRenderDrawColor(renderer_, border_colour_[0], border_colour_[1], border_colour_[2], 255);
    const SDL_Rect frame{int(std::lround(frame_x_)), int(std::lround(frame_y_)),
                         int(std::lround(frame_w_)), int(std::lround(frame_h_))};
    SDL_RenderFillRect(renderer_, &frame);
    const SDL_Rect picture{int(std::lround(b.pic_x)), int(std::lround(b.pic_y)),
                           int(std::lround(b.pic_w)), int(std::lround(b.pic_h))};
    SDL_RenderCopy(renderer_, texture_, nullptr, &picture);
    SDL_RenderPresent(renderer_);
  }

  void ToggleFullscreen() {
    const bool full = (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
    SDL_SetWindowFullscreen(window_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    Draw();
  }

  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  int texture_width_ = 0;
  int texture_height_ = 0;
  int shown_height_ = 0;
  int border_ = 0;
  std::uint8_t border_colour_[3] = {0, 0, 0};
  bool have_frame_ = false;
  bool integer_scale_ = false;
  bool capture_ = false;
  bool grabbed_ = false;
  bool held_[256] = {};
  // The border's rectangle, from the last Box().
  mutable double frame_x_ = 0, frame_y_ = 0, frame_w_ = 0, frame_h_ = 0;
};

}  // namespace

// Asked for by name, SDL may also find a display without DISPLAY (KMS/DRM,
// or SDL_VIDEODRIVER); as the default only a reachable display server counts.
Presenter* CreateSdlPresenter() {
  if (!InitVideo()) return nullptr;
  auto* p = new SdlPresenter;
  if (!p->Open()) {
    delete p;
    return nullptr;
  }
  return p;
}

bool SdlIsDefault() {
  if (!HaveDisplayServer() || !InitVideo()) return false;
  QuitVideo();
  return true;
}

}  // namespace qpx::pc::host
