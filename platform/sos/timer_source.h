// Where the kit's timer events come from: one periodic event of the virtual
// PC's interrupt context per slot. Internal to the kit.
#pragma once
#include <cstdint>

#include "../export.h"
#include "sos.h"

namespace qpx::pc::sos::detail {

// Calls function at rate per second (0: held) at interrupt time.
void StartTimerEvent(unsigned slot, unsigned rate, TimerFunction function);
// Stops the slot's event; a running call has returned when this returns.
void StopTimerEvent(unsigned slot);
void SetTimerEventRate(unsigned slot, unsigned rate);

}  // namespace qpx::pc::sos::detail
