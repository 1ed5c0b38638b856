// "sdl": the card's picture in an SDL2 window, as a 4:3 monitor shows it.
//
// 320x200, 640x400 and the text mode have pixels 1.2 times as tall as wide,
// 640x480 square ones; around the picture the overscan (border) colour shows
// in a frame of 1/40 of the width on each side. The window opens at 672x512
// times the setting SCALE (QPX_SCALE), by default the largest whole scale
// that fits the desktop's usable area, and can be resized; with
// INTEGER_SCALE=1 the picture only grows in whole steps. Alt+Enter toggles
// full screen, F12 writes a screenshot (the card's picture, unscaled) to
// SCREENSHOT_DIR, closing the window raises qpx::pc::QuitRequested().
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "../../cdrom/cdrom.h"
#include "../../settings.h"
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
    renderer_ = SDL_CreateRenderer(window_, -1, 0);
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
    if (GetSettingInt("INTEGER_SCALE", 0) != 0) SDL_RenderSetIntegerScale(renderer_, SDL_TRUE);
    // Sharp pixels: each card pixel becomes a block of screen pixels.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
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
          break;
        case SDL_KEYDOWN:
          if (e.key.repeat != 0) break;
          if (e.key.keysym.sym == SDLK_RETURN && (e.key.keysym.mod & KMOD_ALT) != 0) {
            ToggleFullscreen();
          } else if (e.key.keysym.sym == SDLK_F11) {
            cdrom::NextDiscEverywhere();  // the user swaps discs
          } else if (e.key.keysym.sym == SDLK_F12) {
            std::string path;
            if (SaveSnapshot(&path)) {
              std::fprintf(stderr, "qpx: screenshot %s\n", path.c_str());
            } else {
              std::fprintf(stderr, "qpx: could not write a screenshot\n");
            }
          }
          break;
        default: break;
      }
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
    const int logical_w = texture_width_ + 2 * border_;
    const int logical_h = shown_height_ + 2 * border_;
    SDL_RenderSetLogicalSize(renderer_, logical_w, logical_h);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_SetRenderDrawColor(renderer_, border_colour_[0], border_colour_[1], border_colour_[2], 255);
    const SDL_Rect all{0, 0, logical_w, logical_h};
    SDL_RenderFillRect(renderer_, &all);
    const SDL_Rect picture{border_, border_, texture_width_, shown_height_};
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
