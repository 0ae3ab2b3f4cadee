/*
 * Checks the orderings, the selection ranking and the list copies by following small integer tags.
 * The helpers build detections or objects whose tag sits in a field the sorts do not read, and
 * Tags reads the tags back, so one vector of integers shows the whole output order. Most expected
 * orders are written out by hand; the test with many NaN keys compares against ReferenceOrder
 * instead. Several tests also check that the input is unchanged and that the result has its own
 * storage.
 */
#include "core/detection/detection_sorting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Detections tagged by their position in the input (log_likelihood), so
// that the order of equal keys shows.
ArrayList<DetectedObject> Detections(const std::vector<float>& scales,
                                     const std::vector<float>& confidences) {
  // `confidences` must have at least as many entries as `scales`, whose length sets the number of
  // detections. Small positions are exact as floats, so Tags gets them back unchanged.
  ArrayList<DetectedObject> list;
  for (size_t i = 0; i < scales.size(); ++i) {
    DetectedObject d;
    d.scale_factor = scales[i];
    d.confidence = confidences[i];
    d.log_likelihood = static_cast<float>(i);
    list.PushBack(d);
  }
  return list;
}

std::vector<int> Tags(const ArrayList<DetectedObject>& list) {
  std::vector<int> tags;
  for (const DetectedObject& d : list) tags.push_back(int(d.log_likelihood));
  return tags;
}

std::vector<int> Tags(const ArrayList<Object>& list) {
  std::vector<int> tags;
  for (const Object& o : list) tags.push_back(o.template_job);
  return tags;
}

std::vector<int> Tags(const SharedArray<Object>& array) {
  std::vector<int> tags;
  for (const Object& o : array) tags.push_back(o.template_job);
  return tags;
}

// The tag goes in template_job, which none of the orderings read. tracked_object keeps its
// defaults, including a track_id of -1, so the ranking uses the detection unless a test sets a
// track.
Object Face(float scale, float confidence, float yaw, int tag) {
  Object o;
  o.detection.scale_factor = scale;
  o.detection.confidence = confidence;
  o.detection.set_yaw(yaw);
  o.template_job = tag;
  return o;
}

SharedArray<Object> FaceArray(const std::vector<Object>& faces) {
  SharedArray<Object> array = MakeObjectArray(int64_t(faces.size()));
  for (size_t i = 0; i < faces.size(); ++i) array[i] = faces[i];
  return array;
}

ArrayList<Object> FaceList(const std::vector<Object>& faces) {
  ArrayList<Object> list;
  for (const Object& o : faces) list.PushBack(o);
  return list;
}

// The order the sorts must give, found another way: numbers by a stable
// sort of their (key, position) pairs, then the NaN keys in input order.
std::vector<int> ReferenceOrder(const std::vector<float>& keys,
                                bool largest_first) {
  // NaN keys are set aside first, since comparing them with < or > would break the ordering
  // std::sort requires.
  std::vector<int> numbers, nans;
  for (int i = 0; i < int(keys.size()); ++i) {
    (std::isnan(keys[i]) ? nans : numbers).push_back(i);
  }
  std::sort(numbers.begin(), numbers.end(), [&](int a, int b) {
    if (keys[a] != keys[b]) {
      return largest_first ? keys[a] > keys[b] : keys[a] < keys[b];
    }
    // Falling back to the position leaves no two entries equal, so plain std::sort has just one
    // possible result. The reference thus does not rely on the stable sort it is meant to check.
    return a < b;
  });
  numbers.insert(numbers.end(), nans.begin(), nans.end());
  return numbers;
}

TEST(DetectionSortingTest, EmptyInputs) {
  EXPECT_EQ(SortDetectionsByScale(ArrayList<DetectedObject>()).size(), 0);
  EXPECT_EQ(SortDetectionsByConfidence(ArrayList<DetectedObject>()).size(), 0);
  EXPECT_EQ(SortObjectsByScale(ArrayList<Object>()).size(), 0);
  // Starts with three entries to show that the permutation is replaced even for empty input, not
  // left at its old size.
  SharedArray<int32_t> permutation(3);
  EXPECT_EQ(SortObjectsByConfidence(SharedArray<Object>(), &permutation).size(),
            0u);
  EXPECT_EQ(permutation.size(), 0u);
  EXPECT_EQ(RankObjectsForSelection(SharedArray<Object>(), 18).size(), 0u);
  EXPECT_EQ(ConcatenateDetectionLists(SharedArray<ArrayList<DetectedObject>>())
                .size(),
            0);
  EXPECT_EQ(MakeObjectArray(0).size(), 0u);
  EXPECT_EQ(MakeObjectArray(-2).size(), 0u);
}

