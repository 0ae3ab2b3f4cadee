// One two-class face-attribute classifier read from the models directory:
// which landmarks locate the face, the window it is warped into, the
// lighting and wavelet settings, one stage of integer-tree features and the
// calibration of the summed score into a probability.
//
// A model is copyable; copies share the file mapping and the feature array.
// Read validates everything the classifier later indexes, so a model that
// loads can be scored without any check reachable from file data.
#ifndef CORE_CLASSIFICATION_MODELS_CLASSIFICATION_MODEL_H_
#define CORE_CLASSIFICATION_MODELS_CLASSIFICATION_MODEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/classification/models/classification_model_meta_data.pb.h"
#include "core/detection/models/raw_detection_feature.h"
#include "core/general/io/model_file_access.h"
#include "core/general/io/reader.h"
#include "core/general/status.h"
#include "core/types/geometry/polygon.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// The brightness region of the rectified face that the gain is taken from,
// chosen by the last row of the correction mask: columns from the
// classification window's x, rows from its y plus row_shift. Null for a
// last row that chooses none.
struct BrightnessRegion {
  int32_t row_shift;
  int32_t rows;
  int32_t columns;
};
const BrightnessRegion* BrightnessRegionForMaskBottom(int64_t bottom);

class ClassificationModel {
 public:
  ClassificationModel() = default;

  // Reads "<models dir>/<kind>/<group>/<name>.bin" into this model. 0; the
  // file reader's status (1 for a missing file, 4 for a bad one) after its
  // status text; 4 after "Expected one stage of meta-data, found " or
  // "Expected one stage of features, found " and the count; 4 after a line
  // "Invalid classification model <name>: " and the fault for a model the
  // classifier could not score within its arrays. After a failure the
  // model is to be dropped.
  Status Read(const ModelFileAccess& access, const std::string& kind,
              const std::string& group, const std::string& name);

  const SharedPtr<Reader>& reader() const { return reader_; }
  const std::string& name() const { return name_; }
  const FloatPoint& positional_offset() const { return positional_offset_; }
  const std::vector<int32_t>& landmark_categories() const {
    return landmark_categories_;
  }
  const std::vector<float>& landmark_weights() const {
    return landmark_weights_;
  }
  bool use_object_scale_factor() const { return use_object_scale_factor_; }
  float object_scale_factor_multiplier() const {
    return object_scale_factor_multiplier_;
  }
  float input_to_reference_scale() const { return input_to_reference_scale_; }
  const Rect& pre_transform_classification_window() const {
    return pre_transform_classification_window_;
  }
  const Rect& classification_window() const { return classification_window_; }
  float probability_density_function_prior() const {
    return probability_density_function_prior_;
  }
  float class1_prior() const { return class1_prior_; }
  bool use_linear_region_normalization() const {
    return use_linear_region_normalization_;
  }
  float linear_region_min() const { return linear_region_min_; }
  float linear_region_max() const { return linear_region_max_; }
  float slope1() const { return slope1_; }
  float slope2() const { return slope2_; }
  float intercept1() const { return intercept1_; }
  float intercept2() const { return intercept2_; }
  int32_t correction_method() const { return correction_method_; }
  const Rect& correction_mask() const { return correction_mask_; }
  int32_t color_model() const { return color_model_; }
  int32_t num_wavelet_levels() const { return num_wavelet_levels_; }
  int32_t wavelet_filter() const { return wavelet_filter_; }
  bool is_normalized() const { return is_normalized_; }
  int32_t normalization_method() const { return normalization_method_; }
  float heuristic_weight() const { return heuristic_weight_; }
  const proto::ProbabilityDensityFunction& probability_density_function()
      const {
    return probability_density_function_;
  }
  const SharedArray<RawDetectionFeature>& features() const {
    return features_;
  }

  // Setters for models built in code (tests, benchmarks); Read fills the
  // same fields from a file.
  void set_name(const std::string& name) { name_ = name; }
  void set_positional_offset(const FloatPoint& p) { positional_offset_ = p; }
  void set_landmarks(const std::vector<int32_t>& categories,
                     const std::vector<float>& weights) {
    landmark_categories_ = categories;
    landmark_weights_ = weights;
  }
  void set_use_object_scale_factor(bool v) { use_object_scale_factor_ = v; }
  void set_object_scale_factor_multiplier(float v) {
    object_scale_factor_multiplier_ = v;
  }
  void set_input_to_reference_scale(float v) { input_to_reference_scale_ = v; }
  void set_pre_transform_classification_window(const Rect& r) {
    pre_transform_classification_window_ = r;
  }
  void set_classification_window(const Rect& r) { classification_window_ = r; }
  void set_correction_method(int32_t v) { correction_method_ = v; }
  void set_correction_mask(const Rect& r) { correction_mask_ = r; }
  void set_num_wavelet_levels(int32_t v) { num_wavelet_levels_ = v; }
  void set_wavelet_filter(int32_t v) { wavelet_filter_ = v; }
  void set_features(const SharedArray<RawDetectionFeature>& features) {
    features_ = features;
  }

  // Why the classifier could not score this model within its arrays, or
  // empty when it can. Read refuses a model with a fault.
  std::string ScoringFault() const;

 private:
  void CopyMetaData(const proto::ClassificationModelMetaData& meta_data);

  SharedPtr<Reader> reader_;
  std::string name_;
  FloatPoint positional_offset_{0.0f, 0.0f};
  std::vector<int32_t> landmark_categories_;
  std::vector<float> landmark_weights_;
  bool use_object_scale_factor_ = false;
  float object_scale_factor_multiplier_ = 0.0f;
  float input_to_reference_scale_ = 0.0f;
  Rect pre_transform_classification_window_{0, 0, -1, -1};
  Rect classification_window_{0, 0, -1, -1};
  float probability_density_function_prior_ = 0.0f;
  float class1_prior_ = 0.0f;
  bool use_linear_region_normalization_ = false;
  float linear_region_min_ = 0.0f;
  float linear_region_max_ = 0.0f;
  float slope1_ = 0.0f;
  float slope2_ = 0.0f;
  float intercept1_ = 0.0f;
  float intercept2_ = 0.0f;
  int32_t correction_method_ = 0;
  Rect correction_mask_{0, 0, -1, -1};
  int32_t color_model_ = 0;
  int32_t num_wavelet_levels_ = 0;
  int32_t wavelet_filter_ = 0;
  bool is_normalized_ = false;
  int32_t normalization_method_ = 0;
  float heuristic_weight_ = 0.0f;
  proto::ProbabilityDensityFunction probability_density_function_;
  SharedArray<RawDetectionFeature> features_;
};

}  // namespace velmorra

#endif  // CORE_CLASSIFICATION_MODELS_CLASSIFICATION_MODEL_H_
