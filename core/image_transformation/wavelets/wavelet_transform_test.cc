/*
 * Checks the wavelet transform against a plain reference that computes each output sample directly
 * from its sixteen input samples, and against PyWavelets values. The reference chains levels
 * through its own LL subband, so every level is judged independently of the transform's earlier
 * output. Other tests use inputs with results known in closed form, work out index frames by hand,
 * and follow one transform object through several runs to see which storage and levels survive.
 * Phase interleaving and level decimation are tested on their own, and fatal arguments are run in
 * death tests.
 */
#include "core/image_transformation/wavelets/wavelet_transform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/matrix_testing.h"

namespace velmorra {
namespace {

using ::velmorra::testing::LogLinePattern;
using ::velmorra::testing::RandomMatrix;
using ::velmorra::testing::SameBits;
using wavelets::HH;
using wavelets::HL;
using wavelets::LH;
using wavelets::LL;

// An int32_t constant, so that calls with plain codes pick the untyped overload of Compute.
constexpr int32_t kSymmetric = wavelets::SYMMETRIC_4_4;

// ---------------------------------------------------------------------------
// A plain reference: every output sample straight from its definition.

int64_t FloorHalf(int64_t v) { return v >= 0 ? v / 2 : -((1 - v) / 2); }
// Negating turns floor into ceiling: CeilHalf(3) = -FloorHalf(-3) = 2 and CeilHalf(-5) =
// -FloorHalf(5) = -2. Plain division truncates toward zero and would misplace frames that start
// below zero.
int64_t CeilHalf(int64_t v) { return -FloorHalf(-v); }

// Output positions k of one axis: decimation d, taps d k + step {-1..2}
// all inside [first, last].
void OutputAxis(int64_t first, int64_t last, int d, int step,
                int64_t* out_first, int64_t* out_last) {
  // For 0..63 with step 1, decimation 1 gives 1..61 and decimation 2 gives 1..30. The start rounds
  // up and the end rounds down, so no tap leaves the input.
  if (d == 1) {
    *out_first = first + step;
    *out_last = last - 2 * step;
  } else {
    *out_first = CeilHalf(first + step);
    *out_last = FloorHalf(last - 2 * step);
  }
}

// The taps arrive in order of position, s[1] being the sample at k. The sign of high is later pair
// minus earlier pair, so a rising sequence gives a positive value.
void FourTap(const float s[4], float* low, float* high) {
  // fmaf rounds once. Writing 3 * s[1] + s[0] could round twice and differ in the last bit, which
  // the bitwise comparisons would report.
  const float a = std::fmaf(3.0f, s[1], s[0]);
  const float b = std::fmaf(3.0f, s[2], s[3]);
  *low = a + b;
  *high = b - a;
}

// Filters down the columns first and then along the row, the same order as the transform. The
// order matters because float rounding differs between the two, and the results are compared by
// bits.
WaveletLevel ReferenceLevel(const Matrix<float>& in, int d, int step) {
  int64_t r0, r1, c0, c1;
  OutputAxis(in.row_first(), in.row_last(), d, step, &r0, &r1);
  OutputAxis(in.col_first(), in.col_last(), d, step, &c0, &c1);
  // An axis without room for the taps ends before it starts, and the clamp turns that into size 0.
  // Three samples 0..2 at step 1 give 1..0, hence width 0.
  const Rect rect{static_cast<int32_t>(c0), static_cast<int32_t>(r0),
                  static_cast<int32_t>(std::max<int64_t>(0, c1 - c0 + 1)),
                  static_cast<int32_t>(std::max<int64_t>(0, r1 - r0 + 1))};
  WaveletLevel level;
  // Allocating every subband up front gives all four the same frame even when the loops below
  // never run.
  for (Matrix<float>& m : level.subbands) m.Allocate(rect);
  for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
    for (int32_t c = rect.x; c < rect.x + rect.width; ++c) {
      float low[4], high[4];
      for (int j = 0; j < 4; ++j) {
        const int32_t column = d * c + step * (j - 1);
        float s[4];
        // With d = 2, step = 1 and r = 5, the four taps read rows 9, 10, 11 and 12.
        for (int i = 0; i < 4; ++i) s[i] = in(d * r + step * (i - 1), column);
        FourTap(s, &low[j], &high[j]);
      }
      // The first letter of a subband names the vertical result and the second the horizontal one:
      // LH is the horizontal high pass of the vertical low pass.
      FourTap(low, &level[LL](r, c), &level[LH](r, c));
      FourTap(high, &level[HL](r, c), &level[HH](r, c));
    }
  }
  return level;
}

// The reference of a whole transform: decimation and tap spacing per level.
struct ReferenceMode {
  // n_levels is the argument handed to Compute, while levels is the number of levels to check.
  // Entries of decimation and step beyond levels are zero and not read.
  int32_t sampling;
  int32_t n_levels;
  int decimation[3];
  int step[3];
  int levels;
};

// The last row has step 2 at level 1, where full overcomplete sampling spreads its taps instead of
// decimating.
const ReferenceMode kModes[] = {
    {wavelets::CRITICAL_SAMPLING, 2, {2, 2, 0}, {1, 1, 0}, 2},
    {wavelets::CRITICAL_SAMPLING, 3, {2, 2, 2}, {1, 1, 1}, 3},
    {wavelets::L2_OVERCOMPLETE, 2, {2, 1, 0}, {1, 1, 0}, 2},
    {wavelets::FULL_OVERCOMPLETE, 2, {1, 1, 0}, {1, 2, 0}, 2},
};

::testing::AssertionResult SameLevelBits(const WaveletLevel& expected,
                                         const WaveletLevel& actual) {
  for (int k = 0; k < 4; ++k) {
    ::testing::AssertionResult same = SameBits(expected[k], actual[k]);
    // Stops at the first differing subband and adds its index to the message from SameBits.
    if (!same) return same << " in subband " << k;
  }
  return ::testing::AssertionSuccess();
}

// Stricter than being empty: a released subband has no storage, whereas one computed from too
// small an input is valid but has no samples.
void ExpectDefault(const Matrix<float>& m) {
  EXPECT_EQ(m.rect(), Rect());
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(m.capacity(), 0u);
}

// Takes a plain function pointer, so only lambdas without captures can be passed.
Matrix<float> Filled(const Rect& rect, float (*value)(int32_t, int32_t)) {
  Matrix<float> m(rect);
  for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
    for (int32_t c = m.col_first(); c <= m.col_last(); ++c)
      m(r, c) = value(r, c);
  }
  return m;
}

