/*
 * Checks the merging of overlapping detections in two ways: small hand-worked tables with their
 * expected output, and random sets compared with a plain second implementation. That reference
 * drops what is at or below the threshold, suppresses the weaker of close pairs, moves the
 * surviving centres twice to weighted means, then sorts by scale factor and suppresses once more.
 * Suppression flags, refinement and sorting also have tests of their own, so a mismatch in the
 * whole can be traced to a step. The last test pins the default parameter records.
 */
#include "core/detection/detector.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

// The reference functions below write the same four numbers out by hand: 1.0 scales the
// suppression radius, 3.5 bounds the scale ratio of compared pairs, 0.5 scales the refinement
// radius and 1.5 bounds the scale ratio in refinement. Change them together or the random
// comparison breaks.
const DetectionMergeParams kSearchParams(1.0f, 3.5f, 0.5f, 1.5f);

struct Spot {
  float x;
  float y;
  float scale;
  float log_likelihood;
};

DetectedObject DetectionAt(const Spot& spot) {
  DetectedObject detection;
  detection.x = spot.x;
  detection.y = spot.y;
  detection.scale_factor = spot.scale;
  detection.log_likelihood = spot.log_likelihood;
  return detection;
}

ArrayList<DetectedObject> ListOf(const std::vector<Spot>& spots) {
  ArrayList<DetectedObject> list;
  for (const Spot& spot : spots) list.PushBack(DetectionAt(spot));
  return list;
}

// Scale factors a and b with b * (1 / a) == 3.5 but b / a just above it:
// only the reciprocal form compares the two detections.
constexpr float kRatioA = 0x1.00088ep+0f;
constexpr float kRatioB = 0x1.c00efap+1f;

// The values are about 1.00013 and 3.50046. This test guards the constants themselves: if both
// forms fell on one side of 3.5, the table case that uses them would pass without telling the two
// forms apart.
TEST(DetectionMergeTest, RatioPairFallsOnBothSidesOfTheBound) {
  // volatile makes the program load the values and do the arithmetic at run time, instead of
  // letting the compiler work out the results beforehand.
  volatile float a = kRatioA;
  volatile float b = kRatioB;
  const float reciprocal = 1.0f / a;
  EXPECT_FALSE(b * reciprocal > 3.5f);
  EXPECT_TRUE(b / a > 3.5f);
}

enum class Operation { kMergeAndSuppress, kSuppressNonMaxima };

