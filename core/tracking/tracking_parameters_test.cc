/*
 * Pins the values that the Defaults functions return for every category in their ranges, and the
 * process exit for categories outside them. The expected values are written out here independently
 * of the implementation, either as rows of a table or as blocks built by small helpers, and are
 * compared field by field. Motion blocks are derived from one hand-written category 0 by copying
 * it and changing the confidences, so an error in that base shows up in all twelve categories. A
 * deliberate change to a default has to be made both here and in the implementation.
 */
#include "core/tracking/tracking_parameters.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using Motion = TrackingParameters::Motion;
using Smoothing = TrackingParameters::Smoothing;
using SmoothingKernel = TrackingParameters::SmoothingKernel;
using ::velmorra::testing::SameBits;

// Floats are compared bit for bit: a category is a table of constants.
#define EXPECT_FIELD(expected, actual, field)                \
  EXPECT_TRUE(SameBits(static_cast<float>((expected).field), \
                       static_cast<float>((actual).field)))  \
      << #field

TEST(TrackingParametersTest, VisualInstanceCategories) {
  // The rows hold just the fields that vary with the category; the constant ones are filled in
  // inside the loop.
  struct Case {
    int32_t category;
    bool limit_yaw;
    float max_abs_yaw;
    float size_weight;
    float confidence_weight;
  };
  const Case cases[] = {
      {0, false, 180.0f, 0.5f, 0.5f}, {1, true, 18.0f, 0.5f, 0.5f},
      {2, true, 24.0f, 0.5f, 0.5f},   {3, true, 30.0f, 0.5f, 0.5f},
      {4, false, 180.0f, 1.0f, 0.0f}, {5, false, 180.0f, 0.8f, 0.2f},
      {6, false, 180.0f, 0.5f, 0.5f}, {7, false, 180.0f, 0.2f, 0.8f},
      {8, false, 180.0f, 0.0f, 1.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.category);
    // A field added to VisualInstances needs a value here and a comparison below, or the test will
    // pass without looking at it.
    TrackingParameters::VisualInstances expected;
    expected.min_level = -4.0f;
    expected.size_weight = c.size_weight;
    expected.min_confidence = 0.0f;
    expected.confidence_weight = c.confidence_weight;
    expected.limit_yaw = c.limit_yaw;
    expected.max_abs_yaw = c.max_abs_yaw;
    expected.max_instances = 0;
    const TrackingParameters::VisualInstances actual =
        TrackingParameters::VisualInstanceDefaults(c.category);
    EXPECT_FIELD(expected, actual, min_level);
    EXPECT_FIELD(expected, actual, size_weight);
    EXPECT_FIELD(expected, actual, min_confidence);
    EXPECT_FIELD(expected, actual, confidence_weight);
    EXPECT_EQ(actual.limit_yaw, expected.limit_yaw);
    EXPECT_FIELD(expected, actual, max_abs_yaw);
    EXPECT_EQ(actual.max_instances, expected.max_instances);
  }
}

TEST(TrackingParametersTest, ConfigurationCategories) {
  struct Case {
    int32_t category;
    bool on_line;
    int32_t max_frame_gap;
  };
  // Each of the two variable fields departs from category 0 in one row: the gap is 0 for category
  // 1, and on_line is true for category 2, which keeps the gap of 150.
  const Case cases[] = {{0, false, 150}, {1, false, 0}, {2, true, 150}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.category);
    const TrackingParameters::Configuration actual =
        TrackingParameters::ConfigurationDefaults(c.category);
    EXPECT_FALSE(actual.keep_unconfirmed_tracks);
    EXPECT_EQ(actual.min_track_length, 3);
    EXPECT_EQ(actual.on_line, c.on_line);
    EXPECT_EQ(actual.max_frame_gap, c.max_frame_gap);
  }
}

