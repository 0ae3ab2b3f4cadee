// The thresholding pass of the first-stage scan over one row of responses:
// the columns whose response exceeds the stage threshold, in ascending
// order, and the row's largest response at its first column. A plain
// reference form and a four-lane form (core/simd/lanes4.h); both compare
// strictly, so a NaN is never a candidate nor the best, and of equal
// largest responses the first column wins in every form.
//
// Pure functions, callable from any thread.
#ifndef CORE_DETECTION_FIRST_STAGE_SCAN_KERNELS_H_
#define CORE_DETECTION_FIRST_STAGE_SCAN_KERNELS_H_

#include <cstdint>
#include <vector>

namespace velmorra {

struct FirstStageScanKernels {
  // "Reference", "Lanes4".
  const char* name;
  // For row[0 .. count - 1]: writes the indices k with row[k] > threshold
  // to above[0 ..] (room for count of them) and returns how many; sets
  // *best and *best_index to the first largest element when it exceeds
  // *best (strictly), leaving both otherwise.
  int32_t (*threshold_row)(const float* row, int32_t count, float threshold,
                           int32_t* above, float* best, int32_t* best_index);
};

const FirstStageScanKernels& FirstStageScanKernelsReference();
const FirstStageScanKernels& FirstStageScanKernelsLanes4();
// Every form this processor can run, the reference first.
std::vector<const FirstStageScanKernels*> FirstStageScanKernelsRunnableHere();
// The fastest form, chosen once.
const FirstStageScanKernels& FirstStageScanKernelsForThisCpu();

}  // namespace velmorra

#endif  // CORE_DETECTION_FIRST_STAGE_SCAN_KERNELS_H_
