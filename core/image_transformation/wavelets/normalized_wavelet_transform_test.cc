/*
 * Exercises the contrast normalization of wavelet levels by comparing it bit for bit with slow
 * references that compute one output sample at a time. The references repeat the tested arithmetic
 * in the same order, since a regrouped float sum or a separate multiply and add could change the
 * last bit. Some tests go the whole way, from image to WaveletTransform to
 * NormalizedWaveletTransform::Compute; others hand constant or random subbands straight to the
 * level functions. The rest fix hand-computed values, empty results and the order in which bad
 * arguments are reported.
 */
#include "core/image_transformation/wavelets/normalized_wavelet_transform.h"

#include <cmath>
#include <cstdint>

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

// Filter and sampling used wherever a test does not vary them on purpose. Compute also takes
// kCritical as its output sampling, whatever sampling the source transform has.
constexpr int32_t kSymmetric = wavelets::SYMMETRIC_4_4;
constexpr int32_t kCritical = wavelets::CRITICAL_SAMPLING;

// ---------------------------------------------------------------------------
// Plain references, one output sample at a time.

Rect Shrunk(const Rect& rect) {
  // A 3 x 3 neighbourhood needs one sample on every side, so the outermost ring has no output. The
  // position moves in by one and coordinates stay absolute: {3, -2, 5, 4} gives {4, -1, 3, 2}. The
  // clamp keeps a 1 x 1 source at size 0 instead of -1.
  return {rect.x + 1, rect.y + 1, std::max(0, rect.width - 2),
          std::max(0, rect.height - 2)};
}

// Method 1: the nine (or eighteen) magnitudes summed row by row.
float ThresholdMean(const Matrix<float>& a, const Matrix<float>* b, int32_t r,
                    int32_t c) {
  // One accumulator takes the terms in reading order. With a second subband, |a| + |b| is formed
  // first and then added as one term, which can round differently from adding the two in turn.
  float sum = 0.0f;
  for (int32_t i = r - 1; i <= r + 1; ++i) {
    for (int32_t j = c - 1; j <= c + 1; ++j) {
      if (b == nullptr) {
        sum += std::fabs(a(i, j));
      } else {
        sum += std::fabs(a(i, j)) + std::fabs((*b)(i, j));
      }
    }
  }
  // Multiplies by the rounded reciprocal of 9 or 18; a true division could differ in the last bit
  // and fail the bit comparison.
  return sum * (b == nullptr ? 0.11111111f : 0.055555556f);
}

// Method 2: column sums of three magnitudes, then the three column sums;
// the denominator one fused multiply-add.
float OffsetDenominator(const Matrix<float>& a, const Matrix<float>* b,
                        int32_t r, int32_t c, float offset) {
  // The grouping differs from method 1: each column is summed downwards first, then the three
  // columns from left to right. The two groupings can round differently, so the helpers are not
  // interchangeable.
  float columns[3];
  for (int j = 0; j < 3; ++j) {
    float magnitude[3];
    for (int i = 0; i < 3; ++i) {
      magnitude[i] = std::fabs(a(r - 1 + i, c - 1 + j));
      if (b != nullptr) magnitude[i] += std::fabs((*b)(r - 1 + i, c - 1 + j));
    }
    columns[j] = magnitude[0] + magnitude[1] + magnitude[2];
  }
  // The fused form rounds once, after adding the offset. Writing sum * scale + offset with two
  // roundings could give other bits.
  return std::fmaf(columns[0] + columns[1] + columns[2],
                   b == nullptr ? 0.11111111f : 0.055555556f, offset);
}

