// SDL's subsystem start and stop are not thread-safe; the window (display
// thread) and the audio device (the thread that opens the first source) take
// this lock around them.
#pragma once
#include <mutex>

namespace qpx::pc::host {
std::mutex& SdlInitLock();
}
