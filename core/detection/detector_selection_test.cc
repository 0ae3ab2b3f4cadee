// The steps of Detect and DetectAndFilter that only reorder and choose
// faces, on hand-built faces: which are kept, which are returned, and in
// which order.
#include <cstdint>
#include <string>
#include <vector>

#include "core/detection/detector.h"
#include "core/detection/models/model_categories.pb.h"
#include "gtest/gtest.h"

namespace velmorra {
namespace {

// The loop starts below zero and runs past the largest face job, 8, so the gap at 4 to 6 and both
// ends are checked. A test written as a plain range from 2 to 8 would fail at 4.
TEST(IsFaceDetectionJobTest, OnlyTheFaceJobs) {
  for (int32_t job = -1; job <= 16; ++job) {
    const bool face = job == 2 || job == 3 || job == 7 || job == 8;
    EXPECT_EQ(IsFaceDetectionJob(job), face) << job;
  }
}

// A face told apart from the others by its x.
Object FaceAt(float x, float scale_factor) {
  // The other fields keep their defaults. x is a tag that the tests read back, not a position that
  // matters to the choice.
  Object object;
  object.detection.x = x;
  object.detection.scale_factor = scale_factor;
  return object;
}

// The x of a face is its index in scales, so a kept list of {1, 2} names the second and third
// input faces directly.
ArrayList<Object> FacesOfScales(const std::vector<float>& scales) {
  ArrayList<Object> list;
  for (size_t i = 0; i < scales.size(); ++i) {
    list.PushBack(FaceAt(static_cast<float>(i), scales[i]));
  }
  return list;
}

// Reduces a list to its tags, so one comparison checks how many faces there are, which ones they
// are and their order.
std::vector<float> Xs(const ArrayList<Object>& list) {
  std::vector<float> xs;
  for (const Object& object : list) xs.push_back(object.detection.x);
  return xs;
}

struct KeepCase {
  std::string name;
  std::vector<float> scales;
  int32_t max_faces;
  std::vector<float> kept;  // the x of each kept face, in order
};

TEST(KeepLargestObjectsTest, Table) {
  // With scales 1.0, 2.5 and 1.7, a limit of 2 gives faces 1 and 2, since 2.5 comes before 1.7. A
  // limit of 3 gives 0, 1, 2 and not the sorted 1, 2, 0: the order by size appears only when faces
  // have to be dropped. A caller that wants the largest first can't count on it for short lists.
  const std::vector<KeepCase> cases = {
      {"one of three keeps the largest", {1.0f, 2.5f, 1.7f}, 1, {1}},
      {"two of three, largest first", {1.0f, 2.5f, 1.7f}, 2, {1, 2}},
      {"as many as there are keeps the order", {1.0f, 2.5f, 1.7f}, 3,
       {0, 1, 2}},
      {"more than there are keeps the order", {1.0f, 2.5f, 1.7f}, 7,
       {0, 1, 2}},
      {"zero keeps none", {1.0f, 2.5f, 1.7f}, 0, {}},
      {"negative keeps none", {1.0f, 2.5f, 1.7f}, -3, {}},
      {"equal scales keep their order", {2.0f, 1.0f, 2.0f, 2.0f}, 2, {0, 2}},
      {"no faces", {}, 1, {}},
  };
  for (const KeepCase& c : cases) {
    const ArrayList<Object> objects = FacesOfScales(c.scales);
    const ArrayList<Object> kept = KeepLargestObjects(objects, c.max_faces);
    EXPECT_EQ(Xs(kept), c.kept) << c.name;
    // A new list: the input is as it was and does not share the result.
    EXPECT_NE(kept.buffer().get(), objects.buffer().get()) << c.name;
    EXPECT_EQ(objects.size(), static_cast<int32_t>(c.scales.size()));
  }
}

// Faces for selection. A level of 4 log2(scale) = 6 and confidence 2 make
// a face eligible for the ranking; the score grows with the confidence.
struct Face {
  float x;
  float yaw;
  // The cases use 2 or more for an eligible face and 0.5 for an ineligible one.
  float confidence;
  bool eyes_and_nose;
  float scale_factor = 2.8284271f;  // level 6
};

// The landmarks go into the frontal sector whatever the yaw is, so the yaw cases vary the angle
// alone and not where the landmarks are found.
Object MakeFace(const Face& face) {
  Object object = FaceAt(face.x, face.scale_factor);
  object.detection.set_yaw(face.yaw);
  object.detection.confidence = face.confidence;
  object.landmarks_by_yaw_sector[kFrontalYawSector] = ArrayList<DetectedObject>();
  // A face without the full set still has both eyes and lacks just the nose, so the cases also
  // show that two eyes alone do not count.
  const std::vector<int32_t> categories =
      face.eyes_and_nose
          ? std::vector<int32_t>{proto::LEFT_EYE, proto::RIGHT_EYE,
                                 proto::NOSE_BASE}
          : std::vector<int32_t>{proto::LEFT_EYE, proto::RIGHT_EYE};
  for (int32_t category : categories) {
    DetectedObject landmark;
    landmark.category = category;
    object.landmarks_by_yaw_sector[kFrontalYawSector].PushBack(landmark);
  }
  return object;
}

struct SelectCase {
  std::string name;
  std::vector<Face> faces;
  // Zero sets no limit on the number of faces, unlike max_faces in the table above, where zero
  // keeps none.
  int32_t max_selected;
  bool require_eyes_and_nose;
  std::vector<float> selected;  // the x of each returned face, in order
};

TEST(SelectDetectedObjectsTest, Table) {
  // In the fill-up case the first pass takes face 1, the only one with a nose, and the second
  // takes face 0 before face 2 because 5 outranks 3, giving {1, 0}. With max_selected 0 the first
  // pass gives 1, 2, 0 by confidence 5, 3, 2, and face 3 follows last in spite of its 9. The yaw
  // bound is strict and ignores the sign: 17.999998 is the float next below 18.
  const std::vector<SelectCase> cases = {
      {"a lower-ranked face with eyes and nose comes first",
       {{0, 0.0f, 5.0f, false}, {1, 0.0f, 2.0f, true}}, 1, false, {1}},
      {"without one that has them, the best one without",
       {{0, 0.0f, 2.0f, false}, {1, 0.0f, 5.0f, false}}, 1, false, {1}},
      {"required eyes and nose that nobody has leave none",
       {{0, 0.0f, 2.0f, false}, {1, 0.0f, 5.0f, false}}, 1, true, {}},
      {"required, the one that has them",
       {{0, 0.0f, 5.0f, false}, {1, 0.0f, 2.0f, true}}, 1, true, {1}},
      {"the second pass fills up after the first",
       {{0, 0.0f, 5.0f, false}, {1, 0.0f, 2.0f, true}, {2, 0.0f, 3.0f, false}},
       2, false, {1, 0}},
      {"yaw 18 is never returned",
       {{0, 18.0f, 5.0f, true}, {1, -18.0f, 5.0f, false}}, 1, false, {}},
      {"yaw just below 18 is",
       {{0, 18.0f, 5.0f, true}, {1, -17.999998f, 5.0f, true}}, 1, false, {1}},
      {"max_selected 0: every face with eyes and nose, in rank order",
       {{0, 0.0f, 2.0f, true}, {1, 0.0f, 5.0f, true}, {2, 0.0f, 3.0f, true},
        {3, 0.0f, 9.0f, false}},
       0, false, {1, 2, 0, 3}},
      {"max_selected 0 after an empty first pass: no second pass",
       {{0, 0.0f, 2.0f, false}, {1, 0.0f, 5.0f, false}}, 0, false, {}},
      {"ineligible faces rank last yet are selectable",
       {{0, 0.0f, 0.5f, true}, {1, 0.0f, 2.0f, true}}, 0, false, {1, 0}},
      {"an ineligible face with eyes and nose before an eligible one without",
       {{0, 0.0f, 9.0f, false}, {1, 0.0f, 0.5f, true}}, 1, false, {1}},
      {"more asked for than there are",
       {{0, 0.0f, 2.0f, true}, {1, 0.0f, 5.0f, false}}, 5, false, {0, 1}},
      {"no faces", {}, 1, false, {}},
  };
  for (const SelectCase& c : cases) {
    ArrayList<Object> objects;
    for (const Face& face : c.faces) objects.PushBack(MakeFace(face));
    ArrayList<Object> selected;
    SelectDetectedObjects(objects, 18.0f, c.max_selected,
                          c.require_eyes_and_nose, &selected);
    EXPECT_EQ(Xs(selected), c.selected) << c.name;
    EXPECT_EQ(Xs(objects).size(), c.faces.size()) << c.name;
  }
}

TEST(SelectDetectedObjectsTest, EqualRanksKeepTheirOrder) {
  ArrayList<Object> objects;
  // The tags are neither ascending nor descending, so a ranking that broke ties by x, or that
  // reversed equal faces, would not give 3, 1, 2.
  for (float x : {3.0f, 1.0f, 2.0f}) objects.PushBack(MakeFace({x, 0.0f, 2.0f, true}));
  ArrayList<Object> selected;
  SelectDetectedObjects(objects, 18.0f, 0, false, &selected);
  EXPECT_EQ(Xs(selected), (std::vector<float>{3, 1, 2}));
}

TEST(MakeFaceUnlockDetectionSettingsTest, FrontEndValues) {
  // Both arguments differ from the defaults, which are level 0 and threshold 0, so a value that
  // was not passed on would show.
  const FaceUnlockDetectionSettings settings =
      MakeFaceUnlockDetectionSettings(4, 0.25f);
  const DetectionParameters& p = settings.parameters;
  // The untouched fields are compared with a fresh record and not with literals, so a changed
  // default has to be updated only in the test that pins the defaults.
  const DetectionParameters defaults;
  EXPECT_EQ(p.search_range.min_level(), 4);
  EXPECT_EQ(p.search_range.levels_per_octave(), 4);
  EXPECT_EQ(p.search_range.max_level(), kUnboundedLevel);
  EXPECT_FALSE(p.search_range.IsRestricted());
  EXPECT_EQ(p.detection_threshold, 0.25f);
  EXPECT_TRUE(p.early_stop);
  EXPECT_EQ(p.max_faces, 1);
  // Everything else at its default.
  EXPECT_EQ(p.min_relative_face_size, defaults.min_relative_face_size);
  EXPECT_EQ(p.max_relative_face_size, defaults.max_relative_face_size);
  EXPECT_EQ(p.search_confidence_threshold,
            defaults.search_confidence_threshold);
  EXPECT_EQ(p.early_stop_confidence, defaults.early_stop_confidence);
  EXPECT_EQ(p.early_stop_level_offset, defaults.early_stop_level_offset);
  EXPECT_EQ(p.second_pass_level_spread, defaults.second_pass_level_spread);
  EXPECT_EQ(p.second_pass_half_size, defaults.second_pass_half_size);
  EXPECT_FALSE(p.two_pass);
  EXPECT_TRUE(p.merge_detections);
  EXPECT_FALSE(p.compute_thumbnails);
  const DetectionOptions& o = settings.options;
  EXPECT_EQ(o.max_abs_yaw, 18.0f);
  EXPECT_EQ(o.min_landmark_confidence, 0.0f);
  EXPECT_TRUE(o.detect_landmarks);
  EXPECT_FALSE(o.landmarks_at_any_yaw);
}

}  // namespace
}  // namespace velmorra
