/*
 * Builds small classification models in memory from fixed values and lays them out as file bytes.
 * Locations and a tree become a feature, features and the stock meta data become a model
 * description, and LayModelFile turns that into bytes that can be stored or read back through an
 * in-memory file access. The functions share no state, so equal arguments describe equal models.
 */
#include "testing/classification_model_writer.h"

#include "core/detection/models/model_categories.pb.h"
#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "core/image_transformation/wavelets/wavelets.pb.h"

namespace velmorra {
namespace testing {

proto::Rect MessageRect(int32_t x, int32_t y, int32_t width, int32_t height) {
  proto::Rect rect;
  rect.mutable_top_left()->set_x_int(x);
  rect.mutable_top_left()->set_y_int(y);
  rect.mutable_size()->set_width_int(width);
  rect.mutable_size()->set_height_int(height);
  return rect;
}

// The input count comes from the locations alone, so the caller must give exactly one multiplier
// per location. The offset and step travel with the feature, in line with the meta data, which
// declares byte log-likelihoods and no tables.
FeatureDescription ClassifierFeature(const ClassifierFeatureSpec& spec) {
  const int32_t n = static_cast<int32_t>(spec.locations.size());
  FeatureDescription feature = IntegerTreeFeature(n, spec.tree);
  feature.local_indices = LocationArray(spec.locations);
  feature.magnitude_weights = FloatArray(spec.multipliers);
  feature.wavelet_origin = spec.anchor;
  feature.is_log_likelihood_in_feature = 1;
  feature.byte_to_float_offset = spec.leaf_offset;
  feature.byte_to_float_scale_factor = spec.leaf_step;
  return feature;
}

std::vector<uint32_t> GridLocations(int32_t count, uint32_t level) {
  std::vector<uint32_t> locations;
  // The subband changes fastest, then the column, then the row: i = 34 gives subband 2, cell 8,
  // column 1, row 2. After 4 * 8 * 8 = 256 locations the sequence repeats, so a larger count would
  // bring duplicates.
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t cell = static_cast<uint32_t>(i / 4);
    locations.push_back(PackLocation(static_cast<uint32_t>(i % 4),
                                     1 + cell % 8, 1 + (cell / 8) % 8,
                                     level));
  }
  return locations;
}

// With a single leaf the result is offset + step * code whatever the inputs are: code 3, offset -1
// and step 0.25 give -0.25. n must not be negative, since it is cast to an unsigned size.
FeatureDescription OneLeafFeature(int32_t n, uint32_t code, float offset,
                                  float step) {
  ClassifierFeatureSpec spec;
  spec.anchor = PackLocation(0, 0, 0, 1);
  spec.locations = GridLocations(n, 1);
  spec.multipliers.assign(static_cast<size_t>(n), 1.0f);
  spec.tree = LeafSpec(0, code);
  spec.leaf_offset = offset;
  spec.leaf_step = step;
  return ClassifierFeature(spec);
}

// A test compares the serialized form with a committed wire vector, so any changed value here
// needs a new vector.
proto::ClassificationModelMetaData ClassifierMetaData(
    const std::string& name) {
  proto::ClassificationModelMetaData meta;
  meta.set_name(name);
  meta.add_landmark_categories(proto::LEFT_EYE);
  meta.add_landmark_categories(proto::RIGHT_EYE);
  meta.add_landmark_weights(1.0f);
  meta.add_landmark_weights(1.0f);
  meta.set_input_to_reference_scale(1.0f);
  meta.set_object_scale_factor_multiplier(1.0f);
  *meta.mutable_pre_transform_classification_window() =
      MessageRect(0, 0, 40, 40);
  *meta.mutable_classification_window() = MessageRect(0, 0, 40, 40);
  proto::ProbabilityDensityFunction* pdf =
      meta.mutable_probability_density_function();
  pdf->set_min(-2.0f);
  pdf->set_increment(1.0f);
  // The samples sit at -2, -1, 0 and 1, matching the minimum and increment above. The first
  // probability rises from 0.1 to 0.4 while the second falls from 0.4 to 0.1.
  for (int i = 0; i < 4; ++i) {
    proto::ProbabilityDensityFunctionSample* sample = pdf->add_samples();
    sample->set_value(-2.0f + static_cast<float>(i));
    sample->set_probability1(0.1f * static_cast<float>(i + 1));
    sample->set_probability2(0.1f * static_cast<float>(4 - i));
  }
  meta.set_probability_density_function_prior(0.01f);
  meta.set_class1_prior(0.5f);
  proto::ClassificationStageModelMetaData* stage = meta.add_stages();
  stage->set_stage_num(1);
  stage->set_correction_method(proto::GLOBAL_CORRECTION_2);
  *stage->mutable_correction_mask() = MessageRect(0, 0, 40, 40);
  stage->set_wavelet_filter(proto::SYMMETRIC_4_4);
  stage->set_num_wavelet_levels(2);
  stage->set_heuristic_weight(1.0f);
  meta.set_is_byte_log_likelihood(true);
  meta.set_has_log_likelihood_tables(false);
  return meta;
}

ClassificationModelDescription ClassifierModel(
    const std::string& name, const std::vector<FeatureDescription>& features) {
  ClassificationModelDescription model;
  model.meta_data = ClassifierMetaData(name);
  // One stage, to match the single stage entry in the meta data.
  model.stages.resize(1);
  model.stages[0].features = features;
  return model;
}

Status ReadLaidClassificationModel(
    const ClassificationModelDescription& description,
    const std::string& group, const std::string& name,
    ClassificationModel* model) {
  MemoryModelFileAccess access("models");
  access.AddFile(access.ModelPath4("classification", group, name),
                 LayModelFile(description).bytes);
  return model->Read(access, "classification", group, name);
}

std::string StockClassifierFileBytes(const std::string& name) {
  // The two leaves decode to -1 + 0.25 * 3 = -0.25 and 0.5 + 0.125 * 5 = 1.125.
  return LayModelFile(ClassifierModel(
                          name, {OneLeafFeature(10, 3, -1.0f, 0.25f),
                                 OneLeafFeature(20, 5, 0.5f, 0.125f)}))
      .bytes;
}

}  // namespace testing
}  // namespace velmorra
