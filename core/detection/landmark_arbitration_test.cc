/*
 * Checks the landmark merge from its index arithmetic up to the whole of MergeLandmarkDetections.
 * Small builders make the inputs: detections, model counts per sector, result lists in search
 * order, and a face whose centre and roll define the mapping. The first tests take the steps one
 * at a time (indices, gathering, arbitration, naming), and the last three run them together. The
 * tests share nothing but the builders and a constant mask, so they can run in any order.
 */
#include "core/detection/landmark_arbitration.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/detection/models/model_categories.h"
#include "gtest/gtest.h"

namespace velmorra {

namespace {

// The log likelihood follows the confidence. The 32 x 32 window differs from a new record's -1, so
// a test can tell whether a merged landmark took its window from a candidate.
DetectedObject Found(const std::string& name, float x, float y,
                     float confidence, float scale) {
  DetectedObject d;
  d.set_model_name(name);
  d.x = x;
  d.y = y;
  d.confidence = confidence;
  d.log_likelihood = confidence;
  d.scale_factor = scale;
  d.classification_window_width = 32;
  d.classification_window_height = 32;
  return d;
}

// Entry s of per_sector becomes N_s, so the list must not be longer than the group's per-sector
// array.
LandmarkGroup Group(int32_t models_per_landmark,
                    std::vector<int32_t> per_sector) {
  LandmarkGroup group;
  group.num_models_per_landmark = models_per_landmark;
  for (size_t s = 0; s < per_sector.size(); ++s) {
    group.num_landmarks_per_yaw_sector[s] = per_sector[s];
  }
  return group;
}

// An empty inner list still takes a result of its own, which keeps list i at result index i; the
// index arithmetic under test depends on that.
SharedArray<SearchResult> Results(
    const std::vector<std::vector<DetectedObject>>& lists) {
  SharedArray<SearchResult> results(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    for (const DetectedObject& d : lists[i]) results[i].detections.PushBack(d);
  }
  return results;
}

Object FaceAt(float x, float y, float roll) {
  Object object;
  object.detection.x = x;
  object.detection.y = y;
  object.detection.set_roll(roll);
  return object;
}

// Sector 2 is the only one searched, so its results start at index 0.
const YawSectorMask kFrontalOnly = {false, false, true, false, false};

TEST(LandmarkModelIndicesTest, SkipTheModelsOfEarlierSearchedSectors) {
  // Sectors 1 and 3 searched, M = 2, N_1 = 3, N_3 = 2: ten results, six of
  // sector 1 first.
  const LandmarkGroup group = Group(2, {4, 3, 5, 2, 1});
  const YawSectorMask mask = {false, true, false, true, false};
  struct Case {
    int32_t sector;
    int32_t landmark;
    std::vector<int32_t> expected;
  };
  // Sector 3 starts at 2 x 3 = 6 and its landmark 1 at 6 + 2 x 1 = 8. Sectors 0 and 2 have
  // landmarks in the group but are not searched, so they shift nothing.
  const Case cases[] = {
      {1, 0, {0, 1}}, {1, 2, {4, 5}}, {3, 0, {6, 7}}, {3, 1, {8, 9}}};
  for (const Case& c : cases) {
    // A failure traced as 31 is sector 3, landmark 1.
    SCOPED_TRACE(c.sector * 10 + c.landmark);
    const ArrayList<int32_t> indices =
        LandmarkModelIndices(c.sector, c.landmark, mask, group);
    EXPECT_EQ(std::vector<int32_t>(indices.begin(), indices.end()),
              c.expected);
  }
}

TEST(GatherLandmarkCandidatesTest, EachLandmarkTakesAllItsVariants) {
  const LandmarkGroup group = Group(2, {0, 0, 2, 0, 0});
  // Results 0 and 1 are the two variants of landmark 0, results 2 and 3 those of landmark 1. The x
  // values number the detections, so the checks below see model order first and list order within
  // a model.
  const SharedArray<SearchResult> results =
      Results({{Found("left_eye-a", 1, 1, 1, 1), Found("left_eye-a", 2, 2, 1, 1)},
               {Found("left_eye-b", 3, 3, 1, 1)},
               {},
               {Found("nose_base-b", 4, 4, 1, 1)}});
  const SharedArray<ArrayList<DetectedObject>> candidates =
      GatherLandmarkCandidates(results, kFrontalOnly, 2, group);
  ASSERT_EQ(candidates.size(), 2u);
  ASSERT_EQ(candidates[0].size(), 3);
  EXPECT_EQ(candidates[0][0].x, 1.0f);
  EXPECT_EQ(candidates[0][1].x, 2.0f);
  EXPECT_EQ(candidates[0][2].x, 3.0f);
  ASSERT_EQ(candidates[1].size(), 1);
  EXPECT_EQ(candidates[1][0].x, 4.0f);
  // Copies: the results keep their own.
  candidates[0][0].x = 99.0f;
  EXPECT_EQ(results[0].detections[0].x, 1.0f);
}

TEST(GatherLandmarkCandidatesTest, IndicesBeyondTheResultsGiveEmptyLists) {
  const LandmarkGroup group = Group(1, {0, 0, 3, 0, 0});
  // With M = 1, landmark k reads result k. Two results for three landmarks leave index 2 out of
  // range, so a partly filled array is covered as well as an empty one.
  for (size_t count : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(count);
    std::vector<std::vector<DetectedObject>> lists(count);
    for (auto& list : lists) list.push_back(Found("left_eye-a", 1, 1, 1, 1));
    const SharedArray<ArrayList<DetectedObject>> candidates =
        GatherLandmarkCandidates(Results(lists), kFrontalOnly, 2, group);
    ASSERT_EQ(candidates.size(), 3u);
    for (uint64_t k = 0; k < 3; ++k) {
      EXPECT_EQ(candidates[k].size(), k < count ? 1 : 0);
    }
  }
}

// An empty vector gives one empty list rather than no list, so arbitration still owes one landmark
// for it.
SharedArray<ArrayList<DetectedObject>> OneList(
    const std::vector<DetectedObject>& detections) {
  SharedArray<ArrayList<DetectedObject>> lists(1);
  for (const DetectedObject& d : detections) lists[0].PushBack(d);
  return lists;
}

TEST(ArbitrateLandmarksTest, ConfidenceWeightedMeans) {
  struct Case {
    const char* name;
    float min_confidence;
    float x;
    float y;
    float scale;
    float confidence;
  };
  // (10, 10) scale 1 confidence 1 and (20, 10) scale 4 confidence 3.
  const Case cases[] = {
      {"both", 0.0f, 17.5f, 10.0f, std::pow(4.0f, 0.75f), 3.0f},
      {"the_minimum_is_not_above_itself", 1.0f, 20.0f, 10.0f, 4.0f, 3.0f},
  };
  const SharedArray<ArrayList<DetectedObject>> lists =
      OneList({Found("right_eye-v1", 10, 10, 1, 1),
               Found("right_eye-v2", 20, 10, 3, 4)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedArray<DetectedObject> landmarks =
        ArbitrateLandmarks(c.min_confidence, lists);
    ASSERT_EQ(landmarks.size(), 1u);
    const DetectedObject& landmark = landmarks[0];
    EXPECT_FLOAT_EQ(landmark.x, c.x);
    EXPECT_FLOAT_EQ(landmark.y, c.y);
    EXPECT_FLOAT_EQ(landmark.scale_factor, c.scale);
    // The confidence is the largest one taken over unchanged, not a computed mean, so it is
    // compared exactly.
    EXPECT_EQ(landmark.confidence, c.confidence);
    EXPECT_EQ(landmark.log_likelihood, c.confidence);
    EXPECT_EQ(landmark.model_name, "right_eye-arbitrated");
    EXPECT_EQ(landmark.category, ModelCategoryFromModelName("right_eye-v1"));
    // Everything else is a new record's.
    EXPECT_EQ(landmark.classification_window_width, -1);
    EXPECT_EQ(landmark.classification_window_height, -1);
    EXPECT_EQ(landmark.detection_model, nullptr);
    EXPECT_EQ(landmark.negative_log_false_acceptance_rate, 0.0f);
    EXPECT_EQ(landmark.yaw(), 0.0f);
  }
}

TEST(ArbitrateLandmarksTest, NothingAboveTheMinimumLeavesACategoryZeroSlot) {
  // The confidences lie below and exactly at the minimum of 2, so neither counts and the slot
  // stays a default record.
  const SharedArray<DetectedObject> landmarks = ArbitrateLandmarks(
      2.0f, OneList({Found("left_eye-a", 1, 1, 1.5f, 1),
                     Found("left_eye-a", 2, 2, 2.0f, 1)}));
  ASSERT_EQ(landmarks.size(), 1u);
  EXPECT_EQ(landmarks[0].category, 0);
  EXPECT_TRUE(landmarks[0].model_name.empty());
  // A list without any detection must not fail for want of a first name; it ends in the same
  // default record.
  const SharedArray<DetectedObject> none = ArbitrateLandmarks(0.0f, OneList({}));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].category, 0);
}

TEST(ArbitrateLandmarksTest, TheFirstCandidateNamesTheLandmark) {
  // Its own confidence is below the minimum; the name is still its.
  const SharedArray<DetectedObject> landmarks = ArbitrateLandmarks(
      1.0f, OneList({Found("nose_base-y0-r0", 1, 1, 0.5f, 1),
                     Found("left_eye-y0-r0", 2, 2, 3.0f, 1)}));
  EXPECT_EQ(landmarks[0].model_name, "nose_base-arbitrated");
  EXPECT_EQ(landmarks[0].category, ModelCategoryFromModelName("nose_base-x"));
  EXPECT_EQ(landmarks[0].x, 2.0f);
}

TEST(ArbitratedModelNameTest, PrefixBeforeTheFirstDash) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // Only the first dash cuts, however many follow. A name that starts with a dash and an empty
  // name both leave an empty prefix.
  const Case cases[] = {
      {"left_eye-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
       "left_eye-arbitrated"},
      {"nose_base", "nose_base-arbitrated"},
      {"-lead", "-arbitrated"},
      {"", "-arbitrated"},
  };
  for (const Case& c : cases) {
    DetectedObject d;
    d.model_name = c.name;
    EXPECT_EQ(ArbitratedModelName(d), c.expected) << c.name;
  }
}

