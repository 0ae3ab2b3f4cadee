#include "core/classification/models/classification_model_meta_data.pb.h"

#include <vector>

#include "core/general/io/parse_proto.h"
#include "gtest/gtest.h"
#include "testing/wire_bytes.h"

namespace velmorra {
namespace {

using testing::FromHex;
using testing::SerializedHex;
using testing::UnknownHex;

std::vector<int> Categories(const proto::ClassificationModelMetaData& model) {
  return {model.landmark_categories().begin(),
          model.landmark_categories().end()};
}

// landmark_categories is a repeated closed enum: a value outside
// ModelCategory (21 here) adds no element in either encoding. Read one
// record at a time it is kept among the unknown bytes; inside a packed
// record this runtime keeps it there too, as a record of its own.
TEST(ClassificationModelMetaDataTest, RepeatedCategoriesAreClosed) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<int> categories;
    const char* unknown;
  };
  const Case kCases[] = {
      {"one record each", "28 03 28 15 28 04", {3, 4}, "28 15"},
      {"one packed record", "2A 03 03 15 04", {3, 4}, "28 15"},
      {"both", "28 14 2A 02 05 00", {20, 5, 0}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    proto::ClassificationModelMetaData model;
    ASSERT_TRUE(ParseProtoFromString(FromHex(c.hex), &model));
    EXPECT_EQ(Categories(model), c.categories);
    EXPECT_EQ(UnknownHex(model), c.unknown);
  }
}

TEST(ClassificationModelMetaDataTest, WeightsAcceptBothEncodings) {
  proto::ClassificationModelMetaData unpacked, packed;
  ASSERT_TRUE(ParseProtoFromString(FromHex("4D 00 00 00 3F 4D 00 00 80 3F"),
                                   &unpacked));
  ASSERT_TRUE(
      ParseProtoFromString(FromHex("4A 08 00 00 00 3F 00 00 80 3F"), &packed));
  ASSERT_EQ(packed.landmark_weights_size(), 2);
  EXPECT_EQ(packed.landmark_weights(0), 0.5f);
  EXPECT_EQ(packed.landmark_weights(1), 1.0f);
  EXPECT_EQ(SerializedHex(packed), SerializedHex(unpacked));
  EXPECT_EQ(SerializedHex(packed), "4D 00 00 00 3F 4D 00 00 80 3F");
}

TEST(ClassificationModelMetaDataTest, WindowAndLaterFieldKeys) {
  proto::ClassificationModelMetaData model;
  model.set_intercept2(1.0f);
  model.add_stages()->set_correction_method(proto::GLOBAL_CORRECTION_2);
  model.mutable_classification_window();
  model.mutable_pre_transform_classification_window();
  model.add_landmark_categories(proto::NOSE_BASE);
  EXPECT_EQ(SerializedHex(model),
            "28 05 5A 00 62 00 82 01 02 10 01 DD 01 00 00 80 3F");
}

// The model keeps its own copy of the histogram.
TEST(ProbabilityDensityFunctionTest, CopyIsIndependent) {
  proto::ClassificationModelMetaData model;
  ASSERT_TRUE(ParseProtoFromString(
      FromHex("6A 13 0D 00 00 80 BF 15 00 00 00 3F 1A 05 1D 00 00 80 3E 1A 00"),
      &model));
  proto::ProbabilityDensityFunction copy;
  copy.CopyFrom(model.probability_density_function());
  model.Clear();
  EXPECT_EQ(copy.min(), -1.0f);
  EXPECT_EQ(copy.increment(), 0.5f);
  ASSERT_EQ(copy.samples_size(), 2);
  EXPECT_EQ(copy.samples(0).probability1(), 0.25f);
  EXPECT_FALSE(copy.samples(1).has_probability1());
  copy.CopyFrom(copy);
  EXPECT_EQ(copy.samples_size(), 2);
}

}  // namespace
}  // namespace velmorra
