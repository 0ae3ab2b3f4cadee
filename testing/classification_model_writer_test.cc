// The classifier writer's meta data is committed as the wire vector
// written_classifier_meta_data (with the text protoc --decode prints for
// it); the writer must keep writing exactly those bytes, and the generated
// classes read back the values the classifier tests rely on.
#include "testing/classification_model_writer.h"

#include "gtest/gtest.h"
#include "testing/wire_bytes.h"

namespace velmorra {
namespace testing {
namespace {

TEST(ClassificationModelWriterTest, MetaDataIsTheCommittedWireVector) {
  const proto::ClassificationModelMetaData written =
      ClassifierMetaData("written");
  const std::string vector = ReadWireVector("written_classifier_meta_data");
  EXPECT_EQ(SerializedHex(written), ToHex(vector));
  proto::ClassificationModelMetaData parsed;
  ASSERT_TRUE(parsed.ParseFromString(vector));
  ASSERT_EQ(parsed.stages_size(), 1);
  EXPECT_EQ(parsed.stages(0).correction_method(), proto::GLOBAL_CORRECTION_2);
  EXPECT_EQ(parsed.stages(0).correction_mask().size().height_int(), 40);
  EXPECT_EQ(parsed.pre_transform_classification_window().size().width_int(),
            40);
  EXPECT_EQ(parsed.probability_density_function().samples_size(), 4);
  EXPECT_TRUE(parsed.is_byte_log_likelihood());
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
