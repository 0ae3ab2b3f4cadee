/*
 * Pins the wire format of the track messages by comparing serialised bytes with hex literals, so a
 * changed field number or type shows up as a byte difference.
 */
#include "core/tracking/track.pb.h"

#include "core/general/io/parse_proto.h"
#include "core/tracking/distributed_object.pb.h"
#include "gtest/gtest.h"
#include "testing/wire_bytes.h"

namespace velmorra {
namespace {

using testing::FromHex;
using testing::ReadWireVector;
using testing::SerializedHex;
using testing::ToHex;

// The fields are set in reverse order on purpose: the output follows the field numbers, not the
// calls.
TEST(TrackMessageTest, ListsAreWrittenInNumberOrder) {
  proto::Track track;
  track.add_visual_instances();
  track.add_objects();
  track.add_objects();
  track.set_id(7);
  EXPECT_EQ(SerializedHex(track), "08 07 12 00 12 00 1A 00");
}

// An object, a visual instance of frame 5, another object with
// used_landmark_detection set.
constexpr char kInterleavedTrackHex[] = "12 00 1A 02 18 05 12 02 78 01";

TEST(TrackMessageTest, InterleavedRecordsKeepTheirOrderPerList) {
  // Ties the stored vector to the literal that the rest of the test parses.
  EXPECT_EQ(ToHex(ReadWireVector("track_interleaved")), kInterleavedTrackHex);
  proto::Track track;
  ASSERT_TRUE(ParseProtoFromString(FromHex(kInterleavedTrackHex), &track));
  ASSERT_EQ(track.objects_size(), 2);
  EXPECT_FALSE(track.objects(0).used_landmark_detection());
  EXPECT_TRUE(track.objects(1).used_landmark_detection());
  ASSERT_EQ(track.visual_instances_size(), 1);
  EXPECT_EQ(track.visual_instances(0).frame_num(), 5);
  EXPECT_EQ(track.distributed_objects_size(), 0);
  // Writing back groups the records by field, so only the order within each list survives.
  EXPECT_EQ(SerializedHex(track), "12 00 12 02 78 01 1A 02 18 05");
}

TEST(DistributedObjectMessageTest, FrameNumberIsFieldTwo) {
  proto::DistributedObject object;
  object.set_object_number(2);
  object.set_frame_number(40);
  EXPECT_EQ(SerializedHex(object), "10 28 18 02");
  object.mutable_pre_extraction_data()->add_landmark_x(1.0f);
  // The nested message comes first with its length, 5: one tag byte and the four little-endian
  // bytes of 1.0.
  EXPECT_EQ(SerializedHex(object), "0A 05 15 00 00 80 3F 10 28 18 02");
}

}  // namespace
}  // namespace velmorra
