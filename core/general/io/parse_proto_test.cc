/*
 * Covers the protobuf parse wrapper and then the generated message and enum types that the engine
 * depends on. The parse tests feed hand-written wire bytes, given as hex text, and check the
 * result along with what is left in the message, since a message is cleared before parsing and may
 * be partly filled after a failure. The schema tests parse nothing: they use default instances,
 * validity functions and compile-time checks to pin type names, absent-field behaviour and enum
 * numbers. A change to a .proto file that alters one of these shows up here.
 */
#include "core/general/io/parse_proto.h"

#include <string>

#include "core/classification/models/classification_model_meta_data.pb.h"
#include "core/detection/detected_object.pb.h"
#include "core/detection/models/detection_model_meta_data.pb.h"
#include "core/detection/models/landmark_group_meta_data.pb.h"
#include "core/detection/models/model_categories.pb.h"
#include "core/detection/models/pose_model_meta_data.pb.h"
#include "core/detection/object.pb.h"
#include "core/detection/yaw_sectors.pb.h"
#include "core/image_transformation/filter/low_pass_filters.pb.h"
#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "core/image_transformation/wavelets/wavelets.pb.h"
#include "core/quantization/integer_tree_common/integer_tree_precode.pb.h"
#include "core/recognition/models/recognition_model_meta_data.pb.h"
#include "core/recognition/pre_extraction_data.pb.h"
#include "core/recognition/recognition_template.pb.h"
#include "core/tracking/distributed_object.pb.h"
#include "core/tracking/track.pb.h"
#include "core/tracking/tracked_object.pb.h"
#include "core/tracking/visual_instance.pb.h"
#include "core/types/geometry/point.pb.h"
#include "core/types/geometry/rect.pb.h"
#include "core/types/geometry/size.pb.h"
#include "core/types/image.pb.h"
#include "core/types/matrix.pb.h"
#include "core/types/sparse_vector.pb.h"
#include "gtest/gtest.h"
#include "testing/wire_bytes.h"