// ---------------------------------------------------------------------------

TEST(WaveletTransformTest, NewTransformHoldsTwelveDefaultSubbands) {
  const WaveletTransform transform;
  EXPECT_EQ(transform.filter(), 0);
  EXPECT_EQ(transform.sampling(), 0);
  EXPECT_EQ(transform.num_levels(), 2);
  for (int l = 0; l < 3; ++l) {
    for (int k = 0; k < 4; ++k) ExpectDefault(transform.subband(l, k));
  }
}

// Whether Compute takes (input, F, S, n_levels).
template <typename F, typename S, typename = void>
struct ComputeTakes : std::false_type {};
// This specialization exists only when the call compiles. Compute returns void, which matches the
// default third argument, so the specialization is then preferred; otherwise the primary template
// answers false.
template <typename F, typename S>
struct ComputeTakes<F, S,
                    decltype(std::declval<WaveletTransform&>().Compute(
                        std::declval<const Matrix<float>&>(),
                        std::declval<F>(), std::declval<S>(), 2))>
    : std::true_type {};

static_assert(ComputeTakes<wavelets::Filter, wavelets::Sampling>::value,
              "typed codes in order");
// Swapped arguments must match neither overload. If the typed codes converted implicitly to
// int32_t, the untyped overload would accept them in the wrong order.
static_assert(!ComputeTakes<wavelets::Sampling, wavelets::Filter>::value,
              "swapped typed codes");

TEST(WaveletTransformTest, TypedCodesComputeWhatTheirCodesCompute) {
  const Matrix<float> input = RandomMatrix(Rect{-3, 2, 37, 29}, 4, -50, 50);
  const struct {
    wavelets::Sampling typed;
    int32_t code;
  } kCases[] = {{wavelets::Sampling::kCritical, wavelets::CRITICAL_SAMPLING},
                {wavelets::Sampling::kL2Overcomplete, wavelets::L2_OVERCOMPLETE},
                {wavelets::Sampling::kFullOvercomplete,
                 wavelets::FULL_OVERCOMPLETE}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    WaveletTransform typed, coded;
    typed.Compute(input, wavelets::Filter::kSymmetric44, c.typed, 2);
    coded.Compute(input, kSymmetric, c.code, 2);
    // Checks the stored codes as well as the samples, since the typed overload converts its
    // arguments before forwarding them.
    EXPECT_EQ(typed.sampling(), c.code);
    EXPECT_EQ(typed.filter(), kSymmetric);
    for (int level = 0; level < 2; ++level) {
      for (int subband : {HH, HL, LH, LL}) {
        EXPECT_TRUE(SameBits(coded.subband(level, subband),
                             typed.subband(level, subband)))
            << "level " << level << " subband " << subband;
      }
    }
  }
}