TEST(DetectionSortingTest, DetectionsByScaleCopyAndLeaveTheInput) {
  const ArrayList<DetectedObject> input =
      Detections({2.0f, 1.0f, 1.5f}, {0, 0, 0});
  const ArrayList<DetectedObject> sorted = SortDetectionsByScale(input);
  EXPECT_THAT(Tags(sorted), ElementsAre(1, 2, 0));
  EXPECT_THAT(Tags(input), ElementsAre(0, 1, 2));
  EXPECT_EQ(input[0].scale_factor, 2.0f);
  // Copies of an ArrayList share a buffer, so differing buffers show that the result has elements
  // of its own.
  EXPECT_NE(sorted.buffer().get(), input.buffer().get());
}

TEST(DetectionSortingTest, ObjectsByConfidenceWithPermutation) {
  const SharedArray<Object> input = FaceArray(
      {Face(1, 0.2f, 0, 0), Face(1, 0.9f, 0, 1), Face(1, 0.5f, 0, 2)});
  SharedArray<int32_t> permutation;
  const SharedArray<Object> sorted =
      SortObjectsByConfidence(input, &permutation);
  EXPECT_THAT(Tags(sorted), ElementsAre(1, 2, 0));
  EXPECT_THAT(std::vector<int32_t>(permutation.begin(), permutation.end()),
              ElementsAre(1, 2, 0));
  EXPECT_THAT(Tags(input), ElementsAre(0, 1, 2));
  EXPECT_NE(sorted.data(), input.data());
}

TEST(DetectionSortingTest, EqualKeysKeepInputOrder) {
  // By scale, the ones at 0, 2, 4 come before the twos at 1, 3. By confidence, the fives at 2, 4
  // come before the threes at 0, 1, 3.
  const ArrayList<DetectedObject> detections =
      Detections({1, 2, 1, 2, 1}, {3, 3, 5, 3, 5});
  EXPECT_THAT(Tags(SortDetectionsByScale(detections)),
              ElementsAre(0, 2, 4, 1, 3));
  EXPECT_THAT(Tags(SortDetectionsByConfidence(detections)),
              ElementsAre(2, 4, 0, 1, 3));
  const std::vector<Object> faces = {Face(2, 1, 0, 0), Face(3, 1, 0, 1),
                                     Face(2, 1, 0, 2), Face(3, 1, 0, 3)};
  // Objects sort by scale largest first, the reverse of detections, so the threes at 1, 3 lead. In
  // the confidence sort below all keys are equal and the input order must come back whole.
  EXPECT_THAT(Tags(SortObjectsByScale(FaceList(faces))),
              ElementsAre(1, 3, 0, 2));
  SharedArray<int32_t> permutation;
  EXPECT_THAT(Tags(SortObjectsByConfidence(FaceArray(faces), &permutation)),
              ElementsAre(0, 1, 2, 3));
}

// Forty keys, a third of them NaN and many equal: every ordering puts the
// numbers in order (ties in input order) and the NaNs after them.
TEST(DetectionSortingTest, ManyNanKeysGoLastInInputOrder) {
  // The fixed seed gives the same keys on every run.
  std::mt19937 random(18);
  for (int round = 0; round < 20; ++round) {
    std::vector<float> keys(40);
    for (float& key : keys) {
      const int draw = int(random() % 9);
      // Draws 0 to 2 become NaN and 3 to 8 become 1.5 to 4.0. Only six distinct numbers are
      // possible, so forty keys are sure to hold ties or NaNs in quantity.
      key = draw < 3 ? kNan : float(draw) * 0.5f;
    }
    const std::vector<int> up = ReferenceOrder(keys, false);
    const std::vector<int> down = ReferenceOrder(keys, true);
    std::vector<Object> faces;
    // Scale and confidence get the same key, so one pair of reference orders serves all four
    // sorts.
    for (int i = 0; i < 40; ++i) faces.push_back(Face(keys[i], keys[i], 0, i));

    const ArrayList<DetectedObject> detections = Detections(keys, keys);
    EXPECT_THAT(Tags(SortDetectionsByScale(detections)), ElementsAreArray(up));
    EXPECT_THAT(Tags(SortDetectionsByConfidence(detections)),
                ElementsAreArray(down));
    EXPECT_THAT(Tags(SortObjectsByScale(FaceList(faces))),
                ElementsAreArray(down));
    SharedArray<int32_t> permutation;
    EXPECT_THAT(Tags(SortObjectsByConfidence(FaceArray(faces), &permutation)),
                ElementsAreArray(down));
    EXPECT_THAT(std::vector<int>(permutation.begin(), permutation.end()),
                ElementsAreArray(down));
  }
}