struct MergeCase {
  std::string name;
  Operation operation;
  int32_t width;
  int32_t height;
  float threshold;
  std::vector<Spot> input;
  std::vector<Spot> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MergeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class DetectionMergeCaseTest : public ::testing::TestWithParam<MergeCase> {};

// Output and expectation are matched by position, so each case also fixes the order of the
// results, not just the set.
TEST_P(DetectionMergeCaseTest, GivesTheExpectedDetections) {
  const MergeCase& c = GetParam();
  const ArrayList<DetectedObject> input = ListOf(c.input);
  const ArrayList<DetectedObject> output =
      c.operation == Operation::kMergeAndSuppress
          ? MergeAndSuppress(kSearchParams, input, c.width, c.height,
                             c.threshold)
          : SuppressNonMaxima(kSearchParams, input, c.width, c.height);
  // This has to be fatal: with more results than expected, the loop would read past the end of
  // c.expected.
  ASSERT_EQ(output.size(), static_cast<int32_t>(c.expected.size()));
  for (int32_t i = 0; i < output.size(); ++i) {
    const Spot& want = c.expected[static_cast<size_t>(i)];
    EXPECT_FLOAT_EQ(output[i].x, want.x) << i;
    EXPECT_FLOAT_EQ(output[i].y, want.y) << i;
    EXPECT_FLOAT_EQ(output[i].scale_factor, want.scale) << i;
    // Compared exactly, because a surviving detection keeps its own log likelihood, while position
    // and scale may be quotients of weighted sums and get a rounding tolerance.
    EXPECT_EQ(output[i].log_likelihood, want.log_likelihood) << i;
  }
}

// Traced for 24 by 32, radius 14: ten apart gives 100 < 196, so the weaker goes. In refinement its
// distance is 100 / 49 = 2.04, not below 0.5, so it does not pull the survivor away from 60
// either. Fifteen apart gives 225, so both stay. In the weighted-mean case x is (100 * 4 + 102 *
// 2) / 6 and the scale is (1.0 * 4 + 1.2 * 2) / 6. Cases about suppression alone call
// SuppressNonMaxima, so that no refinement can move the values.
INSTANTIATE_TEST_SUITE_P(
    Examples, DetectionMergeCaseTest,
    ::testing::Values(
        MergeCase{"Empty", Operation::kMergeAndSuppress, 24, 32, 1.0f, {}, {}},
        MergeCase{"AllAtOrBelowThreshold",
                  Operation::kMergeAndSuppress,
                  24,
                  32,
                  1.0f,
                  {{5, 5, 1, 1.0f}, {40, 5, 1, 0.5f}, {80, 5, 2, -3.0f}},
                  {}},
        MergeCase{"OneDetectionKept",
                  Operation::kMergeAndSuppress,
                  24,
                  32,
                  1.0f,
                  {{10.3f, 7.7f, 1.19f, 3.0f}},
                  {{10.3f, 7.7f, 1.19f, 3.0f}}},
        // r = 14: squared radius 196 at scale 1.
        MergeCase{"TenApartTheStrongerSurvives",
                  Operation::kMergeAndSuppress,
                  24,
                  32,
                  1.0f,
                  {{50, 50, 1, 2.0f}, {60, 50, 1, 3.0f}},
                  {{60, 50, 1, 3.0f}}},
        MergeCase{"FifteenApartBothSurvive",
                  Operation::kMergeAndSuppress,
                  24,
                  32,
                  1.0f,
                  {{50, 50, 1, 2.0f}, {65, 50, 1, 3.0f}},
                  {{50, 50, 1, 2.0f}, {65, 50, 1, 3.0f}}},
        MergeCase{"ScalesOneAndFourNeverSuppress",
                  Operation::kSuppressNonMaxima,
                  24,
                  32,
                  1.0f,
                  {{50, 50, 1, 2.0f}, {50, 50, 4, 3.0f}},
                  {{50, 50, 1, 2.0f}, {50, 50, 4, 3.0f}}},
        MergeCase{"EqualLogLikelihoodsTheLaterSurvives",
                  Operation::kSuppressNonMaxima,
                  24,
                  32,
                  1.0f,
                  {{50, 50, 1.0f, 2.0f}, {50, 50, 1.1f, 2.0f}},
                  {{50, 50, 1.1f, 2.0f}}},
        // Weights 4 and 2; the detection of scale 1.8 is suppressed but,
        // outside (1/1.5, 1.5), does not move the centre.
        MergeCase{"CentreMovesToTheWeightedMean",
                  Operation::kMergeAndSuppress,
                  24,
                  32,
                  1.0f,
                  {{100, 100, 1.0f, 5.0f},
                   {102, 100, 1.2f, 3.0f},
                   {100, 101, 1.8f, 4.0f}},
                  {{604.0f / 6.0f, 100, 6.4f / 6.0f, 5.0f}}},
        // (24 + 33) / 4 = 14 in integers: d^2 196 is not below 196; with
        // 60 the radius is 15.
        MergeCase{"RadiusTruncatesInIntegers",
                  Operation::kSuppressNonMaxima,
                  24,
                  33,
                  1.0f,
                  {{0, 0, 1, 2.0f}, {14, 0, 1, 3.0f}},
                  {{0, 0, 1, 2.0f}, {14, 0, 1, 3.0f}}},
        MergeCase{"RadiusFifteenSuppresses",
                  Operation::kSuppressNonMaxima,
                  24,
                  36,
                  1.0f,
                  {{0, 0, 1, 2.0f}, {14, 0, 1, 3.0f}},
                  {{14, 0, 1, 3.0f}}},
        // The ratio is b * (1 / a), which is 3.5 here: compared.
        MergeCase{"ScaleRatioTakesTheReciprocalFirst",
                  Operation::kSuppressNonMaxima,
                  24,
                  32,
                  1.0f,
                  {{50, 50, kRatioA, 2.0f}, {50, 50, kRatioB, 3.0f}},
                  {{50, 50, kRatioB, 3.0f}}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) {
      // The name becomes part of the test's name, so it must be unique and made of letters, digits
      // and underscores only.
      return info.param.name;
    });

TEST(DetectionMergeTest, OneDetectionKeepsEveryOtherField) {
  // The log likelihood 3 is above the threshold 1, so the detection passes through filtering, both
  // suppressions and refinement. The fields set below must survive all of these, and their values
  // are not the defaults, so a record built afresh would be noticed.
  DetectedObject detection = DetectionAt({10.3f, 7.7f, 1.19f, 3.0f});
  detection.confidence = 0.625f;
  detection.classification_window_width = 24;
  detection.classification_window_height = 32;
  detection.negative_log_false_acceptance_rate = 7.5f;
  detection.set_model_name("face-frontal");
  detection.set_pose(12.0f, 0.0f, -4.0f);
  ArrayList<DetectedObject> input;
  input.PushBack(detection);
  const ArrayList<DetectedObject> output =
      MergeAndSuppress(kSearchParams, input, 24, 32, 1.0f);
  ASSERT_EQ(output.size(), 1);
  EXPECT_EQ(output[0].confidence, 0.625f);
  EXPECT_EQ(output[0].classification_window_width, 24);
  EXPECT_EQ(output[0].classification_window_height, 32);
  EXPECT_EQ(output[0].negative_log_false_acceptance_rate, 7.5f);
  EXPECT_EQ(output[0].model_name, "face-frontal");
  EXPECT_EQ(output[0].category, detection.category);
  EXPECT_EQ(output[0].yaw(), 12.0f);
  EXPECT_EQ(output[0].roll(), -4.0f);
  // The input is left as it was.
  EXPECT_EQ(input.size(), 1);
  EXPECT_EQ(input[0].x, 10.3f);
}

// Both detections are equally far from both centres, and a tie goes to the earlier centre. The
// second centre therefore receives no weight and disappears; the confidences 1 and 2 tell which
// one is left.
TEST(DetectionMergeTest, TwoCentresAtOnePlaceTheSecondIsDropped) {
  DetectedObject first = DetectionAt({30, 40, 1.0f, 3.0f});
  first.confidence = 1.0f;
  DetectedObject second = DetectionAt({30, 40, 1.1f, 4.0f});
  second.confidence = 2.0f;
  ArrayList<DetectedObject> centres;
  centres.PushBack(first);
  centres.PushBack(second);
  // The centres also serve as the detections, with weights 3 - 1 = 2 and 4 - 1 = 3. The scale
  // becomes 5.3 / 5 = 1.06, but the log likelihood stays the centre's own 3 and does not rise to
  // the stronger 4.
  const ArrayList<DetectedObject> output =
      RefineCentres(kSearchParams, centres, centres, 24, 32, 1.0f);
  ASSERT_EQ(output.size(), 1);
  EXPECT_EQ(output[0].confidence, 1.0f);
  EXPECT_EQ(output[0].log_likelihood, 3.0f);
  // Weights 2 and 3.
  EXPECT_FLOAT_EQ(output[0].scale_factor, (1.0f * 2 + 1.1f * 3) / 5);
}

TEST(DetectionMergeTest, SuppressionFlagsMarkTheWeakerOfEachClosePair) {
  // Detections 0 and 1 are 5 apart, so the one with 2.0 is marked. Number 2 is 100 away, beyond
  // the radius of 14. Number 3 lies on top of number 0 and is far stronger, but the scale ratio of
  // 4 exceeds 3.5, so they are not compared.
  const ArrayList<DetectedObject> input = ListOf(
      {{0, 0, 1, 2.0f}, {5, 0, 1, 3.0f}, {100, 0, 1, 1.0f}, {0, 0, 4, 9.0f}});
  const SharedArray<uint8_t> marks =
      SuppressionFlags(kSearchParams, input, 24, 32);
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks[0], 1);
  EXPECT_EQ(marks[1], 0);
  EXPECT_EQ(marks[2], 0);
  EXPECT_EQ(marks[3], 0);
  EXPECT_EQ(SuppressionFlags(kSearchParams, ArrayList<DetectedObject>(), 24,
                             32)
                .size(),
            0u);
}

TEST(DetectionMergeTest, SortAndSuppressSortsAStableCopy) {
  // Equal scale factors keep their order, so of two equal log likelihoods
  // the one later in the input survives.
  DetectedObject early = DetectionAt({50, 50, 1.0f, 2.0f});
  early.confidence = 1.0f;
  DetectedObject late = DetectionAt({50, 50, 1.0f, 2.0f});
  late.confidence = 2.0f;
  ArrayList<DetectedObject> input;
  // The largest scale goes in first, so the output order is right only if the copy was really
  // sorted.
  input.PushBack(DetectionAt({200, 50, 2.0f, 3.0f}));
  input.PushBack(early);
  input.PushBack(late);
  const ArrayList<DetectedObject> output =
      SortAndSuppress(kSearchParams, input, 24, 32);
  ASSERT_EQ(output.size(), 2);
  EXPECT_EQ(output[0].confidence, 2.0f);
  EXPECT_EQ(output[1].scale_factor, 2.0f);
  EXPECT_EQ(input[0].scale_factor, 2.0f) << "input unchanged";
}

// A plain reference written from the merge's steps, over vectors: every
// later detection within the ratio bound is compared (the same set as the
// engine's windows for ascending scale factors), and refinement walks the
// centres for each detection.
std::vector<DetectedObject> ReferenceSuppress(
    const std::vector<DetectedObject>& d, float r) {
  const size_t n = d.size();
  std::vector<bool> marked(n, false);
  // Written as i + 1 < n because n - 1 would wrap round to a huge unsigned value for an empty
  // list.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (marked[i]) continue;
    for (size_t j = i + 1; j < n; ++j) {
      // Leaving the loop here, instead of skipping one detection, relies on ascending scale
      // factors: everything later has a ratio at least as large. The reciprocal comes first to
      // round as the engine does, see kRatioA.
      if (d[j].scale_factor * (1.0f / d[i].scale_factor) > 3.5f) break;
      if (marked[j]) continue;
      // The radius grows with the scale of the later detection, which is the larger of the two.
      const float rho = r * 1.0f * d[j].scale_factor;
      const float dx = d[i].x - d[j].x;
      const float dy = d[i].y - d[j].y;
      if (dx * dx + dy * dy < rho * rho) {
        // On a tie the later detection wins. Once i is marked it stops suppressing others, though
        // the marks it has already set remain.
        if (d[i].log_likelihood <= d[j].log_likelihood) {
          marked[i] = true;
          break;
        }
        marked[j] = true;
      }
    }
  }
  std::vector<DetectedObject> kept;
  for (size_t i = 0; i < n; ++i) {
    if (!marked[i]) kept.push_back(d[i]);
  }
  return kept;
}

