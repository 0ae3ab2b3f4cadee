/*
 * Checks the writers that turn descriptions of pose models, landmark groups and detection models
 * into bytes. Small descriptions built here are compared with wire vectors, and both they and the
 * stock descriptions are compared with committed fuzz seeds, so a change in the written bytes
 * shows up as a mismatch. The last test looks inside the packed input locations of two stock
 * models.
 */
#include "testing/detection_job_writer.h"

#include <cstring>
#include <string>

#include "core/detection/models/detection_model_manager.h"
#include "gtest/gtest.h"
#include "testing/fuzz_corpus.h"
#include "testing/wire_bytes.h"

namespace velmorra {
namespace testing {
namespace {

// The small messages of the wire vectors written_pose_model and
// written_landmark_group, which protoc decodes on the host stage.
PoseModelDescription SmallPoseModel() {
  PoseModelDescription description;
  description.detectors = {{"head-y0-yi45-p0-pi45-r0-ri30", "4a"}};
  description.average_overlap_ratio = {{0.5f}};
  description.face_roll_regression.numerator_indices = {0};
  description.face_roll_regression.parameters = {2.0f};
  description.face_roll_regression.max_value = 30.0f;
  description.face_roll_regression.min_value = -30.0f;
  description.positional_offsets_x = {{0.25f, -0.25f}};
  description.positional_offsets_y = {{1.0f, -1.0f}};
  description.scale_offsets = {{1.5f}};
  description.face_negative_log_false_acceptance_threshold = 3.0f;
  description.use_negative_log_false_acceptance = true;
  return description;
}

// This and SmallPoseModel serve twice, for the wire vectors and for the "small" seeds, so a
// changed value must be carried into both sets of files.
LandmarkGroupDescription SmallLandmarkGroup() {
  LandmarkGroupDescription description;
  description.group_name = "multi_pose_face_landmark_detectors.8";
  description.num_landmarks_per_yaw_sector = {0, 0, 2, 0, 0};
  description.extents = {{2, 10, 5, 19, 5, 0.5f, 2.0f},
                         {2, 0, 0, 9, 9, 0.0f, 1.0f}};
  return description;
}

TEST(DetectionJobWriterTest, WrittenMessagesAreTheDecodedWireVectors) {
  EXPECT_EQ(SerializedHex(PoseModelMessage(SmallPoseModel())),
            ToHex(ReadWireVector("written_pose_model")));
  EXPECT_EQ(SerializedHex(LandmarkGroupMessage(SmallLandmarkGroup())),
            ToHex(ReadWireVector("written_landmark_group")));
}

TEST(DetectionJobWriterTest, MatrixMessagesTakeTheirSidesFromTheRows) {
  const proto::Matrix matrix = MatrixMessage({{1, 2, 3}, {4, 5, 6}});
  EXPECT_EQ(matrix.width(), 3);
  EXPECT_EQ(matrix.height(), 2);
  EXPECT_EQ(matrix.row(1).value(2).float_value(), 6.0f);
  const proto::Matrix empty = MatrixMessage({});
  // width() gives 0 for an unset field too, so has_width() is what shows that the side is written
  // even without rows.
  EXPECT_TRUE(empty.has_width());
  EXPECT_EQ(empty.width(), 0);
  EXPECT_EQ(empty.height(), 0);
}

// The seeds of the pose-model, landmark-group and detection-model fuzz
// targets are the writers' stock files (testing/fuzz_corpus.h).
TEST(DetectionJobWriterTest, FuzzSeedsAreTheStockFiles) {
  for (const char* name : {"pose-y-r.5", "pose-r.1", "pose-y-r.8.1",
                           "pose-r.8.1"}) {
    ExpectCommittedSeed(
        "pose_model", name,
        PoseModelMessage(StockPoseModel(name)).SerializeAsString());
  }
  ExpectCommittedSeed("pose_model", "small",
                      PoseModelMessage(SmallPoseModel()).SerializeAsString());
  // The number in the seed's name is not the argument: group_3 comes from 9 and group_8 from 12.
  ExpectCommittedSeed(
      "landmark_group", "group_3",
      LandmarkGroupMessage(StockLandmarkGroup(9)).SerializeAsString());
  ExpectCommittedSeed(
      "landmark_group", "group_8",
      LandmarkGroupMessage(StockLandmarkGroup(12)).SerializeAsString());
  ExpectCommittedSeed(
      "landmark_group", "small",
      LandmarkGroupMessage(SmallLandmarkGroup()).SerializeAsString());
  ExpectCommittedSeed("detection_model", "float",
                      LayModelFile(StockJobModel(2)).bytes);
  ExpectCommittedSeed("detection_model", "byte",
                      LayModelFile(StockJobModel(8)).bytes);
  ExpectCommittedSeed("detection_model", "minimal",
                      LayModelFile(MinimalFloatModel()).bytes);
}

TEST(DetectionJobWriterTest, StockJobModelsKeepNormalizedInputsReadable) {
  for (int32_t job : {2, 8}) {
    const DetectionModelDescription model = StockJobModel(job);
    const std::string& bytes = model.stages[1].features[0].local_indices.bytes;
    // With no bytes the loop below would pass without checking a single location.
    ASSERT_FALSE(bytes.empty());
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
      uint32_t location;
      std::memcpy(&location, bytes.data() + at, 4);
      // Bits 13 and 14 hold the level and bits 0 and 1 the subband, as PackLocation lays them:
      // 17161, packed from (1, 2, 3, 2), gives level 2 and subband 1.
      const uint32_t level = (location >> 13) & 3u;
      EXPECT_NE(level, 3u);
      // Level 1 is accepted with subbands 0 to 2; levels 0 and 2 are accepted with each subband.
      EXPECT_FALSE(level == 1 && (location & 3u) == 3u);
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
