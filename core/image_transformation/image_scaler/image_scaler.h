// The image scaler: LowPassFilterPair::Scale, declared with the pair in
// core/image_transformation/filter/filter.h and defined in this unit.
// It resizes a float matrix by a factor strictly between 0.5 and 2 (the
// pyramid levels between two octaves); whole octaves are 2:1 halvings.
// There is no separate scaler object: callers include this header or the
// filter header and call Scale on a pair.
#ifndef CORE_IMAGE_TRANSFORMATION_IMAGE_SCALER_IMAGE_SCALER_H_
#define CORE_IMAGE_TRANSFORMATION_IMAGE_SCALER_IMAGE_SCALER_H_

#include "core/image_transformation/filter/filter.h"

#endif  // CORE_IMAGE_TRANSFORMATION_IMAGE_SCALER_IMAGE_SCALER_H_
