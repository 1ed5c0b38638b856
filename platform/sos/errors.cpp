// The kit's error texts and its driver files.
#include <cstdio>
#include <cstring>
#include <string>

#include "../dos/dos.h"
#include "sos.h"

namespace qpx::pc::sos {
namespace {

// Turns error codes into text and recognises the build's own driver files. The code is the index
// into this table, so the texts must keep the order of the error constants; a code added without a
// text would leave a null entry.
constexpr const char* kTexts[kErrorCount] = {
    "no error",
    "service not initialized",
    "service already initialized",
    "driver file not found",
    "sound device not found",
    "no hardware at that port",
    "IRQ or DMA not accepted by the card",
    "no free handle",
    "invalid handle",
    "invalid parameter",
    "invalid event ID",
    "no free timer event slot",
    "function not supported by the driver",
};

// The first line of every driver file the build makes.
constexpr const char kMarker[] = "QPX virtual sound driver";

}  // namespace

const char* ErrorText(unsigned code) { return code < kErrorCount ? kTexts[code] : "unknown error"; }

// Adds a backslash only where dir needs one: "C:" stays drive-relative, and an empty dir leaves
// the bare file name. A file shorter than the marker fails the test.
bool DriverFilePresent(const char* dir, const char* file) {
  std::string path = dir && *dir ? dir : "";
  if (!path.empty() && path.back() != '\\' && path.back() != '/' && path.back() != ':')
    path += '\\';
  path += file;
  std::FILE* f = dos::Fopen(path.c_str(), "rb");
  if (!f) return false;
  char head[sizeof kMarker - 1] = {};
  const bool ours = std::fread(head, 1, sizeof head, f) == sizeof head &&
                    std::memcmp(head, kMarker, sizeof head) == 0;
  std::fclose(f);
  return ours;
}

}  // namespace qpx::pc::sos