TEST(DetectionSortingTest, RankForSelection) {
  // A = 18: only the first two are eligible, the scale-4 face ahead; the
  // rest score -1 and keep their input order after them.
  const SharedArray<Object> input = FaceArray({
      Face(2, 1.2f, 0, 0),     // 0.8 x 2^0.5 + 0.24
      Face(1.2f, 1.2f, 0, 1),  // level 1.05
      Face(2, 1.2f, 20, 2),    // turned too far
      Face(4, 1.0f, -10, 3),   // 0.8 x 2^1.5 + 0.2
      Face(2, 0.9f, 0, 4),     // not confident enough
      Face(kNan, 1.5f, 0, 5),
  });
  // The scores of the eligible faces are about 2.46 for tag 3 and 1.37 for tag 0. The yaw of -10
  // passes because its absolute value is compared with 18.
  EXPECT_THAT(Tags(RankObjectsForSelection(input, 18)),
              ElementsAre(3, 0, 1, 2, 4, 5));
  EXPECT_THAT(Tags(input), ElementsAre(0, 1, 2, 3, 4, 5));
}

TEST(DetectionSortingTest, TrackedFaceIsRankedByItsTrackBox) {
  Object tracked = Face(1, 0.5f, 0, 0);  // ineligible as detected
  tracked.tracked_object.track_id = 7;
  tracked.tracked_object.scale_factor = 8;
  tracked.tracked_object.confidence = 2;
  // The untracked face scores 0.8 x 2^1.5 + 0.4, about 2.66, from its detection, against 0.8 x
  // 2^2.5 + 0.4, about 4.93, for the track box. Were its own track box read, scale 16 would put it
  // first and the test would fail.
  Object untracked = Face(4, 2, 0, 1);
  untracked.tracked_object.scale_factor = 16;  // not read: not tracked
  untracked.tracked_object.confidence = 5;
  EXPECT_THAT(
      Tags(RankObjectsForSelection(FaceArray({untracked, tracked}), 18)),
      ElementsAre(0, 1));
  // A yaw of 30 is past the limit of 18, so the tracked face now scores -1 and falls behind. In
  // both calls the expected winner is passed second, so merely keeping the input order would fail.
  tracked.tracked_object.set_yaw(30);
  EXPECT_THAT(
      Tags(RankObjectsForSelection(FaceArray({tracked, untracked}), 18)),
      ElementsAre(1, 0));
}

TEST(DetectionSortingTest, ListOperations) {
  // lists[1] stays empty, so joining must pass over an empty list between two filled ones.
  SharedArray<ArrayList<DetectedObject>> lists(3);
  lists[0] = Detections({1, 2}, {0, 0});
  lists[2] = Detections({3}, {0});
  // Detections numbers each list from 0; the new tag tells this element apart from the first one
  // of lists[0].
  lists[2][0].log_likelihood = 7;
  const ArrayList<DetectedObject> all = ConcatenateDetectionLists(lists);
  EXPECT_THAT(Tags(all), ElementsAre(0, 1, 7));
  // Writing through the joined list must not reach the source. The const on `all` covers the list
  // object, not its elements, so the assignment compiles.
  all[0].scale_factor = 9;
  EXPECT_EQ(lists[0][0].scale_factor, 1.0f);

  const ArrayList<DetectedObject> copy = CopyDetectionList(lists[0]);
  EXPECT_THAT(Tags(copy), ElementsAre(0, 1));
  EXPECT_NE(copy.buffer().get(), lists[0].buffer().get());

  const ArrayList<Object> faces =
      FaceList({Face(1, 1, 0, 4), Face(1, 1, 0, 5)});
  const ArrayList<Object> face_copy = CopyObjectList(faces);
  EXPECT_THAT(Tags(face_copy), ElementsAre(4, 5));
  face_copy[0].template_job = 9;
  EXPECT_EQ(faces[0].template_job, 4);

  const SharedArray<Object> defaults = MakeObjectArray(3);
  ASSERT_EQ(defaults.size(), 3u);
  // The expected values are the defaults of an Object. The track_id of -1 means a new object is
  // ranked by its detection until a track is set.
  EXPECT_EQ(defaults[2].primary_landmark_yaw_sector, 2);
  EXPECT_EQ(defaults[2].tracked_object.track_id, -1);
}

}  // namespace
}  // namespace velmorra
