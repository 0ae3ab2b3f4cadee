/*
 * Asks the compiler's runtime about vector features once per function, keeping the answer in a
 * local static, whose initialisation C++ makes safe across threads.
 */
#include "core/general/cpu_features.h"

#if defined(__x86_64__)

namespace velmorra {

bool CpuHasAvx() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return supported;
}

bool CpuHasAvx2Fma() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return supported;
}

}  // namespace velmorra

#endif  // defined(__x86_64__)
