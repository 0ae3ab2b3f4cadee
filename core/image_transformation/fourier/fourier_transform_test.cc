/*
 * Checks the two-dimensional transforms, the radix-2 row routines and the plan that chooses
 * between row methods, with FFTW as the yardstick. Most transform cases run on a block set inside
 * two larger parent matrices, so the tests can verify both the values in the block and that the
 * surrounding markers survive. Further tests cover sides that must come back unchanged, a plan
 * above 2048 with its unscaled inverse, and argument combinations that must end the process. The
 * transforms work in place, so inputs are copied out before a call whenever they are needed later.
 */
#include "core/image_transformation/fourier/fourier_transform.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using ::velmorra::testing::LogLinePattern;
using ::velmorra::testing::SameBits;

// A side x side block at (first_row, first_column) of two parents that
// reach past it on every side, the real and the imaginary parent with
// different ranges and strides. The block holds random values, the rest of
// each parent distinct marker values.
struct ComplexBlock {
  // The parents cover the block and its margins; the two matrices below are set to the block's
  // region of them, and the transforms receive those.
  Matrix<float> re_parent;
  Matrix<float> im_parent;
  Matrix<float> re;
  Matrix<float> im;
};

ComplexBlock MakeBlock(int32_t side, int32_t first_row, int32_t first_column,
                       uint32_t seed) {
  ComplexBlock block;
  // A Rect is first column, first row, width, height. The real parent leaves 3 columns on the left
  // and 2 on the right, with 2 rows above and below; the imaginary one leaves 1 and 8 columns,
  // with 5 rows above and 1 below. Using one matrix's origin or stride for the other would
  // therefore hit wrong elements.
  block.re_parent.Allocate(
      Rect{first_column - 3, first_row - 2, side + 5, side + 4});
  block.im_parent.Allocate(
      Rect{first_column - 1, first_row - 5, side + 9, side + 6});
  const Rect rect{first_column, first_row, side, side};
  block.re.RegionView(block.re_parent, rect);
  block.im.RegionView(block.im_parent, rect);
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // Markers count up by one from 1001 and run on into the second parent, so no two are equal and
  // none can be mistaken for a block value, which lies between −1 and 1.
  float marker = 1000.0f;
  for (Matrix<float>* parent : {&block.re_parent, &block.im_parent}) {
    for (int32_t r = parent->row_first(); r <= parent->row_last(); ++r) {
      for (int32_t c = parent->col_first(); c <= parent->col_last(); ++c) {
        const bool inside = r >= first_row && r < first_row + side &&
                            c >= first_column && c < first_column + side;
        (*parent)(r, c) = inside ? value(generator) : (marker += 1.0f);
      }
    }
  }
  return block;
}

// The elements of a side x side block, row by row.
std::vector<float> Elements(const Matrix<float>& m, int32_t side) {
  // The result is packed row-major whatever the matrix's stride, which is the layout Fftw2D
  // expects.
  std::vector<float> elements;
  for (int32_t r = m.row_first(); r < m.row_first() + side; ++r) {
    for (int32_t c = m.col_first(); c < m.col_first() + side; ++c) {
      elements.push_back(m(r, c));
    }
  }
  return elements;
}


// Every element of `after` outside the block equals `before`'s.
bool OutsideUnchanged(const Matrix<float>& before, const Matrix<float>& after,
                      const Matrix<float>& block) {
  // The loops follow the first matrix's ranges, so the second must cover the same rows and
  // columns.
  for (int32_t r = before.row_first(); r <= before.row_last(); ++r) {
    for (int32_t c = before.col_first(); c <= before.col_last(); ++c) {
      const bool inside = r >= block.row_first() && r <= block.row_last() &&
                          c >= block.col_first() && c <= block.col_last();
      // Comparing the four bytes of each float also notices a change that == would miss, such as 0
      // turning into −0.
      if (!inside && std::memcmp(&before(r, c), &after(r, c), 4) != 0) {
        return false;
      }
    }
  }
  return true;
}

