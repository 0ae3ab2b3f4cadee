/*
 * Holds the scaler to slow reference code, comparing floats without a tolerance except in one
 * hand-computed sample. ScaleModel smooths the whole input and then samples it pixel by pixel, and
 * Scale must reproduce it for the listed rectangles and factors. Smoothing once with
 * SmoothForScale and resampling with ScaleSmoothed must in turn reproduce Scale, and the paired
 * row kernels must reproduce BilinearRow. The other tests work out sample positions by hand, cover
 * factor 1, and expect factors outside the open range to end the process.
 */
#include "core/image_transformation/image_scaler/image_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/image_transformation/filter/five_tap_kernels.h"
#include "gtest/gtest.h"
#include "testing/image_models.h"
#include "testing/log_capture.h"
#include "testing/matrix_testing.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using ::velmorra::testing::LogLinePattern;
using ::velmorra::testing::RandomMatrix;
using ::velmorra::testing::SameBits;
using ::velmorra::testing::SmoothCopyBorderModel;

// The scaled matrix from the formulas: smoothing with copied border, then
// bilinear sampling at i / factor with both neighbours kept inside the
// input, the first weight and the sum in double precision.
Matrix<float> ScaleModel(const Matrix<float>& input, const float* taps,
                         float factor, const Rect& out) {
  const Matrix<float> smoothed = SmoothCopyBorderModel(input, taps);
  // The position is i times a rounded reciprocal, as in CoordinateTable. Dividing i by the factor
  // could round differently, and near a whole number that would move floor to another neighbour.
  const float q = 1.0f / factor;
  auto axis = [&](int32_t i, int32_t first, int32_t last, int32_t* i0,
                  int32_t* i1, float* f) {
    const float p = static_cast<float>(i) * q;
    const int32_t index = static_cast<int32_t>(std::floor(p));
    *f = p - static_cast<float>(index);
    *i0 = std::clamp(index, first, last);
    *i1 = std::clamp(index + 1, first, last);
  };
  Matrix<float> result(out);
  for (int32_t r = out.y; r < out.y + out.height; ++r) {
    int32_t iy0, iy1;
    float fy;
    axis(r, input.row_first(), input.row_last(), &iy0, &iy1, &fy);
    for (int32_t c = out.x; c < out.x + out.width; ++c) {
      int32_t ix0, ix1;
      float fx;
      axis(c, input.col_first(), input.col_last(), &ix0, &ix1, &fx);
      // The order and width of these operations decide the last bit, so they must stay in step
      // with the kernels: fx * fy - fx is single precision, the rest of this weight double. For fx
      // = 0.5 and fy = 0.25 the four weights are 0.375, 0.375, 0.125 and 0.125, which add up to 1.
      const double w00 = static_cast<double>(fx * fy - fx) + 1.0 - fy;
      const double sum = w00 * smoothed(iy0, ix0) +
                         static_cast<double>((fx - fx * fy) * smoothed(iy0, ix1)) +
                         static_cast<double>((fy - fx * fy) * smoothed(iy1, ix0)) +
                         static_cast<double>(fx * fy * smoothed(iy1, ix1));
      // The sum is rounded to single precision just once, here.
      result(r, c) = static_cast<float>(sum);
    }
  }
  return result;
}

// The input rectangle as x, y, width, height, and the factor it is scaled by.
struct ScaleCase {
  Rect rect;
  float factor;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScaleCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ScaleCase& test, std::ostream* out) {
  *out << "rect {" << test.rect.x << ", " << test.rect.y << ", "
       << test.rect.width << ", " << test.rect.height << "} factor "
       << test.factor;
}

// The parameterised cases are registered as Factors/ScaleTest, which is why the plain TEST cases
// below can share the suite name.
class ScaleTest : public ::testing::TestWithParam<ScaleCase> {};

// 1.5 and 0.75 from 0 and from odd numbers below zero; 1.55 and 0.875 on
// ranges where i / factor rounds a step outside the input at the first and
// the last row and column; the factors just inside the limits; inputs too
// small for the smoothing's valid region, down to one element.
INSTANTIATE_TEST_SUITE_P(
    Factors, ScaleTest,
    ::testing::Values(ScaleCase{{0, 0, 100, 30}, 1.5f},
                      ScaleCase{{0, 0, 100, 30}, 0.75f},
                      ScaleCase{{-3, -5, 100, 61}, 1.5f},
                      ScaleCase{{-3, -5, 100, 61}, 0.75f},
                      ScaleCase{{-20, -20, 41, 41}, 1.55f},
                      ScaleCase{{-24, -24, 49, 49}, 0.875f},
                      ScaleCase{{-7, 3, 37, 29}, 0.5001f},
                      ScaleCase{{-7, 3, 37, 29}, 1.9999f},
                      ScaleCase{{0, 0, 1, 1}, 1.5f},
                      ScaleCase{{-1, -1, 3, 2}, 1.9f},
                      ScaleCase{{-5, 7, 4, 5}, 0.6f},
                      ScaleCase{{-9, -9, 6, 6}, 1.3f}));

