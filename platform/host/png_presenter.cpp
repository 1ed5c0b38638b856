// "png": no window. Pictures are written on request (SaveSnapshot) and once
// at exit. The exit snapshot is the last picture shown in a graphics mode,
// because programs go back to text mode on their way out and a row of
// identical text screens would tell nothing; a program that never left text
// mode gets its text screen.
#if defined(QPX_HAVE_PNG)
#include <cstdio>

#include "presenters.h"

namespace qpx::pc::host {
namespace {

class PngPresenter final : public Presenter {
 public:
  void Show(const video::Frame& frame) override {
    if (frame.graphics) {
      graphics_ = frame;
      have_graphics_ = true;
    } else if (!have_graphics_) {
      text_ = frame;
    }
  }
  void Finish() override {
    const video::Frame& last = have_graphics_ ? graphics_ : text_;
    if (last.rgb.empty()) return;
    std::string path;
    if (!SaveFrameSnapshot(last, &path)) std::fprintf(stderr, "qpx: could not write the exit snapshot\n");
  }

 private:
  video::Frame graphics_;
  video::Frame text_;
  bool have_graphics_ = false;
};

}  // namespace

Presenter* CreatePngPresenter() { return new PngPresenter; }

}  // namespace qpx::pc::host
#endif
