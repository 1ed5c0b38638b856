// The kit's detection service over the virtual card: it answers for one
// device id at one port, and accepts only the card's own IRQ and DMA.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "card.h"
#include "sos.h"

namespace qpx::pc::sos {
namespace {

// Answers a game's hardware search in steps that must come in order. DetInitSystem turns the
// service on if the driver file is there, DetDetectDevice compares the asked id with the virtual
// card's and remembers the outcome, and DetCheckSettings accepts settings only after a successful
// detection. Each call fetches the card anew, so a card replaced between two calls counts at once.
constinit std::mutex g_lock;
constinit bool g_on = false;
constinit bool g_detected = false;  // the last DetDetectDevice found the card
std::string g_dir;

}  // namespace

unsigned DetInitSystem(const char* driver_dir) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_on) return kErrAlreadyInitialized;
  const char* dir = driver_dir ? driver_dir : "";
  if (!DriverFilePresent(dir, kDetectionDriverFile)) return kErrDriverNotFound;
  g_on = true;
  g_detected = false;
  g_dir = dir;
  return kOk;
}

unsigned DetUninitSystem() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_on) return kErrNotInitialized;
  g_on = false;
  g_detected = false;
  return kOk;
}

unsigned DetDetectDevice(unsigned device_id, DeviceCapabilities* caps, std::uint32_t* port) {
  std::lock_guard<std::mutex> lock(g_lock);
  // Cleared before the checks, so the caller reads port 0 after every failure.
  if (port) *port = 0;
  if (!g_on) return kErrNotInitialized;
  const VirtualCard card = GetVirtualCard();
  // Overwritten on each call: a failed search after a successful one makes DetCheckSettings refuse
  // again.
  g_detected = device_id == card.device_id;
  if (!g_detected) return kErrNoDevice;
  if (port) *port = card.port;
  if (caps) {
    *caps = DeviceCapabilities{};
    caps->device_id = card.device_id;
    std::snprintf(caps->name, sizeof caps->name, "QPX virtual card %04X", unsigned(card.device_id));
    caps->mix_rate = card.mix_rate;
    caps->channels = 2;
    caps->bits = 16;
  }
  return kOk;
}

unsigned DetCheckSettings(const CardSettings* settings) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_on) return kErrNotInitialized;
  if (!settings) return kErrInvalidParameter;
  if (!g_detected) return kErrNoDevice;
  const VirtualCard card = GetVirtualCard();
  // A wrong port is reported apart from a wrong IRQ or DMA, and is tested first.
  if (settings->port != card.port) return kErrNoHardware;
  if (settings->irq != card.irq || settings->dma != card.dma) return kErrBadSettings;
  return kOk;
}

}  // namespace qpx::pc::sos
