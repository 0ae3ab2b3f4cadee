#include "core/detection/pose_determination.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/detection/models/detection_model.h"
#include "core/detection/pose_estimates.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using testing::LogLinePattern;
using testing::SameBits;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// One upright detector per yaw sector, in sector order.
const std::vector<std::string> kSectorDetectors = {
    "head-yn90-yi45-p0-pi45-r0-ri30.5-wmd",
    "head-yn45-yi45-p0-pi45-r0-ri30.5-wmd",
    "head-y0-yi45-p0-pi45-r0-ri30.4a-wmd",
    "head-yp45-yi45-p0-pi45-r0-ri30.5-wmd",
    "head-yp90-yi45-p0-pi45-r0-ri30.5-wmd",
};

// A pose model over `names` whose offsets leave detections where they are
// and whose regressions give their default values.
PoseModel IdentityModel(const std::string& name,
                        const std::vector<std::string>& names) {
  PoseModel model;
  model.name = name;
  model.detector_names = names;
  const int32_t n = static_cast<int32_t>(names.size());
  model.positional_offsets = Matrix<PositionalOffset>(Rect{0, 0, n, n});
  model.scale_offsets = Matrix<float>(Rect{0, 0, n, n});
  for (int32_t r = 0; r < n; ++r) {
    for (int32_t c = 0; c < n; ++c) {
      model.positional_offsets(r, c) = PositionalOffset{0.0f, 0.0f};
      model.scale_offsets(r, c) = 1.0f;
    }
  }
  return model;
}

DetectedObject Detection(const std::string& model_name, float x, float y,
                         float scale, float confidence) {
  DetectedObject d;
  d.set_model_name(model_name);
  d.x = x;
  d.y = y;
  d.scale_factor = scale;
  d.confidence = confidence;
  d.log_likelihood = confidence;
  return d;
}

// Closed form of DetectionOverlap for two axis-aligned squares: the
// intersection as the product of the overlaps of the two intervals.
double SquareOverlap(double xa, double ya, double sa, double xb, double yb,
                     double sb) {
  const double ha = 10 * sa;
  const double hb = 10 * sb;
  const double wx =
      std::min(xa + ha, xb + hb) - std::max(xa - ha, xb - hb);
  const double wy =
      std::min(ya + ha, yb + hb) - std::max(ya - ha, yb - hb);
  if (wx <= 0 || wy <= 0) return 0;
  const double inter = wx * wy;
  return inter / ((4 * ha * ha - inter) + 4 * hb * hb);
}

TEST(DetectionOverlapTest, AgreesWithTheClosedFormOfTwoSquares) {
  struct Pair {
    const char* name;
    float xa, ya, sa, xb, yb, sb;
  };
  const Pair pairs[] = {
      {"identical", 50, 60, 1.5f, 50, 60, 1.5f},
      {"contained", 50, 60, 2, 52, 57, 0.5f},
      {"overlapping", 50, 60, 1, 58, 65, 1.25f},
      {"overlapping_one_axis", 50, 60, 1, 64, 60, 1},
      {"touching", 50, 60, 1, 70, 60, 1},
      {"touching_corner", 50, 60, 1, 70, 80, 1},
      {"disjoint", 50, 60, 1, 90, 60, 1},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const DetectedObject a = Detection("a", p.xa, p.ya, p.sa, 1);
    const DetectedObject b = Detection("b", p.xb, p.yb, p.sb, 1);
    const double expected = SquareOverlap(p.xa, p.ya, p.sa, p.xb, p.yb, p.sb);
    EXPECT_NEAR(DetectionOverlap(a, b), expected, 1e-6);
    // Swapped, the denominator is the same sum.
    EXPECT_NEAR(DetectionOverlap(b, a), expected, 1e-6);
  }
}

