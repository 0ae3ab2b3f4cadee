/*
 * Pins the wire format of the pose model messages by parsing hand-written bytes and checking the
 * fields they fill; two of the tests also serialize the result and compare the bytes. A key is the
 * field number times 8 plus the wire type, so renumbering or retyping a field used here breaks a
 * test.
 */
#include "core/detection/models/pose_model_meta_data.pb.h"

#include <vector>

#include "core/general/io/parse_proto.h"
#include "gtest/gtest.h"
#include "testing/wire_bytes.h"

namespace velmorra {
namespace {

using testing::FromHex;
using testing::ReadWireVector;
using testing::SerializedHex;
using testing::ToHex;
using testing::UnknownHex;

// 0A and 12 are fields 1 and 2, both length-delimited, and 18 is field 3 as a varint. Swapping the
// two strings in the schema would still parse, but give wrong detector names.
TEST(DetectorNameTest, SuffixIsFieldOneAndNameFieldTwo) {
  proto::DetectorName detector;
  ASSERT_TRUE(ParseProtoFromString(
      FromHex("0A 02 34 61 12 04 68 65 61 64 18 03"), &detector));
  EXPECT_EQ(detector.suffix(), "4a");
  EXPECT_EQ(detector.name(), "head");
  EXPECT_EQ(detector.num_stages(), 3);
}

std::vector<float> Parameters(const proto::PoseRegressionMetaData& regression) {
  return {regression.parameters().begin(), regression.parameters().end()};
}

TEST(PoseRegressionMetaDataTest, RepeatedFieldsAcceptBothEncodings) {
  // 30.0 and 1.0, and the indices 0, 2 of each list.
  proto::PoseRegressionMetaData unpacked, packed;
  // Unpacked lists repeat the key for each element: 08, 20 and 38 are fields 1, 4 and 7 as
  // varints, and 45 is field 8 as a 32-bit float. 00 00 F0 41 is little-endian 0x41F00000, which
  // is 30.0.
  ASSERT_TRUE(
      ParseProtoFromString(FromHex("08 00 08 02 20 00 20 02 38 00 38 02 "
                                   "45 00 00 F0 41 45 00 00 80 3F"),
                           &unpacked));
  ASSERT_TRUE(
      ParseProtoFromString(FromHex("0A 02 00 02 22 02 00 02 3A 02 00 02 "
                                   "42 08 00 00 F0 41 00 00 80 3F"),
                           &packed));
  for (const proto::PoseRegressionMetaData* regression : {&unpacked, &packed}) {
    EXPECT_EQ(Parameters(*regression), (std::vector<float>{30.0f, 1.0f}));
    ASSERT_EQ(regression->constant_indices_size(), 2);
    EXPECT_EQ(regression->constant_indices(1), 2);
    ASSERT_EQ(regression->denominator_indices_size(), 2);
    ASSERT_EQ(regression->numerator_indices_size(), 2);
    EXPECT_EQ(regression->numerator_indices(1), 2);
  }
  // Written unpacked whatever was read.
  EXPECT_EQ(SerializedHex(packed), SerializedHex(unpacked));
  // The comparison above would also hold if both were written packed; the literal bytes settle it.
  EXPECT_EQ(SerializedHex(packed),
            "08 00 08 02 20 00 20 02 38 00 38 02 45 00 00 F0 41 45 00 00 80 "
            "3F");
}

// Fields 16 to 20, each present, with their two-byte keys.
constexpr char kLateFieldsHex[] =
    "82 01 04 08 02 10 01 88 01 01 90 01 01 98 01 00 A2 01 02 18 05 A2 01 02 "
    "18 04";

// Field 16 is the first whose key needs two bytes: 16 * 8 + 2 = 130 is written 82 01.
TEST(PoseModelMetaDataTest, LaterFieldsHaveTwoByteKeys) {
  EXPECT_EQ(ToHex(ReadWireVector("pose_model_late_fields")), kLateFieldsHex);
  proto::PoseModelMetaData model;
  ASSERT_TRUE(ParseProtoFromString(FromHex(kLateFieldsHex), &model));
  EXPECT_EQ(model.scale_offsets().width(), 2);
  EXPECT_EQ(model.scale_offsets().height(), 1);
  EXPECT_TRUE(model.use_conservative_heuristic_thresholds());
  EXPECT_TRUE(model.use_negative_log_false_acceptance());
  // 98 01 00 is an explicit false, so presence and value are checked apart.
  EXPECT_TRUE(model.has_use_tight_disjoint_categories());
  EXPECT_FALSE(model.use_tight_disjoint_categories());
  // Sector 5 is outside YawSector: the entry stays, its sector is absent.
  ASSERT_EQ(model.yaw_specific_face_roll_regressions_size(), 2);
  const proto::YawSpecificPoseRegressionMetaData& first =
      model.yaw_specific_face_roll_regressions(0);
  // An absent sector reads as YAW_SECTOR_NEGATIVE_90, so has_yaw_sector() is what tells it from a
  // real one. The bytes 18 05 survive as an unknown field, which keeps the round trip below exact.
  EXPECT_FALSE(first.has_yaw_sector());
  EXPECT_EQ(first.yaw_sector(), proto::YAW_SECTOR_NEGATIVE_90);
  EXPECT_EQ(UnknownHex(first), "18 05");
  EXPECT_EQ(model.yaw_specific_face_roll_regressions(1).yaw_sector(),
            proto::YAW_SECTOR_POSITIVE_90);
  EXPECT_EQ(SerializedHex(model), kLateFieldsHex);
}

TEST(PoseModelMetaDataTest, MatrixFieldsAreNested) {
  proto::PoseModelMetaData model;
  // average_overlap_ratio 2 x 1 with the values 0.5 (float) and 3 (int).
  ASSERT_TRUE(ParseProtoFromString(
      FromHex("22 11 08 02 10 01 1A 0B 0A 05 15 00 00 00 3F 0A 02 08 03"),
      &model));
  const proto::Matrix& matrix = model.average_overlap_ratio();
  ASSERT_EQ(matrix.row_size(), 1);
  ASSERT_EQ(matrix.row(0).value_size(), 2);
  EXPECT_EQ(matrix.row(0).value(0).float_value(), 0.5f);
  EXPECT_EQ(matrix.row(0).value(1).int_value(), 3);
  // Presence tells an int entry from a float one.
  EXPECT_FALSE(matrix.row(0).value(1).has_float_value());
  EXPECT_FALSE(model.has_positional_offsets_x());
}

}  // namespace
}  // namespace velmorra
