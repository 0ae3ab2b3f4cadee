/*
 * Checks the detection records and their geometry against values worked out by hand. The tests go
 * from defaults and copying, through the face centre and the score, to the outlines and the
 * resampled face, and end with the fatal pitch check. Most are tables of cases built with
 * Detection, with a name or the inputs printed on failure, and outlines are compared point by
 * point through ExpectPoints. Face images are compared with a direct call of the same filter
 * extraction, so these tests pin the scale, centre, anchor and angle handed to it, not the
 * resampling itself.
 */
#include "core/detection/detected_object.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/image_transformation/filter/filter.h"
#include "core/image_transformation/filter/low_pass_filters.pb.h"
#include "core/types/image.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/image_models.h"
#include "testing/log_capture.h"
#include "testing/polygon_area.h"

namespace velmorra {
namespace {

using testing::LogLinePattern;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Pitch is fixed at 0 because the outline and face image methods abort on anything else; tests of
// that check set it afterwards.
DetectedObject Detection(float x, float y, float scale, float yaw = 0.0f,
                         float roll = 0.0f) {
  DetectedObject d;
  d.x = x;
  d.y = y;
  d.scale_factor = scale;
  d.set_pose(yaw, 0.0f, roll);
  return d;
}

// Compares in order, so a right outline with its points in another order fails too. A tolerance of
// 0 demands equal floats.
void ExpectPoints(const Polygon& actual, const Polygon& expected,
                  float tolerance = 1e-4f) {
  // A fatal failure returns from this helper, which keeps the loop from indexing past the shorter
  // polygon; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i].x, expected[i].x, tolerance) << "point " << i;
    EXPECT_NEAR(actual[i].y, expected[i].y, tolerance) << "point " << i;
  }
}


TEST(DetectedObjectTest, Defaults) {
  const DetectedObject d;
  EXPECT_EQ(d.category, 0);
  EXPECT_EQ(d.x, 0.0f);
  EXPECT_EQ(d.y, 0.0f);
  EXPECT_EQ(d.confidence, 0.0f);
  EXPECT_EQ(d.log_likelihood, 0.0f);
  EXPECT_EQ(d.classification_window_width, -1);
  EXPECT_EQ(d.classification_window_height, -1);
  EXPECT_EQ(d.scale_factor, 0.0f);
  EXPECT_EQ(d.detection_model, nullptr);
  EXPECT_EQ(d.model_name, "");
  EXPECT_EQ(d.yaw(), 0.0f);
  EXPECT_EQ(d.pitch(), 0.0f);
  EXPECT_EQ(d.roll(), 0.0f);
  EXPECT_EQ(d.negative_log_false_acceptance_rate, 0.0f);

  const TrackedObject t;
  EXPECT_EQ(t.classification_window_width, -1);
  EXPECT_EQ(t.track_id, -1);
  EXPECT_EQ(t.track_confidence, -1.0f);
  EXPECT_EQ(t.confidence_level, 0);
  EXPECT_EQ(t.frame_num, -1);
  // The expected numbers of the geometry tests are worked out from this 30 x 40 window, so a new
  // size means redoing them.
  EXPECT_EQ(kHeadWindowSize.width, 30);
  EXPECT_EQ(kHeadWindowSize.height, 40);
}

TEST(DetectedObjectTest, CopiesEveryFieldAndTheNameDeeply) {
  DetectedObject d = Detection(3, 4, 1.5f, 10, 20);
  d.set_model_name("left_eye-yn45");
  d.confidence = 2.5f;
  d.log_likelihood = -1.0f;
  d.negative_log_false_acceptance_rate = 7.0f;
  // Any distinct address will do: the pointer is only compared, never followed.
  d.detection_model = reinterpret_cast<const DetectionModel*>(&d);
  DetectedObject copy;
  copy = d;
  // Changes the source after the copy; if the two shared their characters, the copy would now
  // begin with X.
  d.model_name[0] = 'X';
  EXPECT_EQ(copy.model_name, "left_eye-yn45");
  EXPECT_EQ(copy.category, 3);
  EXPECT_EQ(copy.detection_model, d.detection_model);
  EXPECT_EQ(copy.roll(), 20.0f);
  EXPECT_EQ(copy.negative_log_false_acceptance_rate, 7.0f);
  // Self-assignment has to leave the name as it was.
  copy = copy;
  EXPECT_EQ(copy.model_name, "left_eye-yn45");
}

TEST(TrackedObjectTest, FromADetectionResetsOnlyTheTrackFields) {
  // Each field set here differs from its default, so a field that is dropped shows up as clearly
  // as a track field that is wrongly kept.
  TrackedObject tracked;
  tracked.x = 12.0f;
  tracked.scale_factor = 3.0f;
  tracked.set_model_name("head-y0");
  tracked.negative_log_false_acceptance_rate = 4.5f;
  tracked.detection_model = reinterpret_cast<const DetectionModel*>(&tracked);
  tracked.set_pose(5, 0, -7);
  tracked.track_id = 9;
  tracked.track_confidence = 0.75f;
  tracked.confidence_level = 3;
  tracked.frame_num = 42;

  // A copy between tracked objects keeps the track, unlike the rebuild from the detection part
  // below.
  const TrackedObject copy = tracked;
  EXPECT_EQ(copy.track_id, 9);
  EXPECT_EQ(copy.frame_num, 42);

  // The base reference is what selects the converting constructor; passing tracked itself would
  // call the copy constructor and keep the track fields.
  const DetectedObject& detection_part = tracked;
  const TrackedObject rebuilt(detection_part);
  EXPECT_EQ(rebuilt.x, 12.0f);
  EXPECT_EQ(rebuilt.scale_factor, 3.0f);
  EXPECT_EQ(rebuilt.model_name, "head-y0");
  EXPECT_EQ(rebuilt.category, 2);
  EXPECT_EQ(rebuilt.negative_log_false_acceptance_rate, 4.5f);
  EXPECT_EQ(rebuilt.detection_model, tracked.detection_model);
  EXPECT_EQ(rebuilt.roll(), -7.0f);
  EXPECT_EQ(rebuilt.track_id, -1);
  EXPECT_EQ(rebuilt.track_confidence, -1.0f);
  EXPECT_EQ(rebuilt.confidence_level, 0);
  EXPECT_EQ(rebuilt.frame_num, -1);
}

TEST(DetectedObjectTest, SetModelNameSetsTheCategory) {
  const struct {
    const char* name;
    int32_t category;
  } kCases[] = {
      {"face-arbitrated", 2},
      {"head-yp90-yi45-p0-pi45-r0-ri30.5-wmd", 2},
      {"left_eye-y0", 3},
      {"nose_base-y0", 5},
      {"elbow-y0", 0},
      {"", 0},
  };
  for (const auto& c : kCases) {
    DetectedObject d;
    // A starting value that no case expects, so the cases with category 0 prove that the setter
    // writes the field and does not merely leave the default.
    d.category = 17;
    d.set_model_name(c.name);
    EXPECT_EQ(d.category, c.category) << c.name;
    EXPECT_EQ(d.model_name, c.name);
  }
}

TEST(DetectedObjectTest, FaceCenterOffset) {
  // Yaw over 90, formed with the same rounded constant as the implementation so that the small
  // tolerance holds.
  const float q30 = 30.0f * 0.011111111f;
  const float q55 = 55.0f * 0.011111111f;
  const float q58 = 58.0f * 0.011111111f;
  const float q70 = 70.0f * 0.011111111f;
  const struct {
    float yaw;
    float roll;
    float kx;
  } kCases[] = {
      {30, 0, -0.2f},   {30, 25, -0.2f}, {30, -25, -0.2f},  // any roll
      {70, 5, -q70 * 0.3f},       // turned far and rolled
      {-70, -5, q70 * 0.3f},
      {70, 0, -q70 * 0.6f},       // not rolled
      // Rolled against the turn: t = min(55 - 50 + 10, 19) - 10 = 5.
      {55, -10, q55 * (5.0f / 30.0f - 0.6f)},
      {-55, 10, -q55 * (5.0f / 30.0f - 0.6f)},
      {58, -20, -q58 * 0.3f},     // t reaches 9: 0.3 of q
      {52, -5, -52.0f * 0.011111111f * 0.6f},  // t below 0 counts as 0
      {55, 10, -q55 * 0.6f},      // rolled with the turn
  };
  for (const auto& c : kCases) {
    // Position and scale play no part in the offset, so arbitrary values are passed.
    const FloatPoint k = Detection(0, 0, 1, c.yaw, c.roll).FaceCenterOffset();
    EXPECT_NEAR(k.x, c.kx, 1e-6f) << c.yaw << ", " << c.roll;
    EXPECT_EQ(k.y, 0.05f);
  }
  // Ties the literal -0.2 of the first row to the formula: a third of 0.6.
  EXPECT_NEAR(q30 * 0.6f, 0.2f, 1e-6f);
}

TEST(DetectedObjectTest, FaceCenterFromHeadWindow) {
  // Scale 2: 4 rows down (40 x 2 x 0.05) whatever the pose; the column
  // moves by 60 x kx.
  const struct {
    float yaw;
    float roll;
    float x;
  } kCases[] = {{0, 0, 50.0f}, {30, 0, 38.0f}, {-30, 12, 62.0f}};
  // Yaw 30 gives kx = -0.2, so the column moves by 60 x -0.2 = -12, from 50 to 38. The roll of 12
  // in the last case changes nothing, because |yaw| is not above 50.
  for (const auto& c : kCases) {
    const FloatPoint centre =
        Detection(50, 60, 2, c.yaw, c.roll).FaceCenterFromHeadWindow();
    EXPECT_NEAR(centre.x, c.x, 1e-5f) << c.yaw;
    EXPECT_EQ(centre.y, 64.0f) << c.yaw;
  }
}

TEST(DetectedObjectTest, SelectionScore) {
  // The best-face constants: limit on, 18 degrees, level 2, weights 0.8
  // and 0.2, minimum confidence 1.
  const float sqrt2 = std::sqrt(2.0f);
  // With a minimum confidence of 1 the confidence term is simply 0.2 times the confidence plus
  // offset. Scale 2 is level 4, two above the minimum, hence the factor sqrt(2); scale 4 is level
  // 8, hence 2^1.5. Scale 1.2 reaches only about level 1.05 and is refused.
  const struct {
    const char* name;
    float scale, confidence, yaw;
    bool limit;
    float max_yaw, min_level, offset;
    float score;
  } kCases[] = {
      {"scale 2", 2, 1.2f, 0, true, 18, 2, 0, 0.8f * sqrt2 + 0.2f * 1.2f},
      {"yaw at the limit", 2, 1.2f, 18, true, 18, 2, 0, -1},
      {"yaw below the limit", 2, 1.2f, -17.5f, true, 18, 2, 0,
       0.8f * sqrt2 + 0.2f * 1.2f},
      {"limit off", 2, 1.2f, 90, false, 18, 2, 0, 0.8f * sqrt2 + 0.2f * 1.2f},
      {"scale 1, level 2", 1, 1.2f, 0, true, 18, 2, 0, -1},
      {"scale 1, level 0", 1, 1.2f, 0, true, 18, 0, 0, 0.8f + 0.2f * 1.2f},
      {"scale 1.2", 1.2f, 1.2f, 0, true, 18, 2, 0, -1},
      {"scale 4", 4, 1.0f, 0, true, 18, 2, 0, 0.8f * 2.0f * sqrt2 + 0.2f},
      {"confidence 0.9", 2, 0.9f, 0, true, 18, 2, 0, -1},
      {"offset lifts confidence", 2, 0.6f, 0, true, 18, 2, 0.5f,
       0.8f * sqrt2 + 0.2f * 1.1f},
      {"NaN yaw", 2, 1.2f, kNan, true, 18, 2, 0, -1},
      {"NaN yaw, limit off", 2, 1.2f, kNan, false, 18, 2, 0,
       0.8f * sqrt2 + 0.2f * 1.2f},
      {"NaN limit", 2, 1.2f, 0, true, kNan, 2, 0, -1},
      {"NaN scale", kNan, 1.2f, 0, true, 18, 2, 0, -1},
      {"scale 0", 0, 1.2f, 0, true, 18, 2, 0, -1},
      {"negative scale", -2, 1.2f, 0, true, 18, 2, 0, -1},
      {"NaN minimum level", 2, 1.2f, 0, true, 18, kNan, 0, -1},
      {"NaN confidence", 2, kNan, 0, true, 18, 2, 0, -1},
  };
  for (const auto& c : kCases) {
    DetectedObject d = Detection(0, 0, c.scale, c.yaw);
    d.confidence = c.confidence;
    const float score = d.SelectionScore(c.limit, c.max_yaw, c.min_level, 0.8f,
                                         1.0f, 0.2f, c.offset);
    // The refusal value is compared exactly, since it is returned as a constant; computed scores
    // get a tolerance for rounding.
    if (c.score == -1.0f) {
      EXPECT_EQ(score, -1.0f) << c.name;
    } else {
      EXPECT_NEAR(score, c.score, 2e-6f) << c.name;
    }
  }
}

TEST(DetectedObjectPolygonTest, Corners) {
  // Without roll the sine is 0 and the cosine 1, so these corners must be exact. The turned window
  // needs the default tolerance, because the cosine of a rounded quarter turn is not quite 0.
  ExpectPoints(Detection(100, 100, 1).GetCorners(24, 32),
               {{88, 84}, {112, 84}, {112, 116}, {88, 116}}, 0.0f);
  // Roll 90 turns the window by -90 degrees about its centre: (u, v)
  // goes to (v, -u).
  ExpectPoints(Detection(100, 100, 1, 0, 90).GetCorners(24, 32),
               {{84, 112}, {84, 88}, {116, 88}, {116, 112}});
  ExpectPoints(Detection(10, 20, 2).GetCorners(30, 40),
               {{-20, -20}, {40, -20}, {40, 60}, {-20, 60}}, 0.0f);
}

// The window (0, 0) - (10, 20) in GetCorners' order.
const Polygon kWindow = {{0, 0}, {10, 0}, {10, 20}, {0, 20}};
// The same ordered by decreasing angle about (5, 10).
const Polygon kOrderedWindow = {{0, 20}, {10, 20}, {10, 0}, {0, 0}};

TEST(DetectedObjectPolygonTest, YawAdjustedPolygonKeepsTheWindow) {
  // A default detection is enough, as the method works from its arguments alone.
  const DetectedObject d;
  // Each row trips a different condition for leaving the window alone. The blend of 0.001 is
  // halved to 0.0005 and falls under the limit of 0.001.
  const struct {
    const char* name;
    float yaw;
    float blend;
  } kCases[] = {
      {"blend -1", 60, -1},
      {"blend 0.001", 60, 0.001f},
      {"yaw 4.9", 4.9f, 1},
      {"yaw -4.9", -4.9f, 1},
      {"NaN yaw", kNan, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Kept means the same four points, not the same order: the expected outline starts at the
    // bottom left instead of the top left.
    ExpectPoints(d.YawAdjustedPolygon(kWindow, c.yaw, c.blend), kOrderedWindow,
                 0.0f);
  }
}

TEST(DetectedObjectPolygonTest, YawAdjustedPolygonTurnsOneSide) {
  // The window is 10 wide with its centre at (5, 10), so 1.5 widths out is column 20 on the right
  // and -10 on the left. An adjusted outline has five points even when corners coincide, which is
  // why some are listed twice. The blend of 3 shows that b stops at 1.
  const DetectedObject d;
  // Yaw 75 and blend 2 (b = 1): the right corners collapse onto the left
  // ones and the middle of the right side lies 1.5 widths from the centre.
  ExpectPoints(d.YawAdjustedPolygon(kWindow, 75, 2),
               {{0, 20}, {0, 20}, {20, 10}, {0, 0}, {0, 0}}, 0.0f);
  // A negative yaw turns the left side.
  ExpectPoints(d.YawAdjustedPolygon(kWindow, -80, 3),
               {{-10, 10}, {10, 20}, {10, 20}, {10, 0}, {10, 0}}, 0.0f);
  // Yaw 5 exactly: t = 0, the window with the middle of the right side.
  ExpectPoints(d.YawAdjustedPolygon(kWindow, 5, 1),
               {{0, 20}, {10, 20}, {10, 10}, {10, 0}, {0, 0}});
  // Yaw 40, blend 1: b = 0.5 and t = sqrt(35 / 70); the right corners
  // move in to 10 - 5t, its middle out to 10 + 5t.
  const float t = std::sqrt(0.5f);
  ExpectPoints(d.YawAdjustedPolygon(kWindow, 40, 1),
               {{0, 20}, {10 - 5 * t, 20}, {10 + 5 * t, 10}, {10 - 5 * t, 0},
                {0, 0}},
               1e-5f);
}

TEST(DetectedObjectPolygonTest, WindowPolygon) {
  // At yaw 0 the blend has no effect, so these are the plain corners, 12 and 16 from the centre,
  // in sorted order.
  ExpectPoints(Detection(100, 100, 1).GetWindowPolygon(1),
               {{88, 116}, {112, 116}, {112, 84}, {88, 84}}, 0.0f);
  const Polygon turned = Detection(100, 100, 1, 80).GetWindowPolygon(2);
  // The fifth point shows that the detection's own yaw was passed on to the adjustment.
  ASSERT_EQ(turned.size(), 5u);
  // The far point of the turned side: 1.5 widths right of the centre.
  float max_x = -kInf;
  // Searches for the largest column instead of naming an index, so this check does not depend on
  // the point order.
  for (const FloatPoint& p : turned) max_x = std::max(max_x, p.x);
  EXPECT_NEAR(max_x, 100 + 36, 1e-4f);
}

TEST(DetectedObjectPolygonTest, HeadFacePolygon) {
  const struct {
    const char* name;
    float yaw;
    bool tight;
    // Columns and rows of the resulting upright box.
    float left, right, top, bottom;
  } kCases[] = {
      // 30 x 40 scaled by 0.95 about (100, 100), moved down 0.05 x 38.
      {"loose", 0, false, 85.75f, 114.25f, 82.9f, 120.9f},
      // Scaled by 0.8 (24 x 32), sides shortened by 0.2 x 32 / 2 each,
      // moved down (0.05 + 0.1) x 25.6.
      {"tight frontal", 0, true, 88, 112, 91.04f, 116.64f},
      // Scaled by 0.7 (21 x 28), sides shortened by 0.05 x 28 / 2, moved
      // down 0.15 x 26.6 and left 0.2 x 21 (kx = -0.2 at yaw 30).
      {"tight turned", 30, true, 85.3f, 106.3f, 90.69f, 117.29f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The blend of -1 keeps the box at four points even at yaw 30, so only the shrinking and
    // moving are tested. In the tight frontal case the sides end up 25.6 high and the top lies at
    // 100 - 12.8 + 3.84 = 91.04.
    ExpectPoints(Detection(100, 100, 1, c.yaw).GetHeadFacePolygon(c.tight, -1),
                 {{c.left, c.bottom}, {c.right, c.bottom}, {c.right, c.top},
                  {c.left, c.top}});
  }
}

// Two upright frontal windows overlap in the rectangle their bounds share.
TEST(DetectedObjectPolygonTest, WindowOverlapIsTheRectangleOverlap) {
  // The first pair shares columns 98 to 112 and rows 89 to 116, which is 14 x 27 = 378. The last
  // pair ends at column 112 and starts at 138, so nothing is shared.
  const struct {
    DetectedObject a, b;
    float area;
  } kCases[] = {
      // Columns 88..112 and 98..122, rows 84..116 and 89..121.
      {Detection(100, 100, 1), Detection(110, 105, 1), 14 * 27},
      // Columns 96..144, rows 68..132: the other window's right part.
      {Detection(100, 100, 1), Detection(120, 100, 2), 16 * 32},
      {Detection(100, 100, 1), Detection(100, 100, 1), 24 * 32},
      {Detection(100, 100, 1), Detection(150, 100, 1), 0},
  };
  for (const auto& c : kCases) {
    // Both outlines come out of GetWindowPolygon in the same sorted order and go into the
    // intersection as they are.
    const Polygon common = intersect_convex_polygons(c.a.GetWindowPolygon(1),
                                                     c.b.GetWindowPolygon(1));
    EXPECT_NEAR(testing::PolygonArea(common), c.area, 1e-3f)
        << c.b.x << ", " << c.b.y << ", " << c.b.scale_factor;
  }
}

class ExtractFaceImageTest : public ::testing::Test {
 protected:
  // 200 columns by 220 rows; the unequal sides help to expose swapped axes.
  static Matrix<uint8_t> Plane(uint32_t seed) {
    return testing::RandomByteMatrix(Rect{0, 0, 200, 220}, seed);
  }
  static BytePlanes Planes(int count) {
    BytePlanes planes;
    // A different seed for each plane, so that planes returned in the wrong order fail the pixel
    // comparison.
    for (int i = 0; i < count; ++i) planes.PushBack(Plane(7 + i));
    return planes;
  }
};

TEST_F(ExtractFaceImageTest, HeadWindowAt128Wide) {
  // Runs with one plane and with several, since the planes go through the same loop and must keep
  // their order.
  for (const Image::Colorspace colorspace : {Image::GRAY, Image::YUV}) {
    SCOPED_TRACE(colorspace);
    const SharedPtr<Image> image = Image::CreateFromBytePlanes(
        Planes(Image::num_channels(colorspace)), colorspace);
    const BytePlanes planes = image->GetBytePlanes(colorspace);
    // Yaw and roll are both set so that the shifted centre and the negated angle take part: the
    // direct call below passes -15 for a roll of 15.
    const DetectedObject d = Detection(100, 110, 1, 10, 15);
    const BytePlanes face = d.ExtractFaceImage(planes, true, 128, -1, 0.125f);
    ASSERT_EQ(face.size(), planes.size());

    // 40 x 1.125 x 128 / 33.75 = 170.67 rows, rounded to 171.
    const float scale = 128.0f / 33.75f;
    // The row anchor comes from the unrounded height of 170.67. Using 171 would shift the sampling
    // slightly and could change pixels.
    const FloatPoint anchor{63.5f,
                            static_cast<float>((45.0 * scale - 1.0) * 0.5)};
    const LowPassFilterPair filters(proto::kVariance0_50,
                                    proto::kVariance0_25);
    for (int32_t i = 0; i < face.size(); ++i) {
      const Matrix<uint8_t>& plane = face[i];
      EXPECT_EQ(plane.rect(), (Rect{0, 0, 128, 171}));
      // Includes the border of 2 on each side, as in the implementation: 128 + 4 by 171 + 4. Only
      // the inner 128 x 171 pixels are compared.
      Matrix<uint8_t> direct(Rect{-2, -2, 132, 175});
      filters.ExtractRotatedScaledPatchByte(
          planes[i], d.FaceCenterFromHeadWindow(), FloatPoint{scale, scale},
          anchor, FloatPoint{0, 0}, &direct, -15.0f);
      bool same = true;
      // Stops at the first differing row, so a mismatch reports one line per plane instead of up
      // to 171.
      for (int32_t r = 0; r < 171 && same; ++r) {
        same = std::memcmp(plane.row(r), direct.row(r), 128) == 0;
        EXPECT_TRUE(same) << "plane " << i << " row " << r;
      }
    }
  }
}

TEST_F(ExtractFaceImageTest, OutputSizes) {
  const BytePlanes planes = Planes(1);
  // The first row asks for both sides and gets them as given. In the last row the loose outline is
  // 0.95 of 60 x 80, which is 57 x 76 before the inclusive count adds 1.
  const struct {
    bool head_window;
    int32_t width, height;
    float margin;
    Rect rect;
  } kCases[] = {
      {true, 64, 80, 0, {0, 0, 64, 80}},
      {true, -1, 90, 0.125f, {0, 0, 68, 90}},   // 33.75 x 90 / 45 = 67.5
      {true, 0, 0, 0, {0, 0, 60, 80}},          // scale 2: 60 x 80
      {false, 0, 0, 0, {0, 0, 58, 77}},         // 57 + 1 by 76 + 1
  };
  for (const auto& c : kCases) {
    const BytePlanes face = Detection(100, 110, 2).ExtractFaceImage(
        planes, c.head_window, c.width, c.height, c.margin);
    ASSERT_EQ(face.size(), 1);
    EXPECT_EQ(face[0].rect(), c.rect) << c.width << " x " << c.height;
  }
}

// Scales that give no finite, whole, 32-bit output side sample nothing and
// hand back one empty plane per source plane. Where the sides are still
// whole (a requested size, or a negative scale that the other side's sign
// cancels), the extraction's own rule for such scales fills every pixel
// with 127.
TEST_F(ExtractFaceImageTest, DegenerateScales) {
  const BytePlanes planes = Planes(3);
  // Scale 0 with width 128 divides by zero, and the other side becomes 0 times infinity, a NaN; an
  // infinite scale ends in a NaN the other way round. Scale 0.01 gives 0.34 columns, which round
  // to 0. With scale -1 the height is -45 times a negative factor, so it comes out as a positive
  // 170.67.
  const struct {
    const char* name;
    float scale;
    int32_t width, height;
    Rect rect;  // an empty rect: empty planes
  } kCases[] = {
      {"scale 0", 0, 128, -1, {0, 0, 0, 0}},
      {"scale 0, no size", 0, -1, -1, {0, 0, 0, 0}},
      {"negative scale, no size", -1, -1, -1, {0, 0, 0, 0}},
      {"NaN scale", kNan, 128, -1, {0, 0, 0, 0}},
      {"NaN scale, height", kNan, -1, 90, {0, 0, 0, 0}},
      {"infinite scale", kInf, 128, -1, {0, 0, 0, 0}},
      {"below one pixel", 0.01f, -1, -1, {0, 0, 0, 0}},
      {"beyond 32 bits", 1e9f, -1, -1, {0, 0, 0, 0}},
      // 3375000 x 4500000: each side fits, the plane does not.
      {"plane beyond 32 bits", 1e5f, -1, -1, {0, 0, 0, 0}},
      {"NaN scale, both sides", kNan, 64, 64, {0, 0, 64, 64}},
      {"negative scale", -1, 128, -1, {0, 0, 128, 171}},
  };
  for (const auto& c : kCases) {
    const BytePlanes face = Detection(100, 110, c.scale).ExtractFaceImage(
        planes, true, c.width, c.height, 0.125f);
    // The plane count holds in the failing cases too, so callers can index the result like the
    // source.
    ASSERT_EQ(face.size(), 3) << c.name;
    for (const Matrix<uint8_t>& plane : face) {
      EXPECT_EQ(plane.rect(), c.rect) << c.name;
      // An empty plane must own no pixels, and there is nothing left to check in it.
      if (c.rect.width == 0) {
        EXPECT_EQ(plane.data(), nullptr) << c.name;
        continue;
      }
      for (int32_t r = 0; r < c.rect.height; ++r) {
        for (int32_t col = 0; col < c.rect.width; ++col) {
          ASSERT_EQ(plane(r, col), 127) << c.name << " at " << r << ", " << col;
        }
      }
    }
  }
}

TEST(DetectedObjectDeathTest, CornersAndFaceImagesNeedZeroPitch) {
  // The helper sets pitch 0, so the offending value is added here; 0.5 prints exactly in the
  // expected message.
  DetectedObject d = Detection(100, 100, 1);
  d.set_pitch(0.5f);
  const std::string line =
      LogLinePattern("detected_object.cc",
                     "Check failed: pose_.pitch()==0.0f 0.5==0") +
      "\n";
  // GetWindowPolygon and GetHeadFacePolygon below fail inside GetCorners, while ExtractFaceImage
  // has its own check. The same text is expected from each, with exit code 1 and not a signal.
  EXPECT_EXIT(d.GetCorners(24, 32), ::testing::ExitedWithCode(1), line);
  EXPECT_EXIT(d.GetWindowPolygon(1), ::testing::ExitedWithCode(1), line);
  EXPECT_EXIT(d.GetHeadFacePolygon(true, 1), ::testing::ExitedWithCode(1),
              line);
  // A tiny plane is enough, because the pitch is checked before any pixel is read.
  BytePlanes planes;
  planes.PushBack(testing::RandomByteMatrix(Rect{0, 0, 8, 8}, 1));
  EXPECT_EXIT(d.ExtractFaceImage(planes, true, 128, -1, 0.125f),
              ::testing::ExitedWithCode(1), line);
}

}  // namespace
}  // namespace velmorra
