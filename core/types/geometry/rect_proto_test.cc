/*
 * Pins the wire bytes of the point and rectangle messages: hand-written hex is parsed, the fields
 * are checked, and the message is serialized back to an exact byte string.
 */
#include "core/types/geometry/rect.pb.h"

#include "core/general/io/parse_proto.h"
#include "gtest/gtest.h"
#include "testing/wire_bytes.h"

namespace velmorra {
namespace {

using testing::FromHex;
using testing::SerializedHex;

TEST(PointTest, IntegerAndFloatVariantsAreIndependent) {
  proto::Point point;
  // Only the fixed 32-bit fields 2 (tag 15) and 4 (tag 25) are present, so the integer fields must
  // stay unset.
  ASSERT_TRUE(
      ParseProtoFromString(FromHex("15 00 00 80 3F 25 00 00 00 40"), &point));
  EXPECT_FALSE(point.has_x_int());
  EXPECT_FALSE(point.has_y_int());
  EXPECT_EQ(point.x_int(), 0);
  EXPECT_EQ(point.y_int(), 0);
  EXPECT_EQ(point.x_float(), 1.0f);
  EXPECT_EQ(point.y_float(), 2.0f);
  point.set_x_int(5);
  EXPECT_EQ(point.x_float(), 1.0f);
  EXPECT_EQ(SerializedHex(point), "08 05 15 00 00 80 3F 25 00 00 00 40");
}

TEST(RectTest, TopLeftAndSize) {
  proto::Rect rect;
  // Top left (-1, 2) as integers; width 30 and height 40 as integers.
  const char kHex[] =
      "0A 0D 08 FF FF FF FF FF FF FF FF FF 01 18 02 12 04 08 1E 18 28";
  // The -1 is sign-extended to 64 bits, so its varint takes ten bytes; with its tag and the pair
  // 18 02 that makes the length 0D, or 13.
  ASSERT_TRUE(ParseProtoFromString(FromHex(kHex), &rect));
  EXPECT_EQ(rect.top_left().x_int(), -1);
  EXPECT_EQ(rect.top_left().y_int(), 2);
  EXPECT_EQ(rect.size().width_int(), 30);
  EXPECT_EQ(rect.size().height_int(), 40);
  EXPECT_FALSE(rect.size().has_width_float());
  EXPECT_EQ(SerializedHex(rect), kHex);
}

}  // namespace
}  // namespace velmorra
