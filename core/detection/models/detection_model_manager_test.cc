#include "core/detection/models/detection_model_manager.h"

#include <string>
#include <vector>

#include "core/detection/models/model_categories.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/detection_job_names.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velmorra::testing::ExpectedJobModelNames;

const int32_t kValidJobs[] = {0, 2, 3, 7, 8, 9, 10, 12, 13, 14, 15};

TEST(DetectionJobTablesTest, EveryJobNamesItsModelsInOrder) {
  struct Counts {
    int32_t job;
    size_t models;
  };
  const Counts counts[] = {{0, 0},  {2, 15}, {3, 3},  {7, 15},
                           {8, 3},  {9, 57}, {10, 9}, {12, 32},
                           {13, 8}, {14, 2}, {15, 3}};
  for (const Counts& c : counts) {
    SCOPED_TRACE(c.job);
    EXPECT_EQ(DetectorModelNamesForJob(c.job).size(), c.models);
    EXPECT_EQ(DetectorModelNamesForJob(c.job), ExpectedJobModelNames(c.job));
  }
}

TEST(DetectionJobTablesTest, FrontalJobsAreSlicesOfTheirAllYawJobs) {
  const std::vector<std::string>& job2 = DetectorModelNamesForJob(2);
  const std::vector<std::string>& job12 = DetectorModelNamesForJob(12);
  EXPECT_THAT(DetectorModelNamesForJob(3),
              ElementsAre(job2[6], job2[7], job2[8]));
  EXPECT_EQ(DetectorModelNamesForJob(3)[1],
            "head-y0-yi45-p0-pi45-r0-ri30.4a-wmd");
  EXPECT_THAT(DetectorModelNamesForJob(8),
              ElementsAre("head-y0-yi45-p0-pi45-rp30-ri30.5-v24-tree7-2-wmd",
                          "head-y0-yi45-p0-pi45-r0-ri30.4a-v24-tree7-2-wmd",
                          "head-y0-yi45-p0-pi45-rn30-ri30.5-v24-tree7-2-wmd"));
  const std::vector<std::string>& job10 = DetectorModelNamesForJob(10);
  EXPECT_EQ(job10.front(), "left_eye-y0-yi45-p0-pi45-rn7-ri20.2d_n2-wmd");
  EXPECT_EQ(job10.back(), "nose_base-y0-yi45-p0-pi45-rp7-ri20.2d_n2-wmd");
  const std::vector<std::string>& job13 = DetectorModelNamesForJob(13);
  EXPECT_EQ(job13.front(), job12[12]);
  EXPECT_EQ(job13.back(), "bottom_mouth-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd");
  EXPECT_THAT(DetectorModelNamesForJob(14), ElementsAre(job13[0], job13[1]));
  EXPECT_THAT(DetectorModelNamesForJob(15),
              ElementsAre("right_eye-y0-yi45-p0-pi45-r0-ri20.lg_32-3-tree7-wmd",
                          "left_eye-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
                          "nose_base-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd"));
}

TEST(DetectionJobTablesTest, EveryModelHasTheCategoryOfItsJob) {
  for (int32_t job : kValidJobs) {
    const bool faces = job >= 2 && job <= 8;
    for (const std::string& name : DetectorModelNamesForJob(job)) {
      const int32_t category = ModelCategoryFromModelName(name);
      if (faces) {
        EXPECT_EQ(category, 2) << name;
      } else {
        EXPECT_GE(category, 3) << name;
        EXPECT_LE(category, 20) << name;
      }
    }
  }
  // The landmark jobs the unlock road runs: the eyes, then the nose base.
  std::vector<int32_t> job15;
  for (const std::string& name : DetectorModelNamesForJob(15)) {
    job15.push_back(ModelCategoryFromModelName(name));
  }
  EXPECT_THAT(job15, ElementsAre(4, 3, 5));
  EXPECT_EQ(ModelCategoryFromModelName(DetectorModelNamesForJob(12)[11]), 14);
  EXPECT_EQ(ModelCategoryFromModelName(DetectorModelNamesForJob(12)[26]), 18);
}

TEST(DetectionJobTablesTest, GroupsAndPoseModels) {
  struct JobTables {
    int32_t job;
    std::string group;
    std::string pose_model;
    bool landmarks;
  };
  const JobTables tables[] = {
      {0, "", "", false},
      {2, "yaw_roll_face_detectors.3", "pose-y-r.5", false},
      {3, "yaw_roll_face_detectors.3", "pose-r.1", false},
      {7, "yaw_roll_face_detectors.7.1", "pose-y-r.8.1", false},
      {8, "yaw_roll_face_detectors.7.1", "pose-r.8.1", false},
      {9, "multi_pose_face_landmark_detectors.3", "pose-y-r.5", true},
      {10, "multi_pose_face_landmark_detectors.3", "pose-y-r.5", true},
      {12, "multi_pose_face_landmark_detectors.8", "pose-y-r.8.1", true},
      {13, "multi_pose_face_landmark_detectors.8", "pose-y-r.8.1", true},
      {14, "multi_pose_face_landmark_detectors.8", "pose-y-r.8.1", true},
      {15, "multi_pose_face_landmark_detectors.8", "pose-y-r.8.1", true},
  };
  for (const JobTables& t : tables) {
    SCOPED_TRACE(t.job);
    EXPECT_EQ(DetectorGroupForJob(t.job), t.group);
    EXPECT_EQ(PoseModelNameForJob(t.job), t.pose_model);
    EXPECT_EQ(IsLandmarkJob(t.job), t.landmarks);
  }
  EXPECT_EQ(FaceDetectorGroupForPoseModel("pose-y-r.5"),
            "yaw_roll_face_detectors.3");
  EXPECT_EQ(FaceDetectorGroupForPoseModel("pose-r.1"),
            "yaw_roll_face_detectors.3");
  EXPECT_EQ(FaceDetectorGroupForPoseModel("pose-y-r.8.1"),
            "yaw_roll_face_detectors.7.1");
  EXPECT_EQ(FaceDetectorGroupForPoseModel("pose-r.8.1"),
            "yaw_roll_face_detectors.7.1");
}

TEST(DetectionJobTablesDeathTest, JobsOutsideTheTablesAreFatal) {
  for (int32_t job : {-1, 1, 4, 5, 6, 11, 16}) {
    SCOPED_TRACE(job);
    const std::string text =
        "detection_model_manager\\.cc:[0-9]+\\] : job is " +
        std::to_string(job) + "\n";
    EXPECT_EXIT(DetectorModelNamesForJob(job), ::testing::ExitedWithCode(1),
                text);
    EXPECT_EXIT(DetectorGroupForJob(job), ::testing::ExitedWithCode(1), text);
    EXPECT_EXIT(PoseModelNameForJob(job), ::testing::ExitedWithCode(1), text);
  }
}

TEST(DetectionJobTablesDeathTest, UnknownPoseModelsAreFatal) {
  // The whole name is compared: a prefix or an extension is not a match.
  for (const char* name : {"pose-x", "pose-r", "pose-r.8.1.bin", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(FaceDetectorGroupForPoseModel(name),
                ::testing::ExitedWithCode(1),
                std::string("detection_model_manager\\.cc:[0-9]+\\] : "
                            "model_name is ") +
                    name + "\n");
  }
}

}  // namespace
}  // namespace velmorra
