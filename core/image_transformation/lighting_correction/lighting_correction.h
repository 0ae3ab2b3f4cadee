// Lighting correction of detection and recognition windows.
//
// The scale functions derive one scale per half of a window (left and
// right, or top and bottom), or one for the whole window, from the samples
// of a region; users multiply each sample by the scale of the half it lies
// in. The centre column of a window is (2 x + width - 1) / 2 and its centre
// row (2 y + height - 1) / 2, divisions truncating toward zero; the centre
// belongs to the first half.
//
// Free functions without state; only ApplyLocalMeanCorrection changes its
// matrix. Regions and windows must lie inside the matrix (after the origin
// is added where one is given); nothing is checked.
#ifndef CORE_IMAGE_TRANSFORMATION_LIGHTING_CORRECTION_LIGHTING_CORRECTION_H_
#define CORE_IMAGE_TRANSFORMATION_LIGHTING_CORRECTION_LIGHTING_CORRECTION_H_

#include "core/image_transformation/filter/filter.h"
#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "core/types/geometry/point.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// The scales of the first (left or top) and second (right or bottom) half;
// a single scale is returned in both.
struct LightingScales {
  float first_half;
  float second_half;
};

// {255 / left maximum, 255 / right maximum} over the samples
// matrix(y + origin.y, x + origin.x) of the region, a sample counting as
// left when its region column x is at most the window's centre column.
// Both maxima start at 64 and a NaN never replaces one, so a scale is at
// most 3.984375, the value of a half without samples.
LightingScales HalfWindowScalesLeftRight(const Matrix<float>& matrix,
                                         const Point& origin,
                                         const Rect& window,
                                         const Rect& region);

// The same split at the window's centre row: {top, bottom}.
LightingScales HalfWindowScalesTopBottom(const Matrix<float>& matrix,
                                         const Point& origin,
                                         const Rect& window,
                                         const Rect& region);

// s = 0.0172 / sqrt(|E[x^2] - mean^2| + 5e-7) over the region, twice; NaN
// for a region without samples.
LightingScales RegionContrastScale(const Matrix<float>& matrix,
                                   const Rect& region);

// The least-squares gains of the left half (region.width / 2 columns) and
// the right half of the region that bring each half's mean towards 130 and
// its mean absolute deviation towards 15. An empty half gives non-finite
// gains.
LightingScales LeastSquaresLightingFit(const Matrix<float>& matrix,
                                       const Rect& region);

// Over the matrix's whole range: adds 3, divides by the local mean that
// `filter` computes (FirFilter::Apply into a matrix of the same rectangle),
// and subtracts the mean of the region's values, so that the region becomes
// zero-mean. An empty region makes every value NaN. A filter with boundary
// method 0 leaves no local mean outside its valid region; there the
// division is by 0.
void ApplyLocalMeanCorrection(const SharedPtr<FirFilter>& filter,
                              const Rect& region, Matrix<float>* matrix);

class LightingCorrection {
 public:
  LightingCorrection() = delete;

  // Whether `point`, on a grid four times coarser than the window's pixels,
  // takes the second scale: never for methods 0 and 1; x > centre column /
  // 4 for method 2; y > centre row / 4 for method 3. Other methods are
  // fatal.
  static bool IsInSecondHalf(proto::LightingCorrectionMethod method,
                             const Rect& window, const Point& point);
};

}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_LIGHTING_CORRECTION_LIGHTING_CORRECTION_H_