// Outputs sit at the same absolute coordinates as their source samples. The three constants are
// thresholds for method 1 and offsets for the other branch. All four subbands must share one
// rectangle, because the loops run over that of HH.
WaveletLevel ReferenceNormalizedLevel(const WaveletLevel& source, int method,
                                      bool skip_ll, float t_ll, float t_hh,
                                      float t_pair) {
  WaveletLevel out;
  for (int k = 0; k < 4; ++k) {
    // A skipped LL stays unallocated, and its t_ll is then not used.
    if (k == LL && skip_ll) continue;
    out[k].Allocate(Shrunk(source[k].rect()));
  }
  const Rect rect = Shrunk(source[HH].rect());
  for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
    for (int32_t c = rect.x; c < rect.x + rect.width; ++c) {
      const Matrix<float>& hl = source[HL];
      const Matrix<float>& lh = source[LH];
      if (method == 1) {
        if (!skip_ll) {
          const float m = ThresholdMean(source[LL], nullptr, r, c);
          // The comparison is strict, so a mean equal to the threshold is still divided. With a
          // positive threshold an all-zero neighbourhood takes the 0 branch and never reaches 0 /
          // 0. Only LL has 1 subtracted, which puts a flat area at 0.
          out[LL](r, c) = m < t_ll ? 0.0f : source[LL](r, c) / m - 1.0f;
        }
        const float m = ThresholdMean(source[HH], nullptr, r, c);
        out[HH](r, c) = m < t_hh ? 0.0f : source[HH](r, c) / m;
        // HL and LH share one mean, so they are zeroed together and keep their ratio to each
        // other. For constant HL 60 and LH 60 the sum is 9 * 120 = 1080, and a eighteenth of it is
        // 60.
        const float p = ThresholdMean(hl, &lh, r, c);
        out[HL](r, c) = p < t_pair ? 0.0f : hl(r, c) / p;
        out[LH](r, c) = p < t_pair ? 0.0f : lh(r, c) / p;
      } else {
        if (!skip_ll) {
          out[LL](r, c) = source[LL](r, c) /
                          OffsetDenominator(source[LL], nullptr, r, c, t_ll);
        }
        out[HH](r, c) = source[HH](r, c) /
                        OffsetDenominator(source[HH], nullptr, r, c, t_hh);
        const float d = OffsetDenominator(hl, &lh, r, c, t_pair);
        out[HL](r, c) = hl(r, c) / d;
        out[LH](r, c) = lh(r, c) / d;
      }
    }
  }
  return out;
}

::testing::AssertionResult SameLevelBits(const WaveletLevel& expected,
                                         const WaveletLevel& actual,
                                         bool skip_ll) {
  // Stops at the first subband that differs and names it. With skip_ll the LL entries are not
  // looked at, so a caller that cares whether LL stayed empty checks that separately.
  for (int k = 0; k < 4; ++k) {
    if (k == LL && skip_ll) continue;
    ::testing::AssertionResult same = SameBits(expected[k], actual[k]);
    if (!same) return same << " in subband " << k;
  }
  return ::testing::AssertionSuccess();
}

void Normalize(int method, const WaveletLevel& source, bool skip_ll,
               WaveletLevel* destination, float t_ll, float t_hh,
               float t_pair) {
  if (method == 1) {
    NormalizeLevelThresholded(source, skip_ll, destination, t_ll, t_hh, t_pair);
  } else {
    NormalizeLevelOffset(source, skip_ll, destination, t_ll, t_hh, t_pair);
  }
}

// A source with a flat part and a textured part, so that means fall on
// both sides of the thresholds.
Matrix<float> PartlyFlatImage(const Rect& rect, uint32_t seed) {
  // The columns right of the middle keep values from 0 to 255. The left half is squeezed to 100
  // plus 2 percent of its value, about 100 to 105, so its detail coefficients are small.
  Matrix<float> image = RandomMatrix(rect, seed, 0.0f, 255.0f);
  for (int32_t r = image.row_first(); r <= image.row_last(); ++r) {
    for (int32_t c = image.col_first(); c < image.col_first() + rect.width / 2;
         ++c) {
      image(r, c) = 100.0f + 0.02f * image(r, c);
    }
  }
  return image;
}

// ---------------------------------------------------------------------------

