/*
 * Checks the angle estimates bit for bit instead of within a tolerance, so a change in rounding or
 * in the order of operations shows up as a failure. Small helpers turn vectors into the shared
 * arrays that the regression reads, and tables of named cases supply inputs and expected results.
 * The landmark-yaw cases go through a regression built to hand back one sector's feature with its
 * sign flipped, which makes a value internal to the estimate visible. The pitch tests compare with
 * golden bit patterns from an included table: in single calls, back to back, and from two threads
 * at once.
 */
#include "core/detection/pose_estimates.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

#include "testing/pitch_golden.inc"

using testing::SameBits;

// As clamp limits, minus and plus infinity leave the ratio unchanged, so a case sees the raw
// quotient.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Writes each element, because a new FloatArray with a positive count starts with unspecified
// values.
FloatArray Features(const std::vector<float>& values) {
  FloatArray features(static_cast<int64_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) features[i] = values[i];
  return features;
}

// An empty vector gives an array of size 0, which is how a case leaves out one of the three index
// lists.
SharedArray<int32_t> Indices(const std::vector<int32_t>& values) {
  SharedArray<int32_t> indices(values.size());
  for (size_t i = 0; i < values.size(); ++i) indices[i] = values[i];
  return indices;
}

// As regression parameters these are one run of weights: first those of the numerator indices,
// then those of the denominator indices. Constant indices have no weight.
SharedArray<float> Floats(const std::vector<float>& values) {
  SharedArray<float> floats(values.size());
  for (size_t i = 0; i < values.size(); ++i) floats[i] = values[i];
  return floats;
}

// Copies the bytes, since reading the integer through a float pointer would break the aliasing
// rules. Expected values given as bits avoid any rounding of decimal text.
float FromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

TEST(FloatArrayTest, CopiesShareTheFloatsAndZeroCountHasNoStorage) {
  FloatArray a(3);
  FloatArray b = a;
  // Written after the copy was made, so finding 2.5 through `b` shows shared storage and not equal
  // contents.
  a[1] = 2.5f;
  EXPECT_EQ(b.count(), 3);
  EXPECT_EQ(b.data(), a.data());
  EXPECT_EQ(b[1], 2.5f);
  for (int64_t n : {int64_t{0}, int64_t{-4}}) {
    FloatArray empty(n);
    EXPECT_EQ(empty.count(), 0);
    EXPECT_EQ(empty.data(), nullptr);
  }
}

// One regression with its outcome. `expected` is what must be in *out in both outcomes; where
// `expected_result` is false it is the default value, 7.
struct RegressionCase {
  const char* name;
  std::vector<float> features;
  std::vector<int32_t> numerator;
  std::vector<int32_t> denominator;
  std::vector<int32_t> constant;
  std::vector<float> parameters;
  float denominator_constant;
  float min_value;
  float max_value;
  bool expected_result;
  float expected;
};

// 1 + 2^-12 squared is 1 + 2^-11 + 2^-24, which a float holds only with a
// fused multiply-add: added to -1 it leaves 2^-11 + 2^-24, and divided by
// D = 2 + 2^-12 that is exactly 2^-12. A separate product would round to
// 1 + 2^-11 and give 2^-11 / (2 + 2^-12) instead.
const float kOnePlus = 1.0f + 0x1p-12f;

// In all_three_sums N = 1 x 3 = 3, while D adds the numerator feature unweighted, the weighted
// denominator feature and the constant feature: 1 + 2 x 0.5 + 4 = 6, so the result is 3 / (6 +
// 0.5). In above_max 30 / (3 + 1) = 7.5 is cut to 5. The first two cases put |D| exactly at the
// constant 2, where the strict comparison yields the default.
const RegressionCase kRegressionCases[] = {
    {"denominator_equal_to_constant", {2.0f}, {0}, {}, {}, {1.0f}, 2.0f,
     -kInfinity, kInfinity, false, 7.0f},
    {"negative_denominator_equal_to_constant", {-2.0f}, {0}, {}, {}, {1.0f},
     2.0f, -kInfinity, kInfinity, false, 7.0f},
    {"above_max", {3.0f, 1.0f}, {0}, {1}, {}, {10.0f, 0.0f}, 1.0f, -5.0f,
     5.0f, true, 5.0f},
    {"below_min", {3.0f, 1.0f}, {0}, {1}, {}, {-10.0f, 0.0f}, 1.0f, -5.0f,
     5.0f, true, -5.0f},
    {"empty_lists", {1.0f}, {}, {}, {}, {}, 0.0f, -5.0f, 5.0f, false, 7.0f},
    {"all_three_sums", {1.0f, 2.0f, 4.0f}, {0}, {1}, {2}, {3.0f, 0.5f}, 0.5f,
     -kInfinity, kInfinity, true, 3.0f / 6.5f},
    {"fused_multiply_add", {1.0f, kOnePlus}, {0, 1}, {}, {},
     {-1.0f, kOnePlus}, 0.0f, -kInfinity, kInfinity, true, 0x1p-12f},
    {"unused_trailing_parameters", {2.0f}, {0}, {}, {}, {1.0f, 99.0f}, 0.0f,
     -kInfinity, kInfinity, true, 1.0f},
};

