/*
 * Computes brightness and contrast scales from the samples of a region, and normalises a matrix by
 * its local mean. The half-window functions share one maximum search and one centre rule, and
 * IsInSecondHalf applies that centre on a coarser grid so that a user can pick the matching scale.
 * The contrast scale and the least-squares fit work from means and deviations instead. Sums are
 * accumulated in single precision, row by row, so changing the order of the loops can change the
 * last bits of a result.
 */
#include "core/image_transformation/lighting_correction/lighting_correction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/general/logging.h"

namespace velmorra {
namespace {

// 64-bit, so that windows near the ends of the 32-bit range do not wrap.
int64_t CentreOf(int32_t first, int32_t size) {
  // Columns 0..9 have centre 9 / 2 = 4, which splits them 5 and 5. Truncation moves a negative
  // centre towards zero: columns -4..-1 give -5 / 2 = -2, so three columns fall in the first half
  // and one in the second.
  return (2 * int64_t{first} + size - 1) / 2;
}

// Splits the region at `centre` along columns (by_rows false) or rows.
LightingScales HalfWindowScales(const Matrix<float>& matrix,
                                const Point& origin, int64_t centre,
                                const Rect& region, bool by_rows) {
  float first_max = 64.0f;
  float second_max = 64.0f;
  for (int32_t y = region.y; y < region.y + region.height; ++y) {
    const float* row = matrix.row(y + origin.y);
    for (int32_t x = region.x; x < region.x + region.width; ++x) {
      const float v = row[x + origin.x];
      // The split compares coordinates before the origin is added, because the centre comes from a
      // window in those same coordinates. The origin only shifts where the sample is read.
      float& maximum = (by_rows ? y : x) <= centre ? first_max : second_max;
      if (v > maximum) maximum = v;
    }
  }
  return LightingScales{255.0f / first_max, 255.0f / second_max};
}

}  // namespace

LightingScales HalfWindowScalesLeftRight(const Matrix<float>& matrix,
                                         const Point& origin,
                                         const Rect& window,
                                         const Rect& region) {
  return HalfWindowScales(matrix, origin, CentreOf(window.x, window.width),
                          region, false);
}

LightingScales HalfWindowScalesTopBottom(const Matrix<float>& matrix,
                                         const Point& origin,
                                         const Rect& window,
                                         const Rect& region) {
  return HalfWindowScales(matrix, origin, CentreOf(window.y, window.height),
                          region, true);
}

LightingScales RegionContrastScale(const Matrix<float>& matrix,
                                   const Rect& region) {
  float sum = 0.0f;
  float sum_of_squares = 0.0f;
  for (int32_t y = region.y; y < region.y + region.height; ++y) {
    const float* row = matrix.row(y);
    for (int32_t x = region.x; x < region.x + region.width; ++x) {
      sum += row[x];
      // The fused operation rounds once per sample; a separate multiply and add could give other
      // bits.
      sum_of_squares = std::fma(row[x], row[x], sum_of_squares);
    }
  }
  // The product is taken in 64 bits, and a negative size counts as 0, so that two negative sizes
  // cannot multiply to a positive count.
  const float count = static_cast<float>(
      int64_t{region.width > 0 ? region.width : 0} *
      (region.height > 0 ? region.height : 0));
  const float mean = sum / count;
  // For nearly flat regions rounding can leave the difference slightly below zero, which would
  // make the root below NaN if it outweighed the added constant.
  const float variance = std::fabs(std::fma(-mean, mean, sum_of_squares / count));
  // The added constant keeps the divisor above zero. An all-zero region has variance 0 and gets a
  // scale of about 24.3.
  const float deviation =
      static_cast<float>(std::sqrt(static_cast<double>(variance) + 5e-7));
  const float scale = static_cast<float>(0.0172 / deviation);
  return LightingScales{scale, scale};
}

namespace {

// Mean and mean absolute deviation of columns x0..x1 of the region's rows.
void HalfStatistics(const Matrix<float>& matrix, const Rect& region,
                    int32_t x0, int32_t x1, float* mean, float* deviation) {
  // Two passes are needed, since the deviations are taken from the finished mean. Without columns
  // or rows both results are 0 / 0, which is NaN.
  float sum = 0.0f;
  for (int32_t y = region.y; y < region.y + region.height; ++y) {
    for (int32_t x = x0; x <= x1; ++x) sum += matrix(y, x);
  }
  const float count = static_cast<float>(
      (x1 >= x0 ? int64_t{x1} - x0 + 1 : 0) *
      (region.height > 0 ? region.height : 0));
  *mean = sum / count;
  float absolute_sum = 0.0f;
  for (int32_t y = region.y; y < region.y + region.height; ++y) {
    for (int32_t x = x0; x <= x1; ++x) {
      absolute_sum += std::fabs(matrix(y, x) - *mean);
    }
  }
  *deviation = absolute_sum / count;
}

}  // namespace

LightingScales LeastSquaresLightingFit(const Matrix<float>& matrix,
                                       const Rect& region) {
  // With an odd width the right half gets the extra column: width 5 splits into 2 and 3. Width 1
  // leaves the left half empty.
  const int32_t middle = region.x + region.width / 2;
  float mean[2];
  float deviation[2];
  HalfStatistics(matrix, region, region.x, middle - 1, &mean[0],
                 &deviation[0]);
  HalfStatistics(matrix, region, middle, region.x + region.width - 1,
                 &mean[1], &deviation[1]);

  // The four equations deviation_1 g_1 = 15, mean_1 g_1 = 130,
  // deviation_2 g_2 = 15, mean_2 g_2 = 130, as a 4 x 2 system A g = b.
  const float a[4][2] = {{deviation[0], 0.0f},
                         {mean[0], 0.0f},
                         {0.0f, deviation[1]},
                         {0.0f, mean[1]}};
  const float b[4] = {15.0f, 130.0f, 15.0f, 130.0f};
  // Normal equations (A^T A) g = A^T b.
  float n[2][2];
  // Each equation involves one gain, so for finite statistics the off-diagonal sums are 0 and g =
  // (15 d + 130 m) / (d^2 + m^2) for deviation d and mean m. With d = 10 and m = 100 that is 13150
  // / 10100, about 1.302.
  float rhs[2];
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[k][i] * a[k][j];
      n[i][j] = sum;
    }
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) sum += a[k][i] * b[k];
    rhs[i] = sum;
  }
  // Gaussian elimination with partial pivoting; on equal magnitudes the
  // upper row stays the pivot.
  if (std::fabs(n[1][0]) > std::fabs(n[0][0])) {
    // The right-hand side has to be swapped along with its row.
    std::swap(n[0][0], n[1][0]);
    std::swap(n[0][1], n[1][1]);
    std::swap(rhs[0], rhs[1]);
  }
  // NaN statistics from one empty half reach the off-diagonal sums, because NaN times 0 is NaN, so
  // both gains become NaN. A half of zeros does the same through 0 / 0.
  const float factor = n[1][0] / n[0][0];
  n[1][1] -= factor * n[0][1];
  rhs[1] -= factor * rhs[0];
  const float g2 = rhs[1] / n[1][1];
  const float g1 = (rhs[0] - n[0][1] * g2) / n[0][0];
  return LightingScales{g1, g2};
}