TEST(NormalizedWaveletTransformTest, EverySamplingGivesTheSameBits) {
  // The second input has a negative, odd origin and unequal sides, so results that depend on
  // position parity or on a start at zero would show.
  const Rect kInputs[] = {{0, 0, 64, 64}, {-9, 5, 70, 58}};
  for (const Rect& rect : kInputs) {
    const Matrix<float> image = PartlyFlatImage(rect, 21);
    for (int32_t method :
         {wavelets::NORMALIZATION_1, wavelets::NORMALIZATION_2}) {
      SCOPED_TRACE(::testing::Message() << "input at " << rect.x << ", "
                                        << rect.y << " method " << method);
      NormalizedWaveletTransform normalized[3];
      // Only the source sampling varies; the output sampling is kCritical each time. Slot 0 holds
      // the result from the critically sampled source and is the baseline for the other two.
      for (int32_t sampling = 1; sampling <= 3; ++sampling) {
        WaveletTransform transform;
        transform.Compute(image, kSymmetric, sampling, 2);
        normalized[sampling - 1].Compute(transform, kCritical, method);
      }
      // LL is left out of the comparison at level 0, where Compute does not produce it, and
      // included at level 1.
      for (int s = 1; s < 3; ++s) {
        EXPECT_TRUE(
            SameLevelBits(normalized[0].level(0), normalized[s].level(0), true))
            << "sampling " << s + 1 << " level 0";
        EXPECT_TRUE(SameLevelBits(normalized[0].level(1),
                                  normalized[s].level(1), false))
            << "sampling " << s + 1 << " level 1";
      }
      if (rect.x == 0) {
        // 64 x 64 at 0..63: critical levels 1..30 and 1..14, shrunk by one.
        for (int k = 0; k < 4; ++k) {
          // Columns 1..30 lose one at each end and become 2..29, 28 wide; 1..14 become 2..13, 12
          // wide.
          if (k != LL) {
            EXPECT_EQ(normalized[2].subband(0, k).rect(), (Rect{2, 2, 28, 28}));
          }
          EXPECT_EQ(normalized[2].subband(1, k).rect(), (Rect{2, 2, 12, 12}));
        }
      }
    }
  }
}

TEST(NormalizedWaveletTransformTest, ComputeMatchesThePlainReference) {
  const Matrix<float> image = PartlyFlatImage({-3, 4, 61, 66}, 22);
  WaveletTransform transform;
  transform.Compute(image, kSymmetric, kCritical, 2);
  for (int32_t method :
       {wavelets::NORMALIZATION_1, wavelets::NORMALIZATION_2}) {
    NormalizedWaveletTransform normalized;
    normalized.Compute(transform, kCritical, method);
    // The constants are those Compute is expected to use for level 0: 30 for HH and 60 for the
    // pair. The 0.0f for LL has no effect because LL is skipped.
    EXPECT_TRUE(
        SameLevelBits(ReferenceNormalizedLevel(transform.level(0), method, true,
                                               0.0f, 30.0f, 60.0f),
                      normalized.level(0), true))
        << "method " << method << " level 0";
    EXPECT_TRUE(
        SameLevelBits(ReferenceNormalizedLevel(transform.level(1), method,
                                               false, 600.0f, 600.0f, 1800.0f),
                      normalized.level(1), false))
        << "method " << method << " level 1";

    // What Compute leaves alone.
    EXPECT_EQ(normalized.sampling(), kCritical);
    EXPECT_EQ(normalized.filter(), 0);
    EXPECT_EQ(normalized.num_levels(), 2);
    EXPECT_EQ(normalized.subband(0, LL).rect(), Rect());
    EXPECT_EQ(normalized.subband(0, LL).data(), nullptr);
    // Two levels were computed, yet index 2 can still be read and must hold no storage.
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(normalized.subband(2, k).data(), nullptr);
    }

    // A second call gives new storage; what was kept keeps its values.
    const Matrix<float> kept = normalized.subband(1, HL);
    // The clone is taken before the second Compute, so a write into the old storage would make it
    // differ from the kept matrix.
    const Matrix<float> kept_copy = Matrix<float>::Clone(kept);
    normalized.Compute(transform, kCritical, method);
    EXPECT_NE(normalized.subband(1, HL).data(), kept.data());
    EXPECT_TRUE(SameBits(kept_copy, kept));
  }
}

TEST(NormalizeLevelTest, RandomLevelsMatchThePlainReference) {
  WaveletLevel source;
  for (int k = 0; k < 4; ++k) {
    // Each subband gets its own seed, so mixing up two of them shows. The outputs are 21 wide,
    // which is five groups of four plus one or two groups of eight plus five: whole vectors and a
    // remainder both occur.
    source[k] = RandomMatrix({-4, -6, 23, 17}, 30 + k, -40.0f, 40.0f);
  }
  // Thresholds near the typical means, so both branches are taken.
  for (int method : {1, 2}) {
    for (bool skip_ll : {true, false}) {
      WaveletLevel actual;
      Normalize(method, source, skip_ll, &actual, 20.0f, 19.0f, 21.0f);
      EXPECT_TRUE(
          SameLevelBits(ReferenceNormalizedLevel(source, method, skip_ll, 20.0f,
                                                 19.0f, 21.0f),
                        actual, skip_ll))
          << "method " << method << " skip_ll " << skip_ll;
      if (skip_ll) {
        EXPECT_EQ(actual[LL].data(), nullptr);
      }
    }
  }
}

