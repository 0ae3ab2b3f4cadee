/*
 * Pins down how the landmark group messages behave on the wire, using short hand-written byte
 * strings. They are parsed, read through the accessors and in places serialized again, which shows
 * what happens to unknown enum values, to packed and unpacked counts and to the order of repeated
 * extents.
 */
#include "core/detection/models/landmark_group_meta_data.pb.h"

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

// yaw_sector 7 (outside YawSector), then min_x 10.0 and max_x 29.0.
constexpr char kUnknownSectorHex[] = "08 07 15 00 00 20 41 25 00 00 E8 41";

TEST(LandmarkSearchExtentTest, SectorOutsideTheEnumIsKeptAsUnknownBytes) {
  EXPECT_EQ(ToHex(ReadWireVector("landmark_search_extent")), kUnknownSectorHex);
  proto::LandmarkSearchExtent extent;
  ASSERT_TRUE(ParseProtoFromString(FromHex(kUnknownSectorHex), &extent));
  EXPECT_FALSE(extent.has_yaw_sector());
  // An unset sector reads as the enum's default, so the value alone does not show that the file
  // held a 7; has_yaw_sector and the unknown bytes do.
  EXPECT_EQ(extent.yaw_sector(), proto::YAW_SECTOR_NEGATIVE_90);
  EXPECT_EQ(extent.min_x(), 10.0f);
  EXPECT_EQ(extent.max_x(), 29.0f);
  EXPECT_EQ(UnknownHex(extent), "08 07");
  // Unknown bytes are written after the known fields, so 08 07 moves from the front to the end and
  // the record does not come back byte for byte.
  EXPECT_EQ(SerializedHex(extent), "15 00 00 20 41 25 00 00 E8 41 08 07");
}

TEST(LandmarkGroupMetaDataTest, CountsAreAcceptedPackedAndUnpacked) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<int> counts;
  };
  // Field 2 has tag 10 as a single varint and tag 12 as a packed record. A negative int32 is
  // sign-extended to 64 bits, so -1 takes ten bytes, hence the length 0A.
  const Case kCases[] = {
      {"one record each", "10 01 10 02 10 03 10 02 10 01", {1, 2, 3, 2, 1}},
      {"one packed record", "12 05 01 02 03 02 01", {1, 2, 3, 2, 1}},
      {"both, in the order read", "10 07 12 02 01 02 10 09", {7, 1, 2, 9}},
      {"empty packed record", "12 00", {}},
      {"negative count, packed", "12 0A FF FF FF FF FF FF FF FF FF 01", {-1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    proto::LandmarkGroupMetaData group;
    ASSERT_TRUE(ParseProtoFromString(FromHex(c.hex), &group));
    EXPECT_EQ(std::vector<int>(group.num_landmarks_per_yaw_sector().begin(),
                               group.num_landmarks_per_yaw_sector().end()),
              c.counts);
  }

  proto::LandmarkGroupMetaData group;
  ASSERT_TRUE(ParseProtoFromString(FromHex("12 03 01 02 03"), &group));
  // Packed input is written back unpacked, with one tag for each count.
  EXPECT_EQ(SerializedHex(group), "10 01 10 02 10 03");
}

TEST(LandmarkGroupMetaDataTest, ExtentsKeepTheirOrder) {
  proto::LandmarkGroupMetaData group;
  // The first two extents are separated by field 3 (18 05) and still land in one list. The last,
  // 22 00, is an empty extent that counts as an element.
  ASSERT_TRUE(ParseProtoFromString(
      FromHex("0A 01 67 22 02 08 02 18 05 22 07 08 02 35 00 00 80 3F 22 00"),
      &group));
  EXPECT_EQ(group.group_name(), "g");
  EXPECT_EQ(group.num_models_per_landmark(), 5);
  ASSERT_EQ(group.extents_size(), 3);
  EXPECT_EQ(group.extents(0).yaw_sector(), proto::YAW_SECTOR_FRONTAL);
  EXPECT_FALSE(group.extents(0).has_min_scale_factor());
  EXPECT_EQ(group.extents(1).min_scale_factor(), 1.0f);
  EXPECT_FALSE(group.extents(2).has_yaw_sector());
}

}  // namespace
}  // namespace velmorra