TEST_P(ScaleTest, MatchesTheModelOverScaleRect) {
  const ScaleCase& test = GetParam();
  const Matrix<float> input = RandomMatrix(test.rect, 7, -100.0f, 300.0f);
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  // Scale leaves the output's rectangle as it is and fills just that range, so the caller has to
  // size it first.
  Matrix<float> output(scale_rect(test.rect, test.factor));
  pair.Scale(input, &output, test.factor);
  // Equality holds only while the pair's scaling filter uses the taps in kLowPassKernels[1].
  const Matrix<float> expected =
      ScaleModel(input, kLowPassKernels[1], test.factor, output.rect());
  for (int32_t r = output.row_first(); r <= output.row_last(); ++r) {
    for (int32_t c = output.col_first(); c <= output.col_last(); ++c) {
      ASSERT_EQ(output(r, c), expected(r, c)) << "(" << r << ", " << c << ")";
    }
  }
}

// One smoothing serving several factors gives Scale's values bit for bit,
// also for outputs reaching a step outside the input.
TEST_P(ScaleTest, ScaleSmoothedEqualsScale) {
  const ScaleCase& test = GetParam();
  const Matrix<float> input = RandomMatrix(test.rect, 9, -100.0f, 300.0f);
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  Matrix<float> smoothed;
  // SmoothForScale allocates the matrix itself, with one repeated column on each side, and both
  // factors below read it unchanged.
  pair.SmoothForScale(input, &smoothed);
  // The second factor is close to the inverse, so most cases are both enlarged and reduced: 1.5 is
  // followed by about 0.666.
  for (const float factor : {test.factor, 1.0f / test.factor * 0.999f}) {
    // ScaleSmoothed is fatal for these factors. The case 1.9999 needs the skip, as its second
    // factor is about 0.4995.
    if (!(factor > 0.5f && factor < 2.0f) || factor == 1.0f) continue;
    Rect rect = scale_rect(test.rect, factor);
    // One more row and column on each side makes the clamping matter. With input columns 0..99 and
    // factor 1.5, column -1 samples -0.667 and reads column 0 twice, while column 149 samples
    // 99.33 and reads column 99 twice.
    rect = Rect{rect.x - 1, rect.y - 1, rect.width + 2, rect.height + 2};
    Matrix<float> expected(rect);
    Matrix<float> output(rect);
    pair.Scale(input, &expected, factor);
    pair.ScaleSmoothed(smoothed, &output, factor);
    for (int32_t r = output.row_first(); r <= output.row_last(); ++r) {
      for (int32_t c = output.col_first(); c <= output.col_last(); ++c) {
        ASSERT_TRUE(SameBits(output(r, c), expected(r, c)))
            << factor << " (" << r << ", " << c << ")";
      }
    }
  }
}

TEST(ScaleTest, SamplesAtIOverTheFactor) {
  // Factor 1.5 on columns 0..99 gives columns 0..148; column 148 samples
  // 98.667 and column 3 exactly 2, so rows 0, 3, 6 ... at column 3 are the
  // smoothed input at row 2r/3, column 2.
  const Matrix<float> input =
      RandomMatrix(Rect{0, 0, 100, 100}, 8, 0.0f, 255.0f);
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  Matrix<float> output(scale_rect(input.rect(), 1.5f));
  // Column 149 would sample 99.33, beyond the last input column 99, so 148 is the last one.
  ASSERT_EQ(output.rect(), (Rect{0, 0, 149, 149}));
  pair.Scale(input, &output, 1.5f);
  const Matrix<float> smoothed =
      SmoothCopyBorderModel(input, kLowPassKernels[1]);
  // At multiples of 3 the rounded product is a whole number, so both fractions are 0 and exact
  // equality can be asked for. The last one, 147, samples row 98.
  for (int32_t r = 0; r <= 147; r += 3) {
    EXPECT_EQ(output(r, 3), smoothed(2 * r / 3, 2)) << r;
  }
  // Column 148 lies two thirds of the way from column 98 to 99.
  const float mixed =
      smoothed(0, 98) + (smoothed(0, 99) - smoothed(0, 98)) * (2.0f / 3.0f);
  // A tolerance is needed because a single-precision position near 98 keeps fewer fraction bits
  // than 2/3 does, and the mix is computed in another form.
  EXPECT_NEAR(output(0, 148), mixed, 1e-3f);
}