TEST(NormalizeLevelTest, ThresholdsAndOffsetsOfEachLevel) {
  // Both arrays are indexed by the subband constants. Every subband is constant, so each mean
  // equals the magnitude of its value and the results can be worked out by hand.
  struct Case {
    int method;
    int level;
    // Constant subbands HH, HL, LH, LL and the expected outputs.
    float value[4];
    float expected[4];
  };
  // For HL 1800 and LH 0 the pair mean is 9 * 1800 / 18 = 900. Adding the offset 1800 gives 2700,
  // and 1800 / 2700 is the expected HL.
  const float kThird = 1800.0f / 2700.0f;
  const Case kCases[] = {
      // A mean equal to the threshold is divided; LL gives v / v - 1.
      {1, 1, {600, 1800, -1800, 600}, {1, 1, -1, 0}},
      {1, 0, {30, 60, 60, 0}, {1, 1, 1, 0}},
      {1, 1, {600, 1800, 1800, 2400}, {1, 1, 1, 0}},
      // Just below: 0.
      {1, 0, {29, 59, 59, 0}, {0, 0, 0, 0}},
      {1, 1, {599, 1799, 1799, 599}, {0, 0, 0, 0}},
      // All zero: 0, never 0 / 0.
      {1, 1, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {2, 1, {0, 0, 0, 0}, {0, 0, 0, 0}},
      // Offsets: v / (v + offset).
      {2, 0, {30, 60, 60, 0}, {0.5f, 0.5f, 0.5f, 0}},
      {2, 1, {600, 1800, 0, 600}, {0.5f, kThird, 0, 0.5f}},
      {2, 1, {-600, -1800, 1800, -600}, {-0.5f, -0.5f, 0.5f, -0.5f}},
  };
  // Indexed by level, then in the order LL, HH, pair.
  const float kConstants[2][3] = {{0.0f, 30.0f, 60.0f},
                                  {600.0f, 600.0f, 1800.0f}};
  for (const Case& c : kCases) {
    WaveletLevel source;
    for (int k = 0; k < 4; ++k) {
      // Columns 3..7 and rows -2..1 are filled up to the border, because the border samples enter
      // the neighbourhoods although they have no output themselves.
      source[k].Allocate({3, -2, 5, 4});
      for (int32_t r = -2; r <= 1; ++r) {
        for (int32_t col = 3; col <= 7; ++col) source[k](r, col) = c.value[k];
      }
    }
    const bool skip_ll = c.level == 0;
    const float* t = kConstants[c.level];
    WaveletLevel out;
    Normalize(c.method, source, skip_ll, &out, t[0], t[1], t[2]);
    for (int k = 0; k < 4; ++k) {
      if (k == LL && skip_ll) {
        EXPECT_EQ(out[LL].data(), nullptr);
        continue;
      }
      // An assertion that ends the test, since the loops below would read outside a subband of
      // another size.
      ASSERT_EQ(out[k].rect(), (Rect{4, -1, 3, 2}));
      for (int32_t r = -1; r <= 0; ++r) {
        for (int32_t col = 4; col <= 6; ++col) {
          EXPECT_EQ(out[k](r, col), c.expected[k])
              << "method " << c.method << " level " << c.level << " subband "
              << k << " value " << c.value[k];
        }
      }
    }
  }
}

TEST(NormalizeLevelTest, NarrowSourcesGiveEmptySubbands) {
  // Two samples across leave no interior: 2 x 9 shrinks to 0 x 7 and 9 x 2 to 7 x 0. The last
  // entry stands for default-constructed matrices, and even those must give valid, empty outputs.
  const Rect kSources[] = {
      {0, 0, 2, 9}, {5, 5, 9, 2}, {0, 0, 1, 1}, {0, 0, 0, 4}, Rect()};
  for (const Rect& rect : kSources) {
    WaveletLevel source;
    for (int k = 0; k < 4; ++k) {
      source[k] = rect == Rect() ? Matrix<float>()
                                 : RandomMatrix(rect, 40, -5.0f, 5.0f);
    }
    for (int method : {1, 2}) {
      WaveletLevel out;
      Normalize(method, source, false, &out, 1.0f, 1.0f, 1.0f);
      for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(out[k].is_valid() && out[k].empty())
            << rect.width << "x" << rect.height << " method " << method;
      }
    }
  }
}

