#include "testing/detection_job_writer.h"

#include <fstream>
#include <sstream>
#include <string>

#include "core/detection/models/detection_model_manager.h"
#include "gtest/gtest.h"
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

LandmarkGroupDescription SmallLandmarkGroup() {
  LandmarkGroupDescription description;
  description.group_name = "multi_pose_face_landmark_detectors.8";
  description.num_landmarks_per_yaw_sector = {0, 0, 2, 0, 0};
  description.extents = {{2, 10, 5, 19, 5, 0.5f, 2.0f},
                         {2, 0, 0, 9, 9, 0.0f, 1.0f}};
  return description;
}

std::string SourceFile(const std::string& relative) {
  std::string root = __FILE__;
  root = root.substr(0, root.rfind("/testing/"));
  std::ifstream file(root + "/" + relative, std::ios::binary);
  EXPECT_TRUE(file.good()) << relative;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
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
  EXPECT_TRUE(empty.has_width());
  EXPECT_EQ(empty.width(), 0);
  EXPECT_EQ(empty.height(), 0);
}

// The fuzz seeds are the writers' stock files; this keeps them so.
TEST(DetectionJobWriterTest, FuzzSeedsAreTheStockFiles) {
  for (const char* name : {"pose-y-r.5", "pose-r.1", "pose-y-r.8.1",
                           "pose-r.8.1"}) {
    EXPECT_EQ(ToHex(SourceFile(std::string("fuzz/corpus/pose_model/") + name)),
              SerializedHex(PoseModelMessage(StockPoseModel(name))))
        << name;
  }
  EXPECT_EQ(ToHex(SourceFile("fuzz/corpus/pose_model/small")),
            SerializedHex(PoseModelMessage(SmallPoseModel())));
  EXPECT_EQ(ToHex(SourceFile("fuzz/corpus/landmark_group/group_3")),
            SerializedHex(LandmarkGroupMessage(StockLandmarkGroup(9))));
  EXPECT_EQ(ToHex(SourceFile("fuzz/corpus/landmark_group/group_8")),
            SerializedHex(LandmarkGroupMessage(StockLandmarkGroup(12))));
  EXPECT_EQ(ToHex(SourceFile("fuzz/corpus/landmark_group/small")),
            SerializedHex(LandmarkGroupMessage(SmallLandmarkGroup())));
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
