// The inner loops of the byte first-stage response map, in a plain
// reference form and vector forms with the same bits.
//
// Quantisation turns a row of samples into code indices (code - 1): with one
// input, the index of the first of twelve thresholds the sample is below (12
// when it is below none, a NaN included); with three, b0 + 5 b1 + 25 b2, b_k
// the index of the first of thresholds 4k .. 4k + 3 that sample k is below
// (4 when none). A form picks the first such threshold by selecting from the
// last threshold down, so thresholds in any order give every form the same
// codes.
//
// Window sums add, for every position, the byte entries of its W x H code
// cells, each from its own grid cell, as integers, and dequantise once:
// offset_term + scale x S. One kernel per grid shape (4 to 8 columns, 5 to
// 10 rows). Integer sums are exact and the dequantisation is one product and
// one sum in the same order everywhere, so every form gives the reference's
// bits. The small-code kernels serve features of codes 1..13: a grid cell's
// entries then fit one 16-byte shuffle table, and the vector forms look up
// sixteen positions with one byte shuffle (pshufb, NEON tbl).
//
// Pure functions, any thread. Code map rows must be readable
// kCodeRowPadding bytes past the last code cell a row's windows use, and
// hold valid indices there (0 will do).
#ifndef CORE_DETECTION_MODELS_BYTE_RESPONSE_MAP_KERNELS_H_
#define CORE_DETECTION_MODELS_BYTE_RESPONSE_MAP_KERNELS_H_

#include <cstdint>
#include <vector>

namespace velmorra {
namespace byte_response_map {

constexpr int32_t kMinColumns = 4;
constexpr int32_t kMaxColumns = 8;
constexpr int32_t kMinRows = 5;
constexpr int32_t kMaxRows = 10;
constexpr int32_t kShapeCount =
    (kMaxColumns - kMinColumns + 1) * (kMaxRows - kMinRows + 1);
constexpr int32_t kMaxCells = kMaxColumns * kMaxRows;
// Code indices of a small-code feature: 0 .. 12.
constexpr int32_t kSmallCodeCount = 13;
constexpr int32_t kCodeRowPadding = 32;

// The kernel of a grid of `columns` x `rows` cells.
inline int32_t ShapeIndex(int32_t columns, int32_t rows) {
  return (columns - kMinColumns) * (kMaxRows - kMinRows + 1) +
         (rows - kMinRows);
}

// One window-sum call: positions (y, x) for y < position_rows and x <
// position_columns; code cell (y + r, x + c) of position (y, x) is
// codes[(y + r) * code_stride + x + c] and is looked up in grid cell r * W +
// c.
struct WindowSumJob {
  const uint8_t* codes;
  int64_t code_stride;
  int32_t position_columns;
  int32_t position_rows;
  // Per grid cell, row by row: its entry of code 1 (index 0) onward.
  const uint8_t* const* entries;
  // Small codes only: per grid cell its entries of codes 1..13, then zeros.
  const uint8_t (*tables)[16];
  float offset_term;  // byte_to_float_offset x (W x H)
  float scale;        // byte_to_float_scale_factor
  float* out;         // response of position (0, 0)
  int64_t out_stride;
};

using WindowSumKernel = void (*)(const WindowSumJob& job);

struct ByteResponseMapKernels {
  // "Reference", "Lanes4", "Avx2".
  const char* name;
  // codes[i] for samples[i], i < count.
  void (*quantize_one)(const float* samples, int32_t count,
                       const float* thresholds, uint8_t* codes);
  void (*quantize_three)(const float* first, const float* second,
                         const float* third, int32_t count,
                         const float* thresholds, uint8_t* codes);
  // By ShapeIndex: codes 1..13, and codes up to 125.
  WindowSumKernel small_code_sums[kShapeCount];
  WindowSumKernel large_code_sums[kShapeCount];
};

const ByteResponseMapKernels& ByteResponseMapKernelsReference();
// Four float lanes for the quantisation; sixteen positions per byte shuffle
// (a plain table lookup per lane where the processor has no shuffle in its
// baseline, x86-64 without SSSE3).
const ByteResponseMapKernels& ByteResponseMapKernelsLanes4();
#if defined(__x86_64__)
// Eight lanes and 32-byte shuffles; call only where CpuHasAvx2Fma().
const ByteResponseMapKernels& ByteResponseMapKernelsAvx2();
#endif

// Every form this processor runs, the reference first.
std::vector<const ByteResponseMapKernels*> ByteResponseMapKernelsRunnableHere();

// AVX2 where the processor has it, the four-lane form on 64-bit ARM, else
// the reference; chosen once.
const ByteResponseMapKernels& ByteResponseMapKernelsForThisCpu();

}  // namespace byte_response_map
}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_BYTE_RESPONSE_MAP_KERNELS_H_