TEST(WaveletTransformTest, RandomInputsMatchThePlainReferenceInEveryMode) {
  // Frames at, above and below zero, odd and even sizes.
  const Rect kInputs[] = {
      {0, 0, 64, 64}, {1, 1, 64, 64}, {-7, -5, 37, 29}, {3, -12, 40, 51}};
  uint32_t seed = 1;
  for (const Rect& rect : kInputs) {
    // Each frame gets its own seed, while all modes share one input. The 37 by 29 frame shrinks
    // furthest: after three critical levels it has two columns and one row.
    const Matrix<float> input = RandomMatrix(rect, seed++, -40.0f, 300.0f);
    for (const ReferenceMode& mode : kModes) {
      SCOPED_TRACE(::testing::Message()
                   << "input at " << rect.x << ", " << rect.y << " sampling "
                   << mode.sampling << " levels " << mode.n_levels);
      WaveletTransform transform;
      transform.Compute(input, kSymmetric, mode.sampling, mode.n_levels);
      Matrix<float> source = input;
      for (int l = 0; l < mode.levels; ++l) {
        const WaveletLevel expected =
            ReferenceLevel(source, mode.decimation[l], mode.step[l]);
        EXPECT_TRUE(SameLevelBits(expected, transform.level(l)))
            << "level " << l;
        // The next level starts from the reference's LL, not the transform's, so an error at one
        // level cannot hide in the next.
        source = expected[LL];
      }
      // The transform is new in each round, so a level 2 that the mode skips must still be in its
      // initial state.
      if (mode.levels == 2) {
        for (int k = 0; k < 4; ++k) ExpectDefault(transform.subband(2, k));
      }
    }
  }
}

// PyWavelets' rbio3.1 (made by testing/make_wavelet_golden.py): a check
// of taps, signs, scale and index frames from outside this code base.
namespace golden {
#include "testing/wavelet_golden.inc"
}  // namespace golden

TEST(WaveletTransformTest, MatchesPyWaveletsRbio31) {
  using golden::kGoldenSize;
  Matrix<float> input({0, 0, kGoldenSize, kGoldenSize});
  for (int32_t r = 0; r < kGoldenSize; ++r) {
    for (int32_t c = 0; c < kGoldenSize; ++c) {
      input(r, c) = golden::kGoldenInput[r * kGoldenSize + c];
    }
  }
  for (const golden::GoldenLevel& g : golden::kGoldenLevels) {
    SCOPED_TRACE(::testing::Message()
                 << "sampling " << g.sampling << " level " << g.level);
    WaveletTransform transform;
    transform.Compute(input, kSymmetric, g.sampling, 2);
    const int n = g.size;
    double largest = 0.0;
    for (int i = 0; i < 4 * n * n; ++i) {
      // The maximum runs over all four subbands, so high-pass values near zero are held to the
      // level's overall scale and not to their own tiny size.
      largest = std::max(largest, std::fabs(g.values[i]));
    }
    // Single against double precision: a few units in the last place of
    // the level's largest coefficient.
    const double tolerance = 1e-6 * largest;
    for (int k = 0; k < 4; ++k) {
      const Matrix<float>& m = transform.subband(g.level, k);
      // The frame is asserted before any sample is read, because the loops below index the subband
      // with the golden file's positions.
      ASSERT_EQ(m.rect(), (Rect{g.first, g.first, n, n})) << "subband " << k;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          // Values lie subband by subband, each in row order. With n = 3, subband 1, row 2, column
          // 0 is entry (1 * 3 + 2) * 3 + 0 = 15.
          ASSERT_NEAR(m(g.first + i, g.first + j),
                      g.values[(k * n + i) * n + j], tolerance)
              << "subband " << k << " at " << g.first + i << ", "
              << g.first + j;
        }
      }
    }
  }
}

