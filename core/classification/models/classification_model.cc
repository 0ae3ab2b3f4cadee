/*
 * Loads one classifier from its model file and refuses it unless its numbers keep later array
 * accesses in range. Read hands the parsed meta-data to CopyMetaData, takes over the single
 * feature stage and then calls ScoringFault on the filled members. ScoringFault works from those
 * members alone, so it serves a model filled through the setters just as well. It checks window,
 * scales and landmark lists first, then transforms a dummy window and tests the feature positions
 * against the resulting subband bounds.
 */
#include "core/classification/models/classification_model.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "core/detection/models/detection_model_reader.h"
#include "core/general/logging.h"
#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/image_transformation/wavelets/wavelets.h"
#include "core/quantization/integer_tree_common/integer_tree.h"

namespace velmorra {
namespace {

constexpr int32_t kIntegerTreeMethod = 10;
// Caps the probe matrix in ScoringFault before it is allocated: 1024 x 1024 floats are 4 MiB of
// samples.
constexpr int64_t kMaxWindowSide = 1024;
// The patch extraction samples 4^n points per window pixel for a reduction
// by 2^n (n up to 8). A face of the detector's nominal size (scale 1) may
// be reduced at most this many times, so that a model alone cannot make a
// frame take 2^16 samples per pixel; faces larger in the frame cost more.
constexpr float kMaxNominalReduction = 16.0f;

Rect RectFromMessage(const proto::Rect& message) {
  return Rect{message.top_left().x_int(), message.top_left().y_int(),
              message.size().width_int(), message.size().height_int()};
}

// Both ranges are half open, so touching the outer end passes: first 10 and count 28 fit an outer
// range of 0 and 38. The 64-bit parameters keep sums of 32-bit coordinates from overflowing.
bool Inside(int64_t first, int64_t count, int64_t outer_first,
            int64_t outer_count) {
  return first >= outer_first && first + count <= outer_first + outer_count;
}

bool IsEvaluatedCount(uint64_t n) { return n == 10 || n == 20 || n == 35; }

}  // namespace

// In each region, row_shift + rows - 1 equals the case that selects it, for example 10 + 28 - 1 =
// 37, so the two must change together. The match is exact: 38 yields null. The result points at
// static storage and must not be freed.
const BrightnessRegion* BrightnessRegionForMaskBottom(int64_t bottom) {
  static const BrightnessRegion kRows20{0, 20, 32};
  static const BrightnessRegion kRows28{10, 28, 36};
  static const BrightnessRegion kRows40{0, 40, 40};
  switch (bottom) {
    case 19:
      return &kRows20;
    case 37:
      return &kRows28;
    case 39:
      return &kRows40;
    default:
      return nullptr;
  }
}

// Needs at least one entry in meta.stages, which Read checks beforehand. The lists are replaced,
// not appended to, and values are taken over unchecked; ScoringFault judges the ones it covers
// afterwards.
void ClassificationModel::CopyMetaData(
    const proto::ClassificationModelMetaData& meta) {
  positional_offset_ = FloatPoint{meta.positional_offset().x_float(),
                                  meta.positional_offset().y_float()};
  landmark_categories_.assign(meta.landmark_categories().begin(),
                              meta.landmark_categories().end());
  landmark_weights_.assign(meta.landmark_weights().begin(),
                           meta.landmark_weights().end());
  use_object_scale_factor_ = meta.use_object_scale_factor();
  object_scale_factor_multiplier_ = meta.object_scale_factor_multiplier();
  input_to_reference_scale_ = meta.input_to_reference_scale();
  pre_transform_classification_window_ =
      RectFromMessage(meta.pre_transform_classification_window());
  classification_window_ = RectFromMessage(meta.classification_window());
  probability_density_function_prior_ =
      meta.probability_density_function_prior();
  class1_prior_ = meta.class1_prior();
  use_linear_region_normalization_ = meta.use_linear_region_normalization();
  linear_region_min_ = meta.linear_region_min();
  linear_region_max_ = meta.linear_region_max();
  slope1_ = meta.slope1();
  slope2_ = meta.slope2();
  intercept1_ = meta.intercept1();
  intercept2_ = meta.intercept2();
  const proto::ClassificationStageModelMetaData& stage = meta.stages(0);
  correction_method_ = stage.correction_method();
  correction_mask_ = RectFromMessage(stage.correction_mask());
  color_model_ = stage.color_model();
  num_wavelet_levels_ = stage.num_wavelet_levels();
  wavelet_filter_ = stage.wavelet_filter();
  is_normalized_ = stage.is_normalized();
  normalization_method_ = stage.normalization_method();
  heuristic_weight_ = stage.heuristic_weight();
  probability_density_function_ = meta.probability_density_function();
}

// Reports the first fault found, so the order of checks counts: window size and level count are
// bounded before the probe is allocated and transformed, and the scale is known to be finite and
// positive before it limits the multiplier.
std::string ClassificationModel::ScoringFault() const {
  std::ostringstream fault;
  if (correction_method_ != proto::GLOBAL_CORRECTION_2) {
    fault << "correction_method " << correction_method_;
    return fault.str();
  }
  // Widened before adding so that extreme file values cannot overflow. A mask with y 10 and height
  // 28 gives 37, and so does y 0 with height 38. The default mask gives -2 and is refused.
  const int64_t bottom =
      int64_t{correction_mask_.y} + int64_t{correction_mask_.height} - 1;
  const BrightnessRegion* region = BrightnessRegionForMaskBottom(bottom);
  if (region == nullptr) {
    fault << "correction_mask bottom " << bottom;
    return fault.str();
  }
  const Rect& window = pre_transform_classification_window_;
  if (window.width < 1 || window.width > kMaxWindowSide || window.height < 1 ||
      window.height > kMaxWindowSide) {
    fault << "pre_transform_classification_window size " << window.width
          << "x" << window.height;
    return fault.str();
  }
  if (num_wavelet_levels_ != 2 && num_wavelet_levels_ != 3) {
    fault << "num_wavelet_levels " << num_wavelet_levels_;
    return fault.str();
  }
  // Only the origin of classification_window_ is used; the size comes from the region table. With
  // origin (0, 0) and mask bottom 37, the window must contain columns 0 to 35 and rows 10 to 37.
  const int64_t region_x = classification_window_.x;
  const int64_t region_y = int64_t{classification_window_.y} + region->row_shift;
  if (!Inside(region_x, region->columns, window.x, window.width) ||
      !Inside(region_y, region->rows, window.y, window.height)) {
    fault << "brightness region outside pre_transform_classification_window";
    return fault.str();
  }
  // Written as negated comparisons so that NaN, which fails both of them, is refused too. The
  // lower limit is 1/16 = 0.0625.
  if (!(input_to_reference_scale_ >= 1.0f / kMaxNominalReduction) ||
      !(input_to_reference_scale_ < std::numeric_limits<float>::infinity())) {
    fault << "input_to_reference_scale " << input_to_reference_scale_;
    return fault.str();
  }
  // Bounds the multiplier divided by the scale at 16: with a scale of 0.5 the multiplier may reach
  // 8. Zero is accepted, and NaN is refused as above.
  if (!(object_scale_factor_multiplier_ >= 0.0f) ||
      !(object_scale_factor_multiplier_ <=
        kMaxNominalReduction * input_to_reference_scale_)) {
    fault << "object_scale_factor_multiplier "
          << object_scale_factor_multiplier_;
    return fault.str();
  }
  if (landmark_categories_.size() < landmark_weights_.size()) {
    fault << "landmark_categories " << landmark_categories_.size()
          << " < landmark_weights " << landmark_weights_.size();
    return fault.str();
  }
  if (features_.size() == 0) return std::string();

  // The subband frames of the window, as the transform lays them out.
  Matrix<float> probe(window);
  // Row pointers are indexed by absolute column, hence the added window.x. The zeros give the
  // transform defined input; the checks below read only subband bounds, not values.
  for (int32_t r = window.y; r < window.y + window.height; ++r) {
    std::fill(probe.row(r) + window.x, probe.row(r) + window.x + window.width,
              0.0f);
  }
  WaveletTransform transform;
  transform.Compute(probe, wavelet_filter_, wavelets::CRITICAL_SAMPLING,
                    num_wavelet_levels_);

  for (uint64_t f = 0; f < features_.size(); ++f) {
    const RawDetectionFeature& feature = features_[f];
    fault << "feature " << f << ": ";
    if (feature.quantization_method() != kIntegerTreeMethod) {
      fault << "quantization_method " << feature.quantization_method();
      return fault.str();
    }
    const uint64_t n = feature.local_indices.size();
    if (!IsEvaluatedCount(n)) {
      fault << "local_indices count " << n;
      return fault.str();
    }
    if (feature.magnitude_weights.size() < n) {
      fault << "multipliers " << feature.magnitude_weights.size() << " < "
            << n;
      return fault.str();
    }
    const PackedWaveletLocation anchor = feature.wavelet_origin;
    const int32_t anchor_level = anchor.level();
    for (uint64_t j = 0; j < n; ++j) {
      const PackedWaveletLocation index = feature.local_index(j);
      const int32_t level = index.level();
      // Must come before the shift and the subband lookup: it keeps anchor_level - level from
      // going negative and level - 1 between 0 and num_wavelet_levels_ - 1.
      if (level < 1 || level > anchor_level ||
          anchor_level > num_wavelet_levels_) {
        fault << "local index " << j << " level " << level
              << " with anchor level " << anchor_level;
        return fault.str();
      }
      // One anchor-level step spans 2^(anchor_level - level) steps at the local level. With anchor
      // level 3, local level 1, anchor x 2 and index x 1, k is 4 and the column is 1 + 4 * 2 = 9.
      const int64_t k = int64_t{1} << (anchor_level - level);
      const int64_t column = index.x() + k * anchor.x();
      const int64_t row = index.y() + k * anchor.y();
      const Matrix<float>& subband =
          transform.subband(level - 1, index.subband());
      if (subband.empty() || column < subband.col_first() ||
          column > subband.col_last() || row < subband.row_first() ||
          row > subband.row_last()) {
        fault << "local index " << j << " at column " << column << ", row "
              << row << " outside its subband";
        return fault.str();
      }
    }
    // The reader validated the block and tree for the local-index count.
    if (feature.integer_tree_parameters.num_variables < 1 ||
        IntegerTreeParametersFault(feature.integer_tree_parameters,
                                   static_cast<int64_t>(n),
                                   nullptr) != nullptr) {
      fault << "integer tree parameters";
      return fault.str();
    }
    // Drops the prefix of a feature that passed; otherwise a fault in feature 1 would read
    // "feature 0: feature 1: ".
    fault.str(std::string());
  }
  return std::string();
}

Status ClassificationModel::Read(const ModelFileAccess& access,
                                 const std::string& kind,
                                 const std::string& group,
                                 const std::string& name) {
  const std::string path = access.ModelPath4(kind, group, name);
  RawClassificationModel raw;
  const Status status = ReadDetectionModelFile(&reader_, &access, path, &raw);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  name_ = name;
  if (raw.meta_data.stages_size() != 1) {
    LOG(ERROR) << "Expected one stage of meta-data, found "
               << raw.meta_data.stages_size();
    return kReadError;
  }
  CopyMetaData(raw.meta_data);
  if (raw.stages.size() != 1) {
    LOG(ERROR) << "Expected one stage of features, found "
               << raw.stages.size();
    return kReadError;
  }
  features_ = raw.stages[0];
  const std::string fault = ScoringFault();
  if (!fault.empty()) {
    LOG(ERROR) << "Invalid classification model " << name << ": " << fault;
    return kReadError;
  }
  return kNoError;
}

}  // namespace velmorra