// Category 0 as the settings table lists it.
Motion MotionCategoryZero() {
  Motion m;
  m.confidence_offset = 1.0f;
  m.position_rate = 0.75f;
  m.scale_rate = 0.75f;
  m.orientation_rate = 0.75f;
  // The bit pattern of 0.8660254f, the float nearest sqrt(3) / 2. Giving the bits fixes the
  // expected value exactly, without relying on the same decimal literal as the implementation.
  uint32_t decay_bits = 0x3F5DB3D7u;
  float decay;
  // Copying the bytes is the well-defined way to reinterpret the integer; reading it through a
  // float pointer would break the aliasing rules.
  std::memcpy(&decay, &decay_bits, sizeof(decay));
  m.position_decay = decay;
  m.scale_decay = decay;
  m.orientation_decay = decay;
  m.perform_orientation_tracking = true;
  m.start_confidence = 1.25f;
  m.start_track_confidence = 750.0f;
  m.end_confidence = 0.7f;
  m.end_track_confidence = 200.0f;
  m.min_detection_confidence = 0.7f;
  m.high_confidence = 2.0f;
  m.min_overlap = 0.3f;
  m.max_yaw_difference = 60.0f;
  m.max_roll_difference = 90.0f;
  m.match_relaxation = 0.0f;
  m.max_scale_difference = 4.0f;
  m.weight_costs_by_confidence = true;
  m.min_frames_before_coasting = 2;
  m.max_missed_frames = 3;
  m.keep_low_confidence_head = true;
  m.keep_low_confidence_tail = false;
  return m;
}

// Replaces the whole confidence group in a copy of m, which is taken by value so that the caller's
// base block stays usable. The arguments are seven adjacent floats, so two swapped ones still
// compile; the offset comes first, followed by the start pair, the end pair, the detection minimum
// and the high level.
Motion WithConfidences(Motion m, float offset, float start, float start_track,
                       float end, float end_track, float min_detection,
                       float high) {
  m.confidence_offset = offset;
  m.start_confidence = start;
  m.start_track_confidence = start_track;
  m.end_confidence = end;
  m.end_track_confidence = end_track;
  m.min_detection_confidence = min_detection;
  m.high_confidence = high;
  return m;
}

// Changes the offset alone, again on a copy, so one base block can serve a whole group of
// categories.
Motion WithOffset(Motion m, float offset) {
  m.confidence_offset = offset;
  return m;
}

// Compares every field of two motion blocks. The checks are non-fatal, so one run reports all
// differing fields. EXPECT_FIELD casts to float and prints just the field name, so flags and frame
// counts go through EXPECT_EQ, which also prints both values. A new Motion field must be added
// here to be covered.
void ExpectSameMotion(const Motion &expected, const Motion &actual) {
  EXPECT_FIELD(expected, actual, confidence_offset);
  EXPECT_FIELD(expected, actual, position_rate);
  EXPECT_FIELD(expected, actual, position_decay);
  EXPECT_FIELD(expected, actual, scale_rate);
  EXPECT_FIELD(expected, actual, scale_decay);
  EXPECT_FIELD(expected, actual, orientation_rate);
  EXPECT_FIELD(expected, actual, orientation_decay);
  EXPECT_EQ(actual.perform_orientation_tracking,
            expected.perform_orientation_tracking);
  EXPECT_FIELD(expected, actual, start_confidence);
  EXPECT_FIELD(expected, actual, start_track_confidence);
  EXPECT_FIELD(expected, actual, end_confidence);
  EXPECT_FIELD(expected, actual, end_track_confidence);
  EXPECT_FIELD(expected, actual, min_detection_confidence);
  EXPECT_FIELD(expected, actual, high_confidence);
  EXPECT_FIELD(expected, actual, min_overlap);
  EXPECT_FIELD(expected, actual, max_yaw_difference);
  EXPECT_FIELD(expected, actual, max_roll_difference);
  EXPECT_FIELD(expected, actual, match_relaxation);
  EXPECT_FIELD(expected, actual, max_scale_difference);
  EXPECT_EQ(actual.weight_costs_by_confidence,
            expected.weight_costs_by_confidence);
  EXPECT_EQ(actual.min_frames_before_coasting,
            expected.min_frames_before_coasting);
  EXPECT_EQ(actual.max_missed_frames, expected.max_missed_frames);
  EXPECT_EQ(actual.keep_low_confidence_head, expected.keep_low_confidence_head);
  EXPECT_EQ(actual.keep_low_confidence_tail, expected.keep_low_confidence_tail);
}