TEST(WaveletTransformTest, LevelFramesOfA64By64Input) {
  struct Case {
    int origin;
    int32_t sampling, n_levels;
    // First and last row (and column) of levels 0, 1, 2; 0, -1 for none.
    int32_t first[3], last[3];
  };
  // A step-1 level moves first up by 1 and last down by 2, and decimation then halves inward:
  // 0..63 becomes 1..61 and then 1..30. For full overcomplete sampling, level 1 has step 2, so
  // 1..61 becomes 3..57.
  const Case kCases[] = {
      {0, wavelets::CRITICAL_SAMPLING, 2, {1, 1, 0}, {30, 14, -1}},
      {0, wavelets::CRITICAL_SAMPLING, 3, {1, 1, 1}, {30, 14, 6}},
      {0, wavelets::L2_OVERCOMPLETE, 2, {1, 2, 0}, {30, 28, -1}},
      {0, wavelets::FULL_OVERCOMPLETE, 2, {1, 3, 0}, {61, 57, -1}},
      // At 1..64 the even coordinates 2..62 make level 0.
      {1, wavelets::CRITICAL_SAMPLING, 2, {1, 1, 0}, {31, 14, -1}},
      {1, wavelets::CRITICAL_SAMPLING, 3, {1, 1, 1}, {31, 14, 6}},
      {1, wavelets::L2_OVERCOMPLETE, 2, {1, 2, 0}, {31, 29, -1}},
      {1, wavelets::FULL_OVERCOMPLETE, 2, {2, 4, 0}, {62, 58, -1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "origin " << c.origin << " sampling " << c.sampling
                 << " levels " << c.n_levels);
    const Matrix<float> input =
        RandomMatrix({c.origin, c.origin, 64, 64}, 7, 0.0f, 255.0f);
    WaveletTransform transform;
    transform.Compute(input, kSymmetric, c.sampling, c.n_levels);
    for (int l = 0; l < 3; ++l) {
      // A level that the mode does not compute is expected to have the default rectangle, as the
      // transform is new for each case.
      const Rect expected =
          c.last[l] < c.first[l]
              ? Rect()
              : Rect{c.first[l], c.first[l], c.last[l] - c.first[l] + 1,
                     c.last[l] - c.first[l] + 1};
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(transform.subband(l, k).rect(), expected)
            << "level " << l << " subband " << k;
      }
    }
  }
}

// Readers of stored regions check them against the frames Compute makes.
TEST(WaveletTransformTest, DecimatedLevelRectIsTheFrameOfEveryCriticalLevel) {
  // The last three inputs run out of room early. For the 4 by 4 one, the only column with all its
  // taps is 3, which is odd, so decimation leaves width 0 although an undecimated level would have
  // one sample.
  const Rect kInputs[] = {{1, 1, 40, 48}, {-3, 2, 17, 9}, {0, 0, 5, 64},
                          {2, 3, 4, 4},   {0, 0, 3, 30}};
  for (const Rect& rect : kInputs) {
    SCOPED_TRACE(::testing::Message() << rect.x << "," << rect.y << " "
                                      << rect.width << "x" << rect.height);
    WaveletTransform transform;
    transform.Compute(RandomMatrix(rect, 3, 0.0f, 255.0f), kSymmetric,
                      wavelets::CRITICAL_SAMPLING, 3);
    Rect frame = rect;
    for (int l = 0; l < 3; ++l) {
      // Feeding each result back in predicts all three levels from the input rectangle alone,
      // without computing a sample.
      frame = WaveletTransform::DecimatedLevelRect(frame);
      const Rect made = transform.subband(l, wavelets::LL).rect();
      // Once a level is empty only the emptiness is compared, not the exact rectangle, and deeper
      // levels are not visited.
      if (made.width == 0 || made.height == 0) {
        EXPECT_TRUE(frame.width == 0 || frame.height == 0) << "level " << l;
        break;
      }
      EXPECT_EQ(made, frame) << "level " << l;
    }
  }
}

