// Start-up shared by the graphics benchmarks: the VESA driver on a card
// whose picture nobody looks at.
#pragma once
#include <stdlib.h>

#include "grafqv9m.h"
#include "platform/settings.h"

inline bool StartBenchGraphics() {
  setenv("QPX_DISPLAY", "none", 1);
  qpx::pc::ReloadSettings();
  initGraphicsData();
  return setGraphicsDriver("v400.drv") != 0;
}
