// The brightest sample of a rectangle of a level image, for the lighting
// factors of the stage cascade: a plain reference form and a four-lane form
// (core/simd/lanes4.h) with loops unrolled for the fixed regions the face
// and landmark jobs use. The maximum starts at a given floor and a NaN
// sample never replaces it, so the result does not depend on the order in
// which samples are visited and every form gives the same bits.
//
// `first` points at the region's top-left sample, rows `stride` floats
// apart; the caller guarantees that every sample lies in its memory. Pure
// functions, callable from any thread.
#ifndef CORE_DETECTION_REGION_MAXIMUM_KERNELS_H_
#define CORE_DETECTION_REGION_MAXIMUM_KERNELS_H_

#include <cstdint>
#include <vector>

namespace velmorra {

struct RegionMaximumKernels {
  // "Reference", "Lanes4".
  const char* name;
  // max(floor, every non-NaN sample of the width x height region); the
  // floor itself for an empty region.
  float (*region_maximum)(const float* first, int64_t stride, int32_t width,
                          int32_t height, float floor);
};

const RegionMaximumKernels& RegionMaximumKernelsReference();
const RegionMaximumKernels& RegionMaximumKernelsLanes4();
// Every form this processor can run, the reference first.
std::vector<const RegionMaximumKernels*> RegionMaximumKernelsRunnableHere();
// The fastest form, chosen once.
const RegionMaximumKernels& RegionMaximumKernelsForThisCpu();

}  // namespace velmorra

#endif  // CORE_DETECTION_REGION_MAXIMUM_KERNELS_H_