TEST(WaveletTransformTest, HorizontalRampFixesTheSignOfTheHighPass) {
  // The value depends on the column alone, so the vertical high pass cancels exactly and any
  // nonzero HL or HH shows a mix-up of the axes.
  const Matrix<float> ramp =
      Filled({-6, -3, 24, 12}, [](int32_t, int32_t c) { return float(c); });
  WaveletLevel decimated, undecimated;
  WaveletTransform::ComputeDecimatedLevel(ramp, &decimated);
  WaveletTransform::ComputeUndecimatedLevel(ramp, &undecimated);
  struct Case {
    const WaveletLevel* level;
    float scale;
  };
  // An undecimated column is the input column itself, but decimated column col sits at input
  // column 2 col, which doubles the slope from 64 to 128.
  for (const Case& c : {Case{&decimated, 128.0f}, Case{&undecimated, 64.0f}}) {
    const WaveletLevel& level = *c.level;
    ASSERT_FALSE(level[LL].empty());
    for (int32_t r = level[LL].row_first(); r <= level[LL].row_last(); ++r) {
      for (int32_t col = level[LL].col_first(); col <= level[LL].col_last();
           ++col) {
        // On a ramp the horizontal low pass gives 3c + (c - 1) + 3(c + 1) + (c + 2) = 8c + 4, and
        // the vertical one multiplies by 8, giving 64c + 32. All values are small integers, so
        // exact comparison holds.
        EXPECT_EQ(level[LL](r, col), c.scale * col + 32.0f);
        // The horizontal high pass gives (4c + 5) - (4c - 1) = 6, times 8 from the vertical low
        // pass. Reversed taps would give -48.
        EXPECT_EQ(level[LH](r, col), 48.0f);
        EXPECT_EQ(level[HL](r, col), 0.0f);
        EXPECT_EQ(level[HH](r, col), 0.0f);
      }
    }
  }
  // Columns -6..17 and rows -3..8: decimated outputs at -2..7 by -1..3,
  // undecimated at -5..15 by -2..6.
  EXPECT_EQ(decimated[LL].rect(), (Rect{-2, -1, 10, 5}));
  EXPECT_EQ(undecimated[LL].rect(), (Rect{-5, -2, 21, 9}));
}

TEST(WaveletTransformTest, ConstantInputGives64And4096TimesInEveryMode) {
  const float kValue = 1.75f;
  const Matrix<float> input =
      Filled({0, 0, 40, 36}, [](int32_t, int32_t) { return 1.75f; });
  for (const ReferenceMode& mode : kModes) {
    WaveletTransform transform;
    transform.Compute(input, kSymmetric, mode.sampling, mode.n_levels);
    for (int l = 0; l < 2; ++l) {
      // Each low pass multiplies a constant by 8, so a level multiplies it by 64: 1.75 becomes 112
      // and then 7168, both exact in float.
      const float expected_ll = (l == 0 ? 64.0f : 4096.0f) * kValue;
      for (int k = 0; k < 4; ++k) {
        const Matrix<float>& m = transform.subband(l, k);
        // Without this check an empty subband would pass, because the loops below would compare
        // nothing.
        ASSERT_FALSE(m.empty());
        for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
          for (int32_t c = m.col_first(); c <= m.col_last(); ++c) {
            ASSERT_EQ(m(r, c), k == LL ? expected_ll : 0.0f)
                << "sampling " << mode.sampling << " level " << l << " subband "
                << k << " at " << r << ", " << c;
          }
        }
      }
    }
  }
}

TEST(WaveletTransformTest, FullOvercompleteLevelOneIsTheInterleavedPhases) {
  const Matrix<float> input = RandomMatrix({-3, 2, 45, 38}, 11, 0.0f, 255.0f);
  WaveletTransform transform;
  transform.Compute(input, kSymmetric, wavelets::FULL_OVERCOMPLETE, 2);
  const Matrix<float>& ll = transform.subband(0, LL);

  // phase[px][py](j, i) = LL(2j + py, 2i + px), each given its own
  // undecimated level.
  WaveletLevel phase_levels[2][2];
  for (int px = 0; px < 2; ++px) {
    for (int py = 0; py < 2; ++py) {
      // Splitting LL by parity makes neighbours in a phase lie two samples apart in LL. A step-1
      // level of a phase thus reads the same samples as a step-2 level of LL, at rows 2j + py - 2
      // to 2j + py + 4.
      Matrix<float> phase(SubbandRect(ll.rect(), px, py));
      for (int32_t j = phase.row_first(); j <= phase.row_last(); ++j) {
        for (int32_t i = phase.col_first(); i <= phase.col_last(); ++i) {
          phase(j, i) = ll(2 * j + py, 2 * i + px);
        }
      }
      WaveletTransform::ComputeUndecimatedLevel(phase, &phase_levels[px][py]);
    }
  }
  for (int k = 0; k < 4; ++k) {
    Matrix<float> interleaved;
    // The first index of phase_levels is the column parity, so [0][1] holds odd rows and [1][0]
    // odd columns, in the order InterleavePhases expects.
    InterleavePhases(phase_levels[0][0][k], phase_levels[0][1][k],
                     phase_levels[1][0][k], phase_levels[1][1][k],
                     &interleaved);
    EXPECT_TRUE(SameBits(interleaved, transform.subband(1, k)))
        << "subband " << k;
  }
}