// Assigns each detection to its nearest centre and moves each centre to the mean of its
// detections, weighted by how far their log likelihood is above t. The detections in d must all be
// above t, as ReferenceMerge ensures, or weights could be negative and the sums could cancel.
std::vector<DetectedObject> ReferenceRefine(
    const std::vector<DetectedObject>& centres,
    const std::vector<DetectedObject>& d, float r, float t) {
  // For r = 14 this is 1 / 49, the inverse square of half the radius.
  const float q = 1.0f / ((r * 0.5f) * (r * 0.5f));
  std::vector<float> w(centres.size(), 0.0f), s(centres.size(), 0.0f),
      x(centres.size(), 0.0f), y(centres.size(), 0.0f);
  std::vector<bool> got(centres.size(), false);
  for (const DetectedObject& det : d) {
    if (centres.empty()) break;
    size_t k = 0;
    float best = 0.0f;
    for (size_t c = 0; c < centres.size(); ++c) {
      const float dx = centres[c].x - det.x;
      const float dy = centres[c].y - det.y;
      const float d2 = dx * dx + dy * dy;
      // The strict comparison leaves ties with the earlier centre. The test on c seeds best with
      // the first distance.
      if (c == 0 || d2 < best) {
        best = d2;
        k = c;
      }
    }
    const float sk = centres[k].scale_factor;
    const float smaller = std::min(sk, det.scale_factor);
    // The distance is measured in units of the smaller scale. With r = 14 and scale 1, a squared
    // distance of 24 gives 0.49 and counts, while 25 gives 0.51 and does not. A detection that
    // fails here is dropped and not offered to the next nearest centre.
    if ((best / (smaller * smaller)) * q >= 0.5f) continue;
    const float ratio = det.scale_factor / sk;
    // Both ends are excluded, so a ratio of exactly 1.5 does not count.
    if (ratio <= 1.0f / 1.5f || ratio >= 1.5f) continue;
    const float omega = det.log_likelihood - t;
    w[k] += omega;
    s[k] += det.scale_factor * omega;
    x[k] += det.x * omega;
    y[k] += det.y * omega;
    got[k] = true;
  }
  std::vector<DetectedObject> out;
  for (size_t k = 0; k < centres.size(); ++k) {
    // A centre without detections is left out; its weight is zero and the division below would
    // give NaN.
    if (!got[k]) continue;
    // The copy carries confidence, log likelihood and the other fields over, so only the position
    // and scale are averaged.
    DetectedObject c = centres[k];
    c.x = x[k] / w[k];
    c.y = y[k] / w[k];
    c.scale_factor = s[k] / w[k];
    out.push_back(c);
  }
  return out;
}

