#include "testing/face_unlock_fixture.h"

#include <cmath>

#include "core/detection/candidate_list.h"
#include "core/detection/detection_pyramid.h"
#include "core/detection/pyramid_search_range.h"
#include "core/detection/pyramid_searcher.h"
#include "gtest/gtest.h"

namespace velmorra {
namespace testing {
namespace {

// The landmark half loads as job 15 with its three frontal landmarks.
TEST(FaceUnlockFixtureTest, LandmarkHalfLoadsAsJob15) {
  FaceUnlockFixture fixture;
  EXPECT_EQ(fixture.landmark_paths().size(), 5u);  // models, pose, group
  DetectionModelList list;
  ASSERT_EQ(fixture.LoadLandmarkJob(&list), kNoError);
  ASSERT_EQ(list.models().size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list.models()[i]->window_width, 32);
    EXPECT_EQ(list.models()[i]->window_height, 32);
    EXPECT_EQ(list.models()[i]->stages.range().last, 2);
  }
  const LandmarkGroup& group = *list.landmark_group();
  EXPECT_EQ(group.num_models_per_landmark, 1);
  EXPECT_EQ(group.num_landmarks_per_yaw_sector[2], 3);
  ASSERT_EQ(group.extents[2].size(), 3u);
  EXPECT_EQ(group.extents[2][0].x, kFaceUnlockLandmarks[0].x - 5.0f);
  EXPECT_EQ(group.extents[2][0].width, 11.0f);
  ASSERT_NE(list.pose_model(), nullptr);
}

// The models (alike but for their names: the landmark group's regions
// tell them apart) fire on the painted discs and nowhere on plain skin:
// every position that passes a level-0 scan lies on a disc, within half a
// level-2 cell, and each disc has one.
TEST(FaceUnlockFixtureTest, ModelsFireOnPaintedLandmarksOnly) {
  FaceUnlockFixture fixture;
  DetectionModelList list;
  ASSERT_EQ(fixture.LoadLandmarkJob(&list), kNoError);
  Matrix<float> plane(Rect{-40, -30, 81, 71});
  for (int32_t r = plane.row_first(); r <= plane.row_last(); ++r) {
    for (int32_t c = plane.col_first(); c <= plane.col_last(); ++c) {
      plane(r, c) = kFaceUnlockSkinGrey;
    }
  }
  PaintFaceLandmarks(FloatPoint{0.0f, 0.0f}, 1.0f, 0.0f, &plane);
  const SharedPtr<Image> image = Image::CreateGrayFromMatrix(plane);
  DetectionPyramid pyramid(&list);
  PyramidSearchRange range(0, 4);
  range.set_max_level(0);
  range.set_region(plane.rect());
  pyramid.Setup(image, &range);
  const WaveletTransform& transform = pyramid.GetLevelTransform(0, false);
  const DetectionModel& model = *list.models()[0];
  const CandidateList candidates =
      ScanFirstStage(model.stages[1], transform, kUnboundedRectangle);
  bool hit[3] = {false, false, false};
  for (const Candidate& candidate : candidates.candidates()) {
    DetectedObject found;
    DetectedObjectFromCandidate(candidate, model, 0, 4, &found);
    bool on_disc = false;
    for (int k = 0; k < 3; ++k) {
      if (std::fabs(found.x - kFaceUnlockLandmarks[k].x) <= 2.0f &&
          std::fabs(found.y - kFaceUnlockLandmarks[k].y) <= 2.0f) {
        hit[k] = on_disc = true;
      }
    }
    EXPECT_TRUE(on_disc) << found.x << ", " << found.y << ": "
                         << candidate.score;
  }
  EXPECT_TRUE(hit[0] && hit[1] && hit[2]);
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
