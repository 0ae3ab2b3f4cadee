// What the x86-64 processor running the engine can do, for the kernels that
// pick a wider vector form at run time. Each answer is worked out once and
// is the same on every thread. The vector forms give the same bits as the
// plain ones, so the answer changes speed only, never results.
#ifndef CORE_GENERAL_CPU_FEATURES_H_
#define CORE_GENERAL_CPU_FEATURES_H_

#if defined(__x86_64__)

namespace velmorra {

// AVX (eight float lanes).
bool CpuHasAvx();

// AVX2 with fused multiply-add.
bool CpuHasAvx2Fma();

}  // namespace velmorra

#endif  // defined(__x86_64__)

#endif  // CORE_GENERAL_CPU_FEATURES_H_