TEST(WaveletTransformTest, UnspecifiedSamplingReleasesEverySubband) {
  const Matrix<float> input = RandomMatrix({0, 0, 64, 64}, 3, 0.0f, 255.0f);
  WaveletTransform transform;
  // A three-level run first, so that all twelve subbands own storage and num_levels() is 3 before
  // the release.
  transform.Compute(input, kSymmetric, wavelets::CRITICAL_SAMPLING, 3);
  ASSERT_EQ(transform.num_levels(), 3);
  // The level count of 3 has no effect in this mode: num_levels() returns to 2, while filter and
  // sampling are still recorded.
  transform.Compute(input, wavelets::WAVELET_FILTER_1,
                    wavelets::UNSPECIFIED_SAMPLING, 3);
  EXPECT_EQ(transform.num_levels(), 2);
  EXPECT_EQ(transform.filter(), wavelets::WAVELET_FILTER_1);
  EXPECT_EQ(transform.sampling(), wavelets::UNSPECIFIED_SAMPLING);
  for (int l = 0; l < 3; ++l) {
    for (int k = 0; k < 4; ++k) ExpectDefault(transform.subband(l, k));
  }
}

TEST(WaveletTransformTest, TwoLevelRunsKeepLevelTwoOfAThreeLevelRun) {
  const Matrix<float> first = RandomMatrix({0, 0, 64, 64}, 4, 0.0f, 255.0f);
  const Matrix<float> second = RandomMatrix({0, 0, 64, 64}, 5, 0.0f, 255.0f);
  WaveletTransform transform;
  transform.Compute(first, kSymmetric, wavelets::CRITICAL_SAMPLING, 3);
  // A plain copy would share the subband's storage and follow any overwrite, so the comparison
  // could not fail; the clone keeps the old samples apart.
  const Matrix<float> level_two =
      Matrix<float>::Clone(transform.subband(2, LL));
  for (int32_t sampling :
       {wavelets::CRITICAL_SAMPLING, wavelets::L2_OVERCOMPLETE,
        wavelets::FULL_OVERCOMPLETE}) {
    transform.Compute(second, kSymmetric, sampling, 2);
    // The count stays at 3 although these runs ask for two levels; only a three-level critical run
    // or unspecified sampling sets it.
    EXPECT_EQ(transform.num_levels(), 3);
    EXPECT_TRUE(SameBits(level_two, transform.subband(2, LL)))
        << "sampling " << sampling;
  }
  // The filter value is stored but does not change the taps.
  WaveletTransform other_filter;
  other_filter.Compute(second, wavelets::WAVELET_FILTER_1,
                       wavelets::CRITICAL_SAMPLING, 2);
  EXPECT_EQ(other_filter.filter(), wavelets::WAVELET_FILTER_1);
  // The loop ended in full overcomplete mode, so the critical run is repeated to make level 0
  // comparable with the other transform's.
  transform.Compute(second, kSymmetric, wavelets::CRITICAL_SAMPLING, 2);
  EXPECT_TRUE(SameLevelBits(transform.level(0), other_filter.level(0)));
}

TEST(WaveletTransformTest, RecomputationWritesIntoStorageThatIsLargeEnough) {
  const Matrix<float> large = RandomMatrix({0, 0, 64, 64}, 8, 0.0f, 255.0f);
  const Matrix<float> small = RandomMatrix({5, 9, 40, 30}, 9, 0.0f, 255.0f);
  WaveletTransform transform;
  transform.Compute(large, kSymmetric, wavelets::CRITICAL_SAMPLING, 2);
  // This copy shares the subband's storage, which makes it a window on whether the next run reuses
  // that storage.
  const Matrix<float> kept = transform.subband(0, HL);
  transform.Compute(small, kSymmetric, wavelets::CRITICAL_SAMPLING, 2);
  const Matrix<float>& now = transform.subband(0, HL);
  // The first run made 30 by 30 subbands, 900 samples. The smaller input needs 19 by 14, or 266,
  // so the same storage serves.
  EXPECT_EQ(now.data(), kept.data());
  EXPECT_EQ(now.capacity(), kept.capacity());
  // Numbered as a fresh allocation of the new frame would be.
  EXPECT_EQ(&now(now.row_first(), now.col_first()), now.data());
  // Rows are packed to the new width of 19; the earlier stride of 30 must not linger.
  EXPECT_EQ(now.stride(), now.width());
  EXPECT_EQ(kept.data()[0], now(now.row_first(), now.col_first()));

  // Larger than before: new storage, the kept copy keeps the old values.
  const float old_value = kept.data()[0];
  transform.Compute(RandomMatrix({0, 0, 80, 80}, 10, 0.0f, 255.0f), kSymmetric,
                    wavelets::CRITICAL_SAMPLING, 2);
  // An 80 by 80 input gives 38 by 38 subbands, 1444 samples, more than the 900 available. The kept
  // copy still holds the old block, so the new one cannot have the same address.
  EXPECT_NE(transform.subband(0, HL).data(), kept.data());
  EXPECT_EQ(kept.data()[0], old_value);

  // A three-level run starts from fresh storage everywhere.
  const Matrix<float> before = transform.subband(0, LL);
  transform.Compute(large, kSymmetric, wavelets::CRITICAL_SAMPLING, 3);
  // The storage from the 80 by 80 run would be large enough here, so only the release at the start
  // of a three-level run explains a new address. The copy in before keeps the old block from being
  // handed out again.
  EXPECT_NE(transform.subband(0, LL).data(), before.data());
}

