/*
 * Exercises reading a classification model from a written description back into a
 * ClassificationModel, both when it loads and when it is refused. ValidModel supplies one
 * description that loads, each test edits its own copy, and ReadDescription writes it and reads it
 * back under kGroup and kName. The success tests compare accessors with the values set; the
 * refusal tests expect kReadError and look at the captured log. No state is shared between tests,
 * so what decides a result is the edit made just before the read.
 */
#include "core/classification/models/classification_model.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/detection/models/model_categories.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/classification_model_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmorra::testing::ClassificationModelDescription;
using velmorra::testing::ClassifierModel;
using velmorra::testing::FeatureDescription;
using velmorra::testing::LocationArray;
using velmorra::testing::FloatArray;
using velmorra::testing::LogCapture;
using velmorra::testing::MessageRect;
using velmorra::testing::OneLeafFeature;
using velmorra::testing::PackLocation;

constexpr char kGroup[] = "frontal_face_classifiers.4";
// Both the name expected from model.name() and the prefix of the expected refusal lines are built
// from this constant, so changing it keeps them in step.
constexpr char kName[] = "is_smiling-y0.5-wmd";

// Writes the description and reads it into `model` in one step, returning the status of the read.
// A refused read may still leave fields set in `model`, which AbsentSubMessagesReadAsZeros relies
// on.
Status ReadDescription(const ClassificationModelDescription& description,
                       ClassificationModel* model) {
  return velmorra::testing::ReadLaidClassificationModel(description, kGroup,
                                                        kName, model);
}

// The base of every read in these tests. It has to load as it stands, because a refusal test
// proves something only if its single edit is the sole reason for the refusal.
ClassificationModelDescription ValidModel() {
  // The first argument of OneLeafFeature is the number of local indices: 10, 20 and 35 are
  // accepted counts, while 11 is refused further down. The last two come back as
  // byte_to_float_offset and byte_to_float_scale_factor. The stored name differs from kName on
  // purpose, so that a test can tell which of the two the model reports.
  return ClassifierModel("stored name", {OneLeafFeature(10, 3, -1.0f, 0.25f),
                                         OneLeafFeature(20, 5, 0.5f, 0.125f),
                                         OneLeafFeature(35, 7, 0.0f, 1.0f)});
}

TEST(ClassificationModelTest, ADefaultModelIsEmpty) {
  const ClassificationModel model;
  EXPECT_FALSE(model.reader());
  EXPECT_EQ(model.name(), "");
  // A default rectangle has width and height -1, not 0. That tells a model that was never read
  // from one whose message lacked a rectangle, which reads as 0 x 0.
  for (const Rect& rect :
       {model.pre_transform_classification_window(),
        model.classification_window(), model.correction_mask()}) {
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.y, 0);
    EXPECT_EQ(rect.width, -1);
    EXPECT_EQ(rect.height, -1);
  }
  EXPECT_EQ(model.features().size(), 0u);
  EXPECT_EQ(model.probability_density_function().samples_size(), 0);
}

