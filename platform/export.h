// Export macro of the virtual PC library (qpxpc).
#pragma once
#if defined(QPXPC_BUILDING)
#define QPX_PC_API __attribute__((visibility("default")))
#else
#define QPX_PC_API __attribute__((visibility("default")))
#endif