TEST(PoseOverlapTest, MovesTheFirstIntoTheSecondsFrame) {
  PoseModel model =
      IdentityModel("pose-y-r.5", {kSectorDetectors[2], kSectorDetectors[3]});
  // Detector 0 seen from detector 1: 8 to the right per unit of scale and
  // twice as large; the other way round: 4 up, unchanged in size.
  model.positional_offsets(0, 1) = PositionalOffset{8.0f, 0.0f};
  model.scale_offsets(0, 1) = 2.0f;
  model.positional_offsets(1, 0) = PositionalOffset{0.0f, -4.0f};
  model.scale_offsets(1, 0) = 1.0f;
  const DetectedObject a = Detection(kSectorDetectors[2], 100, 100, 1, 1);
  const DetectedObject b = Detection(kSectorDetectors[3], 106, 102, 1.5f, 1);
  EXPECT_NEAR(PoseOverlap(model, a, b),
              SquareOverlap(100 + 8, 100, 2, 106, 102, 1.5), 1e-6);
  EXPECT_NEAR(PoseOverlap(model, b, a),
              SquareOverlap(106, 102 - 4 * 1.5, 1.5, 100, 100, 1), 1e-6);
  EXPECT_NE(PoseOverlap(model, a, b), PoseOverlap(model, b, a));
}

TEST(ParametersFromPoseModelTest, SectorsAndUprightDetectors) {
  // Two frontal upright detectors: the later one counts.
  const std::vector<std::string> names = {
      "head-y0-yi45-p0-pi45-r0-ri30.4a-wmd",
      "head-yp45-yi45-p0-pi45-rn30-ri30.5-wmd",
      "head-yn90-yi45-p0-pi45-r0-ri30.5-wmd",
      "head-yn45-yi45-p0-pi45-r0-ri30.5-wmd",
      "head-yp45-yi45-p0-pi45-r0-ri30.5-wmd",
      "head-yp90-yi45-p0-pi45-r0-ri30.5-wmd",
      "head-y0-yi45-p0-pi45-r0-ri30.5b-wmd",
      "head-y0-yi45-p0-pi45-rp30-ri30.5-wmd",
  };
  const PoseDeterminationParameters parameters =
      ParametersFromPoseModel(IdentityModel("pose-y-r.8.1", names));
  EXPECT_EQ(parameters.frontal_upright_index, 6);
  const std::vector<int32_t> sectors(parameters.detector_yaw_sector.begin(),
                                     parameters.detector_yaw_sector.end());
  EXPECT_EQ(sectors, (std::vector<int32_t>{2, 3, 0, 1, 3, 4, 2, 2}));
  const std::vector<int32_t> upright(parameters.yaw_sector_to_index.begin(),
                                     parameters.yaw_sector_to_index.end());
  EXPECT_EQ(upright, (std::vector<int32_t>{2, 3, 6, 4, 5}));

  // A roll model: frontal detectors only.
  const PoseDeterminationParameters roll = ParametersFromPoseModel(
      IdentityModel("pose-r.1", {"head-y0-yi45-p0-pi45-rp30-ri30.5-wmd",
                                 "head-y0-yi45-p0-pi45-r0-ri30.4a-wmd"}));
  EXPECT_EQ(roll.frontal_upright_index, 1);
  EXPECT_EQ(roll.yaw_sector_to_index[2], 1);
}

TEST(ParametersFromPoseModelDeathTest, EveryFatalLine) {
  struct Fatal {
    const char* name;
    std::string model_name;
    std::vector<std::string> detectors;
    std::string line;
  };
  const std::string frontal = kSectorDetectors[2];
  const Fatal fatals[] = {
      {"no_frontal_upright", "pose-r.1",
       {"head-y0-yi45-p0-pi45-rp30-ri30.5-wmd"}, "Check failed: "},
      {"short_names_have_no_tags", "pose-r.1", {"head-y0", "h"},
       "Check failed: "},
      {"roll_model_sector_0", "pose-r.7", {frontal, kSectorDetectors[0]},
       "Check failed: parameters.yaw_sector_to_index[0]==-1 1==-1"},
      {"roll_model_sector_1", "pose-r.8.1", {kSectorDetectors[1], frontal},
       "Check failed: parameters.yaw_sector_to_index[1]==-1 0==-1"},
      {"roll_model_sector_3", "pose-r.1", {frontal, kSectorDetectors[3]},
       "Check failed: parameters.yaw_sector_to_index[3]==-1 1==-1"},
      {"roll_model_sector_4", "pose-r.1", {frontal, kSectorDetectors[4]},
       "Check failed: parameters.yaw_sector_to_index[4]==-1 1==-1"},
      {"yaw_model_missing_sector", "pose-y.7",
       {kSectorDetectors[0], kSectorDetectors[1], frontal,
        kSectorDetectors[3]},
       "Check failed: "},
      {"unknown_model", "pose-x.1", kSectorDetectors,
       ": pose_model.name() is pose-x.1"},
  };
  for (const Fatal& f : fatals) {
    SCOPED_TRACE(f.name);
    const PoseModel model = IdentityModel(f.model_name, f.detectors);
    EXPECT_EXIT(ParametersFromPoseModel(model), ::testing::ExitedWithCode(1),
                LogLinePattern("pose_determination.cc", f.line) + "\n");
  }
  // The frontal sector's entry and the frontal upright index are set
  // together, so a roll model without entry 2 already fails the first test.
}

