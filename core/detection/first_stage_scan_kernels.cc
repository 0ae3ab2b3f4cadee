/*
 * Finds the candidates and the peak of one response row, either one value at a time or four at a
 * time, and hands out both forms as records holding a name and a function pointer. The two must
 * agree on indices, order and ties, so the four-lane form does extra work to recover the first
 * maximum and finishes the row with the plain loop.
 */
#include "core/detection/first_stage_scan_kernels.h"

#include <cstring>

#include "core/simd/lanes4.h"

namespace velmorra {
namespace {

using simd::Lanes4;
using simd::Load4;
using simd::Splat4;

typedef int32_t Indices4 __attribute__((vector_size(16)));

int32_t ThresholdRowReference(const float* row, int32_t count,
                              float threshold, int32_t* above, float* best,
                              int32_t* best_index) {
  int32_t found = 0;
  for (int32_t k = 0; k < count; ++k) {
    const float v = row[k];
    if (v > threshold) above[found++] = k;
    if (v > *best) {
      *best = v;
      *best_index = k;
    }
  }
  return found;
}

int32_t ThresholdRowLanes4(const float* row, int32_t count, float threshold,
                           int32_t* above, float* best, int32_t* best_index) {
  int32_t found = 0;
  int32_t k = 0;
  if (count >= 4) {
    const Lanes4 t = Splat4(threshold);
    // Each lane keeps its own first maximum; lanes start below everything
    // so that the row's maximum is found even when it does not beat *best.
    Lanes4 lane_best = Splat4(-__builtin_inff());
    // -1 marks a lane that has found nothing yet; it stays so if the lane holds only NaN or minus
    // infinity.
    Indices4 lane_index = {-1, -1, -1, -1};
    Indices4 index = {0, 1, 2, 3};
    const Indices4 four = {4, 4, 4, 4};
    for (; k + 4 <= count; k += 4) {
      const Lanes4 v = Load4(row + k);
      // A vector comparison gives all ones in a lane where it holds and zero elsewhere. The copy
      // to plain integers lets a block without candidates be passed over with one test.
      const Indices4 over = v > t;
      uint32_t bits[4];
      std::memcpy(bits, &over, sizeof(bits));
      if ((bits[0] | bits[1] | bits[2] | bits[3]) != 0) {
        for (int lane = 0; lane < 4; ++lane) {
          if (bits[lane] != 0) above[found++] = k + lane;
        }
      }
      const Indices4 larger = v > lane_best;
      lane_best = larger ? v : lane_best;
      lane_index = larger ? index : lane_index;
      index += four;
    }
    // The row's first maximum: the largest lane, the lowest column on a
    // tie (each lane holds its own first).
    float row_best = -__builtin_inff();
    int32_t row_index = -1;
    for (int lane = 0; lane < 4; ++lane) {
      if (lane_index[lane] < 0) continue;
      // For the row 1, 7, 7, 2, 7, 0, 0, 0 lane 0 holds the 7 at column 4 and lane 1 the one at
      // column 1. The tie rule picks column 1, though lane 0 is looked at first.
      if (row_index < 0 || lane_best[lane] > row_best ||
          (lane_best[lane] == row_best && lane_index[lane] < row_index)) {
        row_best = lane_best[lane];
        row_index = lane_index[lane];
      }
    }
    if (row_index >= 0 && row_best > *best) {
      *best = row_best;
      *best_index = row_index;
    }
  }
  // Takes the last count % 4 values, or the whole row if it has fewer than four. *best already
  // includes the blocks, so an equal value here does not displace an earlier column.
  for (; k < count; ++k) {
    const float v = row[k];
    if (v > threshold) above[found++] = k;
    if (v > *best) {
      *best = v;
      *best_index = k;
    }
  }
  return found;
}

const FirstStageScanKernels kReference = {"Reference", ThresholdRowReference};
const FirstStageScanKernels kLanes4 = {"Lanes4", ThresholdRowLanes4};

}  // namespace

const FirstStageScanKernels& FirstStageScanKernelsReference() {
  return kReference;
}

const FirstStageScanKernels& FirstStageScanKernelsLanes4() { return kLanes4; }

std::vector<const FirstStageScanKernels*> FirstStageScanKernelsRunnableHere() {
  return {&kReference, &kLanes4};
}

const FirstStageScanKernels& FirstStageScanKernelsForThisCpu() {
  return kLanes4;
}

}  // namespace velmorra