TEST(ScaleTest, FactorOneIsTheSmoothingAlone) {
  const Matrix<float> input =
      RandomMatrix(Rect{-3, -5, 21, 17}, 9, -100.0f, 300.0f);
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  Matrix<float> output(input.rect());
  // Factor 1 goes straight to the scaling filter's Apply, with no resampling, so the output takes
  // the input's rectangle.
  pair.Scale(input, &output, 1.0f);
  const Matrix<float> expected =
      SmoothCopyBorderModel(input, kLowPassKernels[1]);
  for (int32_t r = output.row_first(); r <= output.row_last(); ++r) {
    for (int32_t c = output.col_first(); c <= output.col_last(); ++c) {
      ASSERT_EQ(output(r, c), expected(r, c)) << "(" << r << ", " << c << ")";
    }
  }
}

TEST(BilinearRowTest, VectorisedFormsGiveTheReferenceBits) {
  // Rows of 65 values, element -1 included, as Scale stores its smoothed
  // rows; pair bases from -1 to the last pair, in any order, and fractions
  // that include 0.
  std::mt19937 generator(5);
  std::uniform_real_distribution<float> value(-300.0f, 300.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // Both bounds are inclusive. Base 62 pairs with element 63, the last of the 65 stored values
  // once element -1 is counted.
  std::uniform_int_distribution<int32_t> column(-1, 62);
  std::vector<float> top_storage(65), bottom_storage(65);
  for (float& v : top_storage) v = value(generator);
  for (float& v : bottom_storage) v = value(generator);
  const float* top = top_storage.data() + 1;
  const float* bottom = bottom_storage.data() + 1;
  // Every paired form, the plain one included.
  for (const FiveTapKernels* form : FiveTapKernelsRunnableHere()) {
    // Counts on and beside multiples of 4 and 8 make a form that works in blocks run its remainder
    // as well.
    for (int32_t count : {1, 3, 4, 7, 8, 33}) {
      std::vector<int32_t> first(count), second(count);
      std::vector<float> fx(count);
      for (int32_t k = 0; k < count; ++k) {
        first[k] = column(generator);
        // The paired forms take no second index and imply first + 1, so the reference has to be
        // given the same neighbours.
        second[k] = first[k] + 1;
        fx[k] = k % 5 == 0 ? 0.0f : unit(generator);
      }
      for (float fy : {0.0f, unit(generator), unit(generator)}) {
        std::vector<float> plain(count), vectorised(count);
        BilinearRow(top, bottom, fy, first.data(), second.data(), fx.data(),
                    count, plain.data());
        form->bilinear_row(top, bottom, fy, first.data(), fx.data(), count,
                           vectorised.data());
        ASSERT_TRUE(SameBits(plain, vectorised))
            << form->name << " count " << count << " fy " << fy;
      }
    }
  }
}

// CheckScaleFactor runs before Scale looks at either matrix, so the factor alone decides the
// outcome. The upper limit is tested first, and since NaN < 2 is false, NaN is reported there.
TEST(ScaleDeathTest, FactorsOutsideTheOpenRangeAreFatal) {
  struct Case {
    float factor;
    std::string text;
  };
  const Case cases[] = {
      {2.5f, "Check failed: scale_factor<2.0f 2.5<2"},
      {2.0f, "Check failed: scale_factor<2.0f 2<2"},
      {3.0f, "Check failed: scale_factor<2.0f 3<2"},
      {0.5f, "Check failed: scale_factor>0.5f 0.5>0.5"},
      {0.4f, "Check failed: scale_factor>0.5f 0.4>0.5"},
      {std::numeric_limits<float>::quiet_NaN(),
       "Check failed: scale_factor<2.0f nan<2"},
  };
  const Matrix<float> input = RandomMatrix(Rect{0, 0, 8, 8}, 10, 0.0f, 1.0f);
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  for (const Case& test : cases) {
    // The statement runs in a child process, which must exit with code 1 and write the matching
    // line to stderr.
    EXPECT_EXIT(
        {
          Matrix<float> output(Rect{0, 0, 8, 8});
          pair.Scale(input, &output, test.factor);
        },
        ::testing::ExitedWithCode(1),
        LogLinePattern("image_scaler.cc", test.text) + "\n")
        << test.factor;
  }
}

}  // namespace
}  // namespace velmorra
