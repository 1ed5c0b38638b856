// Internal: the processor features the drawing loops choose between at run
// time. The library is built for the x86-64 baseline (SSE2); loops with an
// AVX2 form carry __attribute__((target("avx2"))) and are called only when
// HasAvx2() says so.
#pragma once
#include <string>

#include "settings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QPX_GRAF_AVX2 1
#endif

namespace qpx::graf {

#if defined(QPX_GRAF_AVX2)
// The virtual PC's processor: QPX_CPU=baseline keeps it to the baseline
// loops on a host that has AVX2, so both kinds can be compared and tested
// on one machine. Read once; the explicit set-up of libgcc's feature bits
// keeps the answer right even for a draw from a load-time constructor.
inline bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    std::string cpu;
    return __builtin_cpu_supports("avx2") &&
           !(qpx::pc::GetSetting("CPU", &cpu) && cpu == "baseline");
  }();
  return has;
}
#endif

}  // namespace qpx::graf
