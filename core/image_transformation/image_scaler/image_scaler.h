// The image scaler: LowPassFilterPair::Scale, declared with the pair in
// core/image_transformation/filter/filter.h and defined in this unit.
// It resizes a float matrix by a factor strictly between 0.5 and 2 (the
// pyramid levels between two octaves); whole octaves are 2:1 halvings.
// There is no separate scaler object: callers include this header or the
// filter header and call Scale on a pair.
#ifndef CORE_IMAGE_TRANSFORMATION_IMAGE_SCALER_IMAGE_SCALER_H_
#define CORE_IMAGE_TRANSFORMATION_IMAGE_SCALER_IMAGE_SCALER_H_

#include <cstdint>

#include "core/image_transformation/filter/filter.h"

namespace velmorra {

// One output row of Scale's bilinear resampling between two smoothed input
// rows: for k in 0..count-1, with x0 = first[k], x1 = second[k] and fx =
// fx[k],
//   out[k] = (fx fy - fx + 1 - fy) top[x0] + (fx - fx fy) top[x1]
//            + (fy - fx fy) bottom[x0] + fx fy bottom[x1],
// the first weight and the sum in double precision, the products of the
// other three in single precision, the result rounded to single. This is
// the plain reference form; Scale runs the paired forms of
// FiveTapKernels::bilinear_row (filter/five_tap_kernels.h), whose neighbours
// are second[k] = first[k] + 1 because Scale repeats the edge columns beside
// its rows.
void BilinearRow(const float* top, const float* bottom, float fy,
                 const int32_t* first, const int32_t* second, const float* fx,
                 int32_t count, float* out);

}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_IMAGE_SCALER_IMAGE_SCALER_H_