TEST(WrapRollDegreesTest, IntoTheHalfOpenCircle) {
  struct Wrap {
    float roll;
    float expected;
  };
  const Wrap wraps[] = {
      {190.0f, -170.0f}, {-180.0f, 180.0f}, {180.0f, 180.0f},
      {-179.5f, -179.5f}, {540.0f, 180.0f}, {-540.0f, 180.0f},
      {720.25f, 0.25f},  {-0.0f, -0.0f},    {0x1p33f, 152.0f},
  };
  for (const Wrap& w : wraps) {
    SCOPED_TRACE(w.roll);
    EXPECT_TRUE(SameBits(w.expected, WrapRollDegrees(w.roll)));
  }
  EXPECT_TRUE(std::isnan(WrapRollDegrees(std::nanf(""))));
  EXPECT_TRUE(std::isnan(WrapRollDegrees(kInfinity)));
  EXPECT_TRUE(std::isnan(WrapRollDegrees(-kInfinity)));
}

// The stepping the wrap stands for, below 2^26 where it ends.
float WrapByLoop(float roll) {
  while (roll > 180.0f) roll -= 360.0f;
  while (roll <= -180.0f) roll += 360.0f;
  return roll;
}

TEST(WrapRollDegreesTest, EqualsTheLoopBelowTwoToThe26) {
  for (float roll : {181.0f, 1000.125f, -1000.125f, 123456.789f, -9999999.0f,
                     0x1.fffffep25f, -0x1.fffffep25f, 33554433.0f,
                     -12345678.5f}) {
    SCOPED_TRACE(roll);
    EXPECT_TRUE(SameBits(WrapByLoop(roll), WrapRollDegrees(roll)));
  }
}

TEST(WrapRollDegreesTest, HugeRollIsReducedExactly) {
  const float roll = 1e30f;
  const float wrapped = WrapRollDegrees(roll);
  ASSERT_GT(wrapped, -180.0f);
  ASSERT_LE(wrapped, 180.0f);
  ASSERT_EQ(wrapped, std::trunc(wrapped));
  // roll = mantissa x 2^exponent exactly; its residue modulo 360 by
  // integers.
  int exponent = 0;
  const float fraction = std::frexp(roll, &exponent);
  int64_t mantissa = static_cast<int64_t>(std::ldexp(fraction, 24));
  exponent -= 24;
  int64_t residue = mantissa % 360;
  for (int i = 0; i < exponent; ++i) residue = residue * 2 % 360;
  const int64_t congruent = (static_cast<int64_t>(wrapped) % 360 + 360) % 360;
  EXPECT_EQ(congruent, residue);
}

// ---------------------------------------------------------------------------
// DeterminePose

struct Input {
  int32_t detector;
  float x;
  float y;
  float scale;
  float confidence;
};

struct FaceExpectation {
  float confidence;
  float x;
  float y;
  // The detectors that contributed, in detector order.
  std::vector<int32_t> matched;
  // The sectors with a record of their own.
  std::vector<int32_t> sectors;
};

struct PoseCase {
  const char* name;
  int32_t job;
  float min_confidence;
  std::vector<Input> inputs;
  std::vector<FaceExpectation> faces;
  float roll_estimate = 0.0f;
  float expected_roll = 0.0f;
};

