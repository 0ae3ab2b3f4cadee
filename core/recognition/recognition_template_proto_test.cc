/*
 * Pins the wire bytes of the recognition template and pre-extraction messages, so a changed field
 * number, type or packing shows as a hex difference. Messages built through setters are compared
 * with fixed hex, and hex is parsed back and checked through getters.
 */
#include "core/recognition/recognition_template.pb.h"

#include <vector>

#include "core/general/io/parse_proto.h"
#include "core/recognition/pre_extraction_data.pb.h"
#include "gtest/gtest.h"
#include "testing/wire_bytes.h"

namespace velmorra {
namespace {

using testing::FromHex;
using testing::ReadWireVector;
using testing::SerializedHex;
using testing::ToHex;
using testing::UnknownHex;

// 18 is field 3 as a varint (3 << 3 | 0). The value 4 is outside the enum, so the parse succeeds
// but keeps it among the unknown fields. The message held ARGUMENT_EITHER before, so the unset
// argument also shows that parsing replaces the old contents.
TEST(RecognitionTemplateMessageTest, ArgumentIsAClosedEnum) {
  proto::RecognitionTemplate recognition_template;
  recognition_template.set_argument(
      proto::RecognitionTemplate::ARGUMENT_EITHER);
  EXPECT_EQ(SerializedHex(recognition_template), "18 03");
  ASSERT_TRUE(ParseProtoFromString(FromHex("18 04"), &recognition_template));
  EXPECT_FALSE(recognition_template.has_argument());
  EXPECT_EQ(recognition_template.argument(),
            proto::RecognitionTemplate::ARGUMENT_NONE);
  EXPECT_EQ(UnknownHex(recognition_template), "18 04");
}

TEST(RecognitionTemplateMessageTest, PrecodesNameAndFlagInNumberOrder) {
  proto::RecognitionTemplate recognition_template;
  recognition_template.set_is_reflected(true);
  recognition_template.set_model_name("m");
  recognition_template.add_precodes();
  // The explicit length is needed: built from the pointer alone, the string would end at its first
  // zero byte and be empty.
  recognition_template.add_precodes()->set_orderings(
      std::string("\x00\xFF\x00", 3));
  // 0A 00 is the empty first precode. 0A 05 opens the second, whose five bytes are 0A 03 and the
  // data 00 FF 00. 12 01 6D is the name and 20 01 the flag, although the flag was set first.
  const char kHex[] = "0A 00 0A 05 0A 03 00 FF 00 12 01 6D 20 01";
  EXPECT_EQ(SerializedHex(recognition_template), kHex);

  proto::RecognitionTemplate parsed;
  ASSERT_TRUE(ParseProtoFromString(FromHex(kHex), &parsed));
  ASSERT_EQ(parsed.precodes_size(), 2);
  EXPECT_EQ(parsed.precodes(1).orderings(), std::string("\x00\xFF\x00", 3));
  EXPECT_FALSE(parsed.precodes(1).has_magnitudes());
  EXPECT_EQ(parsed.model_name(), "m");
  EXPECT_TRUE(parsed.is_reflected());
}

std::vector<float> Values(const google::protobuf::RepeatedField<float>& list) {
  return {list.begin(), list.end()};
}

// An image of width 2, then landmark_x 1.0, 2.0 and landmark_y 3.0, one
// record per value.
constexpr char kPreExtractionHex[] =
    "0A 02 08 02 15 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40";

// 15 is field 2 as a single fixed32 (2 << 3 | 5); 12 is the same field length-delimited, its 08
// bytes holding two floats. Writing uses the first form, reading takes both.
TEST(PreExtractionDataMessageTest, LandmarksAreUnpackedAndAcceptPacked) {
  EXPECT_EQ(ToHex(ReadWireVector("pre_extraction_data")), kPreExtractionHex);
  proto::PreExtractionData data;
  data.add_landmark_y(3.0f);
  data.add_landmark_x(1.0f);
  data.add_landmark_x(2.0f);
  data.mutable_image()->set_width(2);
  EXPECT_EQ(SerializedHex(data), kPreExtractionHex);

  proto::PreExtractionData packed;
  ASSERT_TRUE(
      ParseProtoFromString(FromHex("12 08 00 00 80 3F 00 00 00 40"), &packed));
  EXPECT_EQ(Values(packed.landmark_x()), (std::vector<float>{1.0f, 2.0f}));

  // Two values one at a time, then one packed.
  proto::PreExtractionData mixed;
  ASSERT_TRUE(ParseProtoFromString(
      FromHex("1D 00 00 80 3F 1D 00 00 00 40 1A 04 00 00 40 40"), &mixed));
  EXPECT_EQ(Values(mixed.landmark_y()), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(mixed.landmark_x_size(), 0);
}

}  // namespace
}  // namespace velmorra
