// QPXSound: finding the card and settings it accepts, for a set-up program.
#include <cstring>

#include "internal.h"

namespace sos = qpx::pc::sos;

namespace {

// The kit's digital device ids, in the order a set-up program tries them.
constexpr int kDevices[] = {0xE003, 0xE027, 0xE01D, 0xE00B, 0xE015, 0xE001,
                            0xE000, 0xE023, 0xE019, 0xE021, 0xE02B, 0xE02F};
constexpr int kDeviceCount = int(sizeof kDevices / sizeof kDevices[0]);

// Puts the directory of the detection driver file into dir and answers false when the search finds
// no such file. The name is cut after its last separator, so "C:\SND\X.DLL" gives "C:\SND". A bare
// file name gives an empty string, which the callers turn into a null directory.
bool DetectionDir(char* dir, std::size_t size) {
  char found[1024 + 512];
  if (!QPXSystem::SearchPath(found, sos::kDetectionDriverFile)) return false;
  const char* file = found;
  for (const char* p = found; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') file = p + 1;
  std::size_t n = std::size_t(file - found);
  // The trailing separator goes, but a lone "\" stays, since without it the root would become an
  // empty string.
  if (n > 1 && (found[n - 1] == '\\' || found[n - 1] == '/')) --n;
  if (n >= size) n = size - 1;
  std::memcpy(dir, found, n);
  dir[n] = '\0';
  return true;
}

int IndexOf(const QPXArray<int, 1>& list, int value) {
  for (dword i = 0; i < list.count(); ++i)
    if (list[i] == value) return int(i);
  return -1;
}

}  // namespace

// Each call goes on behind the card the last one found: after a hit at list position 2 the next
// call starts at 3. When the list is used up the cursor returns to -1, so the call after a 0
// starts over.
sbyte QPXSound::FindHardware(int& deviceId, int& port) {
  deviceId = -1;
  port = -1;
  DetectCursor = DetectCursor < 0 ? 0 : DetectCursor + 1;
  for (; DetectCursor < kDeviceCount; ++DetectCursor) {
    char dir[1024 + 512];
    if (!DetectionDir(dir, sizeof dir)) continue;
    if (sos::DetInitSystem(dir[0] ? dir : nullptr) != sos::kOk) continue;
    std::uint32_t found_port = 0;
    const unsigned present = sos::DetDetectDevice(unsigned(kDevices[DetectCursor]), nullptr,
                                                  &found_port);
    // The detection system is closed before the answer is looked at, so a hit and a miss both
    // leave it closed for the next round.
    sos::DetUninitSystem();
    port = int(found_port);
    if (present == sos::kOk) {
      deviceId = kDevices[DetectCursor];
      return 1;
    }
  }
  DetectCursor = -1;
  return 0;
}

sbyte QPXSound::FindSettings(unsigned short deviceId, int port, int& dma, int& irq,
                             QPXArray<int, 1> const& dmaList, QPXArray<int, 1> const& irqList) {
  // dma and irq are input as well as output: they name the pair to continue behind, and they
  // change only on success. With DMAs {1, 3}, IRQs {5, 7} and the pair 1, 5 given, the order is
  // 1/7, 3/5, 3/7. Values found in neither list start at the first pair.
  if (deviceId == 0xFFFF) return 0;
  char dir[1024 + 512];
  if (!DetectionDir(dir, sizeof dir)) return 0;
  if (sos::DetInitSystem(dir[0] ? dir : nullptr) != sos::kOk) return 0;
  std::uint32_t found_port = 0;
  if (sos::DetDetectDevice(deviceId, nullptr, &found_port) != sos::kOk) {
    sos::DetUninitSystem();
    return 0;
  }
  int d = IndexOf(dmaList, dma);
  if (d < 0) d = 0;
  int q = IndexOf(irqList, irq) + 1;  // just after the given IRQ (0 when absent)
  // Resetting q here lets only the first DMA start in the middle of the IRQ list; later ones try
  // it from the beginning.
  for (; dword(d) < dmaList.count(); ++d, q = 0) {
    for (; dword(q) < irqList.count(); ++q) {
      const sos::CardSettings s = {std::uint32_t(port), std::uint32_t(irqList[q]),
                                   std::uint32_t(dmaList[d])};
      if (sos::DetCheckSettings(&s) == sos::kOk) {
        dma = dmaList[d];
        irq = irqList[q];
        sos::DetUninitSystem();
        return 1;
      }
    }
  }
  sos::DetUninitSystem();
  return 0;
}