TEST(ClassificationModelTest, ReadCopiesTheFields) {
  ClassificationModelDescription description = ValidModel();
  proto::ClassificationModelMetaData& meta = description.meta_data;
  // The read copies floats without arithmetic, so the checks below compare them exactly instead of
  // within a tolerance.
  meta.mutable_positional_offset()->set_x_float(1.5f);
  meta.mutable_positional_offset()->set_y_float(-2.25f);
  // The offset carries an integer x as well as a float one. The expected 1.5 shows that the float
  // member is the one read; taking x_int would give 99.
  meta.mutable_positional_offset()->set_x_int(99);
  meta.set_use_object_scale_factor(true);
  meta.set_object_scale_factor_multiplier(1.25f);
  meta.set_input_to_reference_scale(0.75f);
  *meta.mutable_pre_transform_classification_window() =
      MessageRect(-2, -3, 44, 46);
  *meta.mutable_classification_window() = MessageRect(1, 2, 40, 40);
  meta.set_use_linear_region_normalization(true);
  meta.set_linear_region_min(-1.0f);
  meta.set_linear_region_max(2.0f);
  meta.set_slope1(0.5f);
  meta.set_slope2(-0.5f);
  meta.set_intercept1(0.25f);
  meta.set_intercept2(0.75f);
  // Stage fields live in a nested message, yet the model exposes them as its own accessors, such
  // as color_model() and heuristic_weight(). Only stage 0 is filled in here.
  proto::ClassificationStageModelMetaData* stage = meta.mutable_stages(0);
  stage->set_color_model(proto::RGB);
  stage->set_is_normalized(true);
  stage->set_normalization_method(proto::NORMALIZATION_2);
  stage->set_heuristic_weight(3.0f);
  stage->set_num_wavelet_levels(3);
  *stage->mutable_correction_mask() = MessageRect(4, 10, 30, 28);  // row 37
  // Replaces the three features of ValidModel by one, so the feature count of 1 checked below
  // shows that the reader follows the description.
  description.stages[0].features = {OneLeafFeature(10, 3, -1.0f, 0.25f)};

  ClassificationModel model;
  ASSERT_EQ(ReadDescription(description, &model), kNoError);
  EXPECT_TRUE(model.reader());
  // The name is the one the model was asked for, not the "stored name" inside the description.
  EXPECT_EQ(model.name(), kName);
  EXPECT_EQ(model.positional_offset().x, 1.5f);
  EXPECT_EQ(model.positional_offset().y, -2.25f);
  // The landmarks, their weights, both priors, the correction method and the density function are
  // not set in this test. Their expected values are those ClassifierModel puts into the
  // description, so changing that helper means changing these checks.
  EXPECT_THAT(model.landmark_categories(),
              ElementsAre(proto::LEFT_EYE, proto::RIGHT_EYE));
  EXPECT_THAT(model.landmark_weights(), ElementsAre(1.0f, 1.0f));
  EXPECT_TRUE(model.use_object_scale_factor());
  EXPECT_EQ(model.object_scale_factor_multiplier(), 1.25f);
  EXPECT_EQ(model.input_to_reference_scale(), 0.75f);
  const Rect pre = model.pre_transform_classification_window();
  EXPECT_EQ(pre.x, -2);
  EXPECT_EQ(pre.y, -3);
  EXPECT_EQ(pre.width, 44);
  EXPECT_EQ(pre.height, 46);
  EXPECT_EQ(model.classification_window().x, 1);
  EXPECT_EQ(model.classification_window().y, 2);
  EXPECT_EQ(model.correction_mask().y, 10);
  EXPECT_EQ(model.correction_mask().height, 28);
  EXPECT_EQ(model.probability_density_function_prior(), 0.01f);
  EXPECT_EQ(model.class1_prior(), 0.5f);
  EXPECT_TRUE(model.use_linear_region_normalization());
  EXPECT_EQ(model.linear_region_min(), -1.0f);
  EXPECT_EQ(model.linear_region_max(), 2.0f);
  EXPECT_EQ(model.slope1(), 0.5f);
  EXPECT_EQ(model.slope2(), -0.5f);
  EXPECT_EQ(model.intercept1(), 0.25f);
  EXPECT_EQ(model.intercept2(), 0.75f);
  EXPECT_EQ(model.correction_method(), 1);
  EXPECT_EQ(model.color_model(), proto::RGB);
  EXPECT_EQ(model.num_wavelet_levels(), 3);
  EXPECT_EQ(model.wavelet_filter(), 0);
  EXPECT_TRUE(model.is_normalized());
  EXPECT_EQ(model.normalization_method(), proto::NORMALIZATION_2);
  EXPECT_EQ(model.heuristic_weight(), 3.0f);
  EXPECT_EQ(model.probability_density_function().samples_size(), 4);
  EXPECT_EQ(model.probability_density_function().min(), -2.0f);
  // An assertion rather than an expectation, since the next lines index element 0 and must not run
  // on an empty array.
  ASSERT_EQ(model.features().size(), 1u);
  EXPECT_EQ(model.features()[0].byte_to_float_offset, -1.0f);
  EXPECT_EQ(model.features()[0].byte_to_float_scale_factor, 0.25f);

  // A copy shares the mapping and the features.
  const ClassificationModel copy = model;
  // Addresses are compared because equal values could not tell sharing from a deep copy.
  EXPECT_EQ(copy.reader().get(), model.reader().get());
  EXPECT_EQ(copy.features().data(), model.features().data());
}

