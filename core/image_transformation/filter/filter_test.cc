/*
 * Tests FIR filtering, 2:1 halving, bilinear upsampling and rotated patch extraction by comparing
 * their output, element by element, with slow models written out from the formulas. A typical test
 * builds an input from a fixed seed, loads asymmetric taps, fills the output with a marker value,
 * runs the filter and then walks the output's own row and column ranges. Matrices carry their
 * origin, so many inputs start below zero or at odd numbers, where flooring and parity matter.
 * Many comparisons are exact, which ties the models to the same order of float operations as the
 * code under test. The patch model builds on the halving model, and the halving rectangle model is
 * itself checked against a table first.
 */
#include "core/image_transformation/filter/filter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "core/general/cpu_features.h"
#include "gtest/gtest.h"
#include "testing/image_models.h"
#include "testing/log_capture.h"
#include "testing/matrix_testing.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using ::velmorra::testing::ByteModel;
using ::velmorra::testing::DownsampleModel;
using ::velmorra::testing::FiveTermModel;
using ::velmorra::testing::HalvedRectModel;
using ::velmorra::testing::LogLinePattern;
using ::velmorra::testing::RandomByteMatrix;
using ::velmorra::testing::RandomMatrix;
using ::velmorra::testing::SameBits;
using ::velmorra::testing::SmoothCopyBorderModel;

// Marks output elements that were not written. The asymmetric taps are positive and sum to 1, so
// inputs within 50 or 100 of zero cannot filter to this value.
constexpr float kSentinel = 777.0f;

// Asymmetric, so that a reversed kernel shows.
const float kAsymmetricTaps[5] = {0.05f, 0.15f, 0.5f, 0.2f, 0.1f};

// Copies a plain array, indexed from 0, into the filter's taps, which are indexed by tap number
// and may start below zero: for taps -2..2, taps[0] lands at tap_origin()[-2]. The array must hold
// last_tap - first_tap + 1 values. With an empty range nothing is read or written.
void SetTaps(FirFilter* filter, const float* taps) {
  for (int32_t k = filter->first_tap(); k <= filter->last_tap(); ++k) {
    filter->tap_origin()[k] = taps[k - filter->first_tap()];
  }
}

Matrix<float> Filled(const Rect& rect, float value) {
  Matrix<float> m(rect);
  for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
    for (int32_t c = m.col_first(); c <= m.col_last(); ++c) m(r, c) = value;
  }
  return m;
}

// The generic correlation at one position, taps first..last.
float Correlate(const Matrix<float>& input, const std::vector<float>& taps,
                int32_t first, int32_t r, int32_t c, bool along_rows) {
  // The terms are added in single precision from the first tap upward. Callers compare the result
  // exactly, and float addition depends on its order, so reordering this loop can break them.
  float sum = 0.0f;
  for (size_t k = 0; k < taps.size(); ++k) {
    // taps[0] belongs to tap number `first`, so with first = -2 it weighs the sample two places
    // before the position. The kernel is not reversed, as it would be in a convolution.
    const int32_t offset = first + static_cast<int32_t>(k);
    sum += taps[k] * (along_rows ? input(r, c + offset) : input(r + offset, c));
  }
  return sum;
}

// The far edges are exclusive, so {-1, -3, 9, 7} holds columns -1..7 and rows -3..3, and a
// rectangle of zero width or height holds nothing.
bool Contains(const Rect& rect, int32_t r, int32_t c) {
  return r >= rect.y && r < rect.y + rect.height && c >= rect.x &&
         c < rect.x + rect.width;
}

// ---------------------------------------------------------------------------
// Valid and output regions

