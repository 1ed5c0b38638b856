// A graphics driver for the video core's tests, built in several variants
// (tests/graphics/CMakeLists.txt) that lack entry points or fail the mode
// switch. It records what the core asked of it.
#include <cstdint>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
struct Clip {
  std::int32_t left, top, right, bottom, originX, originY;
  std::uint16_t next;
};
std::uint8_t** g_video = nullptr;
int g_refreshes = 0;
std::uint8_t g_first_pixel = 0;
}  // namespace

#if FAKE_HOOK
EXPORT signed char hookDevice(Clip* clip, std::uint8_t** video) {
  clip->right = FAKE_W;
  clip->bottom = FAKE_H;
  g_video = video;
  return 1;
}
#endif
#if FAKE_REFRESH
EXPORT void refresh() {
  ++g_refreshes;
  if (g_video && *g_video) g_first_pixel = **g_video;
}
#endif
EXPORT signed char setVideoMode(unsigned) { return FAKE_MODE_OK; }
EXPORT signed char setTextMode(unsigned) { return 1; }
#if FAKE_OPTIONAL
EXPORT void setPalette(std::uint16_t, std::uint16_t, const std::uint8_t*) {}
EXPORT signed char winEvent(unsigned, unsigned, std::uint16_t, unsigned) { return 7; }
EXPORT void enableLowerBar() {}
EXPORT void disableLowerBar() {}
EXPORT void shake(int) {}
#endif
// Inspection for the tests.
EXPORT int fakeRefreshes() { return g_refreshes; }
EXPORT std::uint8_t fakeFirstPixel() { return g_first_pixel; }