SharedArray<ArrayList<DetectedObject>> Lists(
    const std::vector<std::string>& names, const std::vector<Input>& inputs) {
  SharedArray<ArrayList<DetectedObject>> lists(names.size());
  for (const Input& input : inputs) {
    lists[static_cast<uint64_t>(input.detector)].PushBack(
        Detection(names[static_cast<size_t>(input.detector)], input.x,
                  input.y, input.scale, input.confidence));
  }
  return lists;
}

TEST(DeterminePoseTest, EdgeCases) {
  const PoseCase cases[] = {
      {"single_frontal_job_8", 8, 0.0f, {{2, 100, 80, 2, 2.0f}},
       {{2.0f - 1.7505f, 100, 80, {2}, {2}}}},
      {"single_frontal_job_2", 2, 0.0f, {{2, 100, 80, 2, 2.0f}},
       {{2.0f - 1.4505f, 100, 80, {2}, {2}}}},
      {"negative_never_seeds", 2, -10.0f, {{2, 100, 80, 1, -0.5f}}, {}},
      {"negative_matched_to_a_seed", 2, -10.0f,
       {{2, 100, 80, 1, 2.0f}, {3, 100, 80, 1, -0.5f}},
       {{2.0f - 1.4505f, 100, 80, {2, 3}, {2}}}},
      {"overlapping_seeds_one_face", 2, -10.0f,
       {{2, 100, 80, 1, 2.0f}, {2, 104, 80, 1, 1.0f}},
       {{2.0f - 1.4505f, 100, 80, {2}, {2}}}},
      {"sector_0_seed", 2, -10.0f,
       {{0, 100, 80, 1, 5.0f}, {1, 100, 80, 1, 1.0f}, {2, 100, 80, 1, 1.0f},
        {3, 100, 80, 1, 1.0f}, {4, 100, 80, 1, 1.0f}},
       {{5.0f - 1.4505f, 100, 80, {0, 1, 2}, {0, 1, 2}}}},
      {"sector_1_seed", 2, -10.0f,
       {{1, 100, 80, 1, 5.0f}, {0, 100, 80, 1, 1.0f}, {2, 100, 80, 1, 1.0f},
        {3, 100, 80, 1, 1.0f}, {4, 100, 80, 1, 1.0f}},
       {{5.0f - 1.4505f, 100, 80, {0, 1, 2, 3}, {0, 1, 2, 3}}}},
      {"sector_3_seed", 2, -10.0f,
       {{3, 100, 80, 1, 5.0f}, {0, 100, 80, 1, 1.0f}, {1, 100, 80, 1, 1.0f},
        {2, 100, 80, 1, 1.0f}, {4, 100, 80, 1, 1.0f}},
       {{5.0f - 1.4505f, 100, 80, {1, 2, 3, 4}, {1, 2, 3, 4}}}},
      {"sector_4_seed", 2, -10.0f,
       {{4, 100, 80, 1, 5.0f}, {0, 100, 80, 1, 1.0f}, {1, 100, 80, 1, 1.0f},
        {2, 100, 80, 1, 1.0f}, {3, 100, 80, 1, 1.0f}},
       {{5.0f - 1.4505f, 100, 80, {2, 3, 4}, {2, 3, 4}}}},
      // 14 apart: 0.18 overlap, too little to share a seed, enough to be one
      // face; the weaker goes although it comes from another sector.
      {"overlapping_faces_thinned", 2, -10.0f,
       {{2, 100, 80, 1, 2.0f}, {3, 114, 80, 1, 3.0f}},
       {{3.0f - 1.4505f, 114, 80, {3}, {3}}}},
      {"separate_faces_by_confidence", 2, -10.0f,
       {{2, 100, 80, 1, 2.0f}, {3, 200, 80, 1, 3.0f}},
       {{3.0f - 1.4505f, 200, 80, {3}, {3}}, {2.0f - 1.4505f, 100, 80, {2}, {2}}}},
      {"below_min_confidence", 2, 0.0f, {{2, 100, 80, 1, 1.0f}}, {}},
      {"roll_190", 2, 0.0f, {{2, 100, 80, 1, 2.0f}},
       {{2.0f - 1.4505f, 100, 80, {2}, {2}}}, 190.0f, -170.0f},
      {"roll_minus_180", 2, 0.0f, {{2, 100, 80, 1, 2.0f}},
       {{2.0f - 1.4505f, 100, 80, {2}, {2}}}, -180.0f, 180.0f},
      {"roll_1e30", 2, 0.0f, {{2, 100, 80, 1, 2.0f}},
       {{2.0f - 1.4505f, 100, 80, {2}, {2}}}, 1e30f, WrapRollDegrees(1e30f)},
      // W = 0: a seed of confidence 0, or a seed cancelled by what it
      // gathered, has no mean position.
      {"zero_seed_alone", 2, -10.0f, {{2, 100, 80, 1, 0.0f}}, {}},
      {"cancelling_confidences", 2, -10.0f,
       {{2, 100, 80, 1, 1.0f}, {3, 100, 80, 1, -1.0f}}, {}},
      // W < 0 keeps the formulas: the means of one place are that place;
      // sector 3's sum is negative and gets no record.
      {"negative_sum", 2, -10.0f,
       {{2, 100, 80, 1, 0.5f}, {3, 100, 80, 1, -1.0f}},
       {{0.5f - 1.4505f, 100, 80, {2, 3}, {2}}}},
      {"empty", 2, -10.0f, {}, {}},
  };
  for (const PoseCase& c : cases) {
    SCOPED_TRACE(c.name);
    PoseModel model = IdentityModel("pose-y-r.5", kSectorDetectors);
    model.face_roll_regression.default_value = c.roll_estimate;
    model.face_yaw_regression.default_value = 12.5f;
    ArrayList<SharedArray<DetectedObject>> matched;
    // Left from an earlier image: emptied.
    matched.PushBack(SharedArray<DetectedObject>(5));
    const ArrayList<Object> faces =
        DeterminePose(Lists(kSectorDetectors, c.inputs), model, c.job,
                      &matched, c.min_confidence);
    ASSERT_EQ(faces.size(), static_cast<int32_t>(c.faces.size()));
    ASSERT_EQ(matched.size(), faces.size());
    for (int32_t f = 0; f < faces.size(); ++f) {
      SCOPED_TRACE(f);
      const FaceExpectation& expected = c.faces[static_cast<size_t>(f)];
      const DetectedObject& face = faces[f].detection;
      EXPECT_FLOAT_EQ(face.confidence, expected.confidence);
      EXPECT_EQ(face.log_likelihood, face.confidence);
      EXPECT_FLOAT_EQ(face.x, expected.x);
      EXPECT_FLOAT_EQ(face.y, expected.y);
      EXPECT_EQ(face.model_name, "face-arbitrated");
      EXPECT_EQ(face.category, 2);
      EXPECT_EQ(face.yaw(), 12.5f);
      EXPECT_TRUE(SameBits(c.expected_roll, face.roll()));
      EXPECT_EQ(face.pitch(), 0.0f);
      std::vector<int32_t> contributed;
      for (int32_t k = 0; k < 5; ++k) {
        if (!matched[f][static_cast<uint64_t>(k)].model_name.empty()) {
          contributed.push_back(k);
        }
      }
      EXPECT_EQ(contributed, expected.matched);
      std::vector<int32_t> sectors;
      for (int32_t s = 0; s < kNumYawSectors; ++s) {
        const DetectedObject& view = faces[f].detections_by_yaw_sector[s];
        if (view.model_name.empty()) {
          EXPECT_EQ(view.confidence, 0.0f);
          continue;
        }
        sectors.push_back(s);
        // Each sector here has one detector, so its sum is that
        // detector's confidence.
        EXPECT_EQ(view.confidence,
                  matched[f][static_cast<uint64_t>(s)].confidence);
        EXPECT_FLOAT_EQ(view.x, expected.x);
        EXPECT_EQ(view.yaw(), 12.5f);
        EXPECT_TRUE(SameBits(c.expected_roll, view.roll()));
      }
      EXPECT_EQ(sectors, expected.sectors);
    }
  }
}