TEST(TrackingParametersTest, MotionCategories) {
  const Motion zero = MotionCategoryZero();
  // Base of categories 2 to 6: lower confidence limits than category 0, with the motion and
  // association settings unchanged.
  const Motion two =
      WithConfidences(zero, 1.0f, 1.0f, 200.0f, 0.5f, 100.0f, 0.5f, 1.5f);
  // Base of categories 7 to 11: it differs from category 0 only in the start confidence, 1.5
  // instead of 1.25, and the high confidence, 2.5 instead of 2.0.
  const Motion seven =
      WithConfidences(zero, 1.0f, 1.5f, 750.0f, 0.7f, 200.0f, 0.7f, 2.5f);
  // The position in the array is the category, so the order matters. Category 1 repeats category
  // 0; index 5 is the second base with offset 1.75, and index 11 the third base with offset 0.
  const Motion expected[] = {
      zero,
      zero,
      two,
      WithOffset(two, 1.25f),
      WithOffset(two, 1.5f),
      WithOffset(two, 1.75f),
      WithOffset(two, 2.0f),
      seven,
      WithOffset(seven, 0.75f),
      WithOffset(seven, 0.5f),
      WithOffset(seven, 0.25f),
      WithOffset(seven, 0.0f),
  };
  // The bound must equal the length of the array above, since the loop indexes it directly.
  for (int32_t category = 0; category < 12; ++category) {
    SCOPED_TRACE(category);
    ExpectSameMotion(expected[category],
                     TrackingParameters::MotionDefaults(category));
  }
}

// Three equal-weight kernels with the given radii, or, with no radii, the
// disabled block whose kernels are all zero.
Smoothing ExpectedSmoothing(bool disabled, int32_t orientation_radius,
                            int32_t scale_radius, int32_t position_radius) {
  Smoothing s;
  s.disabled = disabled;
  // The kernels keep their defaults here, including a disabled flag of false: the block's own flag
  // is the one that is set.
  if (disabled) return s;
  const auto kernel = [](int32_t radius) {
    SmoothingKernel k;
    k.disabled = false;
    k.radius = radius;
    k.edge_weight = 1.0f;
    k.center_weight = 1.0f;
    k.shape = 1.0f;
    return k;
  };
  s.orientation_kernel = kernel(orientation_radius);
  s.scale_kernel = kernel(scale_radius);
  s.position_kernel = kernel(position_radius);
  return s;
}

void ExpectSameKernel(const SmoothingKernel &expected,
                      const SmoothingKernel &actual) {
  EXPECT_EQ(actual.disabled, expected.disabled);
  EXPECT_EQ(actual.radius, expected.radius);
  EXPECT_FIELD(expected, actual, edge_weight);
  EXPECT_FIELD(expected, actual, center_weight);
  EXPECT_FIELD(expected, actual, shape);
}

