/*
 * Pins the wire bytes of the stage and model meta-data messages: hex strings are parsed and
 * checked through the getters, and messages filled through the setters are serialised and compared
 * with hex. The stage tests cover a full record, unknown fields and enum numbers outside the
 * declared values; the model tests cover field keys and the separate integer and float
 * coordinates. No test shares a message with another, so they can run in any order. Renumbering a
 * field or changing its wire type alters the bytes expected here.
 */
#include "core/detection/models/detection_model_meta_data.pb.h"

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

// Every field of a stage, keys 0x08 to 0x50 for fields 1 to 10 and 0x5D to
// 0x7D for the floats 11 to 15.
constexpr char kFullStageHex[] =
    "08 01 12 0A 0A 02 08 02 12 04 08 1E 18 28 18 01 22 00 28 02 30 01 38 01 "
    "40 02 48 03 50 01 5D 00 00 00 3F 65 00 00 80 3F 6D 00 00 00 40 75 00 00 "
    "80 BF 7D 00 00 80 3E";

TEST(StageMetaDataTest, EveryFieldDecodesAndEncodesInNumberOrder) {
  // Ties the stored vector to the literal, so the checks below can work from the literal alone.
  EXPECT_EQ(ToHex(ReadWireVector("stage_meta_data")), kFullStageHex);
  proto::StageMetaData stage;
  ASSERT_TRUE(ParseProtoFromString(FromHex(kFullStageHex), &stage));
  EXPECT_EQ(stage.stage_num(), 1);
  // The window is 12 0A, ten bytes: 0A 02 08 02 gives x_int 2, and 12 04 08 1E 18 28 gives width
  // 0x1E = 30 and height 0x28 = 40.
  EXPECT_EQ(stage.classification_window().top_left().x_int(), 2);
  EXPECT_FALSE(stage.classification_window().top_left().has_y_int());
  EXPECT_EQ(stage.classification_window().size().width_int(), 30);
  EXPECT_EQ(stage.classification_window().size().height_int(), 40);
  EXPECT_EQ(stage.correction_method(), proto::GLOBAL_CORRECTION_2);
  // The mask is 22 00, a record of length zero, so the submessage is present though nothing in it
  // is set.
  EXPECT_TRUE(stage.has_correction_mask());
  EXPECT_FALSE(stage.correction_mask().has_size());
  EXPECT_EQ(stage.color_model(), proto::YUV);
  EXPECT_EQ(stage.wavelet_filter(), proto::WAVELET_FILTER_1);
  EXPECT_TRUE(stage.is_normalized());
  EXPECT_EQ(stage.normalization_method(), proto::NORMALIZATION_2);
  EXPECT_EQ(stage.num_wavelet_levels(), 3);
  EXPECT_EQ(stage.wavelet_sampling(), proto::CRITICAL_SAMPLING);
  // These floats are exact in binary (00 00 00 3F is 0x3F000000, or 0.5), so plain equality is
  // enough.
  EXPECT_EQ(stage.heuristic_weight(), 0.5f);
  EXPECT_EQ(stage.heuristic_threshold(), 1.0f);
  EXPECT_EQ(stage.scale_to_negative_log_false_acceptance(), 2.0f);
  EXPECT_EQ(stage.offset_to_negative_log_false_acceptance(), -1.0f);
  EXPECT_EQ(stage.minimum_negative_log_false_acceptance(), 0.25f);

  // Set in reverse order, written in number order all the same.
  proto::StageMetaData built;
  built.set_minimum_negative_log_false_acceptance(0.25f);
  built.set_offset_to_negative_log_false_acceptance(-1.0f);
  built.set_scale_to_negative_log_false_acceptance(2.0f);
  built.set_heuristic_threshold(1.0f);
  built.set_heuristic_weight(0.5f);
  built.set_wavelet_sampling(proto::CRITICAL_SAMPLING);
  built.set_num_wavelet_levels(3);
  built.set_normalization_method(proto::NORMALIZATION_2);
  built.set_is_normalized(true);
  built.set_wavelet_filter(proto::WAVELET_FILTER_1);
  built.set_color_model(proto::YUV);
  // Calling the mutable accessor is enough to mark the empty mask present; without it 22 00 would
  // be missing from the output.
  built.mutable_correction_mask();
  built.set_correction_method(proto::GLOBAL_CORRECTION_2);
  built.mutable_classification_window()->mutable_size()->set_height_int(40);
  built.mutable_classification_window()->mutable_size()->set_width_int(30);
  built.mutable_classification_window()->mutable_top_left()->set_x_int(2);
  built.set_stage_num(1);
  EXPECT_EQ(SerializedHex(built), kFullStageHex);
}