namespace velmorra {
namespace {

using testing::FromHex;

TEST(ParseProtoTest, EmptyInputGivesEveryFieldAbsent) {
  proto::PoseModelMetaData message;
  // Old values are set first so that the checks below prove the parse cleared them; a parse that
  // merged would keep the name and the width.
  message.set_name("old");
  message.mutable_scale_offsets()->set_width(3);
  // Zero bytes are a valid encoding of a message with no field set, so this succeeds rather than
  // fails.
  ASSERT_TRUE(ParseProtoFromString("", &message));
  EXPECT_FALSE(message.has_name());
  EXPECT_FALSE(message.has_scale_offsets());
  EXPECT_EQ(message.face_negative_log_false_acceptance_threshold(), 0.0f);
  EXPECT_FALSE(message.use_negative_log_false_acceptance());
  EXPECT_EQ(message.detector_names_size(), 0);
  EXPECT_FALSE(message.scale_offsets().has_width());
  EXPECT_TRUE(message.IsInitialized());

  proto::StageMetaData stage;
  // A null pointer is acceptable with size 0 because there is no byte to read.
  ASSERT_TRUE(ParseProtoFromBytes(nullptr, 0, &stage));
  EXPECT_EQ(stage.correction_method(), proto::NO_CORRECTION);
  EXPECT_EQ(stage.wavelet_sampling(), proto::UNSPECIFIED_SAMPLING);
  // Neither nested message is present; each accessor falls back to a default instance, so the
  // chain can be followed without checking has_ at every step.
  EXPECT_EQ(stage.classification_window().size().width_int(), 0);
}

TEST(ParseProtoTest, MalformedBytesFail) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // A key byte is the field number times 8 plus the wire type. 08 is field 1 as a varint, and the
  // top bit of 96 promises a byte that never comes. 5D is field 11 as a four-byte value with three
  // bytes given. 12 is field 2 with a length, where 05 promises five bytes and two follow. 0C is
  // field 1 with type 4, the end of a group. In the last case the varint runs past the ten bytes
  // one may have.
  const Case kCases[] = {
      {"truncated varint", "08 96"},
      {"truncated float", "5D 00 00 80"},
      {"length past the end", "12 05 08 01"},
      {"truncated nested message", "12 02 08"},
      {"wire type 6", "0E 01"},
      {"wire type 7", "0F 01"},
      {"end of a group that never began", "0C"},
      {"field number 0", "00 01"},
      {"overlong varint", "08 FF FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new message for each case keeps one failure from affecting the next.
    proto::StageMetaData message;
    EXPECT_FALSE(ParseProtoFromString(FromHex(c.hex), &message));
  }
}

TEST(ParseProtoTest, FailedParseKeepsTheFieldsBeforeTheFault) {
  proto::StageMetaData message;
  message.set_heuristic_weight(2.0f);
  // 08 05 stores 5 in field 1; then 12 05 announces a five-byte nested message of which only one
  // byte exists. The weight set above is gone because clearing comes before parsing, while
  // stage_num survives because it was read before the fault.
  EXPECT_FALSE(ParseProtoFromString(FromHex("08 05 12 05 08"), &message));
  EXPECT_EQ(message.stage_num(), 5);
  EXPECT_FALSE(message.has_heuristic_weight());
}

// One string field of `size` bytes in all: key 0x0A, a four-byte length,
// then the text.
std::string NameRecordOfSize(uint64_t size) {
  // The five bytes are the key and the four length bytes. A size below 5 would wrap, as the type
  // is unsigned.
  const uint64_t length = size - 5;
  std::string bytes(1, '\x0A');
  // The length goes out seven bits at a time, lowest first, with the top bit set on all but the
  // last byte. For a record of 67108864 bytes the length is 67108859, written as FB FF FF 1F. Four
  // groups hold up to 2^28 - 1, enough for both sizes used below.
  for (int i = 0; i < 4; ++i) {
    const uint8_t group = (length >> (7 * i)) & 0x7F;
    bytes.push_back(static_cast<char>(i < 3 ? group | 0x80 : group));
  }
  bytes.append(length, 'n');
  return bytes;
}

TEST(ParseProtoTest, InputAboveSixtyFourMebibytesFails) {
  // Pins the limit as a number, since the sizes below are computed from the constant and would
  // follow it if it changed.
  ASSERT_EQ(kMaxProtoBytes, 67108864u);
  proto::DetectionModelMetaData message;
  // A record of exactly the limit must pass, because only sizes greater than it are refused.
  const std::string at_limit = NameRecordOfSize(kMaxProtoBytes);
  ASSERT_EQ(at_limit.size(), kMaxProtoBytes);
  ASSERT_TRUE(ParseProtoFromString(at_limit, &message));
  EXPECT_EQ(message.name().size(), kMaxProtoBytes - 5);

  const std::string above = NameRecordOfSize(kMaxProtoBytes + 1);
  EXPECT_FALSE(ParseProtoFromString(above, &message));
  // The message still held the huge name from the parse before, so this shows that refusing
  // oversized input also clears the message.
  EXPECT_FALSE(message.has_name());
  // The size is checked before any byte is read.
  EXPECT_FALSE(ParseProtoFromBytes(nullptr, uint64_t{1} << 40, &message));
}

TEST(MessageSchemasTest, TypeNamesCarryThePackage) {
  using google::protobuf::MessageLite;
  struct Case {
    // The reference is to a default instance, which the protobuf runtime keeps alive for the whole
    // program, so the table copies no message.
    const MessageLite& message;
    const char* name;
  };
  const Case kCases[] = {
      {proto::ProbabilityDensityFunctionSample::default_instance(),
       "ProbabilityDensityFunctionSample"},
      {proto::ProbabilityDensityFunction::default_instance(),
       "ProbabilityDensityFunction"},
      {proto::ClassificationStageModelMetaData::default_instance(),
       "ClassificationStageModelMetaData"},
      {proto::ClassificationModelMetaData::default_instance(),
       "ClassificationModelMetaData"},
      {proto::DetectedObject::default_instance(), "DetectedObject"},
      {proto::StageMetaData::default_instance(), "StageMetaData"},
      {proto::DetectionModelMetaData::default_instance(),
       "DetectionModelMetaData"},
      {proto::LandmarkSearchExtent::default_instance(), "LandmarkSearchExtent"},
      {proto::LandmarkGroupMetaData::default_instance(),
       "LandmarkGroupMetaData"},
      {proto::DetectorName::default_instance(), "DetectorName"},
      {proto::PoseRegressionMetaData::default_instance(),
       "PoseRegressionMetaData"},
      {proto::LandmarkConfidenceBoostMetaData::default_instance(),
       "LandmarkConfidenceBoostMetaData"},
      {proto::YawSpecificPoseRegressionMetaData::default_instance(),
       "YawSpecificPoseRegressionMetaData"},
      {proto::PoseModelMetaData::default_instance(), "PoseModelMetaData"},
      {proto::ClassificationScore::default_instance(), "ClassificationScore"},
      {proto::YawSectorLandmarkList::default_instance(),
       "YawSectorLandmarkList"},
      {proto::Object::default_instance(), "Object"},
      {proto::IntegerTreePrecode::default_instance(), "IntegerTreePrecode"},
      {proto::SubbandScalingFactor::default_instance(), "SubbandScalingFactor"},
      {proto::LandmarkWeights::default_instance(), "LandmarkWeights"},
      {proto::ReferenceAlignmentMetaData::default_instance(),
       "ReferenceAlignmentMetaData"},
      {proto::ExtractionMetaData::default_instance(), "ExtractionMetaData"},
      {proto::RecognitionStageMetaData::default_instance(),
       "RecognitionStageMetaData"},
      {proto::RecognitionModelMetaData::default_instance(),
       "RecognitionModelMetaData"},
      {proto::PreExtractionData::default_instance(), "PreExtractionData"},
      {proto::RecognitionTemplate::default_instance(), "RecognitionTemplate"},
      {proto::DistributedObject::default_instance(), "DistributedObject"},
      {proto::Track::default_instance(), "Track"},
      {proto::TrackedObject::default_instance(), "TrackedObject"},
      {proto::VisualInstance::default_instance(), "VisualInstance"},
      {proto::Point::default_instance(), "Point"},
      {proto::Rect::default_instance(), "Rect"},
      {proto::Size::default_instance(), "Size"},
      {proto::MatrixValue::default_instance(), "MatrixValue"},
      {proto::MatrixRow::default_instance(), "MatrixRow"},
      {proto::Matrix::default_instance(), "Matrix"},
      {proto::SparseFloat::default_instance(), "SparseFloat"},
      {proto::SparseVector::default_instance(), "SparseVector"},
  };
  for (const Case& c : kCases) {
    // The table lists bare names and the package prefix is added here, so a type moved to another
    // package fails even when its own name is unchanged.
    EXPECT_EQ(c.message.GetTypeName(), std::string("velmorra.proto.") + c.name);
    // A default instance with nothing set counts as initialised only when its type has no required
    // fields. A required field added to one of these types would fail here.
    EXPECT_TRUE(c.message.IsInitialized()) << c.name;
    // With no field set there is nothing to write, so the encoded size must be 0.
    EXPECT_EQ(c.message.ByteSizeLong(), 0u) << c.name;
  }
}

// An absent message field reads the shared default instance of its type,
// whichever file declares that type.
TEST(MessageSchemasTest, AbsentMessageFieldsReadTheDefaultInstances) {
  const proto::PoseModelMetaData& pose =
      proto::PoseModelMetaData::default_instance();
  // Addresses are compared, not contents: the accessor must return the very same shared object and
  // not an equal copy.
  EXPECT_EQ(&pose.face_roll_regression(),
            &proto::PoseRegressionMetaData::default_instance());
  EXPECT_EQ(&pose.scale_offsets(), &proto::Matrix::default_instance());
  const proto::Track& track = proto::Track::default_instance();
  // A repeated field has no default instance to fall back on; when absent it is just empty.
  EXPECT_EQ(track.objects_size(), 0);
  const proto::Object& object = proto::Object::default_instance();
  // This takes two steps: the absent tracked_object gives the default TrackedObject, and its
  // absent object gives the default DetectedObject.
  EXPECT_EQ(&object.tracked_object().object(),
            &proto::DetectedObject::default_instance());
  EXPECT_EQ(&proto::Rect::default_instance().size(),
            &proto::Size::default_instance());
}

TEST(MessageSchemasTest, EnumValidityCoversExactlyTheDeclaredValues) {
  struct Case {
    const char* name;
    // The enums share no base type, but their validity functions have the same signature, so a
    // function pointer lets one loop check them all.
    bool (*is_valid)(int);
    // The number of declared values, which must run from 0 to count - 1 without gaps. For
    // ModelCategory, 0 to 20 are valid while -1 and 21 are not. Adding an enum value means raising
    // the count here.
    int count;
  };
  const Case kCases[] = {
      {"ModelCategory", proto::ModelCategory_IsValid, 21},
      {"DetectedObject.ModelCategory",
       proto::DetectedObject::ModelCategory_IsValid, 21},
      {"YawSector", proto::YawSector_IsValid, 5},
      {"LowPassFilterVarianceType", proto::LowPassFilterVarianceType_IsValid,
       5},
      {"LightingCorrectionMethod", proto::LightingCorrectionMethod_IsValid, 6},
      {"WaveletFilter", proto::WaveletFilter_IsValid, 2},
      {"WaveletSampling", proto::WaveletSampling_IsValid, 4},
      {"WaveletNormalizationMethod", proto::WaveletNormalizationMethod_IsValid,
       3},
      {"Colorspace", proto::Colorspace_IsValid, 3},
      {"YawCategory", proto::YawCategory_IsValid, 5},
      {"TrackedObject.TrackConfidenceLevel",
       proto::TrackedObject::TrackConfidenceLevel_IsValid, 4},
      {"ClassificationScore.ClassificationJob",
       proto::ClassificationScore::ClassificationJob_IsValid, 7},
      {"Object.RecognitionJob", proto::Object::RecognitionJob_IsValid, 9},
      {"Object.RotationAngle", proto::Object::RotationAngle_IsValid, 4},
      {"RecognitionTemplate.ArgumentType",
       proto::RecognitionTemplate::ArgumentType_IsValid, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.is_valid(-1));
    EXPECT_FALSE(c.is_valid(c.count));
    EXPECT_FALSE(c.is_valid(1 << 30));
    for (int value = 0; value < c.count; ++value) {
      EXPECT_TRUE(c.is_valid(value)) << value;
    }
  }
}

// The engine stores these values as plain integers.
TEST(MessageSchemasTest, EnumValuesAreThePlainNumbers) {
  // These are checked at compile time, so a renumbered value stops the build before any test runs.
  // Several are the last value of their enum, such as RIGHT_MOUTH at 20 of 21 values, and so agree
  // with the counts in the validity test.
  static_assert(proto::RIGHT_MOUTH == 20, "");
  static_assert(proto::DetectedObject::NOSE_BASE == 5, "");
  static_assert(proto::YAW_SECTOR_FRONTAL == 2, "");
  static_assert(proto::kVariance0_25 == 1 && proto::kVariance2_00 == 4, "");
  static_assert(proto::LOCAL_MEAN_CORRECTION == 5, "");
  static_assert(proto::CRITICAL_SAMPLING == 1, "");
  static_assert(proto::NORMALIZATION_2 == 2, "");
  static_assert(proto::YUV == 2, "");
  static_assert(proto::YAW_CATEGORY_POSITIVE_30 == 4, "");
  static_assert(proto::Object::FRONTAL_71 == 8, "");
  static_assert(proto::Object::K270 == 3, "");
  static_assert(proto::TrackedObject::HIGH == 3, "");
  static_assert(proto::ClassificationScore::IS_PITCHED_ABOVE_POSITIVE_8_0 == 6,
                "");
  static_assert(proto::RecognitionTemplate::ARGUMENT_EITHER == 3, "");
  // Assigning to an int without a cast compiles only while the enum is unscoped, which storing
  // these values as plain integers relies on.
  const int category = proto::DetectedObject::LEFT_EYE;
  EXPECT_EQ(category, 3);
}

}  // namespace
}  // namespace velmorra
