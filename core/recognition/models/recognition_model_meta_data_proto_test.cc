#include "core/recognition/models/recognition_model_meta_data.pb.h"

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

std::vector<int> YawCategories(const proto::RecognitionModelMetaData& model) {
  return {model.yaw_categories().begin(), model.yaw_categories().end()};
}

// The yaw categories 3, 9, 4 as one packed record.
constexpr char kPackedYawCategoriesHex[] = "4A 03 03 09 04 58 01";

// A value outside YawCategory never reaches the list. Read as a record of
// its own it stays among the unknown bytes with its key; this runtime does
// the same for a value inside a packed record (the 2.x runtime dropped it),
// which changes nothing the engine reads.
TEST(RecognitionModelMetaDataTest, YawCategoriesAreClosed) {
  EXPECT_EQ(ToHex(ReadWireVector("recognition_model_yaw_categories")),
            kPackedYawCategoriesHex);
  struct Case {
    const char* name;
    const char* hex;
    std::vector<int> categories;
    const char* unknown;
  };
  const Case kCases[] = {
      {"one record each", "48 03 48 09 48 04", {3, 4}, "48 09"},
      {"one packed record", kPackedYawCategoriesHex, {3, 4}, "48 09"},
      {"packed 2, 7, 3", "4A 03 02 07 03", {2, 3}, "48 07"},
      {"negative value",
       "48 FF FF FF FF FF FF FF FF FF 01 48 01",
       {1},
       "48 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    proto::RecognitionModelMetaData model;
    ASSERT_TRUE(ParseProtoFromString(FromHex(c.hex), &model));
    EXPECT_EQ(YawCategories(model), c.categories);
    EXPECT_EQ(UnknownHex(model), c.unknown);
  }
  proto::RecognitionModelMetaData model;
  ASSERT_TRUE(ParseProtoFromString(FromHex(kPackedYawCategoriesHex), &model));
  EXPECT_TRUE(model.is_commutable());
  EXPECT_EQ(SerializedHex(model), "48 03 48 04 58 01 48 09");
}

TEST(RecognitionModelMetaDataTest, PrereflectsAcceptBothEncodings) {
  proto::RecognitionModelMetaData unpacked, packed;
  ASSERT_TRUE(ParseProtoFromString(FromHex("50 01 50 00"), &unpacked));
  ASSERT_TRUE(ParseProtoFromString(FromHex("52 02 01 00"), &packed));
  ASSERT_EQ(packed.prereflects_size(), 2);
  EXPECT_TRUE(packed.prereflects(0));
  EXPECT_FALSE(packed.prereflects(1));
  EXPECT_EQ(SerializedHex(packed), SerializedHex(unpacked));
}

TEST(ExtractionMetaDataTest, WindowsAndThresholds) {
  proto::ExtractionMetaData input;
  // double_resolution_thresholds 0.5 packed then 1.0 unpacked; the three
  // rectangles 16 to 18 with two-byte keys.
  ASSERT_TRUE(ParseProtoFromString(
      FromHex("72 04 00 00 00 3F 75 00 00 80 3F 82 01 00 8A 01 04 12 02 08 "
              "07 92 01 00"),
      &input));
  ASSERT_EQ(input.double_resolution_thresholds_size(), 2);
  EXPECT_EQ(input.double_resolution_thresholds(0), 0.5f);
  EXPECT_EQ(input.double_resolution_thresholds(1), 1.0f);
  EXPECT_TRUE(input.has_correction_mask());
  EXPECT_EQ(input.pretransform_classification_window().size().width_int(), 7);
  EXPECT_TRUE(input.has_classification_window());
  EXPECT_EQ(SerializedHex(input),
            "75 00 00 00 3F 75 00 00 80 3F 82 01 00 8A 01 04 12 02 08 07 92 "
            "01 00");
}

}  // namespace
}  // namespace velmorra
