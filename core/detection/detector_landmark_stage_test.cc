// The landmark stage of the detector: its arithmetic (search ranges, face
// image bounds, plausibility, boosts, roll from the eyes) as tables, its
// bookkeeping over a hand-made landmark job, and the whole stage on a
// synthetic face with the face-unlock fixture's job 15 models.
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/detection/detector.h"
#include "core/detection/landmark_arbitration.h"
#include "core/detection/models/model_categories.pb.h"
#include "core/detection/pyramid_searcher.h"
#include "gtest/gtest.h"
#include "testing/face_unlock_fixture.h"

namespace velmorra {
namespace {

using testing::FaceUnlockFixture;
using testing::kFaceUnlockLandmarks;

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// 2^30, the value to which coordinates and levels are clamped in the cases below. One can still be
// added or taken away within int32_t, but a span from -kBound to kBound has 2^31 + 1 columns, so
// such widths are expected to saturate at 2147483647.
constexpr int32_t kBound = 1 << 30;

// ---------------------------------------------------------------------------
// MakeLandmarkSearchRange.

struct RangeCase {
  // Becomes the suffix of the generated test name, with characters other than letters and digits
  // replaced. Names must still differ after that replacement, because gtest rejects duplicates.
  std::string name;
  FloatPoint offset;
  // Left, top, width, height, then the smallest and largest scale factor, relative to a face of
  // scale 1.
  LandmarkSearchExtent extent;
  float scale;
  // Left, top, width, height. The far edge is the last column, not one past it: in the first case
  // -3 x 2 = -6 and (-3 + 6 - 1) x 2 = 4 grow by one to -7 and 5, which makes 5 + 7 + 1 = 13
  // columns.
  Rect region;
  // Both levels come from q = 4 log2(scale x scale factor), rounded to the nearest integer. The
  // minimum is q - 1 and the maximum q + 1, so equal scale factors still give three levels to
  // search, unless the clamp at -4 cuts them.
  int32_t min_level;
  int32_t max_level;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of RangeCase.
// Without it a failing case is printed as raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class MakeLandmarkSearchRangeTest : public ::testing::TestWithParam<RangeCase> {
};

TEST_P(MakeLandmarkSearchRangeTest, GivesRegionAndLevels) {
  const RangeCase& c = GetParam();
  const PyramidSearchRange range =
      LandmarkDetector::MakeLandmarkSearchRange(c.offset, c.extent, c.scale);
  EXPECT_EQ(range.region(), c.region);
  EXPECT_EQ(range.min_level(), c.min_level);
  EXPECT_EQ(range.max_level(), c.max_level);
  // These two do not depend on the case. Four levels per octave means that level q stands for the
  // scale 2^(q/4), which is where the factor 4 in the expected levels comes from. The region is
  // stated at level 0, that is, at scale 1.
  EXPECT_EQ(range.levels_per_octave(), 4);
  EXPECT_EQ(range.region_level(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeLandmarkSearchRangeTest,
    ::testing::Values(
        // 4 log2(2 x 0.5) = 0 and 4 log2(2 x 2) = 8.
        RangeCase{"scaled extent grown by one",
                  {0.0f, 0.0f},
                  {-3.0f, -2.0f, 6.0f, 4.0f, 0.5f, 2.0f},
                  2.0f,
                  {-7, -5, 13, 9},
                  -1,
                  9},
        RangeCase{"offset moves the region",
                  {10.5f, -4.25f},
                  {-3.0f, -2.0f, 6.0f, 4.0f, 0.5f, 2.0f},
                  2.0f,
                  // 10.5 - 6 = 4.5 rounds to 5; -4.25 - 4 to -8; 10.5 + 4
                  // = 14.5 to 15; -4.25 + 2 to -2.
                  {4, -9, 13, 9},
                  -1,
                  9},
        // 2^(-6/4) x 2: q = -6 gives -7, clamped to -4.
        RangeCase{"minimum clamped at -4",
                  {0.0f, 0.0f},
                  {0.0f, 0.0f, 1.0f, 1.0f, 0.17677669f, 1.0f},
                  2.0f,
                  {-1, -1, 3, 3},
                  -4,
                  5},
        // logf(0) is -infinity: both levels end at the clamp.
        RangeCase{"scale factors 0",
                  {0.0f, 0.0f},
                  {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f},
                  2.0f,
                  {-1, -1, 3, 3},
                  -4,
                  -4},
        // 4 log2(1.5) = 2.34 rounds to 2, 4 log2(3) = 6.34 to 6.
        RangeCase{"levels round to nearest",
                  {0.0f, 0.0f},
                  {0.0f, 0.0f, 2.0f, 2.0f, 1.5f, 3.0f},
                  1.0f,
                  {-1, -1, 4, 4},
                  1,
                  7},
        // 4 log2(1.5e38) = 507.1 gives 506; 6e38 overflows to infinity.
        RangeCase{"huge scale saturates",
                  {0.0f, 0.0f},
                  {-3.0f, -2.0f, 6.0f, 4.0f, 0.5f, 2.0f},
                  3e38f,
                  {-kBound - 1, -kBound - 1, 2147483647, 2147483647},
                  506,
                  kBound + 1}),
    [](const ::testing::TestParamInfo<RangeCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        // gtest accepts only letters, digits and underscores here, so "minimum clamped at -4"
        // becomes minimum_clamped_at__4. The cast is needed because char may be signed and
        // std::isalnum is undefined for negative values other than EOF.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// ---------------------------------------------------------------------------
// FaceImageBounds.

TEST(FaceImageBoundsTest, ColumnsAndRowsAboutTheFaceCentre) {
  const struct {
    // A negative scale is not rejected by the function: it swaps the edges, and the column count
    // becomes -30 - 30 + 1 = -59.
    float scale;
    // At scale 1 the window covers columns -30 to 30 and rows -13 to 35, so it reaches further
    // below the face centre than above it. Each edge is scaled and rounded separately and the size
    // follows from the rounded edges: at 0.5, rows -7 to 18 give 18 + 7 + 1 = 26.
    Rect bounds;
  } kCases[] = {
      {1.0f, {-30, -13, 61, 49}},
      // Columns -60 ... 60, rows -26 ... 70.
      {2.0f, {-60, -26, 121, 97}},
      // -6.5 rounds away from zero to -7, 17.5 to 18.
      {0.5f, {-15, -7, 31, 26}},
      {1e20f, {-kBound, -kBound, 2147483647, 2147483647}},
      // No sector: scale -1 turns the window inside out.
      {-1.0f, {30, 13, -59, -47}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LandmarkDetector::FaceImageBounds(c.scale), c.bounds) << c.scale;
  }
}

// ---------------------------------------------------------------------------
// LandmarksImplausible.

DetectedObject LandmarkAt(int32_t category, float x, float y,
                          float confidence = 1.0f) {
  DetectedObject landmark;
  landmark.category = category;
  landmark.x = x;
  landmark.y = y;
  landmark.confidence = confidence;
  // The same value as the confidence, which is also how the whole stage leaves the landmarks it
  // finds (see FindsTheEyesAndTheNoseBase).
  landmark.log_likelihood = confidence;
  return landmark;
}

// Puts a face into the state that LandmarksImplausible and SetRollFromEyes expect. Both read the
// landmarks through primary_landmark_yaw_sector, so the index and the list of that sector have to
// be set together. PushBack keeps the given order, on which the plausibility rule depends.
Object FaceWithPrimaryLandmarks(int32_t sector,
                                const std::vector<DetectedObject>& landmarks) {
  Object object;
  object.primary_landmark_yaw_sector = sector;
  for (const DetectedObject& landmark : landmarks) {
    object.landmarks_by_yaw_sector[sector].PushBack(landmark);
  }
  return object;
}

// The rule works on the distances between left eye (0), right eye (1) and nose base (2): r = d02 /
// d12 and r' = d01 over the mean of d02 and d12. With the nose at (10, 0.5), d02 is 10.01 and d12
// is 0.5, so r is about 20. Its r' of 1.90 is below the 1.99 that passes with the flat nose, so it
// is r that rejects this face.
TEST(LandmarksImplausibleTest, EyeAndNoseGeometry) {
  const DetectedObject left = LandmarkAt(proto::LEFT_EYE, 0.0f, 0.0f);
  const DetectedObject right = LandmarkAt(proto::RIGHT_EYE, 10.0f, 0.0f);
  const DetectedObject nose = LandmarkAt(proto::NOSE_BASE, 5.0f, 8.0f);
  // Half a pixel from the left eye. d01 shrinks to 0.5 while both nose distances stay above 9, so
  // r remains near 1 and only r' gives the face away.
  const DetectedObject near_right = LandmarkAt(proto::RIGHT_EYE, 0.5f, 0.0f);
  const DetectedObject flat_nose = LandmarkAt(proto::NOSE_BASE, 5.0f, 0.5f);
  const DetectedObject far_nose = LandmarkAt(proto::NOSE_BASE, 40.0f, 0.0f);
  const struct {
    std::string name;
    int32_t job;
    // The order counts: the rule applies when the first three entries are left eye, right eye and
    // nose base. "other order" holds the same three points as "eyes together", with the eyes
    // swapped, and passes. Entries after the third do not change the verdict.
    std::vector<DetectedObject> landmarks;
    bool implausible;
  } kCases[] = {
      // r = 1, r' = 10 / 9.43.
      {"plausible face", 2, {left, right, nose}, false},
      // r' = 10 / 5.02.
      {"flat nose still plausible", 2, {left, right, flat_nose}, false},
      // r = 1.03, r' = 0.054.
      {"eyes together", 2, {left, near_right, nose}, true},
      // d02 = 40, d12 = 30: r = 1.33, r' = 10 / 35.
      {"nose far aside", 3, {left, right, far_nose}, false},
      // d02 / d12 = 5 / 0.5.
      {"nose on an eye",
       2,
       {left, right, LandmarkAt(proto::NOSE_BASE, 10.0f, 0.5f)},
       true},
      {"jobs 7 and 8 never", 8, {left, near_right, nose}, false},
      {"job 7 never", 7, {left, near_right, nose}, false},
      {"fewer than three", 2, {left, near_right}, false},
      {"other order", 2, {near_right, left, nose}, false},
      {"more after the three",
       2,
       {left, near_right, nose, LandmarkAt(proto::NOSE_BASE, 1, 1)},
       true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LandmarkDetector::LandmarksImplausible(
                  FaceWithPrimaryLandmarks(3, c.landmarks), c.job),
              c.implausible)
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// SetRollFromEyes.

TEST(SetRollFromEyesTest, RollOfTheEyeLine) {
  // The left eye has the larger x, since a person's left is on the viewer's right. An upright,
  // level face therefore gives left - right = (positive, 0) and a roll of 0, and the upside-down
  // case gives 180.
  const DetectedObject left = LandmarkAt(proto::LEFT_EYE, 60.0f, 50.0f);
  const DetectedObject right = LandmarkAt(proto::RIGHT_EYE, 40.0f, 52.0f);
  // atan2f(-2, 20) x -57.2957763671875.
  const float kRoll = std::atan2(-2.0f, 20.0f) * -57.2957763671875f;
  EXPECT_NEAR(kRoll, 5.71f, 0.01f);
  const struct {
    std::string name;
    // The yaw of the detection decides whether the roll may change, not the sector that holds the
    // landmarks. The list is in sector 2 for each case here, yet yaw 40 and yaw -36.5 leave the
    // roll alone.
    float yaw;
    // Passed in by the caller, not recomputed: the landmarks here have confidence 1, but the 1.54
    // and 1.55 cases differ. The limits are inclusive, as 0.88 passes for job 3 and 1.55 for job
    // 8.
    float mean;
    int32_t job;
    std::vector<DetectedObject> landmarks;
    float roll;  // 7.0: unchanged
  } kCases[] = {
      {"central sector", 0.0f, 1.0f, 2, {left, right}, kRoll},
      {"sector 1", -20.0f, 1.0f, 2, {right, left}, kRoll},
      {"sector 3", 35.0f, 0.88f, 3, {left, right}, kRoll},
      {"side sector", 40.0f, 1.0f, 2, {left, right}, 7.0f},
      {"side sector 0", -36.5f, 1.0f, 2, {left, right}, 7.0f},
      {"below the mean", 0.0f, 0.87f, 2, {left, right}, 7.0f},
      {"job 8 needs 1.55", 0.0f, 1.54f, 8, {left, right}, 7.0f},
      {"job 8 at 1.55", 0.0f, 1.55f, 8, {left, right}, kRoll},
      {"no right eye", 0.0f, 1.0f, 2, {left, left}, 7.0f},
      // The last eye of each kind counts.
      {"last eyes",
       0.0f,
       1.0f,
       2,
       {LandmarkAt(proto::LEFT_EYE, 0, 0), right, left},
       kRoll},
      // left - right = (-20, 0): atan2 = pi gives -180, wrapped to 180.
      {"upside down",
       0.0f,
       1.0f,
       2,
       {LandmarkAt(proto::LEFT_EYE, 40, 50),
        LandmarkAt(proto::RIGHT_EYE, 60, 50)},
       180.0f},
  };
  for (const auto& c : kCases) {
    Object object = FaceWithPrimaryLandmarks(2, c.landmarks);
    // 7 is a starting roll that none of the cases computes, so an untouched roll can be told from
    // a calculated one.
    object.detection.set_pose(c.yaw, 0.0f, 7.0f);
    LandmarkDetector::SetRollFromEyes(c.mean, c.job, &object);
    EXPECT_EQ(object.detection.roll(), c.roll) << c.name;
    EXPECT_EQ(object.detection.yaw(), c.yaw) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Boosts.

TEST(LandmarkBoostTest, TableByYawSectorAndJob) {
  // Two distinctions select the rule: sectors 0 and 4 against 1 to 3, and jobs 7 and 8 against the
  // other jobs listed. Side sectors ask for more and give less. For job 2, sector 0 wants five
  // landmarks of mean 1.23 for a boost of 1.09, while sector 2 wants three of mean 0.88 for 1.21.
  const struct {
    int32_t sector;
    int32_t job;
    float boost;
    int32_t min_landmarks;
    float min_mean;
  } kCases[] = {
      {0, 7, 1.63f, 5, 1.55f}, {4, 8, 1.63f, 5, 1.55f},
      {0, 2, 1.09f, 5, 1.23f}, {4, 15, 1.09f, 5, 1.23f},
      {1, 8, 1.83f, 5, 1.55f}, {2, 7, 1.83f, 5, 1.55f},
      {3, 8, 1.83f, 5, 1.55f}, {1, 3, 1.21f, 3, 0.88f},
      {2, 2, 1.21f, 3, 0.88f}, {3, 0, 1.21f, 3, 0.88f},
  };
  for (const auto& c : kCases) {
    const LandmarkBoostRule rule = LandmarkBoostRuleFor(c.sector, c.job);
    EXPECT_EQ(rule.boost, c.boost) << c.sector << " " << c.job;
    EXPECT_EQ(rule.min_landmarks, c.min_landmarks) << c.sector << " " << c.job;
    EXPECT_EQ(rule.min_mean_confidence, c.min_mean) << c.sector << " " << c.job;
  }
  // Asked by job alone, the boost is the one of the central sectors 1 to 3.
  EXPECT_EQ(landmark_confidence_boost(7), 1.83f);
  EXPECT_EQ(landmark_confidence_boost(8), 1.83f);
  EXPECT_EQ(landmark_confidence_boost(2), 1.21f);
  EXPECT_EQ(landmark_confidence_boost(3), 1.21f);
}

// ---------------------------------------------------------------------------
// A hand-made landmark job: the group's counts, a landmark-yaw regression,
// and as many (never searched) models as the group counts.

class HandMadeLandmarkJob {
 public:
  // landmarks_per_sector needs kNumYawSectors entries, because the loop reads one for each sector
  // without checking the size. The model count is the sum over the sectors of landmarks times
  // models_per_landmark: 2 and {1, 0, 3, 2, 1} give 14 models.
  HandMadeLandmarkJob(int32_t models_per_landmark,
                      std::vector<int32_t> landmarks_per_sector) {
    group_.job = 12;
    group_.num_models_per_landmark = models_per_landmark;
    int32_t count = 0;
    for (int32_t s = 0; s < kNumYawSectors; ++s) {
      group_.num_landmarks_per_yaw_sector[s] =
          landmarks_per_sector[static_cast<size_t>(s)];
      for (int32_t k = 0; k < group_.num_landmarks_per_yaw_sector[s]; ++k) {
        // Distinct extents per sector and landmark.
        group_.extents[s].push_back(LandmarkSearchExtent{
            static_cast<float>(10 * s + k), static_cast<float>(-k), 4.0f, 3.0f,
            0.5f, 1.0f});
      }
      count += models_per_landmark * group_.num_landmarks_per_yaw_sector[s];
    }
    // yaw = 45 (f3 - f1) / (f1 + f3 + f2 + 0.001).
    PoseRegression& yaw = pose_model_.landmark_yaw_regression;
    // The order of the indices pairs them with the parameters: f1 with -45 and f3 with 45.
    // Landmarks of sector 3 thus pull the yaw up and those of sector 1 pull it down, while f2
    // stands in the divisor only and draws the result towards 0.
    yaw.numerator_indices = Indices({1, 3});
    yaw.constant_indices = Indices({2});
    yaw.parameters = SharedArray<float>(2);
    yaw.parameters[0] = -45.0f;
    yaw.parameters[1] = 45.0f;
    // Keeps the divisor above zero when no landmark was found, so the yaw is then 0 / 0.001 = 0
    // and not NaN.
    yaw.denominator_constant = 0.001f;
    yaw.min_value = -90.0f;
    yaw.max_value = 90.0f;
    // Sized to its final length before any address is taken. The list below is given pointers into
    // this vector, and growing it afterwards could move the models and leave those pointers
    // dangling.
    models_.resize(static_cast<size_t>(count));
    SharedArray<DetectionModel*> pointers(static_cast<uint64_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      models_[static_cast<size_t>(i)].window_width = 32;
      models_[static_cast<size_t>(i)].window_height = 32;
      pointers[static_cast<uint64_t>(i)] = &models_[static_cast<size_t>(i)];
    }
    list_ = DetectionModelList(12, pointers, &pose_model_, &group_);
  }

  const DetectionModelList& list() const { return list_; }

 private:
  static SharedArray<int32_t> Indices(const std::vector<int32_t>& values) {
    SharedArray<int32_t> indices(values.size());
    for (size_t i = 0; i < values.size(); ++i) indices[i] = values[i];
    return indices;
  }

  // The three members that list_ is built from are declared before it. Members are destroyed in
  // reverse order, so list_ goes first, while what it was given pointers to still exists.
  LandmarkGroup group_;
  PoseModel pose_model_;
  std::vector<DetectionModel> models_;
  DetectionModelList list_;
};

// A face at (100, 80) with yaw `yaw` and a detection in each of `sectors`,
// offset from the face by (sector, -sector) at scale 1 + sector / 4.
Object FaceSeenBy(float yaw, const std::vector<int32_t>& sectors) {
  Object object;
  object.detection.x = 100.0f;
  object.detection.y = 80.0f;
  // The two values differ, so that a boost test can tell whether each was raised from its own
  // start value.
  object.detection.confidence = 2.0f;
  object.detection.log_likelihood = 2.5f;
  object.detection.set_pose(yaw, 0.0f, 0.0f);
  for (int32_t s : sectors) {
    DetectedObject& d = object.detections_by_yaw_sector[s];
    // A non-zero category is what marks a sector as having seen the face. Sectors not listed keep
    // the default detection, which does not count as one.
    d.category = 1;
    // Each sector gets its own shift and scale, so ranges built from another sector's detection
    // would come out differently. Sector 3 gets (103, 77) and scale 1.75.
    d.x = 100.0f + static_cast<float>(s);
    d.y = 80.0f - static_cast<float>(s);
    d.scale_factor = 1.0f + 0.25f * static_cast<float>(s);
  }
  return object;
}

YawSectorMask MaskOf(const std::vector<int32_t>& sectors) {
  // The braces clear the mask. Sectors that are not listed rely on this, since the loop only ever
  // sets entries.
  YawSectorMask mask{};
  for (int32_t s : sectors) mask[static_cast<size_t>(s)] = true;
  return mask;
}

TEST(ChooseLandmarkYawSectorsTest, SectorsThatSawTheFaceAndHaveLandmarks) {
  const HandMadeLandmarkJob every_sector(1, {2, 3, 4, 3, 2});
  const HandMadeLandmarkJob no_sector_3(1, {2, 3, 4, 0, 2});
  const struct {
    std::string name;
    const HandMadeLandmarkJob* job;
    float yaw;
    // A sector is a candidate when it saw the face and the group has landmarks for it. Without
    // any_yaw only the candidate nearest to the yaw remains, and it need not contain the yaw: at
    // yaw 50 a face that only sector 2 saw still gets sector 2.
    std::vector<int32_t> seen_by;
    bool any_yaw;
    int32_t count;
    std::vector<int32_t> chosen;
  } kCases[] = {
      // [-36, -12) holds -20.
      {"nearest of several", &every_sector, -20.0f, {1, 2, 3}, false, 1, {1}},
      {"all with any yaw",
       &every_sector,
       -20.0f,
       {1, 2, 3},
       true,
       3,
       {1, 2, 3}},
      {"one sector", &every_sector, 50.0f, {2}, false, 1, {2}},
      {"no detection", &every_sector, 0.0f, {}, false, 0, {}},
      {"no landmarks in the sector", &no_sector_3, 20.0f, {3}, false, 0, {}},
      // Sector 3 holds the yaw but has no landmarks: 2 is nearest.
      {"sector without landmarks skipped",
       &no_sector_3,
       20.0f,
       {2, 3, 4},
       false,
       1,
       {2}},
      {"any yaw skips it too", &no_sector_3, 20.0f, {2, 3, 4}, true, 2, {2, 4}},
  };
  for (const auto& c : kCases) {
    const LandmarkDetector detector(c.job->list(), 1);
    YawSectorMask mask;
    // The mask is pure output. Filling it with true makes any entry that the function does not
    // overwrite show up in the comparison.
    mask.fill(true);
    DetectionOptions options;
    options.landmarks_at_any_yaw = c.any_yaw;
    EXPECT_EQ(detector.ChooseLandmarkYawSectors(FaceSeenBy(c.yaw, c.seen_by),
                                                options, &mask),
              c.count)
        << c.name;
    EXPECT_EQ(mask, MaskOf(c.chosen)) << c.name;
  }
}

TEST(ChooseLandmarkYawSectorsTest, ListWithoutGroupChoosesNothing) {
  // Job 0: no models, no pose model, no landmark group.
  const LandmarkDetector detector(DetectionModelList(), 1);
  // With no group there are no landmark counts to read, so this has to be noticed before the
  // sectors are examined. The mask is still cleared in that case, not left as the caller passed
  // it.
  YawSectorMask mask;
  mask.fill(true);
  EXPECT_EQ(detector.ChooseLandmarkYawSectors(FaceSeenBy(0.0f, {2}),
                                              DetectionOptions(), &mask),
            0);
  EXPECT_EQ(mask, MaskOf({}));
}

TEST(LandmarkModelMaskTest, ModelsOfTheChosenSectors) {
  // M = 2: sector 0 has models 0, 1; sector 2 models 2 ... 7; sector 3
  // models 8 ... 11; sector 4 models 12, 13.
  const HandMadeLandmarkJob job(2, {1, 0, 3, 2, 1});
  const LandmarkDetector detector(job.list(), 1);
  // The mask has one flag for each model of the job, and the chosen sectors turn on their blocks:
  // 2 x 3 + 2 x 1 = 8 of 14 here. LandmarkSearchRanges instead returns entries for the chosen
  // models alone, in the same order, so the n-th range belongs to the n-th flagged model.
  const SharedArray<bool> mask = detector.LandmarkModelMask(MaskOf({2, 4}));
  ASSERT_EQ(mask.size(), 14u);
  for (uint64_t i = 0; i < 14; ++i) {
    EXPECT_EQ(mask[i], (i >= 2 && i <= 7) || i >= 12) << i;
  }
  const SharedArray<bool> none = detector.LandmarkModelMask(MaskOf({}));
  for (bool flag : none) EXPECT_FALSE(flag);
}

TEST(LandmarkSearchRangesTest, OneRangePerModelOfTheChosenSectors) {
  const HandMadeLandmarkJob job(2, {1, 3, 4, 2, 1});
  const LandmarkDetector detector(job.list(), 1);
  const Object face = FaceSeenBy(0.0f, {1, 3});
  const SharedArray<PyramidSearchRange> ranges =
      detector.LandmarkSearchRanges(MaskOf({1, 3}), face);
  // Sector 1: 3 landmarks, sector 3: 2, two variants each.
  ASSERT_EQ(ranges.size(), 10u);
  // The ranges are packed without gaps for sectors left out. Sector 1 fills entries 0 to 5 and
  // sector 3 entries 6 to 9, with the variants of one landmark next to each other.
  const struct {
    int32_t sector;
    int32_t landmark;
  } kOrder[] = {{1, 0}, {1, 1}, {1, 2}, {3, 0}, {3, 1}};
  for (uint64_t i = 0; i < 5; ++i) {
    const int32_t s = kOrder[i].sector;
    const DetectedObject& d = face.detections_by_yaw_sector[s];
    // The expected offset is the sector's detection relative to the face, not an image position:
    // for sector 3 it is (103 - 100, 77 - 80) = (3, -3). The scale likewise comes from that
    // sector's detection.
    const PyramidSearchRange want = LandmarkDetector::MakeLandmarkSearchRange(
        FloatPoint{static_cast<float>(s), static_cast<float>(-s)},
        LandmarkSearchExtent{static_cast<float>(10 * s + kOrder[i].landmark),
                             static_cast<float>(-kOrder[i].landmark), 4.0f,
                             3.0f, 0.5f, 1.0f},
        d.scale_factor);
    // The variants of a landmark share one range, because the extents are stored per landmark and
    // not per model.
    for (uint64_t m = 0; m < 2; ++m) {
      const PyramidSearchRange& got = ranges[2 * i + m];
      EXPECT_EQ(got.region(), want.region()) << i << " " << m;
      EXPECT_EQ(got.min_level(), want.min_level()) << i << " " << m;
      EXPECT_EQ(got.max_level(), want.max_level()) << i << " " << m;
    }
  }
  // No chosen sector gives an empty array and not an error. SearchLandmarkModelsTest passes such
  // an array on to the search.
  EXPECT_EQ(detector.LandmarkSearchRanges(MaskOf({}), face).size(), 0u);
}

TEST(SearchLandmarkModelsTest, NoRangeOrAnEmptyUnionFindsNothing) {
  const HandMadeLandmarkJob job(1, {0, 0, 1, 0, 0});
  LandmarkDetector detector(job.list(), 1);
  // The image is centred on the origin, as the search ranges are relative to the face centre.
  const SharedPtr<Image> image =
      Image::CreateGrayFromMatrix(Matrix<float>(Rect{-10, -10, 21, 21}));
  // Without ranges there is no region to search, and the result is empty; it is not padded to one
  // entry per model.
  EXPECT_EQ(
      detector.SearchLandmarkModels(image, SharedArray<PyramidSearchRange>())
          .size(),
      0u);
  // An extent of width -4 gives a region of width -2.
  ArrayList<PyramidSearchRange> empty;
  empty.PushBack(LandmarkDetector::MakeLandmarkSearchRange(
      FloatPoint{0.0f, 0.0f},
      LandmarkSearchExtent{0.0f, 0.0f, -4.0f, 3.0f, 1.0f, 1.0f}, 1.0f));
  // The left edge is 0 - 1 = -1 and the last column (0 - 4 - 1) + 1 = -4, so the width is -4 + 1 +
  // 1 = -2. The assertion makes sure that the search below really is handed an empty region.
  ASSERT_EQ(empty[0].region().width, -2);
  EXPECT_EQ(detector
                .SearchLandmarkModels(
                    image, SharedArray<PyramidSearchRange>::FromOwner(empty))
                .size(),
            0u);
}

// ---------------------------------------------------------------------------
// StoreLandmarks: what follows the search, driven with arbitrated arrays.

// Five arbitrated arrays: `found[s]` lists the slots of sector s, each a
// landmark of the given category (0: not found) with confidence 1.
SharedArray<SharedArray<DetectedObject>> Arbitrated(
    const std::vector<std::vector<int32_t>>& found) {
  // There is one inner array per sector, so found may have at most kNumYawSectors entries. A slot
  // that is skipped keeps its default category 0 and its place, which leaves gaps as the
  // arbitration does for landmarks it did not find.
  SharedArray<SharedArray<DetectedObject>> landmarks(kNumYawSectors);
  for (size_t s = 0; s < found.size(); ++s) {
    SharedArray<DetectedObject> slots(found[s].size());
    for (size_t k = 0; k < found[s].size(); ++k) {
      if (found[s][k] == 0) continue;
      // The position encodes the origin, x = 10 k and y = 5 s, so a test can still tell the slot
      // of a landmark after the gaps are gone.
      slots[k] = LandmarkAt(found[s][k], 10.0f * k, 5.0f * s);
    }
    landmarks[s] = slots;
  }
  return landmarks;
}

std::vector<int32_t> CategoriesOf(const ArrayList<DetectedObject>& list) {
  std::vector<int32_t> categories;
  for (const DetectedObject& landmark : list) {
    categories.push_back(landmark.category);
  }
  return categories;
}

constexpr int32_t kLeft = proto::LEFT_EYE;
constexpr int32_t kRight = proto::RIGHT_EYE;
constexpr int32_t kNose = proto::NOSE_BASE;

TEST(StoreLandmarksTest, PrimaryAndFrontalListsGetTheFoundLandmarks) {
  const HandMadeLandmarkJob job(1, {0, 0, 3, 2, 0});
  const LandmarkDetector detector(job.list(), 1);
  DetectionOptions options;
  // Lies between the two yaws used below: 15 is within the limit and 25 is beyond it.
  options.max_abs_yaw = 18.0f;
  // Yaw 15 lies in sector 3; sector 2 searched too.
  Object object = FaceSeenBy(15.0f, {2, 3});
  ASSERT_EQ(detector.StoreLandmarks(
                Arbitrated({{}, {}, {kRight, 0, kNose}, {kLeft, kNose}, {}}),
                MaskOf({2, 3}), options, 2, &object),
            kNoError);
  EXPECT_EQ(object.primary_landmark_yaw_sector, 3);
  EXPECT_EQ(CategoriesOf(object.landmarks_by_yaw_sector[3]),
            (std::vector<int32_t>{kLeft, kNose}));
  EXPECT_EQ(CategoriesOf(object.landmarks_by_yaw_sector[2]),
            (std::vector<int32_t>{kRight, kNose}));
  // An x of 20 belongs to slot 2. The empty slot 1 was dropped and the order of the others kept.
  EXPECT_EQ(object.landmarks_by_yaw_sector[2][1].x, 20.0f);
  EXPECT_FALSE(object.used_landmark_pose_determination);

  // Beyond the yaw limit (|yaw| > 18): no primary list, but the frontal
  // one with the earlier primary sector 3.
  Object turned = FaceSeenBy(25.0f, {2, 3});
  turned.primary_landmark_yaw_sector = 3;
  detector.StoreLandmarks(
      Arbitrated({{}, {}, {kRight, 0, kNose}, {kLeft, kNose}, {}}),
      MaskOf({2, 3}), options, 2, &turned);
  EXPECT_TRUE(turned.landmarks_by_yaw_sector[3].empty());
  EXPECT_EQ(CategoriesOf(turned.landmarks_by_yaw_sector[2]),
            (std::vector<int32_t>{kRight, kNose}));
  EXPECT_EQ(turned.detection.confidence, 2.0f);
}

TEST(StoreLandmarksTest, ImplausibleLandmarksAreTakenAwayAndTheYawRestored) {
  const HandMadeLandmarkJob job(1, {0, 0, 3, 2, 0});
  const LandmarkDetector detector(job.list(), 1);
  DetectionOptions options;
  options.max_abs_yaw = 90.0f;
  options.landmarks_at_any_yaw = true;
  Object object = FaceSeenBy(0.0f, {2, 3});
  // Left eye (0, 10), right eye (10, 10), nose base (20, 10): d02 / d12 is
  // 2, but the eye distance over the mean eye-to-nose distance 10 / 15.
  // Then put the nose on the right eye: d12 = 0.
  SharedArray<SharedArray<DetectedObject>> landmarks =
      Arbitrated({{}, {}, {kLeft, kRight, kNose}, {0, 0}, {}});
  // The nose now shares the point (10, 10) with the right eye. d02 is 10 and d12 is 0, so this
  // case also has the rule meet a zero divisor.
  landmarks[2][2].x = 10.0f;
  detector.StoreLandmarks(landmarks, MaskOf({2, 3}), options, 2, &object);
  // The landmark yaw (f2 = 1, f3 = 0: yaw 0) would have stood.
  EXPECT_EQ(object.detection.yaw(), 0.0f);
  for (const ArrayList<DetectedObject>& list : object.landmarks_by_yaw_sector) {
    EXPECT_TRUE(list.empty());
  }
  // The primary sector survives the rejection; only the landmark lists are emptied.
  EXPECT_EQ(object.primary_landmark_yaw_sector, 2);
  // The same landmarks under job 8 below do set this flag, so the rejection has to undo it along
  // with the yaw.
  EXPECT_FALSE(object.used_landmark_pose_determination);
  // Three landmarks of mean 1 would meet the rule for job 2 and raise this to 3.21. Rejected
  // landmarks must not earn the boost.
  EXPECT_EQ(object.detection.confidence, 2.0f);

  // Face job 8 never finds them implausible.
  Object frontal = FaceSeenBy(0.0f, {2, 3});
  detector.StoreLandmarks(landmarks, MaskOf({2, 3}), options, 8, &frontal);
  EXPECT_EQ(frontal.landmarks_by_yaw_sector[2].size(), 3);
  EXPECT_TRUE(frontal.used_landmark_pose_determination);
}

TEST(StoreLandmarksTest, LandmarkYawChoosesThePrimarySector) {
  const HandMadeLandmarkJob job(1, {0, 0, 3, 2, 0});
  const LandmarkDetector detector(job.list(), 1);
  DetectionOptions options;
  options.max_abs_yaw = 90.0f;
  options.landmarks_at_any_yaw = true;
  // A yaw of -5 lies in sector 2, so a primary sector of 3 can only result from the yaw computed
  // from the landmarks. It also shows the order of the steps: first the yaw, then the primary
  // sector.
  Object object = FaceSeenBy(-5.0f, {2, 3});
  // f2 = 1 / 3 (one of three slots), f3 = 2: yaw 90 / 2.334.
  detector.StoreLandmarks(
      Arbitrated({{}, {}, {kNose, 0, 0}, {kLeft, kNose}, {}}), MaskOf({2, 3}),
      options, 2, &object);
  EXPECT_NEAR(object.detection.yaw(), 90.0f / (2.0f + 1.0f / 3 + 0.001f),
              1e-4f);
  // 38.6 lies in sector 4, not searched: sector 3 is nearest.
  EXPECT_EQ(object.primary_landmark_yaw_sector, 3);
  EXPECT_EQ(object.landmarks_by_yaw_sector[3].size(), 2);
  EXPECT_EQ(object.landmarks_by_yaw_sector[2].size(), 1);
  EXPECT_TRUE(object.used_landmark_pose_determination);

  // Without landmarks_at_any_yaw the yaw stays.
  options.landmarks_at_any_yaw = false;
  // The same landmarks, but the regression may not replace the yaw. At -5 the nearest searched
  // sector is 2, so the option changes the primary sector as well.
  Object kept = FaceSeenBy(-5.0f, {2, 3});
  detector.StoreLandmarks(
      Arbitrated({{}, {}, {kNose, 0, 0}, {kLeft, kNose}, {}}), MaskOf({2, 3}),
      options, 2, &kept);
  EXPECT_EQ(kept.detection.yaw(), -5.0f);
  EXPECT_EQ(kept.primary_landmark_yaw_sector, 2);
}

TEST(StoreLandmarksTest, BoostNeedsEnoughConfidentLandmarks) {
  const HandMadeLandmarkJob job(1, {0, 0, 5, 0, 0});
  const LandmarkDetector detector(job.list(), 1);
  DetectionOptions options;
  options.max_abs_yaw = 18.0f;
  const struct {
    std::string name;
    int32_t job;
    // Nose bases only. With no eyes in the list neither the plausibility rule nor the roll
    // calculation applies, and the boost is seen by itself.
    std::vector<int32_t> found;
    // The mean is taken over the landmarks found, not over the slots. Three of five slots at
    // confidence 1 have a mean of 1 and earn the boost; divided by five slots it would be 0.6,
    // below 0.88.
    float confidence;  // of each landmark
    // -1 means that the face is not tracked, and its tracked_object must then keep its values even
    // when the detection is boosted.
    int32_t track_id;
    float boost;
  } kCases[] = {
      // Mean 1 >= 0.88 and 3 >= 3 landmarks.
      {"job 2, three landmarks",
       2,
       {kNose, 0, kNose, 0, kNose},
       1.0f,
       -1,
       1.21f},
      {"job 2, tracked", 2, {kNose, 0, kNose, 0, kNose}, 1.0f, 4, 1.21f},
      {"job 2, two landmarks", 2, {kNose, 0, kNose, 0, 0}, 1.0f, 4, 0.0f},
      {"job 2, mean below", 2, {kNose, 0, kNose, 0, kNose}, 0.87f, -1, 0.0f},
      {"job 7 needs five", 7, {kNose, 0, kNose, 0, kNose}, 2.0f, -1, 0.0f},
      {"job 7, five at 1.55",
       7,
       {kNose, kNose, kNose, kNose, kNose},
       1.55f,
       4,
       1.83f},
  };
  for (const auto& c : kCases) {
    Object object = FaceSeenBy(0.0f, {2});
    object.tracked_object.track_id = c.track_id;
    object.tracked_object.confidence = 0.5f;
    object.tracked_object.log_likelihood = 0.75f;
    SharedArray<SharedArray<DetectedObject>> landmarks =
        Arbitrated({{}, {}, c.found, {}, {}});
    for (DetectedObject& landmark : landmarks[2]) {
      if (landmark.category != 0) landmark.confidence = c.confidence;
    }
    detector.StoreLandmarks(landmarks, MaskOf({2}), options, c.job, &object);
    EXPECT_EQ(object.detection.confidence, 2.0f + c.boost) << c.name;
    EXPECT_EQ(object.detection.log_likelihood, 2.5f + c.boost) << c.name;
    const float tracked_boost = c.track_id != -1 ? c.boost : 0.0f;
    EXPECT_EQ(object.tracked_object.confidence, 0.5f + tracked_boost) << c.name;
    EXPECT_EQ(object.tracked_object.log_likelihood, 0.75f + tracked_boost)
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// The whole stage on a synthetic face: the fixture's job 15 models, which
// fire on the dark discs that PaintFaceLandmarks draws.

constexpr float kFaceX = testing::kLandmarkFaceCentre.x;
constexpr float kFaceY = testing::kLandmarkFaceCentre.y;

// Shared by the tests of the whole stage. YawLimit alone changes a field, so a new default here
// affects all of them.
DetectionOptions FrontEndOptions() {
  DetectionOptions options;
  options.max_abs_yaw = 18.0f;
  options.min_landmark_confidence = 0.0f;
  options.detect_landmarks = true;
  return options;
}

// gtest builds a new fixture for each test, so each starts with a freshly loaded list. That
// matters because DetectLandmarks rewrites enabled flags that are visible through list_, and a
// shared list would carry them from one test to the next.
class SyntheticFaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a list that did
    // not load.
    ASSERT_EQ(fixture_.LoadLandmarkJob(&list_), kNoError);
  }

  FaceUnlockFixture fixture_;
  DetectionModelList list_;
};

TEST_F(SyntheticFaceTest, FindsTheEyesAndTheNoseBase) {
  // The stage can choose sector 2 only if the record holds a detection there. If the record lacked
  // it, the searches below would be skipped, and this line names the cause.
  ASSERT_NE(
      testing::LandmarkFaceRecord(0, 0).detections_by_yaw_sector[2].category,
      0);
  for (float roll : {0.0f, 20.0f, -15.0f}) {
    LandmarkDetector detector(list_, 1);
    Object object = testing::LandmarkFaceRecord(3.0f, roll);
    ASSERT_EQ(detector.DetectLandmarks(testing::LandmarkFaceImage(roll),
                                       FrontEndOptions(), 8, &object),
              kNoError);
    EXPECT_TRUE(object.used_landmark_detection);
    EXPECT_FALSE(object.used_landmark_pose_determination);
    EXPECT_EQ(object.primary_landmark_yaw_sector, 2);
    const ArrayList<DetectedObject>& found = object.landmarks_by_yaw_sector[2];
    ASSERT_EQ(found.size(), 3) << roll;
    // Image rows grow downwards, so a positive roll turns the offsets by the negative angle in the
    // formula below. With roll 20, an offset of (10, 0) becomes (9.40, -3.42): right of the centre
    // and higher up.
    const double a = -static_cast<double>(roll) * M_PI / 180.0;
    // The landmarks come back in the order of the job's slots, the same order as
    // kFaceUnlockLandmarks. The right eye is first, so the plausibility rule, which wants the left
    // eye in front, does not apply to these lists.
    const int32_t kCategories[3] = {kRight, kLeft, kNose};
    const char* const kNames[3] = {
        "right_eye-arbitrated", "left_eye-arbitrated", "nose_base-arbitrated"};
    for (int32_t k = 0; k < 3; ++k) {
      const FloatPoint& offset = kFaceUnlockLandmarks[k];
      // The search works on an upright image centred on the face, but the results are expected in
      // coordinates of the original image. Hence the offsets are turned by the roll and moved to
      // the face centre.
      const double x = offset.x * std::cos(a) - offset.y * std::sin(a) + kFaceX;
      const double y = offset.x * std::sin(a) + offset.y * std::cos(a) + kFaceY;
      EXPECT_EQ(found[k].category, kCategories[k]) << roll;
      EXPECT_EQ(found[k].model_name, kNames[k]) << roll;
      EXPECT_NEAR(found[k].x, x, 2.5) << roll << " " << k;
      EXPECT_NEAR(found[k].y, y, 2.5) << roll << " " << k;
      EXPECT_GT(found[k].confidence, 0.0f);
      EXPECT_EQ(found[k].log_likelihood, found[k].confidence);
    }
    for (int32_t s : {0, 1, 3, 4}) {
      EXPECT_TRUE(object.landmarks_by_yaw_sector[s].empty());
    }
    // Job 8 with three landmarks: no boost (it needs five), but the roll
    // comes from the eye line.
    EXPECT_EQ(object.detection.confidence, 3.0f);
    EXPECT_NEAR(object.detection.roll(), roll, 6.0f);
    EXPECT_EQ(object.detection.yaw(), 3.0f);
  }
}

// A face whose search finds nothing keeps empty lists and its confidence:
// the detector still returns it when no face has eyes and nose.
TEST_F(SyntheticFaceTest, NothingFoundLeavesEmptyLists) {
  LandmarkDetector detector(list_, 1);
  Object object = testing::LandmarkFaceRecord(0.0f, 0.0f);
  Matrix<float> plane(Rect{0, 0, 120, 100});
  for (int32_t r = 0; r < 100; ++r) {
    for (int32_t c = 0; c < 120; ++c) {
      // The whole image has one grey level and so contains none of the dark discs on which the
      // models fire.
      plane(r, c) = testing::kFaceUnlockSkinGrey;
    }
  }
  EXPECT_EQ(detector.DetectLandmarks(Image::CreateGrayFromMatrix(plane),
                                     FrontEndOptions(), 8, &object),
            kNoError);
  // The flag says that the search was run, not that it found anything. The primary sector is
  // likewise set although its list stays empty.
  EXPECT_TRUE(object.used_landmark_detection);
  EXPECT_EQ(object.primary_landmark_yaw_sector, 2);
  for (const ArrayList<DetectedObject>& list : object.landmarks_by_yaw_sector) {
    EXPECT_TRUE(list.empty());
  }
  EXPECT_EQ(object.detection.confidence, 3.0f);
  EXPECT_EQ(object.detection.roll(), 0.0f);
}

TEST_F(SyntheticFaceTest, AFaceThatHasLandmarksIsLeftAlone) {
  LandmarkDetector detector(list_, 1);
  Object object = testing::LandmarkFaceRecord(0.0f, 0.0f);
  object.landmarks_by_yaw_sector[2].PushBack(LandmarkAt(kLeft, 1, 2));
  // A separate status lets the caller tell this from a search without result, which returns
  // kNoError. The return comes before the face or the enabled flags are changed, so calling the
  // stage twice on one face does not append landmarks a second time.
  EXPECT_EQ(detector.DetectLandmarks(testing::LandmarkFaceImage(0.0f),
                                     FrontEndOptions(), 8, &object),
            kAlreadyHasLandmarks);
  EXPECT_EQ(object.landmarks_by_yaw_sector[2].size(), 1);
  EXPECT_FALSE(object.used_landmark_detection);
  // The flags were not touched either.
  for (uint64_t i = 0; i < list_.enabled().size(); ++i) {
    EXPECT_EQ(list_.enabled()[i], 1) << i;
  }
}

TEST_F(SyntheticFaceTest, YawLimit) {
  const struct {
    float yaw;
    bool any_yaw;
    // The limit is inclusive on both sides, as 18 and -18 are searched and -18.5 is not.
    // landmarks_at_any_yaw lifts it. A face beyond the limit is passed over with kNoError, not
    // reported as a failure.
    bool searched;
  } kCases[] = {
      {30.0f, false, false}, {-18.5f, false, false}, {18.0f, false, true},
      {-18.0f, false, true}, {30.0f, true, true},
  };
  for (const auto& c : kCases) {
    LandmarkDetector detector(list_, 1);
    Object object = testing::LandmarkFaceRecord(c.yaw, 0.0f);
    DetectionOptions options = FrontEndOptions();
    options.landmarks_at_any_yaw = c.any_yaw;
    EXPECT_EQ(detector.DetectLandmarks(testing::LandmarkFaceImage(0.0f),
                                       options, 8, &object),
              kNoError);
    EXPECT_EQ(object.used_landmark_detection, c.searched) << c.yaw;
    EXPECT_EQ(object.detection.yaw(), c.yaw);
    if (!c.searched) {
      for (const ArrayList<DetectedObject>& list :
           object.landmarks_by_yaw_sector) {
        EXPECT_TRUE(list.empty()) << c.yaw;
      }
    }
  }
}

TEST_F(SyntheticFaceTest, RewritesTheEnabledFlags) {
  // Built before the flags are cleared, yet both see the same ones: the detector has to undo the
  // clearing done through list_, and its own changes are read back through list_ below.
  LandmarkDetector detector(list_, 1);
  // Disable everything first: the stage turns on the chosen sector's
  // models.
  for (uint64_t i = 0; i < list_.enabled().size(); ++i) {
    list_.SetEnabled(i, false);
  }
  Object object = testing::LandmarkFaceRecord(0.0f, 0.0f);
  detector.DetectLandmarks(testing::LandmarkFaceImage(0.0f), FrontEndOptions(),
                           8, &object);
  ASSERT_EQ(list_.enabled().size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(list_.enabled()[i], 1) << i;
  EXPECT_EQ(list_.EnabledModels().size(), 3u);
  EXPECT_EQ(object.landmarks_by_yaw_sector[2].size(), 3);

  // A face that only a side sector saw: job 15 has no landmarks there, so
  // nothing is chosen and the flags stay as they were.
  for (uint64_t i = 0; i < 3; ++i) list_.SetEnabled(i, i == 1);
  Object side = testing::LandmarkFaceRecord(0.0f, 0.0f);
  // Moves the only detection from sector 2 to sector 3. The yaw stays 0, within the limit, so what
  // ends the stage is the lack of a sector to search.
  side.detections_by_yaw_sector[3] = side.detections_by_yaw_sector[2];
  side.detections_by_yaw_sector[2] = DetectedObject();
  EXPECT_EQ(detector.DetectLandmarks(testing::LandmarkFaceImage(0.0f),
                                     FrontEndOptions(), 8, &side),
            kNoError);
  EXPECT_FALSE(side.used_landmark_detection);
  EXPECT_EQ(list_.enabled()[0], 0);
  EXPECT_EQ(list_.enabled()[1], 1);
  EXPECT_EQ(list_.enabled()[2], 0);
}

TEST_F(SyntheticFaceTest, JobTwoBoostsThreeConfidentLandmarks) {
  LandmarkDetector detector(list_, 1);
  Object object = testing::LandmarkFaceRecord(0.0f, 0.0f);
  // Any id other than -1 marks the face as tracked, so the boost is expected on the tracked
  // confidence too.
  object.tracked_object.track_id = 3;
  object.tracked_object.confidence = 1.0f;
  detector.DetectLandmarks(testing::LandmarkFaceImage(0.0f), FrontEndOptions(),
                           2, &object);
  ASSERT_EQ(object.landmarks_by_yaw_sector[2].size(), 3);
  // The job passed in selects the boost rule, while the models stay the same: three landmarks are
  // enough for job 2, but job 8 wants five and left the confidence at 3 above.
  EXPECT_EQ(object.detection.confidence, 3.0f + 1.21f);
  EXPECT_EQ(object.detection.log_likelihood, 3.0f + 1.21f);
  EXPECT_EQ(object.tracked_object.confidence, 1.0f + 1.21f);
}

TEST_F(SyntheticFaceTest, UnusableScaleSkipsTheStage) {
  // NaN needs a case of its own because every ordered comparison with it is false: a check such as
  // scale <= 0 would let it through.
  const float kScales[] = {0.0f, -1.0f, kInfinity,
                           std::numeric_limits<float>::quiet_NaN(),
                           // 61 x 40 columns beyond 8 x 120.
                           40.0f};
  for (float scale : kScales) {
    LandmarkDetector detector(list_, 1);
    Object object = testing::LandmarkFaceRecord(0.0f, 0.0f);
    // The scale of the chosen sector's detection sets the size of the face image, so a bad value
    // has to be caught before the image is cut. The stage then leaves the face without landmarks
    // and still returns kNoError.
    object.detections_by_yaw_sector[2].scale_factor = scale;
    EXPECT_EQ(detector.DetectLandmarks(testing::LandmarkFaceImage(0.0f),
                                       FrontEndOptions(), 8, &object),
              kNoError);
    EXPECT_FALSE(object.used_landmark_detection) << scale;
    EXPECT_TRUE(object.landmarks_by_yaw_sector[2].empty()) << scale;
  }
  // Eight times the larger side is 960: scale 16 cuts 961 columns, scale
  // 15.98 cuts 959.
  for (const auto& c :
       {std::make_pair(16.0f, false), std::make_pair(15.98f, true)}) {
    // At 15.98 the edge is 30 x 15.98 = 479.4, rounded to 479, and 2 x 479 + 1 = 959 columns stay
    // within 960. At 16 the edge is 480, which gives 961.
    LandmarkDetector detector(list_, 1);
    Object object = testing::LandmarkFaceRecord(0.0f, 0.0f);
    object.detections_by_yaw_sector[2].scale_factor = c.first;
    detector.DetectLandmarks(testing::LandmarkFaceImage(0.0f),
                             FrontEndOptions(), 8, &object);
    EXPECT_EQ(object.used_landmark_detection, c.second) << c.first;
  }
}

TEST_F(SyntheticFaceTest, PyramidKeepsNoReferenceToTheFaceImage) {
  LandmarkDetector detector(list_, 1);
  Object object = testing::LandmarkFaceRecord(0.0f, 0.0f);
  // The mask is set by hand because the steps are called directly here. Image and ranges must be
  // made with the same mask and the same object, or the ranges would not fit the image.
  YawSectorMask mask{};
  mask[2] = true;
  const SharedPtr<Image> face = LandmarkDetector::MakeUprightFaceImage(
      0.0f, testing::LandmarkFaceImage(0.0f), object, mask);
  // The bounds that FaceImageBounds gives for scale 1, relative to the face centre and not to the
  // corner of the input image.
  EXPECT_EQ(face->Rect(), (Rect{-30, -13, 61, 49}));
  ASSERT_EQ(face.use_count(), 1u);
  const SharedArray<SearchResult> results = detector.SearchLandmarkModels(
      face, detector.LandmarkSearchRanges(mask, object));
  EXPECT_EQ(results.size(), 3u);
  // Checked while detector and results are both still alive, so neither of them may hold on to the
  // image. A kept reference would hold its memory for as long as the detector exists.
  EXPECT_EQ(face.use_count(), 1u);
}

}  // namespace
}  // namespace velmorra
