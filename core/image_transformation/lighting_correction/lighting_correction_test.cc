/*
 * Checks the lighting correction functions on small matrices whose right answer is worked out by
 * hand or recomputed by a plain float model inside the test. The scale functions return a pair of
 * factors, one for each half, while ApplyLocalMeanCorrection rewrites its matrix in place, so its
 * test keeps the original to model from. Many matrices start at negative or shifted coordinates,
 * which exposes a mix-up of matrix, window and region frames. A model compared with EXPECT_EQ has
 * to keep the same float roundings and summing order as the code under test.
 */
#include "core/image_transformation/lighting_correction/lighting_correction.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "testing/image_models.h"
#include "testing/log_capture.h"
#include "testing/matrix_testing.h"

namespace velmorra {
namespace {

using ::velmorra::testing::LogLinePattern;
using ::velmorra::testing::RandomMatrix;
using ::velmorra::testing::SmoothCopyBorderModel;

// Cells are addressed in the rect's own coordinates with inclusive bounds: Rect{-3, -3, 6, 6}
// gives rows and columns -3..2.
Matrix<float> Constant(const Rect& rect, float value) {
  Matrix<float> m(rect);
  for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
    for (int32_t c = m.col_first(); c <= m.col_last(); ++c) m(r, c) = value;
  }
  return m;
}

TEST(HalfWindowScalesTest, MaximaStartAt64AndSplitAtTheCentreColumn) {
  // Window {x 0, width 8}: centre column 3. Columns 0..3 hold at most 51,
  // columns 4..7 reach 255.
  Matrix<float> m = Constant(Rect{0, 0, 8, 4}, 10.0f);
  // 51 stays below the floor of 64, so the first half gives 255 / 64 = 3.984375 and not 255 / 51 =
  // 5. The 255 one column further on must not leak across the split.
  m(1, 3) = 51.0f;
  m(2, 4) = 255.0f;
  const LightingScales s = HalfWindowScalesLeftRight(
      m, Point{0, 0}, Rect{0, 0, 8, 4}, Rect{0, 0, 8, 4});
  EXPECT_EQ(s.first_half, 3.984375f);
  EXPECT_EQ(s.second_half, 1.0f);
}

TEST(HalfWindowScalesTest, CentreBelongsToTheFirstHalfAndTruncatesTowardZero) {
  struct Case {
    Rect window;
    int32_t bright_column;  // region column holding 200
    bool left;
  };
  // Each pair puts the bright cell on the centre column and then one column to its right, so a
  // split that is off by one in either direction fails. The centre is (2 * x + width - 1) / 2 in
  // integer division.
  const Case cases[] = {
      {{0, 0, 7, 4}, 3, true},     // centre 3
      {{0, 0, 7, 4}, 4, false},
      {{-3, 0, 4, 4}, -1, true},   // (-6 + 3) / 2 = -1, not -2
      {{-3, 0, 4, 4}, 0, false},
  };
  for (const Case& test : cases) {
    // The region lives at columns -4..5 of its frame; the origin moves it to
    // matrix columns 1..10 and rows 3..6.
    Matrix<float> m = Constant(Rect{0, 0, 12, 8}, 1.0f);
    const Point origin{5, 3};
    // The origin turns region coordinates into matrix ones: bright column 3 is written at m(5, 8),
    // column -1 at m(5, 4).
    m(2 + origin.y, test.bright_column + origin.x) = 200.0f;
    const LightingScales s = HalfWindowScalesLeftRight(
        m, origin, test.window, Rect{-4, 0, 10, 4});
    const float bright = 255.0f / 200.0f;
    EXPECT_EQ(s.first_half, test.left ? bright : 3.984375f)
        << test.bright_column;
    EXPECT_EQ(s.second_half, test.left ? 3.984375f : bright)
        << test.bright_column;
  }
}

TEST(HalfWindowScalesTest, TopBottomSplitsAtTheCentreRow) {
  Matrix<float> m = Constant(Rect{0, -3, 4, 9}, 1.0f);
  m(-1, 2) = 100.0f;  // centre row of {y -3, height 5} is -1: top
  // Row 0 is the first row of the bottom half. Both bright values exceed 64, so each half's scale
  // comes from its own cell: 2.55 and 1.9921875.
  m(0, 1) = 128.0f;
  const LightingScales s = HalfWindowScalesTopBottom(
      m, Point{0, 0}, Rect{0, -3, 4, 5}, Rect{0, -3, 4, 9});
  EXPECT_EQ(s.first_half, 255.0f / 100.0f);
  EXPECT_EQ(s.second_half, 255.0f / 128.0f);
}

TEST(HalfWindowScalesTest, NaNAndEmptyRegionsKeepTheFloor) {
  Matrix<float> m = Constant(Rect{0, 0, 8, 4}, std::nanf(""));
  // NaN cells must not raise a half's maximum above the starting 64.
  const LightingScales nan_scales = HalfWindowScalesLeftRight(
      m, Point{0, 0}, Rect{0, 0, 8, 4}, Rect{0, 0, 8, 4});
  EXPECT_EQ(nan_scales.first_half, 3.984375f);
  EXPECT_EQ(nan_scales.second_half, 3.984375f);
  const LightingScales empty = HalfWindowScalesTopBottom(
      m, Point{0, 0}, Rect{0, 0, 8, 4}, Rect{0, 0, 8, 0});
  EXPECT_EQ(empty.first_half, 3.984375f);
  EXPECT_EQ(empty.second_half, 3.984375f);
}

TEST(RegionContrastScaleTest, FollowsTheFormula) {
  const LightingScales constant =
      RegionContrastScale(Constant(Rect{-3, -3, 6, 6}, 42.0f), Rect{-2, -2, 4, 4});
  EXPECT_NEAR(constant.first_half, 24.32f, 0.01f);
  // Without variance the scale is 0.0172 / sqrt(5e-7), about 0.0172 / 0.000707. The root is
  // narrowed to float before the division in double, and the exact comparison depends on that
  // step.
  EXPECT_EQ(constant.first_half,
            static_cast<float>(0.0172 / static_cast<float>(std::sqrt(5e-7))));
  EXPECT_EQ(constant.second_half, constant.first_half);

  const Matrix<float> m = RandomMatrix(Rect{-3, -5, 20, 16}, 1, 0.0f, 255.0f);
  // 15 columns by 11 rows are the 165 cells of n. The matrix is larger on every side, so a read
  // outside the region would change the sums.
  const Rect region{-1, -3, 15, 11};
  float sum = 0.0f, squares = 0.0f;
  for (int32_t r = region.y; r < region.y + region.height; ++r) {
    for (int32_t c = region.x; c < region.x + region.width; ++c) {
      sum += m(r, c);
      // fma rounds once where a separate multiply and add would round twice, so replacing it can
      // change the last bits and break the exact match.
      squares = std::fma(m(r, c), m(r, c), squares);
    }
  }
  const float n = 165.0f;
  const float mean = sum / n;
  // Variance as mean square less squared mean. Rounding can leave it slightly below zero, and fabs
  // keeps the argument of the root positive.
  const float v = std::fabs(std::fma(-mean, mean, squares / n));
  const float d = static_cast<float>(std::sqrt(double{v} + 5e-7));
  const LightingScales s = RegionContrastScale(m, region);
  EXPECT_EQ(s.first_half, static_cast<float>(0.0172 / d));
  EXPECT_EQ(s.second_half, s.first_half);

  // A region of width 0 has no cells, so its mean is 0 / 0 and the NaN carries through to the
  // scale.
  EXPECT_TRUE(std::isnan(RegionContrastScale(m, Rect{0, 0, 0, 3}).first_half));
}

TEST(LeastSquaresLightingFitTest, GainsBringMeansTo130AndDeviationsTo15) {
  // Left half constant 130, right half constant 65: deviations 0, gains 1
  // and 2.
  Matrix<float> m = Constant(Rect{-3, -1, 10, 5}, 0.0f);
  for (int32_t r = -1; r <= 3; ++r) {
    // Columns -3..1 are the left five of ten. With deviation 0 the gain reduces to 130 / mean: 130
    // / 130 = 1 and 130 / 65 = 2.
    for (int32_t c = -3; c <= 6; ++c) m(r, c) = c < 2 ? 130.0f : 65.0f;
  }
  const LightingScales flat = LeastSquaresLightingFit(m, Rect{-3, -1, 10, 5});
  EXPECT_EQ(flat.first_half, 1.0f);
  EXPECT_EQ(flat.second_half, 2.0f);

  // An odd width: the left half has width / 2 columns.
  const Matrix<float> noisy = RandomMatrix(Rect{-3, -5, 20, 16}, 2, 0.0f, 255.0f);
  const Rect region{-1, -3, 9, 7};
  // Models the gain g of one half, the value that minimises (g * mad - 15)^2 + (g * mean - 130)^2.
  // One factor has to serve both targets, so in general neither is met exactly. The spread is the
  // mean absolute deviation, which needs a second pass once the mean is known.
  auto gain = [&](int32_t x0, int32_t x1) {
    float sum = 0.0f;
    for (int32_t r = region.y; r < region.y + region.height; ++r) {
      for (int32_t c = x0; c <= x1; ++c) sum += noisy(r, c);
    }
    const float count = static_cast<float>((x1 - x0 + 1) * region.height);
    const float mean = sum / count;
    float absolute = 0.0f;
    for (int32_t r = region.y; r < region.y + region.height; ++r) {
      for (int32_t c = x0; c <= x1; ++c) absolute += std::fabs(noisy(r, c) - mean);
    }
    const float mad = absolute / count;
    return (mad * 15.0f + mean * 130.0f) / (mad * mad + mean * mean);
  };
  const LightingScales s = LeastSquaresLightingFit(noisy, region);
  // Region columns -1..7 split into 9 / 2 = 4 columns, -1..2, and the remaining five, 3..7.
  EXPECT_EQ(s.first_half, gain(-1, 2));
  EXPECT_EQ(s.second_half, gain(3, 7));

  // A width of 1 gives the left half 1 / 2 = 0 columns, so its means divide by a zero count and no
  // finite gain results.
  const LightingScales empty = LeastSquaresLightingFit(noisy, Rect{0, 0, 1, 4});
  EXPECT_FALSE(std::isfinite(empty.first_half));
}

// Builds a five-tap filter and copies its taps to `taps_out`, which needs room for five floats, so
// that a model can smooth with the same values. The taps sum to 1, which leaves a constant
// unchanged up to rounding. The returned pointer owns the filter.
SharedPtr<FirFilter> SmoothingFilter(float* taps_out) {
  const float taps[5] = {0.0545f, 0.2442f, 0.4026f, 0.2442f, 0.0545f};
  FirFilter5* filter = new FirFilter5();
  for (int k = -2; k <= 2; ++k) {
    filter->tap_origin()[k] = taps[k + 2];
    taps_out[k + 2] = taps[k + 2];
  }
  return SharedPtr<FirFilter>(filter, delete_object<FirFilter5>);
}

TEST(ApplyLocalMeanCorrectionTest, ConstantBecomesZero) {
  float taps[5];
  const SharedPtr<FirFilter> filter = SmoothingFilter(taps);
  Matrix<float> m = Constant(Rect{-3, -3, 12, 12}, 90.0f);
  // 90 + 3 = 93 is divided by its smoothed value 93, and the quotient 1 less the region's mean 1
  // gives 0. The loop below also covers the cells outside the region.
  ApplyLocalMeanCorrection(filter, Rect{-1, -1, 8, 8}, &m);
  for (int32_t r = -3; r <= 8; ++r) {
    for (int32_t c = -3; c <= 8; ++c) EXPECT_NEAR(m(r, c), 0.0f, 1e-6f);
  }
}

TEST(ApplyLocalMeanCorrectionTest, CorrectsTheWholeMatrixThenCentresTheRegion) {
  float taps[5];
  const SharedPtr<FirFilter> filter = SmoothingFilter(taps);
  const Matrix<float> original =
      RandomMatrix(Rect{-3, -5, 15, 13}, 3, 0.0f, 255.0f);
  Matrix<float> m = Matrix<float>::Clone(original);
  const Rect region{0, -2, 7, 6};
  ApplyLocalMeanCorrection(filter, region, &m);

  Matrix<float> offset = Matrix<float>::Clone(original);
  for (int32_t r = offset.row_first(); r <= offset.row_last(); ++r) {
    for (int32_t c = offset.col_first(); c <= offset.col_last(); ++c) {
      // The offset of 3 comes before the smoothing, so the divisor stays near 3 or above even
      // where the input is 0.
      offset(r, c) += 3.0f;
    }
  }
  const Matrix<float> local = SmoothCopyBorderModel(offset, taps);
  float sum = 0.0f;
  for (int32_t r = region.y; r < region.y + region.height; ++r) {
    for (int32_t c = region.x; c < region.x + region.width; ++c) {
      sum += offset(r, c) / local(r, c);
    }
  }
  const float mean = sum / 42.0f;
  for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
    for (int32_t c = m.col_first(); c <= m.col_last(); ++c) {
      // The 7 x 6 region only supplies the mean; it is subtracted from every cell of the matrix,
      // inside the region or not.
      ASSERT_EQ(m(r, c), offset(r, c) / local(r, c) - mean)
          << "(" << r << ", " << c << ")";
    }
  }