// Both refinements use the whole list above the threshold, including suppressed detections, since
// these are what pulls a centre to the mean. The second round assigns them anew to the moved
// centres.
std::vector<DetectedObject> ReferenceMerge(const std::vector<DetectedObject>& d,
                                           float r, float t) {
  std::vector<DetectedObject> above;
  for (const DetectedObject& det : d) {
    if (det.log_likelihood > t) above.push_back(det);
  }
  const std::vector<DetectedObject> a = ReferenceSuppress(above, r);
  const std::vector<DetectedObject> b = ReferenceRefine(a, above, r, t);
  return ReferenceRefine(b, above, r, t);
}

std::vector<DetectedObject> ReferenceMergeAndSuppress(
    const std::vector<DetectedObject>& d, float r, float t) {
  std::vector<DetectedObject> merged = ReferenceMerge(d, r, t);
  // Averaging can leave the scale factors out of order, and ReferenceSuppress stops early on the
  // assumption that they ascend.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const DetectedObject& a, const DetectedObject& b) {
                     return a.scale_factor < b.scale_factor;
                   });
  return ReferenceSuppress(merged, r);
}

// The values must agree bit for bit, so the reference has to keep the engine's order of
// operations; an algebraically equal rewrite may round differently and fail.
void ExpectSameDetections(const std::vector<DetectedObject>& expected,
                          const ArrayList<DetectedObject>& actual) {
  ASSERT_EQ(actual.size(), static_cast<int32_t>(expected.size()));
  for (int32_t i = 0; i < actual.size(); ++i) {
    const DetectedObject& want = expected[static_cast<size_t>(i)];
    EXPECT_TRUE(testing::SameBits(want.x, actual[i].x)) << i;
    EXPECT_TRUE(testing::SameBits(want.y, actual[i].y)) << i;
    EXPECT_TRUE(testing::SameBits(want.scale_factor, actual[i].scale_factor)) << i;
    EXPECT_TRUE(testing::SameBits(want.log_likelihood, actual[i].log_likelihood)) << i;
    EXPECT_TRUE(testing::SameBits(want.confidence, actual[i].confidence)) << i;
  }
}