TEST(ClassificationModelTest, AbsentSubMessagesReadAsZeros) {
  ClassificationModelDescription description = ValidModel();
  // A missing offset is no reason to refuse: the read succeeds and both coordinates are 0.
  description.meta_data.clear_positional_offset();
  ClassificationModel model;
  ASSERT_EQ(ReadDescription(description, &model), kNoError);
  EXPECT_EQ(model.positional_offset().x, 0.0f);
  EXPECT_EQ(model.positional_offset().y, 0.0f);
  // Without a density function, windows or mask the fields are zeros; the
  // model is then refused because its window is empty.
  description.meta_data.clear_probability_density_function();
  // Width and height are checked as 0 below, where a default model has -1. The read has therefore
  // stored the absent window as zeros before it refuses the model, and the fields can be inspected
  // after the failure.
  description.meta_data.clear_pre_transform_classification_window();
  ClassificationModel empty;
  EXPECT_EQ(ReadDescription(description, &empty), kReadError);
  EXPECT_EQ(empty.pre_transform_classification_window().width, 0);
  EXPECT_EQ(empty.pre_transform_classification_window().height, 0);
  EXPECT_EQ(empty.probability_density_function().samples_size(), 0);
}

// One mutation of a valid model per check; each must be refused with 4
// and a line naming the fault.
TEST(ClassificationModelTest, ReadRefusesModelsTheClassifierCannotScore) {
  using Mutation = std::function<void(ClassificationModelDescription*)>;
  // Shortcuts to the parts most cases edit. They are captured by reference in the case lambdas,
  // which is fine because both outlive the loop in this test.
  auto stage = [](ClassificationModelDescription* d) {
    return d->meta_data.mutable_stages(0);
  };
  // The reference return type must be spelled out. Without it the lambda would return a copy and
  // every edit made through it would be lost. It picks the second feature, the one with 20 local
  // indices, which is why the expected faults say "feature 1": features are counted from 0.
  auto feature = [](ClassificationModelDescription* d) -> FeatureDescription& {
    return d->stages[0].features[1];
  };
  struct Case {
    const char* what;
    Mutation mutate;
    // Text that must follow the model name in the log line. It includes the offending value, so a
    // refusal for another reason fails the case.
    const char* fault;
  };
  // Numeric cases sit close to the limit they test. A mask at row 0 with 39 rows ends at row 0 +
  // 39 - 1 = 38, one past the row 37 that ReadCopiesTheFields loads; likewise 3 wavelet levels
  // load there, while 1 and 4 are refused here.
  const Case cases[] = {
      {"correction method 0",
       [&](auto* d) { stage(d)->set_correction_method(proto::NO_CORRECTION); },
       "correction_method 0"},
      {"mask last row 38",
       [&](auto* d) {
         *stage(d)->mutable_correction_mask() = MessageRect(0, 0, 40, 39);
       },
       "correction_mask bottom 38"},
      {"window width 0",
       [](auto* d) {
         *d->meta_data.mutable_pre_transform_classification_window() =
             MessageRect(0, 0, 0, 40);
       },
       "pre_transform_classification_window size 0x40"},
      {"window height 1025",
       [](auto* d) {
         *d->meta_data.mutable_pre_transform_classification_window() =
             MessageRect(0, 0, 40, 1025);
       },
       "pre_transform_classification_window size 40x1025"},
      {"one wavelet level",
       [&](auto* d) { stage(d)->set_num_wavelet_levels(1); },
       "num_wavelet_levels 1"},
      {"four wavelet levels",
       [&](auto* d) { stage(d)->set_num_wavelet_levels(4); },
       "num_wavelet_levels 4"},
      {"brightness region one column right",
       [](auto* d) {
         *d->meta_data.mutable_classification_window() =
             MessageRect(1, 0, 40, 40);
       },
       "brightness region outside"},
      {"brightness region ten rows lower outside",
       [&](auto* d) {
         *stage(d)->mutable_correction_mask() = MessageRect(0, 0, 40, 38);
         *d->meta_data.mutable_classification_window() =
             MessageRect(0, 3, 36, 28);
       },
       "brightness region outside"},
      {"input_to_reference_scale below 1/16",
       [](auto* d) { d->meta_data.set_input_to_reference_scale(0.0624f); },
       "input_to_reference_scale 0.0624"},
      {"input_to_reference_scale NaN",
       [](auto* d) {
         // NaN makes every ordered comparison false, so a check that only asks whether the value
         // is too small or too large would let it pass.
         d->meta_data.set_input_to_reference_scale(
             std::numeric_limits<float>::quiet_NaN());
       },
       "input_to_reference_scale nan"},
      {"input_to_reference_scale infinite",
       [](auto* d) {
         d->meta_data.set_input_to_reference_scale(
             std::numeric_limits<float>::infinity());
       },
       "input_to_reference_scale inf"},
      {"multiplier above 16 x input_to_reference_scale",
       [](auto* d) {
         // The limit of the multiplier depends on this scale, so both are set: 16 x 0.5 = 8, and
         // 8.5 lies just above it.
         d->meta_data.set_input_to_reference_scale(0.5f);
         d->meta_data.set_object_scale_factor_multiplier(8.5f);
       },
       "object_scale_factor_multiplier 8.5"},
      {"negative multiplier",
       [](auto* d) { d->meta_data.set_object_scale_factor_multiplier(-1.0f); },
       "object_scale_factor_multiplier -1"},
      {"weight without a category",
       [](auto* d) { d->meta_data.add_landmark_weights(0.5f); },
       "landmark_categories 2 < landmark_weights 3"},
      {"quantization method 0",
       [&](auto* d) {
         // The method's own data is supplied too, one threshold array for each of the 20 local
         // indices, so that the refusal comes from the method number and not from absent
         // thresholds.
         feature(d).quantization_method = 0;
         feature(d).method0.thresholds.assign(
             20, FloatArray(std::vector<float>(12, 0.0f)));
       },
       "feature 1: quantization_method 0"},
      {"eleven local indices",
       [&](auto* d) { d->stages[0].features[1] = OneLeafFeature(11, 1, 0, 1); },
       "feature 1: local_indices count 11"},
      {"local index level 0",
       [&](auto* d) {
         std::vector<uint32_t> locations =
             velmorra::testing::GridLocations(20, 1);
         // PackLocation takes the column second, the row third and the level last. Only entry 4 is
         // replaced, and the fault has to name that position.
         locations[4] = PackLocation(0, 1, 1, 0);
         feature(d).local_indices = LocationArray(locations);
       },
       "feature 1: local index 4 level 0"},
      {"local index above the anchor level",
       [&](auto* d) {
         std::vector<uint32_t> locations =
             velmorra::testing::GridLocations(20, 1);
         // The anchor of this feature is at level 1, so a local index at level 2 lies above it.
         locations[2] = PackLocation(0, 1, 1, 2);
         feature(d).local_indices = LocationArray(locations);
       },
       "feature 1: local index 2 level 2 with anchor level 1"},
      {"anchor level above the wavelet levels",
       [&](auto* d) {
         // The local indices and the anchor move to level 3 together. Moving only the indices
         // would break the rule of the case before, and the number of wavelet levels would not be
         // what is tested.
         feature(d).local_indices =
             LocationArray(velmorra::testing::GridLocations(20, 3));
         feature(d).wavelet_origin = PackLocation(0, 0, 0, 3);
       },
       "feature 1: local index 0 level 3 with anchor level 3"},
      {"address beyond the subband",
       [&](auto* d) {
         std::vector<uint32_t> locations =
             velmorra::testing::GridLocations(20, 1);
         // Column 19 is too far at level 1, while the grid entries left in place are accepted. The
         // fault reports the column and row of the computed address.
         locations[7] = PackLocation(1, 19, 1, 1);
         feature(d).local_indices = LocationArray(locations);
       },
       "feature 1: local index 7 at column 19, row 1 outside its subband"},
      {"address before the subband",
       [&](auto* d) {
         std::vector<uint32_t> locations =
             velmorra::testing::GridLocations(20, 1);
         locations[0] = PackLocation(0, 1, 0, 1);
         feature(d).local_indices = LocationArray(locations);
       },
       "feature 1: local index 0 at column 1, row 0 outside its subband"},
      {"anchor offset carries the address out",
       [&](auto* d) {
         feature(d).local_indices =
             LocationArray(velmorra::testing::GridLocations(20, 1));
         // The anchor is one level above the local indices, so its column counts double at their
         // level. Column 9 becomes 19 only through the anchor, which shows that the check is made
         // on the sum and not on the stored column.
         feature(d).wavelet_origin = PackLocation(0, 5, 0, 2);
         std::vector<uint32_t> locations =
             velmorra::testing::GridLocations(20, 1);
         locations[19] = PackLocation(3, 9, 3, 1);  // 9 + 2 * 5 = 19
         feature(d).local_indices = LocationArray(locations);
       },
       "feature 1: local index 19 at column 19, row 3 outside its subband"},
  };
  {
    // The control: the unedited description loads. If it did not, every case below would pass for
    // the wrong reason.
    ClassificationModel model;
    ASSERT_EQ(ReadDescription(ValidModel(), &model), kNoError);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh description for each case, so that edits do not add up.
    ClassificationModelDescription description = ValidModel();
    c.mutate(&description);
    ClassificationModel model;
    // Capturing starts after the edit and just before the read, and ends with the iteration, so
    // the texts belong to this case alone.
    LogCapture log;
    EXPECT_EQ(ReadDescription(description, &model), kReadError);
    // Exactly one line: the reader stops at the first fault and does not report it twice. The
    // assertion also guards the access to element 0.
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_THAT(log.texts()[0],
                HasSubstr(std::string("Invalid classification model ") +
                          kName + ": " + c.fault));
  }
}