TEST(FirFilterTest, ValidRegionShrinksByTheTapsAlongTheFilteredAxes) {
  // The origin moves forward by the taps below zero and the far edge moves back by the taps above
  // zero, on the filtered axes alone. An empty result still has its origin moved, which the last
  // three rows pin down.
  struct Case {
    Rect rect;
    int32_t direction, first, last;
    Rect expected;
  };
  // The first row has columns -3..7: taps -2..2 leave -1..5, so x is -1 and the width is 11 - 4 =
  // 7. For taps -3..-1 the start moves by 3, to 0, but the end stays at 7 although position 8
  // would have all its samples. The region never reaches past the input.
  const Case cases[] = {
      {{-3, 5, 11, 9}, kFilterBoth, -2, 2, {-1, 7, 7, 5}},
      {{-3, 5, 11, 9}, kFilterHorizontal, -2, 2, {-1, 5, 7, 9}},
      {{-3, 5, 11, 9}, kFilterVertical, -2, 2, {-3, 7, 11, 5}},
      {{-3, 5, 11, 9}, kFilterHorizontal, 0, 2, {-3, 5, 9, 9}},  // one-sided
      {{-3, 5, 11, 9}, kFilterBoth, -3, -1, {0, 8, 8, 6}},
      {{-3, 5, 11, 9}, kFilterBoth, 0, -1, {-3, 5, 11, 9}},  // no taps
      {{-3, 5, 11, 9}, 7, -2, 2, {-3, 5, 11, 9}},  // unknown direction
      // Smaller than the kernel: empty, never negative.
      {{0, 0, 3, 3}, kFilterBoth, -2, 2, {2, 2, 0, 0}},
      {{4, 1, 1, 9}, kFilterBoth, -2, 2, {6, 3, 0, 5}},
      {{4, 1, 0, 0}, kFilterBoth, -2, 2, {6, 3, 0, 0}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(FirFilter::ValidRegion(test.rect, test.direction, test.first,
                                     test.last),
              test.expected)
        << "rect " << test.rect.x << "," << test.rect.y << " "
        << test.rect.width << "x" << test.rect.height << " direction "
        << test.direction << " taps " << test.first << ".." << test.last;
  }
}

// The other three methods also give values to the border, so their output keeps the input's full
// rectangle.
TEST(FirFilterTest, OutputRegionIsTheValidRegionOnlyForMethodZero) {
  const Rect rect{-3, 5, 11, 9};
  for (int32_t method = 0; method <= 3; ++method) {
    FirFilter filter(-2, 2, method, kFilterBoth);
    const Rect expected = method == 0 ? Rect{-1, 7, 7, 5} : rect;
    EXPECT_EQ(filter.OutputRegion(rect), expected) << "method " << method;
  }
  // A tiny input gives an allocatable empty output.
  FirFilter filter(-2, 2, kBoundaryValidOnly, kFilterBoth);
  // Taps -2..2 need five samples on an axis, and 3x2 has fewer on both, so the region has zero
  // width and height. The matrix must accept that as a valid, empty allocation.
  Matrix<float> output(filter.OutputRegion(Rect{0, 0, 3, 2}));
  EXPECT_TRUE(output.is_valid());
  EXPECT_TRUE(output.empty());
}

// The typed constructors take the codes in their order only: a direction
// for a boundary method, or the other way round, does not compile.
static_assert(std::is_constructible<FirFilter, int32_t, int32_t,
                                    FilterBoundary, FilterPasses>::value,
              "typed codes in order");
// The constructors also accept plain integers, so this holds only while the typed codes do not
// convert to integers by themselves. If they became unscoped enums, the swapped call would compile
// through the integer form and this check would fail.
static_assert(!std::is_constructible<FirFilter, int32_t, int32_t,
                                     FilterPasses, FilterBoundary>::value,
              "swapped typed codes");
static_assert(!std::is_constructible<FirFilter5, FilterPasses>::value,
              "a direction for a boundary method");

// The tap range is lopsided, -1..3, so that first and last exchanged or negated would show.
TEST(FirFilterTest, TypedCodesStoreTheCodesTheyName) {
  const FirFilter filter(-1, 3, FilterBoundary::kReplicate,
                         FilterPasses::kVertical);
  EXPECT_EQ(filter.first_tap(), -1);
  EXPECT_EQ(filter.last_tap(), 3);
  EXPECT_EQ(filter.boundary_method(), kBoundaryReplicate);
  EXPECT_EQ(filter.direction(), kFilterVertical);
  const FirFilter5 five(FilterBoundary::kZero);
  EXPECT_EQ(five.boundary_method(), kBoundaryZero);
  EXPECT_EQ(five.direction(), kFilterBoth);
}

TEST(FirFilterDeathTest, BoundaryMethodOutsideTheFourIsFatal) {
  const Matrix<float> input = RandomMatrix(Rect{0, 0, 8, 8}, 1, 0.0f, 1.0f);
  for (int32_t method : {4, -1}) {
    // Constructed outside the death test, so the constructor has to accept a bad code. The process
    // exits when the code is first acted on, in OutputRegion or in Apply.
    FirFilter filter(-2, 2, method, kFilterBoth);
    const std::string text = ": boundary_method_ is " + std::to_string(method);
    EXPECT_EXIT(filter.OutputRegion(input.rect()),
                ::testing::ExitedWithCode(1),
                LogLinePattern("filter.cc", text) + "\n");
    // Apply fails when it reaches the border.
    EXPECT_EXIT(
        {
          Matrix<float> output(input.rect());
          filter.Apply(input, &output);
        },
        ::testing::ExitedWithCode(1),
        LogLinePattern("filter.cc", text) + "\n");
  }
}

// The float and byte forms are separate overloads, so each needs its own check.
TEST(FirFilterDeathTest, BaseClassHasNoDecimatingPass) {
  FirFilter filter(-2, 2, kBoundaryCopyInput, kFilterBoth);
  const Matrix<float> input = RandomMatrix(Rect{0, 0, 8, 8}, 2, 0.0f, 1.0f);
  // Rows and columns 0..7 halve to 0..3, so this output has the right shape and the exit cannot be
  // blamed on a size mismatch.
  Matrix<float> output(Rect{0, 0, 4, 4});
  EXPECT_EXIT(filter.FilterAndDownsample(input, &output),
              ::testing::ExitedWithCode(1),
              LogLinePattern("filter.cc", "Unimplemented") + "\n");
  const Matrix<uint8_t> bytes = RandomByteMatrix(Rect{0, 0, 8, 8}, 3);
  Matrix<uint8_t> byte_output(Rect{0, 0, 4, 4});
  EXPECT_EXIT(filter.FilterAndDownsample(bytes, &byte_output),
              ::testing::ExitedWithCode(1),
              LogLinePattern("filter.cc", "Unimplemented") + "\n");
}

// ---------------------------------------------------------------------------
// Apply: directions and boundary methods

struct ApplyCase {
  bool five_tap;  // FirFilter5 rather than the generic class
  int32_t method;
  // FirFilter5 is built from the method alone, yet the expected values below still follow this
  // field, so five-tap cases have to say kFilterBoth.
  int32_t direction;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing parameter
// in place of raw bytes. It has to stay in the same namespace as ApplyCase.
void PrintTo(const ApplyCase& test, std::ostream* out) {
  *out << (test.five_tap ? "FirFilter5" : "FirFilter") << " method "
       << test.method << " direction " << test.direction;
}

class FirFilterApplyTest : public ::testing::TestWithParam<ApplyCase> {};

// Each position falls in one of two groups. Inside the valid region the expected value is the
// written-out correlation, whatever the method; outside it the boundary method alone decides.
TEST_P(FirFilterApplyTest, MatchesTheFormulaInsideAndTheMethodOutside) {
  const ApplyCase& test = GetParam();
  // Ranges that start below zero and at odd numbers.
  const Matrix<float> input =
      RandomMatrix(Rect{-3, -5, 13, 11}, 10 + test.method, -50.0f, 50.0f);
  // Held through the base class, so that both kinds of filter go through the same calls from here
  // on.
  std::unique_ptr<FirFilter> filter;
  if (test.five_tap) {
    filter = std::make_unique<FirFilter5>(test.method);
  } else {
    filter = std::make_unique<FirFilter>(-2, 2, test.method, test.direction);
  }
  SetTaps(filter.get(), kAsymmetricTaps);
  const std::vector<float> taps(kAsymmetricTaps, kAsymmetricTaps + 5);

  // Method 0 is given the whole input too, to show the border is kept.
  Matrix<float> output = Filled(input.rect(), kSentinel);
  filter->Apply(input, &output);

  // With both directions the input's columns -3..9 and rows -5..5 leave columns -1..7 and rows
  // -3..3. With one direction the other axis keeps its full range.
  const Rect valid = FirFilter::ValidRegion(input.rect(), test.direction, -2, 2);
  // Computes one filtered value straight from the input. It reads two samples to either side along
  // the filtered axes, so it may be called only for positions in the valid region.
  auto filtered = [&](int32_t r, int32_t c) {
    if (test.direction == kFilterHorizontal) {
      return Correlate(input, taps, -2, r, c, true);
    }
    if (test.direction == kFilterVertical) {
      return Correlate(input, taps, -2, r, c, false);
    }
    // For both directions the row pass comes first: rows r-2..r+2 are each correlated at column c,
    // then the five results are combined down the column. Doing the columns first is equal on
    // paper but can round differently, and the comparison below is by bits.
    float rows[5];
    for (int k = -2; k <= 2; ++k) {
      rows[k + 2] = Correlate(input, taps, -2, r + k, c, true);
    }
    return FiveTermModel(kAsymmetricTaps, rows[0], rows[1], rows[2], rows[3],
                         rows[4]);
  };
  for (int32_t r = input.row_first(); r <= input.row_last(); ++r) {
    for (int32_t c = input.col_first(); c <= input.col_last(); ++c) {
      float expected;
      if (Contains(valid, r, c)) {
        expected = filtered(r, c);
      } else if (test.method == kBoundaryValidOnly) {
        expected = kSentinel;
      } else if (test.method == kBoundaryCopyInput) {
        expected = input(r, c);
      } else if (test.method == kBoundaryZero) {
        expected = 0.0f;
      } else {
        // Replicate takes the filtered value at the nearest valid position, not the nearest raw
        // input sample. With both directions the corner (-5, 9) takes the value of (-3, 7).
        // std::clamp needs a low bound no higher than the high one, which holds because the input
        // is large enough for a non-empty valid region.
        const int32_t rr =
            std::clamp(r, valid.y, valid.y + valid.height - 1);
        const int32_t cc =
            std::clamp(c, valid.x, valid.x + valid.width - 1);
        expected = filtered(rr, cc);
      }
      // An assertion rather than an expectation, so a broken filter reports its first bad position
      // instead of one failure per element.
      ASSERT_TRUE(SameBits(output(r, c), expected))
          << "(" << r << ", " << c << ") " << output(r, c)
          << " != " << expected;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    MethodsAndDirections, FirFilterApplyTest,
    ::testing::Values(ApplyCase{false, 0, kFilterBoth},
                      ApplyCase{false, 1, kFilterBoth},
                      ApplyCase{false, 2, kFilterBoth},
                      ApplyCase{false, 3, kFilterBoth},
                      ApplyCase{false, 1, kFilterHorizontal},
                      ApplyCase{false, 3, kFilterHorizontal},
                      ApplyCase{false, 2, kFilterVertical},
                      ApplyCase{false, 3, kFilterVertical},
                      ApplyCase{true, 0, kFilterBoth},
                      ApplyCase{true, 1, kFilterBoth},
                      ApplyCase{true, 2, kFilterBoth},
                      ApplyCase{true, 3, kFilterBoth}));

// Apply must write the overlap of the valid region and the output, and must neither write outside
// the output nor expect it to match the input's rectangle.
TEST(FirFilterTest, ApplyFiltersOnlyTheValidPartInsideTheOutput) {
  const Matrix<float> input =
      RandomMatrix(Rect{-3, -5, 13, 11}, 20, -50.0f, 50.0f);
  FirFilter5 filter(kBoundaryValidOnly);
  SetTaps(&filter, kAsymmetricTaps);
  // Only values inside the valid region are taken from this model, so the way it treats the border
  // has no effect here.
  const Matrix<float> expected = SmoothCopyBorderModel(input, kAsymmetricTaps);
  // An output that covers only a corner of the valid region and more.
  Matrix<float> output = Filled(Rect{-5, -7, 6, 5}, kSentinel);
  filter.Apply(input, &output);
  // The output spans columns -5..0 and rows -7..-3, so it meets this region in row -3, columns -1
  // and 0. Those two elements are filtered and the other 28 keep the sentinel.
  const Rect valid{-1, -3, 9, 7};
  for (int32_t r = output.row_first(); r <= output.row_last(); ++r) {
    for (int32_t c = output.col_first(); c <= output.col_last(); ++c) {
      // The condition also guards the lookup: the output reaches row -7 and column -5, beyond the
      // input's own range, and the model is not read there.
      EXPECT_EQ(output(r, c), Contains(valid, r, c) ? expected(r, c) : kSentinel)
          << "(" << r << ", " << c << ")";
    }
  }
}

TEST(FirFilterTest, OneSidedAndEmptyTapRanges) {
  const Matrix<float> input =
      RandomMatrix(Rect{-3, -5, 13, 11}, 30, -50.0f, 50.0f);
  {
    // Taps 0..2 along rows: only the end shrinks.
    FirFilter filter(0, 2, kBoundaryCopyInput, kFilterHorizontal);
    // Three unequal values, so a reversed or shifted kernel changes the result.
    const std::vector<float> taps = {0.5f, 0.25f, 0.125f};
    SetTaps(&filter, taps.data());
    Matrix<float> output = Filled(input.rect(), kSentinel);
    filter.Apply(input, &output);
    for (int32_t r = input.row_first(); r <= input.row_last(); ++r) {
      for (int32_t c = input.col_first(); c <= input.col_last(); ++c) {
        // The last column is 9, so columns up to 7 have both samples to their right and are
        // filtered, while 8 and 9 are copied from the input.
        EXPECT_EQ(output(r, c), c <= input.col_last() - 2
                                    ? Correlate(input, taps, 0, r, c, true)
                                    : input(r, c))
            << "(" << r << ", " << c << ")";
      }
    }
  }
  {
    // Taps -3..-1 along columns: only the start shrinks.
    FirFilter filter(-3, -1, kBoundaryZero, kFilterVertical);
    // The first value belongs to tap -3, the farthest row above, and the last to tap -1. The
    // position's own sample has no weight.
    const std::vector<float> taps = {0.5f, 0.25f, 0.125f};
    SetTaps(&filter, taps.data());
    Matrix<float> output = Filled(input.rect(), kSentinel);
    filter.Apply(input, &output);
    for (int32_t r = input.row_first(); r <= input.row_last(); ++r) {
      for (int32_t c = input.col_first(); c <= input.col_last(); ++c) {
        // The first row is -5, so rows -5..-3 lack a sample three rows up and become 0, and
        // filtering starts at row -2. The last row is filtered too, since no tap reaches below it.
        EXPECT_EQ(output(r, c), r >= input.row_first() + 3
                                    ? Correlate(input, taps, -3, r, c, false)
                                    : 0.0f)
            << "(" << r << ", " << c << ")";
      }
    }
  }
  {
    // No taps: nothing allocated, every value 0, nothing is border.
    FirFilter filter(0, -1, kBoundaryCopyInput, kFilterBoth);
    EXPECT_EQ(filter.tap_origin(), nullptr);
    Matrix<float> output = Filled(input.rect(), kSentinel);
    filter.Apply(input, &output);
    for (int32_t r = input.row_first(); r <= input.row_last(); ++r) {
      for (int32_t c = input.col_first(); c <= input.col_last(); ++c) {
        // A sum over no taps is 0. An input value here would mean an element was treated as
        // border, and the sentinel would mean it was skipped.
        EXPECT_EQ(output(r, c), 0.0f);
      }
    }
  }
}

// Five taps need five samples per axis, and this input is 3 wide and 4 high, so its valid region
// is {1, 5, 0, 0}. Replicate is the delicate method, because clamping into an empty region has no
// meaning.
TEST(FirFilterTest, InputSmallerThanTheKernelIsAllBorder) {
  const Matrix<float> input =
      RandomMatrix(Rect{-1, 3, 3, 4}, 40, -50.0f, 50.0f);
  struct Case {
    int32_t method;
    bool copies_input;  // else 0
  };
  // Replicate has no filtered value to copy; it gives 0.
  for (const Case& test : {Case{kBoundaryCopyInput, true},
                           Case{kBoundaryZero, false},
                           Case{kBoundaryReplicate, false}}) {
    FirFilter5 filter(test.method);
    SetTaps(&filter, kAsymmetricTaps);
    Matrix<float> output = Filled(input.rect(), kSentinel);
    filter.Apply(input, &output);
    for (int32_t r = input.row_first(); r <= input.row_last(); ++r) {
      for (int32_t c = input.col_first(); c <= input.col_last(); ++c) {
        EXPECT_EQ(output(r, c), test.copies_input ? input(r, c) : 0.0f)
            << "method " << test.method << " (" << r << ", " << c << ")";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Vectorised passes against the plain ones

// The vector forms of the five-term passes this processor runs.
std::vector<const FiveTapKernels*> VectorForms() {
  // The first entry is taken to be the plain form and is dropped, so the list must not be empty:
  // erasing begin() of an empty vector is undefined. When no vector form can run here the result
  // is empty and the loops over it check nothing.
  std::vector<const FiveTapKernels*> forms = FiveTapKernelsRunnableHere();
  forms.erase(forms.begin());
  return forms;
}

// Runs the plain form and each vector form on the same input with random taps and requires
// identical bits. A vector form may therefore not reorder or fuse operations in a way that changes
// the rounding, not even in its handling of the last few columns.
TEST(FirFilter5Test, VectorisedPassesGiveTheReferenceBits) {
  std::mt19937 generator(99);
  std::uniform_real_distribution<float> tap(-1.0f, 1.0f);
  // Numbers the inputs to give each its own seed. Four origins times eleven widths make 44 cases,
  // so the seeds from 1000 and those from 2000 do not meet.
  int cases = 0;
  for (int32_t x0 : {-7, -2, 0, 3}) {
    // This is the number of columns the row pass produces; the input is four wider for the taps.
    // Each value is one more than a multiple of four, so vectors of four or more lanes leave a
    // remainder, and width 1 fills no such vector at all.
    for (int32_t width = 1; width <= 41; width += 4) {
      const Rect rect{x0, x0 - 2, width + 4, 9};
      const Matrix<float> input =
          RandomMatrix(rect, 1000 + cases, -1000.0f, 1000.0f);
      FirFilter5 filter;
      for (int k = -2; k <= 2; ++k) filter.tap_origin()[k] = tap(generator);
      const Rect valid = FirFilter::ValidRegion(rect, kFilterBoth, -2, 2);
      // The row pass reads two columns to each side but no other rows, so its output keeps all the
      // rows and just the valid columns. The column pass is the mirror of that. Larger outputs
      // would ask these passes for samples outside the input.
      const Rect horizontal = Rect{valid.x, rect.y, valid.width, rect.height};
      const Rect vertical = Rect{rect.x, valid.y, rect.width, valid.height};
      for (const FiveTapKernels* form : VectorForms()) {
        Matrix<float> plain(horizontal), vectorised(horizontal);
        filter.FilterHorizontalReference(input, &plain);
        filter.FilterHorizontalWith(*form, input, &vectorised);
        for (int32_t r = plain.row_first(); r <= plain.row_last(); ++r) {
          for (int32_t c = plain.col_first(); c <= plain.col_last(); ++c) {
            ASSERT_TRUE(SameBits(plain(r, c), vectorised(r, c)))
                << form->name << " row pass width " << width << " at (" << r
                << ", " << c << ")";
          }
        }
        Matrix<float> plain_v(vertical), vectorised_v(vertical);
        filter.FilterVerticalReference(input, &plain_v);
        filter.FilterVerticalWith(*form, input, &vectorised_v);
        for (int32_t r = plain_v.row_first(); r <= plain_v.row_last(); ++r) {
          for (int32_t c = plain_v.col_first(); c <= plain_v.col_last(); ++c) {
            ASSERT_TRUE(SameBits(plain_v(r, c), vectorised_v(r, c)))
                << form->name << " column pass width " << width << " at ("
                << r << ", " << c << ")";
          }
        }
      }
      // One odd and one even first row, since halving keeps even rows and so starts at a different
      // distance from the top edge.
      for (int32_t y0 : {-5, -4}) {
        const Rect big{x0, y0, width + 4, width + 5};
        const Matrix<float> source =
            RandomMatrix(big, 2000 + cases, -1000.0f, 1000.0f);
        const Rect half = LowPassFilterPair::DownsampledRect(big);
        Matrix<float> plain_d = Filled(half, kSentinel);
        filter.FilterAndDownsampleReference(source, &plain_d);
        for (const FiveTapKernels* form : VectorForms()) {
          // Filled like the plain output, so an element that neither form writes compares equal,
          // while one written by a single form shows up unless it happens to get the sentinel.
          Matrix<float> vectorised_d = Filled(half, kSentinel);
          filter.FilterAndDownsampleWith(*form, source, &vectorised_d);
          ASSERT_TRUE(SameBits(plain_d, vectorised_d))
              << form->name << " halving width " << width;
        }
      }
      ++cases;
    }
  }
}

// ---------------------------------------------------------------------------
// 2:1 halving

TEST(LowPassFilterPairTest, DownsampledRectKeepsTheEvenNumbers) {
  struct Case {
    Rect rect, expected;
  };
  // Position n is kept when 2n lies in the input. For -3..13 the even numbers are -2..12, which
  // become -1..6, a width of 8. The lone column -5 has no even number: the start still rounds up
  // to -2 and the width is 0, while row 2 becomes row 1.
  const Case cases[] = {
      {{0, 0, 5, 5}, {0, 0, 3, 3}},
      {{1, 1, 4, 4}, {1, 1, 2, 2}},
      {{0, 0, 10, 10}, {0, 0, 5, 5}},
      {{-2, -2, 15, 15}, {-1, -1, 8, 8}},  // -2..12
      {{-3, -3, 17, 17}, {-1, -1, 8, 8}},  // -3..13
      {{-5, 2, 1, 1}, {-2, 1, 0, 1}},      // a lone odd column
  };
  for (const Case& test : cases) {
    EXPECT_EQ(LowPassFilterPair::DownsampledRect(test.rect), test.expected);
    // The tests below size their matrices with this model, so it is held to the same table.
    EXPECT_EQ(HalvedRectModel(test.rect), test.expected);
  }
}

class FilterAndDownsampleTest : public ::testing::TestWithParam<Rect> {};

// Every combination of even and odd first and last rows and columns, below
// and above zero, and inputs too small for the kernel.
INSTANTIATE_TEST_SUITE_P(
    Parities, FilterAndDownsampleTest,
    ::testing::Values(Rect{0, 0, 10, 10}, Rect{-2, -2, 15, 15},
                      Rect{-3, -3, 17, 17}, Rect{1, 1, 4, 4},
                      Rect{-5, 2, 12, 9}, Rect{3, -4, 8, 11},
                      Rect{-1, -7, 14, 13}, Rect{0, 0, 3, 3},
                      Rect{-3, 0, 6, 2}, Rect{5, 5, 1, 1}));

TEST_P(FilterAndDownsampleTest, FloatMatchesTheModelAndTouchesNothingElse) {
  const Rect rect = GetParam();
  const Matrix<float> input = RandomMatrix(rect, 50, -100.0f, 100.0f);
  const Rect half = HalvedRectModel(rect);
  // One element wider than the result on each side, so a write just outside the halved rectangle
  // lands in allocated memory and is noticed.
  const Rect room{half.x - 1, half.y - 1, half.width + 2, half.height + 2};
  for (int32_t method : {kBoundaryCopyInput, kBoundaryValidOnly}) {
    FirFilter5 filter(method);
    SetTaps(&filter, kAsymmetricTaps);
    Matrix<float> output = Filled(room, kSentinel);
    // The model writes into an equally filled matrix, so whatever it leaves alone, the surrounding
    // ring included, must still hold the sentinel in the real output.
    Matrix<float> expected = Filled(room, kSentinel);
    filter.FilterAndDownsample(input, &output);
    DownsampleModel(input, kAsymmetricTaps, method != kBoundaryValidOnly,
                    &expected);
    for (int32_t r = room.y; r < room.y + room.height; ++r) {
      for (int32_t c = room.x; c < room.x + room.width; ++c) {
        ASSERT_TRUE(SameBits(output(r, c), expected(r, c)))
            << "method " << method << " (" << r << ", " << c << ") "
            << output(r, c) << " != " << expected(r, c);
      }
    }
  }
}

TEST_P(FilterAndDownsampleTest, ByteFormTruncatesEachPass) {
  const Rect rect = GetParam();
  const Matrix<uint8_t> input = RandomByteMatrix(rect, 60);
  const Rect half = HalvedRectModel(rect);
  const Rect room{half.x - 1, half.y - 1, half.width + 2, half.height + 2};
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  Matrix<uint8_t> output(room), expected(room);
  for (int32_t r = room.y; r < room.y + room.height; ++r) {
    for (int32_t c = room.x; c < room.x + room.width; ++c) {
      // Every byte value is a possible result, so 7 is no true sentinel. It works because both
      // matrices start with it: a stray write is missed only when it happens to store 7.
      output(r, c) = expected(r, c) = 7;
    }
  }
  pair.downsampling_filter()->FilterAndDownsample(input, &output);
  // Row 2 of the kernel table holds the kVariance0_50 taps, the pair's first argument and hence
  // its downsampling filter.
  DownsampleModel(input, kLowPassKernels[2], true, &expected);
  for (int32_t r = room.y; r < room.y + room.height; ++r) {
    for (int32_t c = room.x; c < room.x + room.width; ++c) {
      ASSERT_EQ(output(r, c), expected(r, c)) << "(" << r << ", " << c << ")";
    }
  }
}

TEST(FilterAndDownsampleByteTest, TruncatesRatherThanRounds) {
  // The kVariance0_50 taps sum to just below 1 in single precision, so a
  // constant 127 sums to just below 127 in the row pass and is truncated to
  // 126, and the column pass loses another level; rounding would keep 127.
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  const float* t = kLowPassKernels[2];
  for (int value = 0; value <= 255; ++value) {
    // Rows and columns run -3..5, which gives both a position with all its taps inside and one at
    // the border, read separately below.
    Matrix<uint8_t> input(Rect{-3, -3, 9, 9});
    for (int32_t r = -3; r <= 5; ++r) {
      for (int32_t c = -3; c <= 5; ++c) input(r, c) = value;
    }
    // The even positions -2..4 become -1..2. Output (0, 0) reads source rows and columns -2..2 and
    // is filtered. Output (-1, -1) stands for source (-2, -2), which lacks a sample at -4 and is
    // copied as it is.
    Matrix<uint8_t> output(LowPassFilterPair::DownsampledRect(input.rect()));
    pair.downsampling_filter()->FilterAndDownsample(input, &output);
    const float v = static_cast<float>(value);
    // The row pass is stored as a byte before the column pass reads it, so truncation happens
    // twice. Keeping the float between the passes would give other values.
    const uint8_t row = ByteModel(FiveTermModel(t, v, v, v, v, v));
    const float h = static_cast<float>(row);
    const uint8_t expected = ByteModel(FiveTermModel(t, h, h, h, h, h));
    ASSERT_EQ(output(0, 0), expected) << value;  // filtered centre
    ASSERT_EQ(output(-1, -1), value);            // raw corner
    // Fixed numbers for one input catch a mistake that the model and the filter might share.
    if (value == 127) {
      EXPECT_EQ(row, 126);
      EXPECT_EQ(output(0, 0), 125);
    }
  }
}

// Both arguments have the same type, so exchanging them would compile. The two filters are told
// apart by their taps: kVariance0_50 selects row 2 of the table and kVariance0_25 row 1.
TEST(LowPassFilterPairTest, ArgumentsAreDownsamplingThenScaling) {
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  for (int k = -2; k <= 2; ++k) {
    EXPECT_EQ(pair.downsampling_filter()->tap_origin()[k],
              kLowPassKernels[2][k + 2]);
    EXPECT_EQ(pair.scaling_filter()->tap_origin()[k],
              kLowPassKernels[1][k + 2]);
  }
  EXPECT_EQ(pair.downsampling_filter()->boundary_method(), kBoundaryCopyInput);
  EXPECT_EQ(pair.downsampling_filter()->direction(), kFilterBoth);
  // Spot checks on two table rows that the pair above does not use.
  EXPECT_EQ(kLowPassKernels[3][0], 0.0545f);
  EXPECT_EQ(kLowPassKernels[4][2], 0.3036f);
}

TEST(LowPassFilterPairTest, ZeroVarianceHalvesByPlainSubsampling) {
  LowPassFilterPair pair(proto::kVariance0_00, proto::kVariance0_00);
  const Matrix<float> input =
      RandomMatrix(Rect{-3, -5, 12, 13}, 70, -100.0f, 100.0f);
  const Rect half = LowPassFilterPair::DownsampledRect(input.rect());
  Matrix<float> output(half);
  pair.downsampling_filter()->FilterAndDownsample(input, &output);
  for (int32_t i = half.y; i < half.y + half.height; ++i) {
    for (int32_t j = half.x; j < half.x + half.width; ++j) {
      // The match is exact, so the zero-variance filter has to pass the centre sample through
      // unchanged, and border elements have to be copied raw. 2 * i and 2 * j stay inside the
      // input because `half` holds just the positions whose doubles do.
      EXPECT_EQ(output(i, j), input(2 * i, 2 * j));
    }
  }
}

// The cast makes a value that no table row answers to. The check is in the constructor, so the
// process exits before a filter exists to be used.
TEST(LowPassFilterPairDeathTest, VarianceTypeOutsideTheTableIsFatal) {
  EXPECT_EXIT(LowPassFilterPair(static_cast<proto::LowPassFilterVarianceType>(5),
                                proto::kVariance0_25),
              ::testing::ExitedWithCode(1),
              LogLinePattern("filter.cc", ": variance_type is 5") + "\n");
}

// ---------------------------------------------------------------------------
// scale_rect and upsample_2x_bilinear

TEST(ScaleRectTest, HoldsTheIntegerPositionsOfTheScaledExtent) {
  struct Case {
    Rect rect;
    float factor;
    Rect expected;
  };
  // The first and last positions are scaled, not the width: the first rounds up and the last
  // rounds down. Columns 0..4 times 2 end at 8, a width of 9 rather than 10, and 0..99 times 1.5
  // ends at 148.5, which gives 0..148 and a width of 149.
  const Case cases[] = {
      {{-3, 5, 11, 9}, 1.0f, {-3, 5, 11, 9}},
      {{0, 0, 5, 5}, 0.5f, {0, 0, 3, 3}},
      {{0, 0, 5, 5}, 2.0f, {0, 0, 9, 9}},
      {{3, 3, 4, 4}, 0.5f, {2, 2, 2, 2}},      // odd start rounds up
      {{0, 0, 100, 100}, 1.5f, {0, 0, 149, 149}},
      {{0, 0, 100, 100}, 0.75f, {0, 0, 75, 75}},
      {{-3, -5, 10, 10}, 0.5f, {-1, -2, 5, 5}},  // ceil(-1.5), floor(3)
      {{-3, -3, 2, 2}, 2.0f, {-6, -6, 3, 3}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(scale_rect(test.rect, test.factor), test.expected)
        << "factor " << test.factor;
  }
}

TEST(UpsampleTest, TwoByTwoGivesCornersEdgeMeansAndTheCentreMean) {
  Matrix<float> input(Rect{0, 0, 2, 2});
  input(0, 0) = 1.0f;
  input(0, 1) = 3.0f;
  input(1, 0) = 5.0f;
  input(1, 1) = 11.0f;
  Matrix<float> output(scale_rect(input.rect(), 2.0f));
  // Asserted before the loop, which assumes rows and columns 0..2.
  ASSERT_EQ(output.rect(), (Rect{0, 0, 3, 3}));
  upsample_2x_bilinear(input, &output);
  // Even positions copy an input sample, positions with one odd index average two neighbours, and
  // the centre averages all four: (1 + 3 + 5 + 11) / 4 = 5. The values are small whole numbers, so
  // exact comparison is fair.
  const float expected[3][3] = {
      {1.0f, 2.0f, 3.0f}, {3.0f, 5.0f, 7.0f}, {5.0f, 8.0f, 11.0f}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(output(r, c), expected[r][c]);
  }
}

TEST(UpsampleTest, NegativeOddRangesSampleTheFloorNeighbours) {
  const Matrix<float> input =
      RandomMatrix(Rect{-3, -5, 7, 6}, 80, -100.0f, 100.0f);
  Matrix<float> output(scale_rect(input.rect(), 2.0f));
  ASSERT_EQ(output.rect(), (Rect{-6, -10, 13, 11}));
  upsample_2x_bilinear(input, &output);
  for (int32_t r = output.row_first(); r <= output.row_last(); ++r) {
    for (int32_t c = output.col_first(); c <= output.col_last(); ++c) {
      // Floor, because integer division rounds toward zero: output row -5 lies between input rows
      // -3 and -2, while -5 / 2 gives -2. The output's last row and column are even, so the i + 1
      // and j + 1 reads at odd positions stay inside the input.
      const int32_t i = static_cast<int32_t>(std::floor(r / 2.0));
      const int32_t j = static_cast<int32_t>(std::floor(c / 2.0));
      float expected;
      // Compared with 0 because the remainder of a negative odd number is -1, so a test against 1
      // would miss it.
      if (r % 2 == 0 && c % 2 == 0) {
        expected = input(i, j);
      } else if (r % 2 == 0) {
        expected = (input(i, j + 1) + input(i, j)) * 0.5f;
      } else if (c % 2 == 0) {
        expected = (input(i + 1, j) + input(i, j)) * 0.5f;
      } else {
        // The four samples are added in this order because the comparison is exact and a float sum
        // of four terms depends on how they are grouped.
        expected = (input(i + 1, j) + input(i, j) + input(i, j + 1) +
                    input(i + 1, j + 1)) *
                   0.25f;
      }
      ASSERT_EQ(output(r, c), expected) << "(" << r << ", " << c << ")";
    }
  }
}

// ---------------------------------------------------------------------------
// Rotated and scaled patch extraction

struct PatchArguments {
  // Source position that the output's anchor maps to when the offset is zero; x is the column and
  // y the row.
  FloatPoint centre;
  // Output steps per source step: at 0.5 one step in the patch covers two in the source, so values
  // below 1 shrink the image.
  FloatPoint scale;
  // Position in the output that lands on `centre`. The patch rotates about it when the offset is
  // zero.
  FloatPoint anchor;
  // Added to output positions before scaling and rotation, so it is in output steps and not source
  // steps.
  FloatPoint offset;
  // In degrees. Positive angles turn the output's rightward direction toward increasing source
  // rows.
  float angle;
};

// The patch computed from its formulas: sampling on the enlarged grid, then
// `halvings` halvings with `taps`, then the output's window.
template <typename T>
Matrix<T> PatchModel(const Matrix<T>& input, const PatchArguments& a,
                     int halvings, const float* taps, const Rect& out) {
  // Works backward from the output to find how large a grid must be sampled, so that after all
  // halvings the wanted window has no border values in it.
  int32_t r0 = out.y, r1 = out.y + out.height - 1;
  int32_t c0 = out.x, c1 = out.x + out.width - 1;
  FloatPoint anchor = a.anchor, offset = a.offset;
  for (int n = 0; n < halvings; ++n) {
    // Each halving needs twice the range, two more samples per side for the taps and one to spare.
    // An output range 0..9 needs -3..21, which halves to -1..10: the filtered part is exactly
    // 0..9, and the copied border values at -1 and 10 fall outside. A second halving needs -9..45.
    r0 = 2 * r0 - 3;
    c0 = 2 * c0 - 3;
    r1 = 2 * r1 + 3;
    c1 = 2 * c1 + 3;
    // Anchor and offset are in output steps, and each enlargement makes those steps half as long,
    // so both double to keep the same source point.
    anchor = FloatPoint{anchor.x * 2, anchor.y * 2};
    offset = FloatPoint{offset.x * 2, offset.y * 2};
  }
  Matrix<T> grid(Rect{c0, r0, c1 - c0 + 1, r1 - r0 + 1});
  const float s = static_cast<float>(std::pow(2.0, halvings));
  const float angle = a.angle * 3.1415927f / 180.0f;
  // Multiplying by a float reciprocal can round differently from dividing. The float results are
  // compared by bits, so this form, like the order of operations in the angle, must follow the
  // code under test.
  const float ux = 1.0f / (s * a.scale.x), uy = 1.0f / (s * a.scale.y);
  for (int32_t r = r0; r <= r1; ++r) {
    for (int32_t c = c0; c <= c1; ++c) {
      const float u = (static_cast<float>(c) - anchor.x + offset.x) * ux;
      const float v = (static_cast<float>(r) - anchor.y + offset.y) * uy;
      // Rotates (u, v) about the centre: the output's column direction becomes (cos, sin) in
      // source x and y, and its row direction (-sin, cos).
      const float x = a.centre.x + u * std::cos(angle) - v * std::sin(angle);
      const float y = a.centre.y + u * std::sin(angle) + v * std::cos(angle);
      // Must come before the conversions to integer below, since converting NaN or a value out of
      // range is undefined; NaN fails each comparison and so counts as outside. The margin
      // excludes the outermost samples themselves, and it keeps ix + 1 and iy + 1 within the
      // input.
      const bool inside = input.col_first() + 0.01f < x &&
                          x < input.col_last() - 0.01f &&
                          input.row_first() + 0.01f < y &&
                          y < input.row_last() - 0.01f;
      if (!inside) {
        grid(r, c) = static_cast<T>(127);
        continue;
      }
      // A cast alone rounds toward zero and would choose the wrong neighbour below zero: -6.5
      // belongs to the pair -7 and -6.
      const int32_t ix = static_cast<int32_t>(std::floor(x));
      const int32_t iy = static_cast<int32_t>(std::floor(y));
      const float fx = x - ix, fy = y - iy;
      // The first weight is (1 - fx) * (1 - fy) multiplied out, and the four weights sum to 1.
      // Factoring it again gives the same value on paper but possibly different bits.
      const float value = (fx * fy - fy + 1.0f - fx) * input(iy, ix) +
                          (fx - fx * fy) * input(iy, ix + 1) +
                          (fy - fx * fy) * input(iy + 1, ix) +
                          fx * fy * input(iy + 1, ix + 1);
      if constexpr (std::is_same_v<T, uint8_t>) {
        // Bytes are reduced here, before any halving, so each later pass starts from values that
        // have already lost their fractions.
        grid(r, c) = ByteModel(value);
      } else {
        grid(r, c) = value;
      }
    }
  }
  for (int n = 0; n < halvings; ++n) {
    Matrix<T> half(HalvedRectModel(grid.rect()));
    DownsampleModel(grid, taps, true, &half);
    grid = half;
  }
  // Cuts away the spare rows and columns that the halved grid still has around the wanted window.
  Matrix<T> result(out);
  for (int32_t r = out.y; r < out.y + out.height; ++r) {
    for (int32_t c = out.x; c < out.x + out.width; ++c) result(r, c) = grid(r, c);
  }
  return result;
}

struct HalvingCase {
  float scale;
  // Number of halvings the code is expected to choose for this scale. It is passed to the model,
  // which does not work it out itself.
  int halvings;
};

void PrintTo(const HalvingCase& test, std::ostream* out) {
  *out << "scale " << test.scale << ", " << test.halvings << " halvings";
}

class PatchHalvingTest : public ::testing::TestWithParam<HalvingCase> {};

// 0.5 needs no halving (log2(2) - 0.01 = 0.99), 0.49 one, 0.2 two, and a
// scale of 0.001 (log2 of 1000 is almost 10) stops at eight.
INSTANTIATE_TEST_SUITE_P(Scales, PatchHalvingTest,
                         ::testing::Values(HalvingCase{0.5f, 0},
                                           HalvingCase{0.49f, 1},
                                           HalvingCase{0.2f, 2},
                                           HalvingCase{0.001f, 8}));

TEST_P(PatchHalvingTest, FloatAndByteMatchTheModel) {
  const HalvingCase& test = GetParam();
  // The sampled grid grows about fourfold in area per halving. For 2x2 and eight halvings it
  // covers -765..1021 on each axis, about 3.2 million samples; 10x10 would take over four times as
  // many.
  const Rect out = test.halvings == 8 ? Rect{0, 0, 2, 2} : Rect{0, 0, 10, 10};
  const Matrix<float> input =
      RandomMatrix(Rect{-7, -5, 80, 70}, 90, 0.0f, 255.0f);
  const Matrix<uint8_t> bytes = RandomByteMatrix(Rect{-7, -5, 80, 70}, 91);
  // No value is symmetric between the axes, so exchanged x and y show. In the 0.49 case the y
  // scale is 0.4998, which by the log2 rule above would need no halving, yet one is expected: the
  // y scale alone does not set the count.
  const PatchArguments args{{30.5f, 25.25f},
                            {test.scale, test.scale * 1.02f},
                            {4.5f, 4.5f},
                            {0.25f, -0.5f},
                            17.0f};
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  Matrix<float> output(out);
  pair.ExtractRotatedScaledPatchFloat(input, args.centre, args.scale,
                                      args.anchor, args.offset, &output,
                                      args.angle);
  const Matrix<float> expected =
      PatchModel(input, args, test.halvings, kLowPassKernels[2], out);
  Matrix<uint8_t> byte_output(out);
  pair.ExtractRotatedScaledPatchByte(bytes, args.centre, args.scale,
                                     args.anchor, args.offset, &byte_output,
                                     args.angle);
  const Matrix<uint8_t> byte_expected =
      PatchModel(bytes, args, test.halvings, kLowPassKernels[2], out);
  for (int32_t r = out.y; r < out.y + out.height; ++r) {
    for (int32_t c = out.x; c < out.x + out.width; ++c) {
      ASSERT_TRUE(SameBits(output(r, c), expected(r, c)))
          << "(" << r << ", " << c << ") " << output(r, c)
          << " != " << expected(r, c);
      ASSERT_EQ(byte_output(r, c), byte_expected(r, c))
          << "(" << r << ", " << c << ")";
    }
  }
}

TEST(PatchTest, IdentityCopiesTheInteriorAndGives127OnTheEdgesAndBeyond) {
  // Columns 0..9 and rows 0..7. The output below reaches two positions beyond them on each side.
  const Matrix<float> input = RandomMatrix(Rect{0, 0, 10, 8}, 100, 0.0f, 255.0f);
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  Matrix<float> output(Rect{-2, -2, 14, 12});
  pair.ExtractRotatedScaledPatchFloat(input, {0.0f, 0.0f}, {1.0f, 1.0f},
                                      {0.0f, 0.0f}, {0.0f, 0.0f}, &output,
                                      0.0f);
  for (int32_t r = -2; r <= 9; ++r) {
    for (int32_t c = -2; c <= 11; ++c) {
      // Positions on the first and last rows and columns lie within the 0.01 margin and count as
      // outside. In the interior the fractions are zero, so one sample gets the full weight and
      // the comparison can be exact.
      const bool inside = r > 0 && r < 7 && c > 0 && c < 9;
      EXPECT_EQ(output(r, c), inside ? input(r, c) : 127.0f)
          << "(" << r << ", " << c << ")";
    }
  }
}

TEST(PatchTest, SourcesBelowZeroAreInterpolatedFromTheFloorNeighbours) {
  // Sample positions x = c - 2.5, y = r - 3.25 on a source with rows and
  // columns from -9: each value lies between the samples on either side.
  const Matrix<float> input =
      RandomMatrix(Rect{-9, -9, 12, 12}, 110, 0.0f, 255.0f);
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  Matrix<float> output(Rect{-4, -4, 4, 4});
  pair.ExtractRotatedScaledPatchFloat(input, {-2.5f, -3.25f}, {1.0f, 1.0f},
                                      {0.0f, 0.0f}, {0.0f, 0.0f}, &output,
                                      0.0f);
  for (int32_t r = -4; r <= -1; ++r) {
    for (int32_t c = -4; c <= -1; ++c) {
      const int32_t ix = c - 3, iy = r - 4;  // floor of c - 2.5, r - 3.25
      // The x fraction is 0.5 and the y fraction 0.75, because r - 3.25 lies 0.75 above r - 4. The
      // upper row therefore gets 0.25 * 0.5 = 0.125 per sample and the lower row 0.75 * 0.5 =
      // 0.375.
      const float expected = 0.125f * input(iy, ix) + 0.125f * input(iy, ix + 1) +
                             0.375f * input(iy + 1, ix) +
                             0.375f * input(iy + 1, ix + 1);
      EXPECT_NEAR(output(r, c), expected, 1e-3f) << "(" << r << ", " << c << ")";
    }
  }
}

TEST(PatchTest, NinetyDegreesTurnsOutputColumnsIntoSourceRows) {
  const Matrix<float> input =
      RandomMatrix(Rect{0, 0, 20, 20}, 120, 0.0f, 255.0f);
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  Matrix<float> output(Rect{-3, -3, 7, 7});
  pair.ExtractRotatedScaledPatchFloat(input, {10.0f, 10.0f}, {1.0f, 1.0f},
                                      {0.0f, 0.0f}, {0.0f, 0.0f}, &output,
                                      90.0f);
  // Here x = 10 - r and y = 10 + c. The cosine of 90 degrees in single precision is not exactly
  // zero, so positions miss whole numbers by a tiny amount and the results need a tolerance.
  for (int32_t r = -3; r <= 3; ++r) {
    for (int32_t c = -3; c <= 3; ++c) {
      // Right moves down the source, down moves left.
      EXPECT_NEAR(output(r, c), input(10 + c, 10 - r), 1e-3f)
          << "(" << r << ", " << c << ")";
    }
  }
}

TEST(PatchTest, OutsideTheSourceIs127) {
  const Matrix<float> input = RandomMatrix(Rect{0, 0, 16, 16}, 130, 0.0f, 255.0f);
  const Matrix<uint8_t> bytes = RandomByteMatrix(Rect{0, 0, 16, 16}, 131);
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  const Rect out{0, 0, 6, 6};
  // The first scale samples directly, and the second adds two halvings on top of the fill value.
  for (float scale : {1.0f, 0.2f}) {
    Matrix<float> output(out);
    pair.ExtractRotatedScaledPatchFloat(input, {500.0f, 500.0f},
                                        {scale, scale}, {0.0f, 0.0f},
                                        {0.0f, 0.0f}, &output, 30.0f);
    Matrix<uint8_t> byte_output(out);
    pair.ExtractRotatedScaledPatchByte(bytes, {500.0f, 500.0f},
                                       {scale, scale}, {0.0f, 0.0f},
                                       {0.0f, 0.0f}, &byte_output, 30.0f);
    // After two halvings a constant 127 holds up to rounding in floats; each
    // byte pass can lose a level.
    const PatchArguments args{{500.0f, 500.0f}, {scale, scale}, {0, 0}, {0, 0},
                              30.0f};
    // The model does not derive the number of halvings, so it is given here to match the two
    // scales of the loop.
    const Matrix<uint8_t> byte_expected =
        PatchModel(bytes, args, scale == 1.0f ? 0 : 2, kLowPassKernels[2], out);
    for (int32_t r = 0; r < 6; ++r) {
      for (int32_t c = 0; c < 6; ++c) {
        if (scale == 1.0f) {
          EXPECT_EQ(output(r, c), 127.0f);
          EXPECT_EQ(byte_output(r, c), 127);
        } else {
          EXPECT_NEAR(output(r, c), 127.0f, 0.05f);
          EXPECT_EQ(byte_output(r, c), byte_expected(r, c));
          // The taps sum to just below 1 and each pass truncates, so a constant can fall but not
          // rise.
          EXPECT_LE(byte_output(r, c), 127);
        }
      }
    }
  }
}

// PatchModel is not used here: its formulas take a negative scale as a mirrored patch, whereas the
// code under test gives the fill value.
TEST(PatchTest, DegenerateScaleOrAngleGives127Everywhere) {
  const Matrix<float> input = RandomMatrix(Rect{0, 0, 16, 16}, 140, 0.0f, 255.0f);
  const Matrix<uint8_t> bytes = RandomByteMatrix(Rect{0, 0, 16, 16}, 141);
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    FloatPoint scale;
    float angle;
  };
  const Case cases[] = {{{0.0f, 0.0f}, 0.0f},   {{-0.5f, 0.25f}, 0.0f},
                        {{-1.0f, -1.0f}, 0.0f}, {{nan, 1.0f}, 0.0f},
                        {{1.0f, nan}, 0.0f},    {{1.0f, 1.0f}, nan}};
  // At scale 1 and angle 0 a 5x5 patch around (8, 8) would lie well inside the 16x16 source, so
  // the 127 comes from the arguments and not from the patch's position.
  for (const Case& test : cases) {
    Matrix<float> output(Rect{-1, -1, 5, 5});
    pair.ExtractRotatedScaledPatchFloat(input, {8.0f, 8.0f}, test.scale,
                                        {0.0f, 0.0f}, {0.0f, 0.0f}, &output,
                                        test.angle);
    Matrix<uint8_t> byte_output(Rect{-1, -1, 5, 5});
    pair.ExtractRotatedScaledPatchByte(bytes, {8.0f, 8.0f}, test.scale,
                                       {0.0f, 0.0f}, {0.0f, 0.0f},
                                       &byte_output, test.angle);
    for (int32_t r = -1; r <= 3; ++r) {
      for (int32_t c = -1; c <= 3; ++c) {
        EXPECT_EQ(output(r, c), 127.0f)
            << test.scale.x << " " << test.scale.y << " " << test.angle;
        EXPECT_EQ(byte_output(r, c), 127);
      }
    }
  }
}

TEST(PatchTest, ByteFormTruncatesTheInterpolatedValue) {
  Matrix<uint8_t> input(Rect{0, 0, 6, 6});
  for (int32_t r = 0; r < 6; ++r) {
    // Columns 0..2 hold 254 and 3..5 hold 255, neighbours that differ by one level, so rounding
    // and truncation part ways near column 3.
    for (int32_t c = 0; c < 6; ++c) input(r, c) = c < 3 ? 254 : 255;
  }
  LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  // A single pixel at (0, 0) with zero anchor and offset samples exactly at the centre. Scale 1
  // needs no halving, so no later pass can truncate the value again.
  Matrix<uint8_t> output(Rect{0, 0, 1, 1});
  // x = 2.9996 lies between a 254 and a 255 column: 254.9996 is stored as
  // 254, where rounding would give 255.
  pair.ExtractRotatedScaledPatchByte(input, {2.9996f, 2.0f}, {1.0f, 1.0f},
                                     {0.0f, 0.0f}, {0.0f, 0.0f}, &output,
                                     0.0f);
  EXPECT_EQ(output(0, 0), 254);
}

}  // namespace
}  // namespace velmorra