TEST(WaveletTransformTest, InputsTooSmallForTheTapsGiveEmptySubbands) {
  struct Case {
    Rect input;
    int first_empty_level;
  };
  // 6 x 6 still has one level (a single sample, or 3 x 3 undecimated).
  const Case kCases[] = {{{0, 0, 3, 40}, 0}, {{0, 0, 40, 2}, 0},
                         {{2, 2, 1, 1}, 0},  {{0, 0, 0, 0}, 0},
                         {{-4, 7, 0, 9}, 0}, {{0, 0, 6, 6}, 1}};
  for (const Case& c : kCases) {
    const Matrix<float> input = RandomMatrix(c.input, 12, 0.0f, 255.0f);
    for (const ReferenceMode& mode : kModes) {
      WaveletTransform transform;
      transform.Compute(input, kSymmetric, mode.sampling, mode.n_levels);
      for (int l = 0; l < mode.levels; ++l) {
        for (int k = 0; k < 4; ++k) {
          const Matrix<float>& m = transform.subband(l, k);
          EXPECT_TRUE(m.is_valid());
          // Emptiness carries downward: once a level has no samples, the levels computed from it
          // have none either, hence the comparison with >=.
          EXPECT_EQ(m.empty(), l >= c.first_empty_level)
              << "input " << c.input.width << "x" << c.input.height
              << " sampling " << mode.sampling << " level " << l;
        }
      }
    }
  }
  // A default (invalid) input as well.
  WaveletTransform transform;
  transform.Compute(Matrix<float>(), kSymmetric, wavelets::CRITICAL_SAMPLING,
                    3);
  // Three levels computed from nothing are still valid matrices, unlike the storage-less subbands
  // of a new transform.
  EXPECT_TRUE(transform.subband(2, LL).is_valid());
  EXPECT_TRUE(transform.subband(2, LL).empty());
}

TEST(InterleavePhasesTest, PutsEachPhaseOnItsParity) {
  // Phases numbered (phase * 1000 + r * 10 + c); rows 0..1, columns -1..0.
  Matrix<float> phases[4];
  for (int p = 0; p < 4; ++p) {
    // Starting the columns at -1 tests the parity rule below zero, where truncating division would
    // pick the wrong sample.
    phases[p].Allocate({-1, 0, 2, 2});
    for (int32_t r = 0; r <= 1; ++r) {
      for (int32_t c = -1; c <= 0; ++c) phases[p](r, c) = p * 1000 + r * 10 + c;
    }
  }
  Matrix<float> output;
  InterleavePhases(phases[0], phases[1], phases[2], phases[3], &output);
  // Rows 0..3, columns -2..1.
  ASSERT_EQ(output.rect(), (Rect{-2, 0, 4, 4}));
  for (int32_t r = 0; r <= 3; ++r) {
    for (int32_t c = -2; c <= 1; ++c) {
      // For a negative c, & 1 still gives the parity and >> 1 rounds down: column -1 is odd and
      // belongs to phase column -1, since 2 * -1 + 1 = -1. Output (2, -1) is therefore 2000 + 10 -
      // 1 = 2009.
      const int odd_row = r & 1, odd_column = c & 1;
      const int p = odd_row && odd_column ? 3
                    : odd_row             ? 1
                    : odd_column          ? 2
                                          : 0;
      EXPECT_EQ(output(r, c), p * 1000 + (r >> 1) * 10 + (c >> 1))
          << r << ", " << c;
    }
  }
}