TEST(EvaluatePoseRegressionTest, Cases) {
  for (const RegressionCase& c : kRegressionCases) {
    SCOPED_TRACE(c.name);
    PoseRegression regression;
    regression.numerator_indices = Indices(c.numerator);
    regression.denominator_indices = Indices(c.denominator);
    regression.constant_indices = Indices(c.constant);
    regression.parameters = Floats(c.parameters);
    regression.denominator_constant = c.denominator_constant;
    regression.min_value = c.min_value;
    regression.max_value = c.max_value;
    regression.default_value = 7.0f;
    // No case expects -1, so a call that leaves *out unwritten fails the comparison below.
    float out = -1.0f;
    EXPECT_EQ(EvaluatePoseRegression(Features(c.features), regression, &out),
              c.expected_result);
    EXPECT_TRUE(SameBits(c.expected, out));
  }
  // The separate product really differs, or the fused case shows nothing.
  const float separate = kOnePlus * kOnePlus - 1.0f;
  EXPECT_NE(separate / (2.0f + 0x1p-12f), 0x1p-12f);
}

TEST(EvaluatePoseRegressionDeathTest, IndexOutsideTheFeaturesIsFatal) {
  PoseRegression regression;
  // Index 1 is one past the single feature, while its weight is present.
  regression.numerator_indices = Indices({1});
  regression.parameters = Floats({1.0f});
  float out;
  EXPECT_EXIT(EvaluatePoseRegression(Features({1.0f}), regression, &out),
              ::testing::ExitedWithCode(1), "Check failed: ");
  // Now the index is valid and the weight is missing, which exercises the check on the parameters.
  regression.numerator_indices = Indices({0});
  regression.parameters = Floats({});
  EXPECT_EXIT(EvaluatePoseRegression(Features({1.0f}), regression, &out),
              ::testing::ExitedWithCode(1), "Check failed: ");
}

DetectedObject Landmark(int32_t category, float confidence) {
  DetectedObject landmark;
  landmark.category = category;
  landmark.confidence = confidence;
  return landmark;
}

// A landmark-yaw regression that returns minus feature `s`: the denominator
// weight cancels the feature's unweighted term, leaving D = 0, and the
// denominator constant -1 passes the test |0| <= -1.
PoseModel NegatedFeatureModel(int32_t s) {
  PoseModel model;
  PoseRegression& regression = model.landmark_yaw_regression;
  regression.numerator_indices = Indices({s});
  regression.denominator_indices = Indices({s});
  // For a feature of 1.2 the first weight gives N = 1.2 and the second D = 1.2 - 1.2 = 0, so the
  // result is 1.2 / (0 - 1) = -1.2.
  regression.parameters = Floats({1.0f, -1.0f});
  regression.denominator_constant = -1.0f;
  regression.min_value = -kInfinity;
  regression.max_value = kInfinity;
  return model;
}

struct LandmarkYawCase {
  const char* name;
  int32_t sector;
  bool flag;
  std::vector<DetectedObject> landmarks;
  float expected_feature;
};

TEST(EstimateLandmarkYawTest, FeaturePerSector) {
  // Category 0 marks a landmark that was not found.
  const std::vector<DetectedObject> two_found = {Landmark(5, 0.5f),
                                                 Landmark(6, 0.7f)};
  // The unfound landmark's confidence of 9 must stay out of the sum, yet its entry counts in an
  // average: sector 2 gives 1.2 / 3 = 0.4, neither 1.2 / 2 nor 10.2 / 3.
  const std::vector<DetectedObject> two_of_three = {
      Landmark(5, 0.5f), Landmark(6, 0.7f), Landmark(0, 9.0f)};
  const LandmarkYawCase cases[] = {
      {"sector_1_sums", 1, true, two_found, 0.5f + 0.7f},
      {"sector_3_sums", 3, true, two_of_three, 0.5f + 0.7f},
      {"sector_2_averages", 2, true, two_found, (0.5f + 0.7f) / 2.0f},
      {"sector_2_counts_unfound", 2, true, two_of_three,
       (0.5f + 0.7f) / 3.0f},
      {"sector_0_averages", 0, true, two_of_three, (0.5f + 0.7f) / 3.0f},
      {"sector_4_averages", 4, true, two_found, (0.5f + 0.7f) / 2.0f},
      {"flag_clear", 1, false, two_found, 0.0f},
      {"flag_clear_averaged", 2, false, two_found, 0.0f},
      {"searched_but_empty", 2, true, {}, 0.0f},
  };
  for (const LandmarkYawCase& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayList<DetectedObject> lists[kNumYawSectors];
    uint8_t flags[kNumYawSectors] = {1, 1, 1, 1, 1};
    for (int32_t s = 0; s < kNumYawSectors; ++s) {
      // Every other sector holds something that must not leak in.
      lists[s].PushBack(Landmark(5, 100.0f));
    }
    // Drops the filler from the sector under test; the other four sectors keep theirs and stay
    // flagged as searched.
    lists[c.sector] = ArrayList<DetectedObject>();
    for (const DetectedObject& landmark : c.landmarks) {
      lists[c.sector].PushBack(landmark);
    }
    flags[c.sector] = c.flag ? 1 : 0;
    float yaw = 0.0f;
    EXPECT_TRUE(
        EstimateLandmarkYaw(lists, NegatedFeatureModel(c.sector), flags, &yaw));
    // A feature of 0 is expected as -0.0f, the value of 0 / -1.
    EXPECT_TRUE(SameBits(-c.expected_feature, yaw));
  }
}

