// The README's "Your first program", built against the installed package.
#include <grafqv9m.h>

#include <chrono>
#include <cstring>
#include <thread>

int main(int, char** argv) {
  QPXSystem::SetApplicationNameFromArg0(argv[0]);  // [FIRST] of oxa.ini is read before [System]
  if (!QPXUFSLib::Init()) return 1;                // mounts "UFSMain" (and "UFSAdd1", ...)
  if (!QPXVideo::init(nullptr, nullptr, nullptr)) {  // driver, palette and font of oxa.ini
    QPXUFSLib::Lib.destroy();
    QPXSystem::DeinitSystem();
    return 1;
  }
  HClass<QPXBitmap> block = QPXBitmap::Create(16, 16);
  std::memset(block->pixels(), QPXRamp(QPXPalette::kRed, 10), 16 * 16);
  for (int frame = 0; frame < 100; ++frame) {
    putBar(0, 0, scrWidth, scrHeight, QPXGrey(4));  // the back buffer, cleared
    block->put({frame * 3, scrHeight / 2}, 1, AsBitmap(QPXBitmap::Screen));
    QPXFont::put(8, 8, "Hello", QPXGrey(28));  // a 4-step font: greys 28 to 31
    refresh();                                 // the back buffer to the screen
    std::this_thread::sleep_for(std::chrono::milliseconds(14));
  }
  block.destroy();
  QPXVideo::deinit();
  QPXUFSLib::Lib.destroy();
  QPXSystem::DeinitSystem();
  return 0;
}