// Random sets of detections clustered about a few faces, with distinct
// scale factors, log likelihoods and positions so that no tie decides.
TEST(DetectionMergeTest, MatchesThePlainReferenceOnRandomSets) {
  // The fixed seed makes runs repeat with one standard library. The output of mt19937 is
  // specified, but that of the real distribution is not, so the sets may differ between libraries.
  std::mt19937 random(20261227);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const int32_t windows[][2] = {{24, 32}, {20, 20}, {32, 40}};
  // Windows cycle by 3 and face counts by 4, so 300 trials cover each of the 12 pairings 25 times.
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const int32_t w = windows[trial % 3][0];
    const int32_t h = windows[trial % 3][1];
    // Divided as integers, as the engine does: the windows give 14, 10 and 18.
    const float r = static_cast<float>((w + h) / 4);
    const float t = -1.0f + 2.0f * unit(random);
    const int faces = 1 + trial % 4;
    const int count = 1 + static_cast<int>(unit(random) * 60.0f);
    std::vector<DetectedObject> detections;
    for (int i = 0; i < count; ++i) {
      const int face = i % faces;
      // Each step multiplies the scale by about 1.06 and the jitter adds at most one percent. From
      // about 22 steps apart the ratio passes 3.5, so longer lists have pairs on both sides of the
      // bound.
      const float scale =
          std::pow(2.0f, static_cast<float>(i) / 12.0f) *
          (1.0f + 0.01f * unit(random));
      DetectedObject detection;
      detection.x = 60.0f * static_cast<float>(face) + 8.0f * unit(random);
      detection.y = 40.0f * static_cast<float>(face % 2) + 8.0f * unit(random);
      detection.scale_factor = scale;
      // Spans t - 1 to t + 5, so roughly one detection in six falls below the threshold.
      detection.log_likelihood = t - 1.0f + 6.0f * unit(random);
      // A serial number, which shows in a mismatch which detection a result came from.
      detection.confidence = static_cast<float>(i);
      detections.push_back(detection);
    }
    // Ascending scale factors, as the search hands them over.
    std::sort(detections.begin(), detections.end(),
              [](const DetectedObject& a, const DetectedObject& b) {
                return a.scale_factor < b.scale_factor;
              });
    ArrayList<DetectedObject> list;
    for (const DetectedObject& detection : detections) list.PushBack(detection);

    ExpectSameDetections(ReferenceMerge(detections, r, t),
                         MergeDetections(kSearchParams, list, w, h, t));
    ExpectSameDetections(ReferenceMergeAndSuppress(detections, r, t),
                         MergeAndSuppress(kSearchParams, list, w, h, t));
  }
}