TEST(MergeLandmarkDetectionsTest, MapsIntoTheImageInPlace) {
  struct Case {
    const char* name;
    float roll;
    float x;
    float y;
    float expected_x;
    float expected_y;
  };
  // The offset from the centre is turned by the roll, then the centre (100, 80) is added. At roll
  // 90, (1, 0) turns into (0, -1) and lands on (100, 79); at -90 it turns into (0, 1) and lands on
  // (100, 81). The two signs together pin the direction of the turn.
  const Case cases[] = {
      {"roll_0_moves_by_the_centre", 0.0f, -5, 3, 95, 83},
      {"roll_90_turns_back", 90.0f, 1, 0, 100, 79},
      {"roll_minus_90", -90.0f, 1, 0, 100, 81},
  };
  const LandmarkGroup group = Group(1, {0, 0, 1, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedArray<SearchResult> results =
        Results({{Found("left_eye-a", c.x, c.y, 2.0f, 1)}});
    // The best record is not a detection and stays where it is.
    results[0].best = Found("left_eye-a", c.x, c.y, 2.0f, 1);
    const SharedArray<SharedArray<DetectedObject>> landmarks =
        MergeLandmarkDetections(FaceAt(100, 80, c.roll), kFrontalOnly, 0.0f,
                                group, results);
    // The turn is computed in floating point, so a quarter turn need not be exact.
    EXPECT_NEAR(results[0].detections[0].x, c.expected_x, 1e-5);
    EXPECT_NEAR(results[0].detections[0].y, c.expected_y, 1e-5);
    EXPECT_EQ(results[0].best.x, c.x);
    // The outer array has an entry for every sector, searched or not.
    ASSERT_EQ(landmarks.size(), 5u);
    ASSERT_EQ(landmarks[2].size(), 1u);
    // A single detection is its own mean, so equality with the mapped detection shows that mapping
    // comes before merging.
    EXPECT_EQ(landmarks[2][0].x, results[0].detections[0].x);
    EXPECT_EQ(landmarks[2][0].y, results[0].detections[0].y);
  }
}

TEST(MergeLandmarkDetectionsTest, OneSlotPerLandmarkOfEachSearchedSector) {
  // Sectors 1 and 3, M = 2: sector 1's three landmarks, then sector 3's two.
  const LandmarkGroup group = Group(2, {4, 3, 5, 2, 1});
  const YawSectorMask mask = {false, true, false, true, false};
  // Results 0 to 5 belong to sector 1, two per landmark, and 6 to 9 to sector 3. So list 1 is
  // landmark 0 of sector 1, list 5 its landmark 2, and lists 8 and 9 are both variants of landmark
  // 1 of sector 3.
  std::vector<std::vector<DetectedObject>> lists(10);
  lists[1].push_back(Found("left_eye-a", 1, 0, 2.0f, 1));
  lists[5].push_back(Found("nose_base-a", 3, 0, 0.1f, 1));  // too weak
  lists[8].push_back(Found("right_eye-a", 4, 0, 1.0f, 1));
  lists[9].push_back(Found("right_eye-b", 6, 0, 1.0f, 1));
  const SharedArray<SharedArray<DetectedObject>> landmarks =
      MergeLandmarkDetections(FaceAt(0, 0, 0), mask, 0.5f, group,
                              Results(lists));
  ASSERT_EQ(landmarks.size(), 5u);
  // These sectors have 4, 5 and 1 landmarks in the group; the mask alone keeps them empty.
  for (uint64_t s : {0u, 2u, 4u}) EXPECT_EQ(landmarks[s].size(), 0u) << s;
  ASSERT_EQ(landmarks[1].size(), 3u);
  EXPECT_EQ(landmarks[1][0].x, 1.0f);
  EXPECT_EQ(landmarks[1][1].category, 0);
  EXPECT_EQ(landmarks[1][2].category, 0);
  ASSERT_EQ(landmarks[3].size(), 2u);
  EXPECT_EQ(landmarks[3][0].category, 0);
  // Equal confidences give the plain mean of 4 and 6.
  EXPECT_FLOAT_EQ(landmarks[3][1].x, 5.0f);
  EXPECT_EQ(landmarks[3][1].model_name, "right_eye-arbitrated");
}

TEST(MergeLandmarkDetectionsTest, EmptyResultsGiveCategoryZeroEverywhere) {
  const LandmarkGroup group = Group(2, {0, 0, 3, 1, 0});
  const YawSectorMask mask = {false, false, true, true, false};
  // The group and mask would call for 2 x (3 + 1) = 8 results. With none given, the searched
  // sectors must still get their 3 and 1 slots.
  const SharedArray<SharedArray<DetectedObject>> landmarks =
      MergeLandmarkDetections(FaceAt(50, 50, 10), mask, 0.0f, group,
                              SharedArray<SearchResult>());
  ASSERT_EQ(landmarks[2].size(), 3u);
  ASSERT_EQ(landmarks[3].size(), 1u);
  for (uint64_t s : {2u, 3u}) {
    for (const DetectedObject& landmark : landmarks[s]) {
      EXPECT_EQ(landmark.category, 0);
    }
  }
  EXPECT_EQ(landmarks[0].size(), 0u);
}

}  // namespace
}  // namespace velmorra
