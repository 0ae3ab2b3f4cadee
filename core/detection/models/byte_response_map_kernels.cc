/*
 * Fills the kernel tables of the reference and four-lane forms and chooses a table for the running
 * processor. A caller takes one table and uses its quantisers to make code indices, then the
 * window-sum kernel at the grid's ShapeIndex. The tables are constant, so they can be shared
 * between threads.
 */
#include "core/detection/models/byte_response_map_kernels.h"

#include "core/detection/models/byte_response_map_kernels_lanes.h"
#include "core/simd/lanes4.h"

#if defined(__x86_64__)
#include "core/general/cpu_features.h"
#endif

namespace velmorra {
namespace byte_response_map {
namespace {

// The baseline's byte shuffle: NEON's table lookup on 64-bit ARM, a lookup
// per lane elsewhere (SSE2 has no byte shuffle). Indices are below 16.
struct BaselineShuffle {
  static Bytes16 Apply(Bytes16 table, Bytes16 index) {
#if defined(__aarch64__)
    uint8x16_t t;
    uint8x16_t i;
    std::memcpy(&t, &table, sizeof(t));
    std::memcpy(&i, &index, sizeof(i));
    const uint8x16_t looked_up = vqtbl1q_u8(t, i);
    Bytes16 result;
    std::memcpy(&result, &looked_up, sizeof(result));
    return result;
#else
    Bytes16 result;
    // The mask keeps the lookup inside the sixteen entries; for indices below 16 it changes
    // nothing.
    for (int l = 0; l < 16; ++l) result[l] = table[index[l] & 15];
    return result;
#endif
  }
};

// Fixes the shuffle, leaving a template of width and height alone that the shape macro can list.
template <int32_t W, int32_t H>
void SmallCodeWindowSumsLanes4(const WindowSumJob& job) {
  SmallCodeWindowSumsLanes<W, H, BaselineShuffle>(job);
}

const ByteResponseMapKernels kReference = {
    "Reference",
    QuantizeOnePlain,
    QuantizeThreePlain,
    VELMORRA_ALL_SHAPES(WindowSumsPlain),
    VELMORRA_ALL_SHAPES(WindowSumsPlain),
};

const ByteResponseMapKernels kLanes4 = {
    "Lanes4",
    QuantizeOneLanes<simd::Lanes4>,
    QuantizeThreeLanes<simd::Lanes4>,
    VELMORRA_ALL_SHAPES(SmallCodeWindowSumsLanes4),
    VELMORRA_ALL_SHAPES(WindowSumsPlain),
};

}  // namespace

const ByteResponseMapKernels& ByteResponseMapKernelsReference() {
  return kReference;
}

const ByteResponseMapKernels& ByteResponseMapKernelsLanes4() {
  return kLanes4;
}

std::vector<const ByteResponseMapKernels*>
ByteResponseMapKernelsRunnableHere() {
  std::vector<const ByteResponseMapKernels*> forms = {&kReference, &kLanes4};
#if defined(__x86_64__)
  if (CpuHasAvx2Fma()) forms.push_back(&ByteResponseMapKernelsAvx2());
#endif
  return forms;
}

const ByteResponseMapKernels& ByteResponseMapKernelsForThisCpu() {
  // A static local is initialised once, even when threads arrive together.
  static const ByteResponseMapKernels& kernels =
      []() -> const ByteResponseMapKernels& {
#if defined(__x86_64__)
    if (CpuHasAvx2Fma()) return ByteResponseMapKernelsAvx2();
    return kReference;
#else
    return kLanes4;
#endif
  }();
  return kernels;
}

}  // namespace byte_response_map
}  // namespace velmorra