// FFTW's two-dimensional transform of a row-major side x side pair.
void Fftw2D(int32_t side, int sign, double divisor, std::vector<float>* re,
            std::vector<float>* im) {
  // One factor is widened before the multiplication so that the product is computed in size_t, not
  // in 32 bits.
  const size_t count = static_cast<size_t>(side) * side;
  fftwf_complex* buffer = fftwf_alloc_complex(count);
  fftwf_plan plan =
      fftwf_plan_dft_2d(side, side, buffer, buffer, sign, FFTW_ESTIMATE);
  for (size_t k = 0; k < count; ++k) {
    buffer[k][0] = (*re)[k];
    buffer[k][1] = (*im)[k];
  }
  fftwf_execute(plan);
  // The results replace the input vectors, so a second call with the opposite sign continues from
  // the first call's output.
  for (size_t k = 0; k < count; ++k) {
    (*re)[k] = static_cast<float>(buffer[k][0] / divisor);
    (*im)[k] = static_cast<float>(buffer[k][1] / divisor);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(buffer);
}

// The element count comes from the first vector; the other three must be at least as long.
double RelativeError(const std::vector<float>& re, const std::vector<float>& im,
                     const std::vector<float>& expected_re,
                     const std::vector<float>& expected_im) {
  double error = 0.0, norm = 0.0;
  for (size_t k = 0; k < re.size(); ++k) {
    const double dr = double{re[k]} - expected_re[k];
    const double di = double{im[k]} - expected_im[k];
    error += dr * dr + di * di;
    norm += double{expected_re[k]} * expected_re[k] +
            double{expected_im[k]} * expected_im[k];
  }
  return std::sqrt(error / norm);
}

// The bound is relative to the norm of the expected values, so it also suits unscaled results
// whose elements are large.
constexpr double kTolerance = 1e-5;

TEST(FourierTransformPlanTest, TablesOnlyAbove2048) {
  // Order 11 is size 2048, the largest plan without tables; order 12 below is the first with them.
  for (int32_t order : {0, 1, 6, 11}) {
    const FourierTransform plan(order);
    EXPECT_EQ(plan.size(), 1 << order);
    EXPECT_TRUE(plan.tables().is_null()) << order;
  }
  const FourierTransform plan(12);
  EXPECT_EQ(plan.size(), 4096);
  ASSERT_FALSE(plan.tables().is_null());
  const FourierTwiddleTables& tables = *plan.tables();
  EXPECT_EQ(tables.size, 4096);
  EXPECT_EQ(tables.half, 2048);
  EXPECT_EQ(tables.order, 12);
  // 2 · 2048 / 4096 = 1, so the first stage steps through the tables one entry at a time.
  EXPECT_EQ(tables.stride, 1);
  for (int32_t i = 0; i < 2048; ++i) {
    const double angle = i * (6.283185307179586 / 4096);
    // Compared exactly, as the tables are sines and cosines computed in double and rounded to
    // float.
    ASSERT_EQ(tables.sine[i], static_cast<float>(std::sin(angle))) << i;
    ASSERT_EQ(tables.cosine[i], static_cast<float>(std::cos(angle))) << i;
  }
  EXPECT_EQ(tables.sine[0], 0.0f);
  EXPECT_EQ(tables.cosine[0], 1.0f);

  const FourierTransform copy = plan;
  // Copying a plan shares its tables instead of rebuilding them, hence the same pointer and a
  // count of two owners.
  EXPECT_EQ(copy.tables().get(), plan.tables().get());
  EXPECT_EQ(plan.tables().use_count(), 2u);
}

// Side and order are separate because a plan without tables takes its row length from the block.
struct TransformCase {
  int32_t side;
  int32_t order;
};

class FourierTransform2DTest : public ::testing::TestWithParam<TransformCase> {
};

// Up to 2048 the plan only selects the fixed-size path; the rows are as long
// as the block is wide, whatever the plan's size (the tracker's plans are
// half the side).
TEST_P(FourierTransform2DTest, MatchesFftwInsideTheBlockAndTouchesNothingElse) {
  const TransformCase test_case = GetParam();
  const int32_t side = test_case.side;
  const FourierTransform plan(test_case.order);
  // The block starts at row −3 and column 5, so code that assumed an origin of zero would fail.
  ComplexBlock block = MakeBlock(side, -3, 5, static_cast<uint32_t>(side));
  // Taken before the transform; the clones need storage of their own for the later comparison to
  // mean anything.
  const Matrix<float> re_before = Matrix<float>::Clone(block.re_parent);
  const Matrix<float> im_before = Matrix<float>::Clone(block.im_parent);
  const std::vector<float> input_re = Elements(block.re, side);
  const std::vector<float> input_im = Elements(block.im, side);
  std::vector<float> expected_re = input_re, expected_im = input_im;

  plan.Transform2D(block.re, block.im);
  Fftw2D(side, FFTW_FORWARD, 1.0, &expected_re, &expected_im);
  EXPECT_LT(RelativeError(Elements(block.re, side), Elements(block.im, side),
                          expected_re, expected_im),
            kTolerance);
  EXPECT_TRUE(OutsideUnchanged(re_before, block.re_parent, block.re));
  EXPECT_TRUE(OutsideUnchanged(im_before, block.im_parent, block.im));

  // The inverse of FFTW's result, each row pass carrying 1/side.
  Fftw2D(side, FFTW_BACKWARD, static_cast<double>(side) * side, &expected_re, &expected_im);
  // Runs on the forward result left in the block. The expected values likewise continue from
  // FFTW's forward output, with both passes' factors combined in the divisor side².
  plan.ScaledTransform2D(block.re, block.im);
  EXPECT_LT(RelativeError(Elements(block.re, side), Elements(block.im, side),
                          expected_re, expected_im),
            kTolerance);
  // With 1/side² included, forward followed by inverse must return the original block.
  EXPECT_LT(RelativeError(Elements(block.re, side), Elements(block.im, side),
                          input_re, input_im),
            kTolerance);
  EXPECT_TRUE(OutsideUnchanged(re_before, block.re_parent, block.re));
  EXPECT_TRUE(OutsideUnchanged(im_before, block.im_parent, block.im));
}

// The plan sizes include the side itself, half the side and, for 64 with order 11, 2048. Side 2
// with order 0 has a plan of size 1, which has no row transform of its own length.
INSTANTIATE_TEST_SUITE_P(
    PowerOfTwoSides, FourierTransform2DTest,
    ::testing::Values(TransformCase{2, 0}, TransformCase{2, 1},
                      TransformCase{4, 1}, TransformCase{8, 2},
                      TransformCase{8, 3}, TransformCase{16, 3},
                      TransformCase{32, 4}, TransformCase{64, 5},
                      TransformCase{64, 6}, TransformCase{64, 11}));

TEST(FourierTransformUnchangedTest, SidesWithoutARowTransformComeBackUnchanged) {
  // Sides 0 and 1 are below the smallest row length, and 3, 6 and 12 are not powers of two. The
  // orders vary to show that the plan's size does not rescue such a side.
  const TransformCase kCases[] = {{0, 3}, {1, 0}, {1, 5}, {6, 2}, {12, 4},
                                  {3, 11}};
  for (const TransformCase& test_case : kCases) {
    const FourierTransform plan(test_case.order);
    ComplexBlock block = MakeBlock(test_case.side, 2, -4, 9);
    const Matrix<float> re_before = Matrix<float>::Clone(block.re_parent);
    const Matrix<float> im_before = Matrix<float>::Clone(block.im_parent);
    plan.Transform2D(block.re, block.im);
    // Whole parents are compared, so this covers the block and its margins together.
    EXPECT_TRUE(SameBits(block.re_parent, re_before)) << test_case.side;
    EXPECT_TRUE(SameBits(block.im_parent, im_before)) << test_case.side;
    plan.ScaledTransform2D(block.re, block.im);
    EXPECT_TRUE(SameBits(block.re_parent, re_before)) << test_case.side;
    EXPECT_TRUE(SameBits(block.im_parent, im_before)) << test_case.side;
  }
}

class FftGenericTest : public ::testing::TestWithParam<int32_t> {};

// Calls the radix-2 routines directly, so small sizes that a FourierTransform would hand to the
// fixed-size routines are tested here too.
TEST_P(FftGenericTest, MatchesFftwWithoutScale) {
  const int32_t order = GetParam();
  const FourierTwiddleTables tables(order);
  const int32_t n = tables.size;
  std::mt19937 generator(order);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> re(n), im(n);
  for (int32_t k = 0; k < n; ++k) {
    re[k] = value(generator);
    im[k] = value(generator);
  }
  // Both directions start from the same input, so fresh copies are made each time for the in-place
  // call.
  for (int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
    std::vector<float> expected_re = re, expected_im = im;
    std::vector<float> actual_re = re, actual_im = im;
    fftwf_complex* buffer = fftwf_alloc_complex(n);
    fftwf_plan plan = fftwf_plan_dft_1d(n, buffer, buffer, sign, FFTW_ESTIMATE);
    for (int32_t k = 0; k < n; ++k) {
      buffer[k][0] = re[k];
      buffer[k][1] = im[k];
    }
    fftwf_execute(plan);
    for (int32_t k = 0; k < n; ++k) {
      // FFTW's output is taken without a divisor because neither radix-2 direction scales its
      // result.
      expected_re[k] = buffer[k][0];
      expected_im[k] = buffer[k][1];
    }
    fftwf_destroy_plan(plan);
    fftwf_free(buffer);
    if (sign == FFTW_FORWARD) {
      ForwardFftGeneric(tables, actual_re.data(), actual_im.data());
    } else {
      InverseFftGeneric(tables, actual_re.data(), actual_im.data());
    }
    EXPECT_LT(RelativeError(actual_re, actual_im, expected_re, expected_im),
              kTolerance)
        << sign;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, FftGenericTest,
                         ::testing::Values(1, 2, 5, 11, 12, 13));

// The only plan above 2048 that a test can afford: a 4096 x 4096 block,
// 64 MB per matrix. Several seconds under emulation.
TEST(FourierTransformLargePlanTest, TransformsWholeRowsAndCarriesNoScale) {
  // Must equal the plan's size, 2^12: with tables present, any other side is fatal.
  constexpr int32_t kSide = 4096;
  const FourierTransform plan(12);
  Matrix<float> re(Rect{0, 0, kSide, kSide});
  Matrix<float> im(Rect{0, 0, kSide, kSide});
  std::mt19937 generator(12);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (int32_t r = 0; r < kSide; ++r) {
    for (int32_t c = 0; c < kSide; ++c) {
      re(r, c) = value(generator);
      im(r, c) = value(generator);
    }
  }
  // Saved now because both transforms overwrite the matrices and the round trip is compared with
  // this input.
  const std::vector<float> input_re = Elements(re, kSide);
  const std::vector<float> input_im = Elements(im, kSide);
  std::vector<float> expected_re = input_re, expected_im = input_im;
  Fftw2D(kSide, FFTW_FORWARD, 1.0, &expected_re, &expected_im);
  plan.Transform2D(re, im);
  EXPECT_LT(RelativeError(Elements(re, kSide), Elements(im, kSide),
                          expected_re, expected_im),
            kTolerance);

  // Applied to the forward result, so without any scaling the input comes back multiplied by
  // 4096².
  plan.ScaledTransform2D(re, im);
  std::vector<float> scaled_re = input_re, scaled_im = input_im;
  for (size_t k = 0; k < scaled_re.size(); ++k) {
    // The factor is 2^24 = 16777216, a power of two that float holds exactly, so scaling the
    // expected values adds no rounding error.
    scaled_re[k] *= float{kSide} * kSide;
    scaled_im[k] *= float{kSide} * kSide;
  }
  EXPECT_LT(RelativeError(Elements(re, kSide), Elements(im, kSide), scaled_re,
                          scaled_im),
            kTolerance);
}

// EXPECT_EXIT runs each statement in a child process, which lets one test check several fatal
// calls. The patterns include the failing operands.
TEST(FourierTransformDeathTest, OrdersOutsideZeroToThirtyAreFatal) {
  EXPECT_EXIT(FourierTransform(-1), ::testing::ExitedWithCode(1),
              LogLinePattern("fourier_transform.cc", "Check failed: order>=0 -1>=0"));
  EXPECT_EXIT(FourierTransform(31), ::testing::ExitedWithCode(1),
              LogLinePattern("fourier_transform.cc", "Check failed: order<=30 31<=30"));
}

// Each of these would walk or swap past the rows of a matrix.
TEST(FourierTransformDeathTest, BlocksThatBreakTheLimitsAreFatal) {
  // The small plan has size 8 and no tables, the large one size 4096 with tables; the limit on the
  // side applies to the latter.
  const FourierTransform small_plan(3);
  const FourierTransform large_plan(12);
  // Eight columns by four rows, with an imaginary matrix of equal ranges, so that squareness is
  // the one condition broken.
  const Matrix<float> wide(Rect{0, 0, 8, 4});
  const Matrix<float> wide_im(Rect{0, 0, 8, 4});
  const Matrix<float> square(Rect{0, 0, 8, 8});
  // The same size as the square matrix but starting one column later: equal dimensions are not
  // enough, the ranges must match.
  const Matrix<float> shifted(Rect{1, 0, 8, 8});
  const Matrix<float> square_im(Rect{0, 0, 8, 8});
  for (bool forward : {true, false}) {
    const auto run = [&](const FourierTransform& plan, const Matrix<float>& re,
                         const Matrix<float>& im) {
      if (forward) {
        plan.Transform2D(re, im);
      } else {
        plan.ScaledTransform2D(re, im);
      }
    };
    EXPECT_EXIT(run(small_plan, wide, wide_im), ::testing::ExitedWithCode(1),
                LogLinePattern("fourier_transform.cc",
                               "Check failed: re.width()==re.height() 8==4"));
    EXPECT_EXIT(run(small_plan, square, shifted), ::testing::ExitedWithCode(1),
                LogLinePattern("fourier_transform.cc",
                               "Check failed: im.rect() == re.rect()"));
    // The matrices are square and have matching ranges, so the call passes the first two checks
    // and stops at the comparison of side 8 with size 4096.
    EXPECT_EXIT(run(large_plan, square, square_im),
                ::testing::ExitedWithCode(1),
                LogLinePattern("fourier_transform.cc",
                               "Check failed: side==size_ 8==4096"));
  }
}

}  // namespace
}  // namespace velmorra
