// STUB (to be written).
#include "extender.h"