// Faults the feature reader finds: fewer multipliers than local indices and
// a tree that reads beyond the inputs.
TEST(ClassificationModelTest, ReadRefusesBadFeatureArrays) {
  // There is no expected text here, as only the status and the presence of a log line are checked.
  struct Case {
    const char* what;
    std::function<void(FeatureDescription*)> mutate;
  };
  // All three edits go to feature 0, which has 10 inputs. Ranks count from 0, so 9 is the last one
  // a tree node may read and 10 is the first beyond; the two arrays of 9 are one element short.
  const Case cases[] = {
      {"nine multipliers for ten inputs",
       [](FeatureDescription* f) {
         f->magnitude_weights = FloatArray(std::vector<float>(9, 1.0f));
       }},
      {"a tree node of rank 10",
       [](FeatureDescription* f) {
         f->method10.tree = velmorra::testing::IntegerTreeArray(
             velmorra::testing::MagnitudeSpec(
                 10, 4, velmorra::testing::LeafSpec(0, 1),
                 velmorra::testing::LeafSpec(0, 2)));
       }},
      {"a block for nine inputs",
       [](FeatureDescription* f) {
         f->method10.min_float_values =
             FloatArray(std::vector<float>(9, 0.0f));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClassificationModelDescription description = ValidModel();
    c.mutate(&description.stages[0].features[0]);
    ClassificationModel model;
    LogCapture log;
    EXPECT_EQ(ReadDescription(description, &model), kReadError);
    EXPECT_FALSE(log.texts().empty());
  }
}

}  // namespace
}  // namespace velmorra