TEST(EstimateLandmarkYawTest, DefaultWhenTheRegressionGivesUp) {
  PoseModel model;
  model.landmark_yaw_regression.default_value = 12.0f;
  ArrayList<DetectedObject> lists[kNumYawSectors];
  const uint8_t flags[kNumYawSectors] = {0, 0, 0, 0, 0};
  // Starts away from the default of 12, so the test also shows that *out is written when the
  // result is false.
  float yaw = 0.0f;
  EXPECT_FALSE(EstimateLandmarkYaw(lists, model, flags, &yaw));
  EXPECT_EQ(yaw, 12.0f);
}

Object PitchObject(const PitchGoldenCase& c) {
  Object object;
  for (int i = 0; i < 4; ++i) {
    // Case entry i belongs to job 3 + i. Without a score the slot keeps what a new Object holds,
    // which stands for a missing score.
    if (c.has[i]) object.classification_scores[3 + i] = FromBits(c.score_bits[i]);
  }
  // Scores of other jobs take no part.
  object.classification_scores[0] = 0.9f;
  object.classification_scores[7] = -3.0f;
  return object;
}

TEST(EstimatePitchFromClassifiersTest, MatchesExactlyRoundedGolden) {
  for (const PitchGoldenCase& c : kPitchGoldenCases) {
    SCOPED_TRACE(c.name);
    Object object = PitchObject(c);
    // Yaw and roll are set beforehand to show that estimating the pitch leaves both alone.
    object.detection.set_yaw(3.0f);
    object.detection.set_roll(-4.0f);
    EXPECT_EQ(EstimatePitchFromClassifiers(&object), kNoError);
    EXPECT_TRUE(SameBits(FromBits(c.pitch_bits), object.detection.pitch()));
    EXPECT_EQ(object.detection.yaw(), 3.0f);
    EXPECT_EQ(object.detection.roll(), -4.0f);
  }
}

TEST(EstimatePitchFromClassifiersTest, RepeatedCallsDoNotCarryState) {
  // A case with missing scores after one with all four: a shared feature
  // buffer left from the first would show here.
  Object first = PitchObject(kPitchGoldenCases[1]);
  Object second = PitchObject(kPitchGoldenCases[0]);
  EstimatePitchFromClassifiers(&first);
  EstimatePitchFromClassifiers(&second);
  EXPECT_TRUE(SameBits(FromBits(kPitchGoldenCases[0].pitch_bits),
                       second.detection.pitch()));
}

TEST(EstimatePitchFromClassifiersTest, TwoThreadsAtOnce) {
  constexpr int kRounds = 200;
  // Both inner vectors exist before a thread starts, and each thread appends only to its own, so
  // no lock is needed.
  std::vector<std::vector<float>> pitches(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([t, &pitches] {
      for (int round = 0; round < kRounds; ++round) {
        // The two threads walk the cases in opposite orders, so that they
        // mostly estimate different faces at the same time.
        for (size_t i = 0; i < std::size(kPitchGoldenCases); ++i) {
          const size_t k =
              t == 0 ? i : std::size(kPitchGoldenCases) - 1 - i;
          Object object = PitchObject(kPitchGoldenCases[k]);
          EstimatePitchFromClassifiers(&object);
          pitches[t].push_back(object.detection.pitch());
        }
      }
    });
  }
  // Joining first makes the results complete and safe to read from this thread.
  for (std::thread& thread : threads) thread.join();
  const size_t n = std::size(kPitchGoldenCases);
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(pitches[t].size(), kRounds * n);
    for (size_t j = 0; j < pitches[t].size(); ++j) {
      // Entry j came from position j % n of its round. Thread 1 walked backwards, so its position
      // 0 holds case n - 1.
      const size_t i = j % n;
      const size_t k = t == 0 ? i : n - 1 - i;
      ASSERT_TRUE(SameBits(FromBits(kPitchGoldenCases[k].pitch_bits),
                           pitches[t][j]))
          << "thread " << t << " call " << j;
    }
  }
}

TEST(MakeArbitratedFaceNameTest, IsTheFixedName) {
  EXPECT_EQ(MakeArbitratedFaceName(), "face-arbitrated");
}

}  // namespace
}  // namespace velmorra