void ApplyLocalMeanCorrection(const SharedPtr<FirFilter>& filter,
                              const Rect& region, Matrix<float>* matrix) {
  const int32_t c0 = matrix->col_first();
  const int32_t c1 = matrix->col_last();
  for (int32_t r = matrix->row_first(); r <= matrix->row_last(); ++r) {
    float* row = matrix->row(r);
    // The offset goes in before filtering, so it is part of both the dividend and the local mean.
    // Where the samples are 0 and the filter's taps sum to 1, the quotient is 3 / 3 instead of 0 /
    // 0.
    for (int32_t c = c0; c <= c1; ++c) row[c] += 3.0f;
  }
  // The means need a matrix of their own: the division below overwrites samples that neighbouring
  // means depend on.
  Matrix<float> local_mean(matrix->rect());
  if (filter->boundary_method() == kBoundaryValidOnly) {
    // Apply writes only the valid region; the rest must not be read
    // uninitialised.
    for (int32_t r = local_mean.row_first(); r <= local_mean.row_last(); ++r) {
      std::fill(local_mean.row(r) + c0, local_mean.row(r) + c1 + 1, 0.0f);
    }
  }
  filter->Apply(*matrix, &local_mean);
  for (int32_t r = matrix->row_first(); r <= matrix->row_last(); ++r) {
    float* row = matrix->row(r);
    const float* mean_row = local_mean.row(r);
    for (int32_t c = c0; c <= c1; ++c) row[c] /= mean_row[c];
  }
  // The mean is taken after the division and over the region alone, yet it is subtracted from the
  // whole matrix.
  float sum = 0.0f;
  for (int32_t y = region.y; y < region.y + region.height; ++y) {
    for (int32_t x = region.x; x < region.x + region.width; ++x) {
      sum += (*matrix)(y, x);
    }
  }
  const float mean =
      sum / static_cast<float>(int64_t{region.width > 0 ? region.width : 0} *
                               (region.height > 0 ? region.height : 0));
  for (int32_t r = matrix->row_first(); r <= matrix->row_last(); ++r) {
    float* row = matrix->row(r);
    for (int32_t c = c0; c <= c1; ++c) row[c] -= mean;
  }
}

bool LightingCorrection::IsInSecondHalf(proto::LightingCorrectionMethod method,
                                        const Rect& window,
                                        const Point& point) {
  switch (method) {
    case proto::NO_CORRECTION:
    case proto::GLOBAL_CORRECTION_2:
      return false;
    case proto::LEFT_RIGHT_CORRECTION:
      // The centre is divided as an integer. A window at x = 0 of width 24 has centre 11 and limit
      // 2, so grid column 2 (pixels 8..11) takes the first scale and column 3 the second. The
      // point is on the matrix's grid, not relative to the window, because the centre includes
      // window.x.
      return point.x > CentreOf(window.x, window.width) / 4;
    case proto::TOP_BOTTOM_CORRECTION:
      return point.y > CentreOf(window.y, window.height) / 4;
    default:
      // No value is returned on this path; it relies on the fatal log ending the process.
      LOG(FATAL) << ": correction_method is " << method;
  }
}

}  // namespace velmorra