TEST(TrackingParametersTest, SmoothingCategories) {
  // Indexed by category, with the radii in the order orientation, scale, position. Category 3, for
  // example, expects 15, 15 and 2, and categories 0 and 4 expect the same disabled block.
  const Smoothing expected[] = {
      ExpectedSmoothing(true, 0, 0, 0),  ExpectedSmoothing(false, 3, 3, 1),
      ExpectedSmoothing(false, 5, 5, 2), ExpectedSmoothing(false, 15, 15, 2),
      ExpectedSmoothing(true, 0, 0, 0),
  };
  for (int32_t category = 0; category < 5; ++category) {
    SCOPED_TRACE(category);
    const Smoothing actual = TrackingParameters::SmoothingDefaults(category);
    EXPECT_EQ(actual.disabled, expected[category].disabled);
    // A trace lasts until the end of the loop body, so the later ones add to it. A mismatch in the
    // position kernel is reported with all three names, and the one added last is the kernel being
    // compared.
    SCOPED_TRACE("orientation");
    ExpectSameKernel(expected[category].orientation_kernel,
                     actual.orientation_kernel);
    SCOPED_TRACE("scale");
    ExpectSameKernel(expected[category].scale_kernel, actual.scale_kernel);
    SCOPED_TRACE("position");
    ExpectSameKernel(expected[category].position_kernel,
                     actual.position_kernel);
  }
}

TEST(TrackingParametersTest, MergeCategories) {
  struct Case {
    int32_t category;
    bool disabled;
    int32_t max_frame_gap;
    float max_center_distance;
    float max_scale_difference;
  };
  const Case cases[] = {{0, true, 0, 0.0f, 0.0f},
                        {1, false, 100, 0.5f, 4.0f},
                        {2, true, 0, 0.0f, 0.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.category);
    const TrackingParameters::Merging actual =
        TrackingParameters::MergeDefaults(c.category);
    EXPECT_EQ(actual.disabled, c.disabled);
    EXPECT_EQ(actual.max_frame_gap, c.max_frame_gap);
    // The row itself serves as the expected block, which works because its members have the same
    // names as those of Merging; renaming one breaks the macro.
    EXPECT_FIELD(c, actual, max_center_distance);
    EXPECT_FIELD(c, actual, max_scale_difference);
  }
}

TEST(TrackingParametersTest, DefaultBlockIsAllZero) {
  const TrackingParameters parameters;
  EXPECT_EQ(parameters.max_track_history, 0);
  EXPECT_EQ(parameters.max_distributed_objects, 0);
  EXPECT_FALSE(parameters.detect_shot_boundaries);
  EXPECT_FALSE(parameters.discard_finished_tracks);
  // The bitwise comparison accepts positive zero only; -0.0f would fail here although it compares
  // equal to 0.0f.
  EXPECT_TRUE(SameBits(0.0f, parameters.shot_boundary_threshold));
  ExpectSameMotion(Motion(), parameters.motion);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the child processes
// are started before other tests can have created threads.
TEST(TrackingParametersDeathTest, CategoryOutOfRange) {
  struct Case {
    // The call is stored rather than made, because it ends the process and so must not run until
    // EXPECT_EXIT has a child process for it.
    std::function<void()> call;
    int32_t category;
  };
  // The upper cases use the first number past the range, such as 12 where 11 is the last motion
  // category; the value -1 covers the lower bound for the motion and merging functions.
  const Case cases[] = {
      {[] { TrackingParameters::MotionDefaults(12); }, 12},
      {[] { TrackingParameters::MotionDefaults(-1); }, -1},
      {[] { TrackingParameters::VisualInstanceDefaults(9); }, 9},
      {[] { TrackingParameters::SmoothingDefaults(5); }, 5},
      {[] { TrackingParameters::ConfigurationDefaults(3); }, 3},
      {[] { TrackingParameters::MergeDefaults(-1); }, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.category);
    // The child must exit normally with code 1, so death by a signal such as that of abort() would
    // fail. Its stderr must also match the log line carrying the rejected number, which shows that
    // the range check ended the process.
    EXPECT_EXIT(
        c.call(), ::testing::ExitedWithCode(1),
        testing::LogLinePattern("tracking_parameters.cc",
                                ": category is " + std::to_string(c.category)) +
            "\n");
  }
}

}  // namespace
}  // namespace velmorra
