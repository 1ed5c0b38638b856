// Internal: the processor features the drawing loops choose between at run
// time. The library is built for the x86-64 baseline (SSE2); loops with an
// AVX2 form carry __attribute__((target("avx2"))) and are called only when
// HasAvx2() says so.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QPX_GRAF_AVX2 1
#endif

namespace qpx::graf {

#if defined(QPX_GRAF_AVX2)
// The processor's features are read once by libgcc; the explicit set-up
// keeps the answer right even for a draw from a load-time constructor.
inline bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace qpx::graf