TEST(InterleavePhasesTest, PhasesReachingBeyondTheOutputAreClipped) {
  // The output spans even_even and odd_odd only; a larger odd-rows phase
  // must not write outside it.
  Matrix<float> small_phase = RandomMatrix({0, 0, 2, 2}, 13, 0.0f, 1.0f);
  // Reaches far past the output on all four sides, so each of the four clipping bounds is needed.
  Matrix<float> large_phase =
      RandomMatrix({-50, -50, 200, 200}, 14, 0.0f, 1.0f);
  Matrix<float> output;
  InterleavePhases(small_phase, large_phase, small_phase, small_phase, &output);
  ASSERT_EQ(output.rect(), (Rect{0, 0, 4, 4}));
  // Exactly 4 by 4 samples: the large phase must not enlarge the output.
  EXPECT_EQ(output.capacity(), 16u);
  // Odd-rows sample (r, c) lands at (2r + 1, 2c), so (1, 2) comes from (0, 1). Clipping must drop
  // samples without shifting those that remain.
  EXPECT_EQ(output(1, 2), large_phase(0, 1));
  EXPECT_EQ(output(3, 0), large_phase(1, 0));
}

TEST(DecimateLevelTest, KeepsEvenRowsAndColumnsInHalvedFrames) {
  WaveletLevel source;
  source[HH] = RandomMatrix({-5, -3, 11, 8}, 15, 0.0f, 1.0f);
  // Its only sample is at the odd position (1, 1), so decimation keeps nothing, whereas the one at
  // (2, 2) below moves to (1, 1). LL is left as a default matrix to cover a source without
  // storage.
  source[HL] = RandomMatrix({1, 1, 1, 1}, 16, 0.0f, 1.0f);
  source[LH] = RandomMatrix({2, 2, 1, 1}, 17, 0.0f, 1.0f);
  WaveletLevel destination;
  DecimateLevel(source, &destination);
  // Columns -5..5: even -4..4 -> -2..2; rows -3..4: even -2..4 -> -1..2.
  ASSERT_EQ(destination[HH].rect(), (Rect{-2, -1, 5, 4}));
  for (int32_t r = -1; r <= 2; ++r) {
    for (int32_t c = -2; c <= 2; ++c) {
      EXPECT_EQ(destination[HH](r, c), source[HH](2 * r, 2 * c));
    }
  }
  EXPECT_TRUE(destination[HL].empty());
  EXPECT_EQ(destination[LH].rect(), (Rect{1, 1, 1, 1}));
  EXPECT_EQ(destination[LH](1, 1), source[LH](2, 2));
  // The destination gets a valid but empty matrix even from a source that has no storage.
  EXPECT_TRUE(destination[LL].is_valid() && destination[LL].empty());

  // Into itself: reads the samples it had.
  WaveletLevel twice = destination;
  // Source and destination are the same object here, and twice also shares its storage with
  // destination, so the old samples must outlive the new allocation.
  DecimateLevel(twice, &twice);
  EXPECT_EQ(twice[HH].rect(), (Rect{-1, 0, 3, 2}));
  // Two decimations multiply the index by four: (1, 1) came from (2, 2), which came from (4, 4).
  EXPECT_EQ(twice[HH](1, 1), source[HH](4, 4));
}

TEST(WaveletTransformDeathTest, ReportsBadSamplingAndLevelCounts) {
  const Matrix<float> input = RandomMatrix({0, 0, 16, 16}, 18, 0.0f, 1.0f);
  WaveletTransform transform;
  // EXPECT_EXIT runs the call in a child process, so the bad sampling code is never stored in this
  // transform. Codes 4 and -1 lie just outside the valid range on either side.
  EXPECT_EXIT(transform.Compute(input, kSymmetric, 4, 2),
              ::testing::ExitedWithCode(1),
              LogLinePattern("wavelet_transform.cc", ": sampling_ is 4"));
  EXPECT_EXIT(transform.Compute(input, kSymmetric, -1, 2),
              ::testing::ExitedWithCode(1),
              LogLinePattern("wavelet_transform.cc", ": sampling_ is -1"));
  // The counts just below and just above the two that critical sampling accepts.
  for (int32_t n_levels : {1, 4}) {
    EXPECT_EXIT(transform.Compute(input, kSymmetric,
                                  wavelets::CRITICAL_SAMPLING, n_levels),
                ::testing::ExitedWithCode(1),
                LogLinePattern("wavelet_transform.cc",
                               ": n_levels is " + std::to_string(n_levels)));
  }
  // The overcomplete modes ignore the level count.
  transform.Compute(input, kSymmetric, wavelets::L2_OVERCOMPLETE, 7);
  // The run passes if it returns: a level count of 0 would be fatal under critical sampling.
  transform.Compute(input, kSymmetric, wavelets::FULL_OVERCOMPLETE, 0);
}

}  // namespace
}  // namespace velmorra