TEST(DeterminePoseTest, SingleFrontalDetectionKeepsItsPlaceAndScale) {
  const PoseModel model = IdentityModel("pose-y-r.5", kSectorDetectors);
  ArrayList<SharedArray<DetectedObject>> matched;
  const ArrayList<Object> faces = DeterminePose(
      Lists(kSectorDetectors, {{2, 100, 80, 2.5f, 2.0f}}), model, 8, &matched,
      0.0f);
  ASSERT_EQ(faces.size(), 1);
  EXPECT_FLOAT_EQ(faces[0].detection.scale_factor, 2.5f);
  EXPECT_EQ(faces[0].detections_by_yaw_sector[2].confidence, 2.0f);
  EXPECT_EQ(faces[0].detections_by_yaw_sector[2].log_likelihood, 2.0f);
  EXPECT_FLOAT_EQ(faces[0].detections_by_yaw_sector[2].scale_factor, 2.5f);
  EXPECT_EQ(matched[0][2].confidence, 2.0f);
  EXPECT_EQ(matched[0][2].x, 100.0f);
}

// Two frontal detectors of a roll model with offsets between them, worked
// by hand:
//   d0: detector 0 (upright), (100, 50), scale 2, confidence 3.
//   d1: detector 1, (96, 52), scale 4, confidence 1.
//   d0 in d1's frame, offsets (0, 1) = (-4, 2) x scale, scale x 2:
//     (92, 54), scale 4; squares of half side 40 around (92, 54) and
//     (96, 52) share 76 x 78 = 5928 of 6400 each: overlap 0.8626 > 0.3, so
//     d1 does not seed and joins d0's face.
//   Frontal frame (detector 0), offsets (0, 0) = (0, 0), 1 and
//   (1, 0) = (2, -1) x scale, scale x 0.5:
//     X = 100 x 3 + (2 x 4 + 96) x 1 = 404, Y = 50 x 3 + (-1 x 4 + 52) = 198,
//     S = 3 ln 2 + ln(4 x 0.5) = 4 ln 2, W = 4
//     -> x = 101, y = 49.5, scale = e^(ln 2) = 2.
//   Yaw: numerators f0, f1 weighted 10 and -10 over D = f0 + f1:
//     (30 - 10) / 4 = 5. Roll: 30 f1 over D = f1 + f0 (a constant term):
//     30 / 4 = 7.5. Confidence 3 - 1.4505 (job 3), sector 2 sums 4.
//   Window: the larger of the two models' windows in each direction.
TEST(DeterminePoseTest, TwoDetectorsWithOffsetsWorkedByHand) {
  const std::vector<std::string> names = {
      "head-y0-yi45-p0-pi45-r0-ri30.4a-wmd",
      "head-y0-yi45-p0-pi45-rp30-ri30.5-wmd"};
  PoseModel model = IdentityModel("pose-r.1", names);
  model.positional_offsets(0, 1) = PositionalOffset{-4.0f, 2.0f};
  model.scale_offsets(0, 1) = 2.0f;
  model.positional_offsets(1, 0) = PositionalOffset{2.0f, -1.0f};
  model.scale_offsets(1, 0) = 0.5f;
  PoseRegression& yaw = model.face_yaw_regression;
  yaw.numerator_indices = SharedArray<int32_t>(2);
  yaw.numerator_indices[0] = 0;
  yaw.numerator_indices[1] = 1;
  yaw.parameters = SharedArray<float>(2);
  yaw.parameters[0] = 10.0f;
  yaw.parameters[1] = -10.0f;
  yaw.min_value = -kInfinity;
  yaw.max_value = kInfinity;
  PoseRegression& roll = model.face_roll_regression;
  roll.numerator_indices = SharedArray<int32_t>(1);
  roll.numerator_indices[0] = 1;
  roll.constant_indices = SharedArray<int32_t>(1);
  roll.constant_indices[0] = 0;
  roll.parameters = SharedArray<float>(1);
  roll.parameters[0] = 30.0f;
  roll.min_value = -kInfinity;
  roll.max_value = kInfinity;

  DetectionModel small;
  small.window_width = 24;
  small.window_height = 42;
  DetectionModel large;
  large.window_width = 30;
  large.window_height = 40;
  SharedArray<ArrayList<DetectedObject>> lists(2);
  lists[0].PushBack(Detection(names[0], 100, 50, 2, 3));
  lists[0][0].detection_model = &small;
  lists[1].PushBack(Detection(names[1], 96, 52, 4, 1));
  lists[1][0].detection_model = &large;

  ArrayList<SharedArray<DetectedObject>> matched;
  const ArrayList<Object> faces = DeterminePose(lists, model, 3, &matched, 0);
  ASSERT_EQ(faces.size(), 1);
  const DetectedObject& face = faces[0].detection;
  EXPECT_FLOAT_EQ(face.x, 101.0f);
  EXPECT_FLOAT_EQ(face.y, 49.5f);
  EXPECT_FLOAT_EQ(face.scale_factor, 2.0f);
  EXPECT_FLOAT_EQ(face.yaw(), 5.0f);
  EXPECT_FLOAT_EQ(face.roll(), 7.5f);
  EXPECT_FLOAT_EQ(face.confidence, 3.0f - 1.4505f);
  EXPECT_EQ(face.classification_window_width, 30);
  EXPECT_EQ(face.classification_window_height, 42);
  const DetectedObject& frontal = faces[0].detections_by_yaw_sector[2];
  EXPECT_FLOAT_EQ(frontal.x, 101.0f);
  EXPECT_FLOAT_EQ(frontal.y, 49.5f);
  EXPECT_FLOAT_EQ(frontal.scale_factor, 2.0f);
  EXPECT_EQ(frontal.confidence, 4.0f);
  EXPECT_FLOAT_EQ(frontal.roll(), 7.5f);
  ASSERT_EQ(matched.size(), 1);
  EXPECT_EQ(matched[0][0].x, 100.0f);
  EXPECT_EQ(matched[0][1].x, 96.0f);
  EXPECT_EQ(matched[0][1].detection_model, &large);
}