  Matrix<float> empty = Matrix<float>::Clone(original);
  // An empty region has the mean 0 / 0 = NaN, and subtracting it reaches even the corner cell.
  ApplyLocalMeanCorrection(filter, Rect{0, 0, 0, 0}, &empty);
  EXPECT_TRUE(std::isnan(empty(-5, -3)));
}

TEST(IsInSecondHalfTest, SplitsOnTheQuarterResolutionCentre) {
  struct Case {
    proto::LightingCorrectionMethod method;
    Point point;
    bool second;
  };
  const Rect window{0, 0, 32, 32};  // centre 15, 15 / 4 = 3
  // The window is in full-resolution coordinates, the point in quarter-resolution ones. Coordinate
  // 3 equals the centre and stays in the first half; 4 is the first of the second. In the split
  // cases the other coordinate would give the opposite answer, so testing the wrong axis fails.
  const Case cases[] = {
      {proto::NO_CORRECTION, {9, 9}, false},
      {proto::GLOBAL_CORRECTION_2, {9, 9}, false},
      {proto::LEFT_RIGHT_CORRECTION, {3, 9}, false},
      {proto::LEFT_RIGHT_CORRECTION, {4, 0}, true},
      {proto::TOP_BOTTOM_CORRECTION, {9, 3}, false},
      {proto::TOP_BOTTOM_CORRECTION, {0, 4}, true},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(LightingCorrection::IsInSecondHalf(test.method, window,
                                                 test.point),
              test.second)
        << test.method << " " << test.point.x << "," << test.point.y;
  }
  // Window {x -9, width 4}: centre (-18 + 3) / 2 = -7, -7 / 4 = -1.
  EXPECT_FALSE(LightingCorrection::IsInSecondHalf(
      proto::LEFT_RIGHT_CORRECTION, Rect{-9, 0, 4, 4}, Point{-1, 0}));
  // Both divisions truncate toward zero. Rounding down would give -8 and then -2, which would put
  // point -1 in the second half.
  EXPECT_TRUE(LightingCorrection::IsInSecondHalf(
      proto::LEFT_RIGHT_CORRECTION, Rect{-9, 0, 4, 4}, Point{0, 0}));
}

TEST(IsInSecondHalfDeathTest, OtherMethodsAreFatal) {
  for (int method : {4, 5, 99}) {
    // EXPECT_EXIT runs the call in a child process, so the loop goes on after the fatal log has
    // ended that child.
    EXPECT_EXIT(LightingCorrection::IsInSecondHalf(
                    static_cast<proto::LightingCorrectionMethod>(method),
                    Rect{0, 0, 32, 32}, Point{4, 4}),
                ::testing::ExitedWithCode(1),
                LogLinePattern("lighting_correction.cc",
                               ": correction_method is " +
                                   std::to_string(method)) +
                    "\n");
  }
}

}  // namespace
}  // namespace velmorra
