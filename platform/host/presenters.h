// Constructors of the built-in presenters (see the table in display.cpp).
#pragma once
#include "display.h"

namespace qpx::pc::host {

#if defined(QPX_HAVE_SDL2)
Presenter* CreateSdlPresenter();
bool SdlIsDefault();
#endif
#if defined(QPX_HAVE_PNG)
Presenter* CreatePngPresenter();
#endif

}  // namespace qpx::pc::host