// The records a detection call takes start where the front end expects
// them: its own settings are the only changes it makes.
TEST(DetectionParametersTest, DefaultsAreTheFrontEndsStartingPoint) {
  const DetectionParameters parameters;
  EXPECT_EQ(parameters.search_range.min_level(), 0);
  EXPECT_EQ(parameters.search_range.levels_per_octave(), 4);
  EXPECT_EQ(parameters.search_range.max_level(), kUnboundedLevel);
  EXPECT_EQ(parameters.search_range.region().x, kUnboundedRectangle.x);
  EXPECT_EQ(parameters.search_range.region().width,
            kUnboundedRectangle.width);
  EXPECT_EQ(parameters.min_relative_face_size, 0.0f);
  EXPECT_EQ(parameters.max_relative_face_size, 1.0f);
  EXPECT_EQ(parameters.search_confidence_threshold, 0.0f);
  EXPECT_EQ(parameters.detection_threshold, 0.0f);
  EXPECT_EQ(parameters.early_stop_confidence, 3.0f);
  EXPECT_EQ(parameters.early_stop_level_offset, 5);
  EXPECT_EQ(parameters.second_pass_level_spread, 1);
  EXPECT_EQ(parameters.second_pass_half_size, 8);
  EXPECT_FALSE(parameters.early_stop);
  EXPECT_FALSE(parameters.two_pass);
  EXPECT_TRUE(parameters.merge_detections);
  EXPECT_FALSE(parameters.compute_thumbnails);
  // The largest int32_t, in effect no limit on the number of faces.
  EXPECT_EQ(parameters.max_faces, 2147483647);

  const DetectionOptions options;
  EXPECT_EQ(options.max_abs_yaw, 0.0f);
  EXPECT_EQ(options.min_landmark_confidence, 0.0f);
  EXPECT_FALSE(options.detect_landmarks);
  EXPECT_FALSE(options.landmarks_at_any_yaw);
}

}  // namespace
}  // namespace velmorra
