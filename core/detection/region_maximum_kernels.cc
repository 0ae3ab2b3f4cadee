/*
 * Finds the largest sample of a rectangle, starting from a floor value, in a plain scalar form and
 * a four-lane form. The lane form looks the region's size up in a small table and runs a loop
 * compiled for that size, or a general loop when the size is not listed. Both forms are offered
 * through constant records of a name and a function pointer.
 */
#include "core/detection/region_maximum_kernels.h"

#include "core/simd/lanes4.h"

namespace velmorra {
namespace {

using simd::Lanes4;
using simd::Load4;
using simd::Splat4;

// A sample replaces the maximum only when it is larger: a NaN compares
// false and leaves it.
inline float Larger(float sample, float maximum) {
  return sample > maximum ? sample : maximum;
}

float RegionMaximumReference(const float* first, int64_t stride,
                             int32_t width, int32_t height, float floor) {
  float maximum = floor;
  for (int32_t v = 0; v < height; ++v) {
    // The stride is 64 bits wide, so the row offset is computed in 64 bits even for large images.
    const float* row = first + v * stride;
    for (int32_t u = 0; u < width; ++u) maximum = Larger(row[u], maximum);
  }
  return maximum;
}

inline Lanes4 Larger4(Lanes4 sample, Lanes4 maximum) {
  // Lane-wise select; NaN lanes compare false, as in the scalar form.
  return sample > maximum ? sample : maximum;
}

// Folds the four lane maxima into one value. RegionMaximumFixed passes the maximum of the leftover
// samples as the floor, so both partial results meet here.
inline float Reduce4(Lanes4 maximum, float floor) {
  float result = floor;
  for (int lane = 0; lane < 4; ++lane) result = Larger(maximum[lane], result);
  return result;
}

// One row: four lanes at a time, the last width % 4 samples singly.
template <int32_t kWidth>
inline void RowMaximum(const float* row, int32_t width, Lanes4* lanes,
                       float* single) {
  // A template width of 0 means the width is known only at run time. For width 23, the lane loop
  // covers samples 0 to 19 and the single loop 20 to 22, so no load reaches past the row.
  const int32_t w = kWidth > 0 ? kWidth : width;
  int32_t u = 0;
  for (; u + 4 <= w; u += 4) *lanes = Larger4(Load4(row + u), *lanes);
  for (; u < w; ++u) *single = Larger(row[u], *single);
}

template <int32_t kWidth, int32_t kHeight>
float RegionMaximumFixed(const float* first, int64_t stride, int32_t width,
                         int32_t height, float floor) {
  const int32_t h = kHeight > 0 ? kHeight : height;
  // Both maxima start at the floor and run on through all rows, so the lanes are reduced once per
  // region, not once per row.
  Lanes4 lanes = Splat4(floor);
  float single = floor;
  for (int32_t v = 0; v < h; ++v) {
    RowMaximum<kWidth>(first + v * stride, width, &lanes, &single);
  }
  return Reduce4(lanes, single);
}

// The fixed regions of the correction table get loops of their own size.
float RegionMaximumLanes4(const float* first, int64_t stride, int32_t width,
                          int32_t height, float floor) {
  if (width <= 0 || height <= 0) return floor;
  struct Fixed {
    int32_t width;
    int32_t height;
    float (*loop)(const float*, int64_t, int32_t, int32_t, float);
  };
  static constexpr Fixed kFixed[] = {
      {24, 24, RegionMaximumFixed<24, 24>}, {12, 22, RegionMaximumFixed<12, 22>},
      {10, 15, RegionMaximumFixed<10, 15>}, {8, 11, RegionMaximumFixed<8, 11>},
      {23, 32, RegionMaximumFixed<23, 32>}, {28, 28, RegionMaximumFixed<28, 28>}};
  for (const Fixed& fixed : kFixed) {
    // Both sides must match, since a fixed loop ignores the sizes it is passed: 24 x 22 is not
    // listed and takes the general loop.
    if (fixed.width == width && fixed.height == height) {
      return fixed.loop(first, stride, width, height, floor);
    }
  }
  return RegionMaximumFixed<0, 0>(first, stride, width, height, floor);
}

const RegionMaximumKernels kReference = {"Reference", RegionMaximumReference};
const RegionMaximumKernels kLanes4 = {"Lanes4", RegionMaximumLanes4};

}  // namespace

const RegionMaximumKernels& RegionMaximumKernelsReference() {
  return kReference;
}

const RegionMaximumKernels& RegionMaximumKernelsLanes4() { return kLanes4; }

std::vector<const RegionMaximumKernels*> RegionMaximumKernelsRunnableHere() {
  // The pointers refer to constants of static storage, so callers may keep them.
  return {&kReference, &kLanes4};
}

const RegionMaximumKernels& RegionMaximumKernelsForThisCpu() {
  return kLanes4;
}

}  // namespace velmorra