TEST(DeterminePoseTest, EqualConfidencesSeedInListOrderEveryRun) {
  // The same place seen by the two outer sectors, which cannot share a
  // face: the earlier list seeds, the later one is covered by it.
  const PoseModel model = IdentityModel("pose-y-r.5", kSectorDetectors);
  for (int run = 0; run < 20; ++run) {
    ArrayList<SharedArray<DetectedObject>> matched;
    const ArrayList<Object> faces = DeterminePose(
        Lists(kSectorDetectors,
              {{4, 100, 80, 1, 2.0f}, {0, 100, 80, 1, 2.0f}}),
        model, 2, &matched, -10.0f);
    ASSERT_EQ(faces.size(), 1);
    EXPECT_EQ(matched[0][0].confidence, 2.0f);
    EXPECT_TRUE(matched[0][4].model_name.empty());
  }
}

TEST(DeterminePoseTest, MatchedDetectionsAreSharedWithTheResult) {
  const PoseModel model = IdentityModel("pose-y-r.5", kSectorDetectors);
  ArrayList<SharedArray<DetectedObject>> matched;
  const ArrayList<Object> faces = DeterminePose(
      Lists(kSectorDetectors, {{2, 100, 80, 1, 2.0f}, {2, 300, 80, 1, 3.0f}}),
      model, 2, &matched, -10.0f);
  ASSERT_EQ(faces.size(), 2);
  ASSERT_EQ(matched.size(), 2);
  // One array per face, each of one record per detector.
  EXPECT_EQ(matched[0].size(), 5u);
  EXPECT_NE(matched[0].data(), matched[1].data());
  EXPECT_EQ(matched[0][2].x, 300.0f);
  EXPECT_EQ(matched[1][2].x, 100.0f);
}

TEST(DeterminePoseDeathTest, SeedWithoutSectorIsFatal) {
  // Only reachable past the load checks: a detector without a yaw tag.
  std::vector<std::string> names = kSectorDetectors;
  names.push_back("head-yx0-yi45");
  const PoseModel model = IdentityModel("pose-y-r.5", names);
  ArrayList<SharedArray<DetectedObject>> matched;
  EXPECT_EXIT(DeterminePose(Lists(names, {{5, 100, 80, 1, 2.0f}}), model, 2,
                            &matched, 0),
              ::testing::ExitedWithCode(1),
              LogLinePattern("pose_determination.cc", ": sector_a is -1") +
                  "\n");
}

}  // namespace
}  // namespace velmorra