TEST(StageMetaDataTest, UnknownFieldNinetyNineSurvivesAfterTheKnownFields) {
  proto::StageMetaData stage;
  // Field 99 as a varint and as a length-delimited record, around field 1.
  ASSERT_TRUE(
      ParseProtoFromString(FromHex("98 06 05 08 01 9A 06 02 AB CD"), &stage));
  EXPECT_EQ(stage.stage_num(), 1);
  // Key 98 06 is the varint of 99 * 8 + 0 = 792, and 9A 06 that of 794, wire type 2. Both records
  // keep their order once the known field between them is taken out.
  EXPECT_EQ(UnknownHex(stage), "98 06 05 9A 06 02 AB CD");
  stage.set_num_wavelet_levels(4);
  EXPECT_EQ(SerializedHex(stage), "08 01 48 04 98 06 05 9A 06 02 AB CD");

  // A merge appends the source's unknown bytes.
  proto::StageMetaData target;
  ASSERT_TRUE(ParseProtoFromString(FromHex("98 06 01"), &target));
  target.MergeFrom(stage);
  EXPECT_EQ(UnknownHex(target), "98 06 01 98 06 05 9A 06 02 AB CD");
}

// An enum number outside the declared values never reaches the field; its whole record goes to the
// unknown fields instead, whether it comes before or after a valid one.
TEST(StageMetaDataTest, OptionalEnumsAreClosed) {
  struct Case {
    const char* hex;
    bool present;
    proto::LightingCorrectionMethod value;
    const char* unknown;
  };
  // Key 18 is field 3 as a varint. The last case is the ten-byte varint of -1, which has to be
  // kept byte for byte.
  const Case kCases[] = {
      {"18 05", true, proto::LOCAL_MEAN_CORRECTION, ""},
      {"18 06", false, proto::NO_CORRECTION, "18 06"},
      // An earlier value stays when a later one is outside the enum.
      {"18 02 18 09", true, proto::LEFT_RIGHT_CORRECTION, "18 09"},
      {"18 09 18 02", true, proto::LEFT_RIGHT_CORRECTION, "18 09"},
      {"18 FF FF FF FF FF FF FF FF FF 01", false, proto::NO_CORRECTION,
       "18 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hex);
    proto::StageMetaData stage;
    ASSERT_TRUE(ParseProtoFromString(FromHex(c.hex), &stage));
    EXPECT_EQ(stage.has_correction_method(), c.present);
    EXPECT_EQ(stage.correction_method(), c.value);
    EXPECT_EQ(UnknownHex(stage), c.unknown);
  }
}

TEST(DetectionModelMetaDataTest, KeysOfTheLaterFields) {
  proto::DetectionModelMetaData model;
  model.set_is_first_pass_detector(true);
  // Field 16 is the first whose key needs two bytes: 16 * 8 = 128 encodes as 80 01, and the final
  // 01 is the value true.
  EXPECT_EQ(SerializedHex(model), "80 01 01");

  model.Clear();
  model.set_confidence_scale_factor(1.0f);
  model.set_has_log_likelihood_tables(true);
  // Each added stage becomes its own 4A 02 08 n record; the two stay in the order they were added,
  // while the fields around them are sorted by number.
  model.add_stages()->set_stage_num(1);
  model.add_stages()->set_stage_num(2);
  model.set_input_to_reference_scale(2.0f);
  model.set_downsampling_low_pass_filter(proto::kVariance2_00);
  model.set_initial_low_pass_filter(proto::kVariance0_25);
  EXPECT_EQ(SerializedHex(model),
            "28 01 30 04 3D 00 00 00 40 4A 02 08 01 4A 02 08 02 75 00 00 80 "
            "3F 78 01");
}

// The integer and float variants of a coordinate are independent: a reader
// that takes one gets 0 when only the other was written.
TEST(DetectionModelMetaDataTest, CoordinateVariantsAreIndependent) {
  proto::DetectionModelMetaData model;
  // Window size 30.0 x 40.0 as floats only; offset (3, 4) as integers only.
  ASSERT_TRUE(ParseProtoFromString(
      FromHex("22 0C 12 0A 15 00 00 F0 41 25 00 00 20 42 42 04 08 03 18 04"),
      &model));
  // 00 00 F0 41 is 0x41F00000, or 30.0, under float key 15, so the integer width stays unset.
  EXPECT_EQ(model.default_classification_window().size().width_float(), 30.0f);
  EXPECT_EQ(model.default_classification_window().size().width_int(), 0);
  EXPECT_EQ(model.default_classification_window().size().height_int(), 0);
  // Reading through an absent submessage gives defaults, so only the has_ accessors can tell an
  // unset coordinate from a stored 0.
  EXPECT_FALSE(model.default_classification_window().has_top_left());
  EXPECT_EQ(model.positional_offset().x_int(), 3);
  EXPECT_EQ(model.positional_offset().x_float(), 0.0f);
  EXPECT_EQ(model.positional_offset().y_float(), 0.0f);
  EXPECT_FALSE(model.positional_offset().has_x_float());
}

}  // namespace
}  // namespace velmorra
