// The inner loops of the float first-stage response map, in a plain
// reference form and vector forms with the same bits.
//
// Quantisation is the byte map's (byte_response_map_kernels.h): each form
// here takes the quantisers of the byte form of the same name.
//
// Window sums add, for every position, the float entries of its W x H code
// cells, each from its own grid cell, into a float that starts at 0.0f:
// row by row, left to right within a row, one rounding per addition and
// nothing else. The vector forms run that same chain in every lane, one
// position per lane, so every form gives the reference's bits. One kernel
// per grid shape (4 to 8 columns, 5 to 10 rows).
//
// Pure functions, any thread. Code map rows must be readable
// byte_response_map::kCodeRowPadding bytes past the last code cell a row's
// windows use, and hold valid indices there (0 will do).
#ifndef CORE_DETECTION_MODELS_FLOAT_RESPONSE_MAP_KERNELS_H_
#define CORE_DETECTION_MODELS_FLOAT_RESPONSE_MAP_KERNELS_H_

#include <cstdint>
#include <vector>

#include "core/detection/models/byte_response_map_kernels.h"

namespace velmorra {
namespace float_response_map {

// Floats per grid cell in the copied tables of small codes: codes 1..13
// (indices 0..12) in 16, so that a lookup of any index below 16 stays
// inside the cell's table.
constexpr int32_t kSmallTableStride = 16;

// One window-sum call: positions (y, x) for y < position_rows and x <
// position_columns; code cell (y + r, x + c) of position (y, x) is
// codes[(y + r) * code_stride + x + c] and is looked up in grid cell r * W
// + c, whose float i is the entry of code i + 1.
struct WindowSumJob {
  const uint8_t* codes;
  int64_t code_stride;
  int32_t position_columns;
  int32_t position_rows;
  // Small codes: the cells' entries copied, kSmallTableStride floats per
  // cell (zeros after code 13).
  const float* tables;
  // Large codes: per cell its entry of code 1 where the file holds it (any
  // address: read through LoadUnaligned).
  const float* const* entries;
  float* out;  // response of position (0, 0)
  int64_t out_stride;
};

using WindowSumKernel = void (*)(const WindowSumJob& job);

struct FloatResponseMapKernels {
  // "Reference", "Lanes4", "Avx2".
  const char* name;
  // The quantisers of the byte form of the same name.
  void (*quantize_one)(const float* samples, int32_t count,
                       const float* thresholds, uint8_t* codes);
  void (*quantize_three)(const float* first, const float* second,
                         const float* third, int32_t count,
                         const float* thresholds, uint8_t* codes);
  // By byte_response_map::ShapeIndex: copied tables (codes 1..13), and
  // entries in place (codes up to 125).
  WindowSumKernel small_code_sums[byte_response_map::kShapeCount];
  WindowSumKernel large_code_sums[byte_response_map::kShapeCount];
};

const FloatResponseMapKernels& FloatResponseMapKernelsReference();
// Four positions per vector, each lane's entries looked up one by one.
const FloatResponseMapKernels& FloatResponseMapKernelsLanes4();
#if defined(__x86_64__)
// Eight positions per vector for small codes (two eight-float permutes),
// the reference's loop for large ones; call only where CpuHasAvx2Fma().
const FloatResponseMapKernels& FloatResponseMapKernelsAvx2();
#endif

// Every form this processor runs, the reference first.
std::vector<const FloatResponseMapKernels*>
FloatResponseMapKernelsRunnableHere();

// AVX2 where the processor has it, else the four-lane form; chosen once.
const FloatResponseMapKernels& FloatResponseMapKernelsForThisCpu();

}  // namespace float_response_map
}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_FLOAT_RESPONSE_MAP_KERNELS_H_
