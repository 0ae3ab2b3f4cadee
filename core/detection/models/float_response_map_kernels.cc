/*
 * Binds the shared window-sum templates and the byte map's quantisers into constant tables of
 * function pointers, and picks a table by what the processor supports. Callers take a table, then
 * call through its pointers. Small and large codes run the same loops and differ only in where a
 * cell's floats are read.
 */
#include "core/detection/models/float_response_map_kernels.h"

#include "core/detection/models/byte_response_map_kernels_lanes.h"
#include "core/detection/models/float_response_map_kernels_lanes.h"
#include "core/simd/lanes4.h"

#if defined(__x86_64__)
#include "core/general/cpu_features.h"
#endif

namespace velmorra {
namespace float_response_map {
namespace {

// The last block of a row still looks up four lanes: with 10 positions it starts at x0 = 8,
// computes four sums and stores two, so it reads codes past the row's last window.
template <int32_t W, int32_t H>
void SmallCodeWindowSumsLanes4(const WindowSumJob& job) {
  WindowSumsLanes<W, H, simd::Lanes4, LaneByLane<simd::Lanes4>>(
      job, CopiedTables{job.tables});
}

template <int32_t W, int32_t H>
void LargeCodeWindowSumsLanes4(const WindowSumJob& job) {
  WindowSumsLanes<W, H, simd::Lanes4, LaneByLane<simd::Lanes4>>(
      job, EntriesInPlace{job.entries});
}

const FloatResponseMapKernels kReference = {
    "Reference",
    byte_response_map::QuantizeOnePlain,
    byte_response_map::QuantizeThreePlain,
    VELMORRA_ALL_SHAPES(SmallCodeWindowSumsPlain),
    VELMORRA_ALL_SHAPES(LargeCodeWindowSumsPlain),
};

// Initialisers are positional and must follow the struct's field order; swapped small and large
// sums would still compile.
const FloatResponseMapKernels kLanes4 = {
    "Lanes4",
    byte_response_map::QuantizeOneLanes<simd::Lanes4>,
    byte_response_map::QuantizeThreeLanes<simd::Lanes4>,
    VELMORRA_ALL_SHAPES(SmallCodeWindowSumsLanes4),
    VELMORRA_ALL_SHAPES(LargeCodeWindowSumsLanes4),
};

}  // namespace

const FloatResponseMapKernels& FloatResponseMapKernelsReference() {
  return kReference;
}

const FloatResponseMapKernels& FloatResponseMapKernelsLanes4() {
  return kLanes4;
}

std::vector<const FloatResponseMapKernels*>
FloatResponseMapKernelsRunnableHere() {
  std::vector<const FloatResponseMapKernels*> forms = {&kReference, &kLanes4};
#if defined(__x86_64__)
  // The CPU check must come first, as the AVX2 form may be called only where it holds.
  if (CpuHasAvx2Fma()) forms.push_back(&FloatResponseMapKernelsAvx2());
#endif
  return forms;
}

const FloatResponseMapKernels& FloatResponseMapKernelsForThisCpu() {
  // A function-local static is initialised once, even when threads race on the first call.
  static const FloatResponseMapKernels& kernels =
      []() -> const FloatResponseMapKernels& {
#if defined(__x86_64__)
    if (CpuHasAvx2Fma()) return FloatResponseMapKernelsAvx2();
#endif
    return kLanes4;
  }();
  return kernels;
}

}  // namespace float_response_map
}  // namespace velmorra
