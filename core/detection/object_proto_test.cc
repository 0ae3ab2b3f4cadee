/*
 * Pins the wire form of the detection result messages: which enum numbers are accepted, in what
 * order fields are written and how nested results parse. Inputs and expected outputs are hex wire
 * bytes, so a changed field number or enum value fails here even while the generated code still
 * compiles. Small reader functions reduce different message types to one presence and value pair,
 * which lets a single table cover them.
 */
#include "core/detection/object.pb.h"

#include <functional>

#include "core/detection/detected_object.pb.h"
#include "core/general/io/parse_proto.h"
#include "core/tracking/tracked_object.pb.h"
#include "gtest/gtest.h"
#include "testing/wire_bytes.h"

namespace velmorra {
namespace {

using testing::FromHex;
using testing::ReadWireVector;
using testing::SerializedHex;
using testing::ToHex;

// Presence is kept apart from the value because an absent field still reads as its default.
struct EnumRead {
  bool present;
  int value;
};

// Returns a function that parses hex into a fresh message and reads one field of it. Wrapping it
// in std::function gives readers of different messages the same type, so they fit in one table.
template <typename Message>
std::function<EnumRead(const std::string&)> Reader(bool (Message::*has)() const,
                                                   int (*get)(const Message&)) {
  return [has, get](const std::string& hex) {
    Message message;
    // EXPECT rather than ASSERT, because ASSERT returns void and this lambda returns a value.
    EXPECT_TRUE(ParseProtoFromString(FromHex(hex), &message));
    return EnumRead{(message.*has)(), get(message)};
  };
}

TEST(ResultMessagesTest, EnumFieldsAreClosed) {
  // Naming the message type explicitly lets the captureless lambda convert to the plain function
  // pointer.
  const auto category = Reader<proto::DetectedObject>(
      &proto::DetectedObject::has_category,
      [](const proto::DetectedObject& m) { return int{m.category()}; });
  const auto job = Reader<proto::ClassificationScore>(
      &proto::ClassificationScore::has_job,
      [](const proto::ClassificationScore& m) { return int{m.job()}; });
  const auto template_job = Reader<proto::Object>(
      &proto::Object::has_template_job,
      [](const proto::Object& m) { return int{m.template_job()}; });
  const auto angle = Reader<proto::Object>(
      &proto::Object::has_detected_at_angle,
      [](const proto::Object& m) { return int{m.detected_at_angle()}; });
  const auto level = Reader<proto::TrackedObject>(
      &proto::TrackedObject::has_confidence_level,
      [](const proto::TrackedObject& m) { return int{m.confidence_level()}; });
  struct Case {
    const char* name;
    std::function<EnumRead(const std::string&)> read;
    const char* hex;
    bool present;
    int value;
  };
  // Each hex pair is a tag and a varint. Tag 38 is 56 = 7 * 8 + 0, so field 7 as a varint;
  // likewise 50 is field 10, 20 is field 4 and 08 is field 1. Unknown numbers must still parse,
  // but leave the field absent with its default value.
  const Case kCases[] = {
      {"category RIGHT_MOUTH", category, "08 14", true,
       proto::DetectedObject::RIGHT_MOUTH},
      {"category 21", category, "08 15", false, proto::DetectedObject::INVALID},
      {"job 6", job, "08 06", true,
       proto::ClassificationScore::IS_PITCHED_ABOVE_POSITIVE_8_0},
      {"job 7", job, "08 07", false, 0},
      {"template_job 8", template_job, "38 08", true,
       proto::Object::FRONTAL_71},
      {"template_job 9", template_job, "38 09", false, proto::Object::NONE},
      {"detected_at_angle 3", angle, "50 03", true, proto::Object::K270},
      {"detected_at_angle 4", angle, "50 04", false, proto::Object::K0},
      {"confidence_level 3", level, "20 03", true, proto::TrackedObject::HIGH},
      {"confidence_level 4", level, "20 04", false, proto::TrackedObject::ZERO},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const EnumRead read = c.read(c.hex);
    EXPECT_EQ(read.present, c.present);
    EXPECT_EQ(read.value, c.value);
  }
}

// A detection, five detections by yaw sector and a landmark, then
// template_job FRONTAL_71 and detected_at_angle K270.
constexpr char kObjectHex[] =
    "0A 02 08 02 12 02 08 00 12 02 08 01 12 02 08 02 12 02 08 03 12 02 08 04 "
    "1A 02 08 03 38 08 50 03";

TEST(ObjectMessageTest, FieldsAreWrittenInNumberOrder) {
  EXPECT_EQ(ToHex(ReadWireVector("object")), kObjectHex);
  proto::Object object;
  // Fields are set from the highest number down, so the expected order can only come from the
  // serializer.
  object.set_detected_at_angle(proto::Object::K270);
  object.set_template_job(proto::Object::FRONTAL_71);
  object.add_landmarks()->set_category(proto::DetectedObject::LEFT_EYE);
  // Sector 0 sets category 0, which is still written as 08 00 because the field was set
  // explicitly.
  for (int sector = 0; sector < 5; ++sector) {
    object.add_detections_by_yaw_sector()->set_category(
        static_cast<proto::DetectedObject::ModelCategory>(sector));
  }
  object.mutable_detection()->set_category(proto::DetectedObject::FACE);
  EXPECT_EQ(SerializedHex(object), kObjectHex);

  proto::Object parsed;
  ASSERT_TRUE(ParseProtoFromString(FromHex(kObjectHex), &parsed));
  ASSERT_EQ(parsed.detections_by_yaw_sector_size(), 5);
  EXPECT_EQ(parsed.detections_by_yaw_sector(4).category(),
            proto::DetectedObject::RIGHT_EYE);
  EXPECT_EQ(parsed.landmarks(0).category(), proto::DetectedObject::LEFT_EYE);

  proto::Object later;
  later.set_used_landmark_detection(true);
  // The explicit length keeps the zero byte, which would otherwise end the string.
  later.set_thumbnail(std::string("\xAA\x00", 2));
  // Touching the submessage makes it present though empty, hence the leading 0A 00.
  later.mutable_detection();
  EXPECT_EQ(SerializedHex(later), "0A 00 32 02 AA 00 78 01");
}

TEST(ObjectMessageTest, NestedResultsParse) {
  proto::Object object;
  // A tracked object (track 4, frame 9, an empty detection), a score of job
  // IS_SMILING, and the landmarks of yaw sector 2.
  ASSERT_TRUE(ParseProtoFromString(
      FromHex("2A 06 0A 00 10 04 28 09 62 07 08 02 15 00 00 00 3F "
              "72 06 08 02 12 02 08 05 68 02"),
      &object));
  EXPECT_EQ(object.tracked_object().track_id(), 4);
  EXPECT_EQ(object.tracked_object().frame_num(), 9);
  EXPECT_TRUE(object.tracked_object().has_object());
  // ASSERT stops the test here, so element 0 is not read from an empty list.
  ASSERT_EQ(object.classification_scores_size(), 1);
  EXPECT_EQ(object.classification_scores(0).job(),
            proto::ClassificationScore::IS_SMILING);
  EXPECT_EQ(object.classification_scores(0).score(), 0.5f);
  ASSERT_EQ(object.landmarks_by_yaw_sector_size(), 1);
  EXPECT_EQ(object.landmarks_by_yaw_sector(0).yaw_sector(),
            proto::YAW_SECTOR_FRONTAL);
  EXPECT_EQ(object.landmarks_by_yaw_sector(0).landmarks(0).category(),
            proto::DetectedObject::NOSE_BASE);
  // The bytes hold field 13 (tag 68) after field 14 (tag 72); parsing does not depend on field
  // order.
  EXPECT_EQ(object.primary_landmark_yaw_sector(), proto::YAW_SECTOR_FRONTAL);
}

}  // namespace
}  // namespace velmorra