TEST(NormalizeByNeighbourhoodTest, DividesByTheMeanMagnitudePlusTheOffset) {
  // Signs alternate by column so that a sum without magnitudes would show: it would be 54 and 0
  // here, not 90 and 90.
  Matrix<float> source({0, 0, 4, 3});
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t c = 0; c < 4; ++c)
      source(r, c) = (c % 2 ? -1.0f : 1.0f) * 9.0f;
  }
  // Column 1 lies in both windows, so each holds eight magnitudes of 9 and one of 18.
  source(1, 1) = 18.0f;
  // Here the caller allocates the destination, and its rectangle is the interior of the source.
  Matrix<float> destination({1, 1, 2, 1});
  NormalizeByNeighbourhood(source, &destination, 1.0f);
  // Neighbourhood sums 90 and 90: mean 10 (to float precision), plus 1.
  EXPECT_EQ(destination(1, 1), 18.0f / std::fmaf(90.0f, kOneNinth, 1.0f));
  EXPECT_EQ(destination(1, 2), 9.0f / std::fmaf(90.0f, kOneNinth, 1.0f));
}

TEST(NormalizedWaveletTransformDeathTest, FailuresInTheirOrder) {
  const Matrix<float> image = RandomMatrix({0, 0, 32, 32}, 50, 0.0f, 255.0f);
  WaveletTransform good;
  good.Compute(image, kSymmetric, kCritical, 2);
  WaveletTransform unspecified;
  // This source has a wrong filter as well as no sampling, so it can show that sampling is tested
  // before the filter.
  unspecified.Compute(image, wavelets::WAVELET_FILTER_1,
                      wavelets::UNSPECIFIED_SAMPLING, 2);
  WaveletTransform other_filter;
  other_filter.Compute(image, wavelets::WAVELET_FILTER_1,
                       wavelets::L2_OVERCOMPLETE, 2);
  NormalizedWaveletTransform normalized;

  // Each line fails every later test too, so the order shows.
  EXPECT_EXIT(
      normalized.Compute(unspecified, wavelets::L2_OVERCOMPLETE, 3),
      ::testing::ExitedWithCode(1),
      LogLinePattern("normalized_wavelet_transform.cc",
                     "Check failed: static_cast<int>(sampling)=="
                     "static_cast<int>(wavelets::CRITICAL_SAMPLING) 2==1"));
  // The requested sampling is now right, so the sampling of the source is the first failure; its
  // filter and the method are still wrong.
  EXPECT_EXIT(
      normalized.Compute(unspecified, kCritical, 3),
      ::testing::ExitedWithCode(1),
      LogLinePattern("normalized_wavelet_transform.cc", ": sampling is 0"));
  // This source has a specified sampling and gets past that test. The filter is reported from
  // wavelets.cc, before the method 3 is looked at.
  EXPECT_EXIT(normalized.Compute(other_filter, kCritical, 3),
              ::testing::ExitedWithCode(1),
              LogLinePattern("wavelets.cc",
                             "Check failed: static_cast<int>(filter)=="
                             "static_cast<int>(SYMMETRIC_4_4) 1==0"));
  EXPECT_EXIT(
      normalized.Compute(good, kCritical, 3), ::testing::ExitedWithCode(1),
      LogLinePattern("normalized_wavelet_transform.cc", ": method is 3"));
  // Zero is rejected like 3; an unspecified method does not fall back to a default.
  EXPECT_EXIT(
      normalized.Compute(good, kCritical, wavelets::UNSPECIFIED_NORMALIZATION),
      ::testing::ExitedWithCode(1),
      LogLinePattern("normalized_wavelet_transform.cc", ": method is 0"));
}

}  // namespace
}  // namespace velmorra
