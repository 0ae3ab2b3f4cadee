/*
 * Turns a detection-model file into a DetectionModel that the search can use, or refuses it with a
 * named fault. Read takes the raw records from the file, copies their settings onto a copy of the
 * model, checks records and settings together, builds stages 1 to S and then assigns the copy over
 * the model. The order matters: the union samplings come out of the settings step, and both the
 * check and the stage building take them as input. A refused model therefore costs no stage
 * building and leaves the earlier settings and stages in place.
 */
#include "core/detection/models/detection_model.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/detection/models/byte_detection_feature.h"
#include "core/detection/models/detection_feature.h"
#include "core/detection/models/feature_evaluation_rules.h"
#include "core/detection/models/float_detection_feature.h"
#include "core/detection/models/stage_features.h"
#include "core/general/logging.h"
#include "core/image_transformation/wavelets/wavelets.pb.h"
#include "core/types/geometry/rect_from_proto.h"

namespace velmorra {
namespace {

constexpr int32_t kLowSubband = 3;  // LL, in the order HH, HL, LH, LL

// Puts the place of a fault in front of its rule. Stages come in from 0 and are printed from 1,
// features are printed as they come, and a negative number leaves its part out: Place(1, 4, "x")
// gives "stage 2 feature 4: x", and Place(0, -1, "no feature") gives "stage 1: no feature".
std::string Place(int64_t stage, int64_t feature, const std::string& rule) {
  std::ostringstream text;
  if (stage >= 0) text << "stage " << stage + 1;
  if (stage >= 0 && feature >= 0) text << " ";
  if (feature >= 0) text << "feature " << feature;
  if (stage >= 0 || feature >= 0) text << ": ";
  text << rule;
  return text.str();
}

bool FitsInt32(int64_t value) {
  return value >= INT32_MIN && value <= INT32_MAX;
}

// The rules one raw feature of stage `stage` (0-based) must keep. `first`
// for a stage numbered 1, which keeps its whole table.
std::string FeatureFault(const RawDetectionFeature& feature,
                         const Rect& table_bounds, bool first,
                         bool normalized, bool three_plain_levels,
                         int64_t* inputs) {
  // The table cells the feature's copies stand for: the shifts' one cell,
  // the whole grid in a first stage, each cell in a later one.
  int64_t x_first = table_bounds.x;
  int64_t y_first = table_bounds.y;
  // Widened before the addition, so that an offset near the 32-bit limit cannot overflow. The last
  // cell is inclusive: x 2 and width 3 end at 4.
  int64_t x_last = int64_t{table_bounds.x} + table_bounds.width - 1;
  int64_t y_last = int64_t{table_bounds.y} + table_bounds.height - 1;
  // How often the raw feature's inputs count towards the model's total. A 4 x 3 table with 10
  // inputs counts 120 in a later stage and 10 in the first.
  int64_t copies = first ? 1 : int64_t{table_bounds.width} * table_bounds.height;
  if (feature.is_log_likelihood_in_feature) {
    // The shifts name a single cell, j being its column and i its row, so the range shrinks to
    // that cell and the inputs count once whatever the table's size.
    x_first = x_last = feature.log_likelihood_shift_j;
    y_first = y_last = feature.log_likelihood_shift_i;
    copies = 1;
  } else if (first && (table_bounds.x != 0 || table_bounds.y != 0) &&
             (table_bounds.width != 1 || table_bounds.height != 1)) {
    // A first-stage table of one cell may lie anywhere, while one of several cells has to start at
    // (0, 0).
    return "a first-stage table of several cells not at (0, 0)";
  }
  // A first stage's feature is not copied per cell, so just the first cell's offset is tested
  // below.
  if (first) x_last = x_first, y_last = y_first;
  // Where the lighting half is decided: offset plus centre offset.
  if (!FitsInt32(x_first + feature.wavelet_center_offset_x) ||
      !FitsInt32(x_last + feature.wavelet_center_offset_x) ||
      !FitsInt32(y_first + feature.wavelet_center_offset_y) ||
      !FitsInt32(y_last + feature.wavelet_center_offset_y)) {
    // Testing both ends is enough, since the cells between them give sums between the two. With
    // x_last 1 and a centre offset of 2147483647 the sum is 2147483648, one too many.
    return "a table offset plus centre offset beyond 32 bits";
  }
  const uint64_t m = feature.local_indices.size();
  for (uint64_t i = 0; i < m; ++i) {
    const PackedWaveletLocation location = feature.local_index(i);
    const int32_t level = location.level();
    // Stays null for an input that breaks no rule. The branches are tried in order, so an input
    // gets one fault at most.
    const char* fault = nullptr;
    if (level == 0) {
      fault = "of level 0";
    } else if (normalized && level == 3) {
      fault = "of level 3 in a normalized stage";
    } else if (normalized && level == 1 && location.subband() == kLowSubband) {
      fault = "of level-1 LL in a normalized stage";
    } else if (!normalized && level == 3 && !three_plain_levels) {
      // A plain stage may read level 3 just when the model's plain transform is critically sampled
      // with three levels, which the caller works out once for all features.
      fault = "of level 3 without critical sampling of three levels";
    }
    // The first bad input ends the check, before the feature's inputs are added to the total.
    if (fault != nullptr) {
      std::ostringstream text;
      text << "input " << i << " " << fault;
      return text.str();
    }
  }
  *inputs += copies * static_cast<int64_t>(m);
  return std::string();
}

}  // namespace

// Copies the settings of one stage and leaves its features alone, so it can run before or after
// they are set.
void FillStageFromMetaData(const proto::StageMetaData& meta,
                           DetectionStage* stage) {
  stage->stage_num = meta.stage_num();
  stage->is_normalized = meta.is_normalized();
  stage->normalization_method = meta.normalization_method();
  stage->wavelet_sampling = meta.wavelet_sampling();
  stage->num_wavelet_levels = meta.num_wavelet_levels();
  stage->heuristic_threshold = meta.heuristic_threshold();
  stage->heuristic_weight = meta.heuristic_weight();
  stage->classification_window = RectFromProto(meta.classification_window());
  stage->correction_method = meta.correction_method();
  stage->correction_mask = RectFromProto(meta.correction_mask());
  stage->scale_to_negative_log_false_acceptance =
      meta.scale_to_negative_log_false_acceptance();
  stage->offset_to_negative_log_false_acceptance =
      meta.offset_to_negative_log_false_acceptance();
  stage->minimum_negative_log_false_acceptance =
      meta.minimum_negative_log_false_acceptance();
}

void DetectionModel::CopySettings(const proto::DetectionModelMetaData& meta) {
  window_width = meta.default_classification_window().size().width_int();
  window_height = meta.default_classification_window().size().height_int();
  initial_low_pass_filter = meta.initial_low_pass_filter();
  downsampling_low_pass_filter = meta.downsampling_low_pass_filter();
  log_likelihood_threshold = meta.log_likelihood_threshold();
  confidence_scale_factor = meta.confidence_scale_factor();
  positional_offset_x = meta.positional_offset().x_float();
  positional_offset_y = meta.positional_offset().y_float();
  use_transform_to_negative_log_false_acceptance =
      meta.use_transform_to_negative_log_false_acceptance();
  is_first_pass_detector = meta.is_first_pass_detector();
  is_byte_log_likelihood = meta.is_byte_log_likelihood();
  // Read calls this on a copy of the current model, which may hold an earlier file's values.
  // Without the reset the maxima below could keep a larger old value, and the first nonzero method
  // would stay the old one.
  union_normalization_method = 0;
  union_num_wavelet_levels = 0;
  union_wavelet_sampling = 0;
  union_normalized_wavelet_sampling = 0;
  // Colorspace and wavelet filter keep their former values here. DetectionModelFault refuses such
  // a model as its first rule.
  if (meta.stages_size() == 0) return;
  colorspace = meta.stages(0).color_model();
  wavelet_filter = meta.stages(0).wavelet_filter();
  for (const proto::StageMetaData& stage : meta.stages()) {
    // Zero counts as not set: methods 0, 2, 1 over three stages give 2.
    if (union_normalization_method == 0) {
      union_normalization_method = stage.normalization_method();
    }
  }
  for (const proto::StageMetaData& stage : meta.stages()) {
    union_num_wavelet_levels =
        std::max(union_num_wavelet_levels, stage.num_wavelet_levels());
  }
  for (const proto::StageMetaData& stage : meta.stages()) {
    // Stays 0 when no stage is plain, which DetectionModelFault then refuses.
    if (!stage.is_normalized()) {
      union_wavelet_sampling =
          std::max<int32_t>(union_wavelet_sampling, stage.wavelet_sampling());
    }
  }
  for (const proto::StageMetaData& stage : meta.stages()) {
    if (stage.is_normalized()) {
      union_normalized_wavelet_sampling = std::max<int32_t>(
          union_normalized_wavelet_sampling, stage.wavelet_sampling());
    }
  }
}

std::string DetectionModelFault(const RawDetectionModelRecords& raw,
                                const DetectionModel& model) {
  const proto::DetectionModelMetaData& meta = raw.meta_data;
  const int64_t stage_count = meta.stages_size();
  // Shared by all the messages below, which works because each branch that writes to it returns at
  // once.
  std::ostringstream text;
  if (stage_count == 0) return "no stage";
  // The loop below indexes the stage blocks by the meta data's stage numbers, so the two counts
  // have to agree first.
  if (static_cast<int64_t>(raw.stages.size()) != stage_count) {
    text << raw.stages.size() << " stage blocks for " << stage_count
         << " stages";
    return text.str();
  }
  // The response map check at the end reads feature 0 of this stage without a further test.
  if (raw.stages[0].size() == 0) return Place(0, -1, "no feature");
  if (!meta.has_log_likelihood_tables()) {
    return "no has_log_likelihood_tables";
  }
  // The first level transform of every search: its wavelet and normalized
  // wavelet transforms take these values.
  if (model.union_wavelet_sampling == 0) return "union_wavelet_sampling 0";
  // With no normalized stage the union is 0 and fails here too, so a usable model has at least one
  // normalized stage.
  if (model.union_normalized_wavelet_sampling != proto::CRITICAL_SAMPLING) {
    text << "union_normalized_wavelet_sampling "
         << model.union_normalized_wavelet_sampling << ", not 1";
    return text.str();
  }
  if (model.union_normalization_method != 1 &&
      model.union_normalization_method != 2) {
    text << "union_normalization_method " << model.union_normalization_method;
    return text.str();
  }
  if (model.wavelet_filter != proto::SYMMETRIC_4_4) {
    text << "wavelet_filter " << model.wavelet_filter
         << ", not SYMMETRIC_4_4";
    return text.str();
  }
  // Just critical sampling limits the number of levels here.
  if (model.union_wavelet_sampling == proto::CRITICAL_SAMPLING &&
      model.union_num_wavelet_levels != 2 &&
      model.union_num_wavelet_levels != 3) {
    text << "critical sampling of " << model.union_num_wavelet_levels
         << " levels";
    return text.str();
  }
  if (model.window_width < 1 || model.window_height < 1) {
    text << "window " << model.window_width << " x " << model.window_height;
    return text.str();
  }
  // NaN compares unequal to 0, so it is isfinite that catches it, along with the infinities.
  if (model.confidence_scale_factor == 0.0f ||
      !std::isfinite(model.confidence_scale_factor)) {
    text << "confidence_scale_factor " << model.confidence_scale_factor;
    return text.str();
  }

  const bool three_plain_levels =
      model.union_wavelet_sampling == proto::CRITICAL_SAMPLING &&
      model.union_num_wavelet_levels == 3;
  // The first stage's scan places candidates on the grid of sampling 1.
  int32_t previous_sampling = proto::CRITICAL_SAMPLING;
  // Running total over all stages, raised by FeatureFault for each feature that passes.
  int64_t inputs = 0;
  for (int64_t s = 0; s < stage_count; ++s) {
    const proto::StageMetaData& stage = meta.stages(static_cast<int>(s));
    if (stage.stage_num() != s + 1) {
      text << "stage_num " << stage.stage_num();
      return Place(s, -1, text.str());
    }
    if (stage.correction_method() < 0 || stage.correction_method() > 3) {
      text << "correction_method " << stage.correction_method();
      return Place(s, -1, text.str());
    }
    // From the second stage on, the sampling may stay or rise by one: 1, 2, 2, 3 passes, while 1,
    // 3 and 2, 1 do not. As normalized stages are held to sampling 1 above, none of them can
    // follow a later plain stage of sampling 2 or 3.
    if (s > 0) {
      const int32_t sampling = stage.wavelet_sampling();
      if (sampling < 1 || sampling > 3 ||
          (sampling != previous_sampling &&
           sampling != previous_sampling + 1)) {
        text << "wavelet_sampling " << sampling << " after "
             << previous_sampling;
        return Place(s, -1, text.str());
      }
      previous_sampling = sampling;
    }
    const SharedArray<RawDetectionFeature>& features =
        raw.stages[static_cast<uint64_t>(s)];
    for (uint64_t i = 0; i < features.size(); ++i) {
      // The meta data's flag decides which of the two table arrays is read; FeatureFault needs no
      // more than the bounds, so it serves both kinds.
      Rect bounds{0, 0, 0, 0};
      if (meta.is_byte_log_likelihood()) {
        bounds = TableBounds(raw.byte_tables[static_cast<uint64_t>(s)][i]);
      } else {
        bounds = TableBounds(raw.float_tables[static_cast<uint64_t>(s)][i]);
      }
      std::string fault =
          FeatureFault(features[i], bounds, s == 0, stage.is_normalized(),
                       three_plain_levels, &inputs);
      // What the candidate evaluation reads of every later feature.
      const int32_t using_sampling =
          stage.is_normalized() ? model.union_normalized_wavelet_sampling
                                : model.union_wavelet_sampling;
      // These checks run after FeatureFault has passed the feature, and skip the first stage,
      // whose feature 0 is tested after the loop.
      if (fault.empty() && s > 0 && meta.is_byte_log_likelihood()) {
        // The third argument is 2, 1 or 0 for samplings 1, 2 or 3; the range test above keeps it
        // from going negative.
        fault = LaterByteFeatureFault(
            features[i], raw.byte_tables[static_cast<uint64_t>(s)][i],
            3 - stage.wavelet_sampling(), using_sampling);
      } else if (fault.empty() && s > 0) {
        fault = LaterFloatFeatureFault(
            features[i], raw.float_tables[static_cast<uint64_t>(s)][i],
            3 - stage.wavelet_sampling(), using_sampling);
      }
      if (!fault.empty()) return Place(s, static_cast<int64_t>(i), fault);
      // A total equal to the limit passes. One later feature with 1024 inputs and a 128 x 128
      // table reaches exactly 16777216, and a single input more is refused, before any memory is
      // taken for the copies.
      if (inputs > kMaxModelInputs) {
        text << "more than " << kMaxModelInputs << " packed inputs";
        return Place(s, static_cast<int64_t>(i), text.str());
      }
    }
  }
  // The response map of the first feature, once the model's other rules
  // hold (they name the more basic fault).
  const proto::StageMetaData& first = meta.stages(0);
  const Rect first_bounds =
      meta.is_byte_log_likelihood() ? TableBounds(raw.byte_tables[0][0])
                                    : TableBounds(raw.float_tables[0][0]);
  const int64_t covered =
      meta.is_byte_log_likelihood()
          ? CodesCoveredByEveryCell(raw.byte_tables[0][0].cells)
          : CodesCoveredByEveryCell(raw.float_tables[0][0].cells);
  const std::string fault = ResponseMapFeatureFault(
      raw.stages[0][0], first_bounds, covered,
      first.is_normalized() ? model.union_normalized_wavelet_sampling
                            : model.union_wavelet_sampling);
  if (!fault.empty()) return Place(0, 0, fault);
  return std::string();
}

void DetectionModel::BuildStages(const RawDetectionModelRecords& raw,
                                 RangeArray<DetectionStage>* built) const {
  const proto::DetectionModelMetaData& meta = raw.meta_data;
  const int32_t stage_count = meta.stages_size();
  // Stages are indexed from 1, so block s of the file becomes stage s + 1.
  built->Allocate(IndexRange{1, stage_count});
  // Keeps the loop inside both arrays if the counts differ. After DetectionModelFault they are
  // equal and every stage gets built.
  const uint64_t file_stages =
      std::min<uint64_t>(raw.stages.size(), static_cast<uint64_t>(stage_count));
  for (uint64_t s = 0; s < file_stages; ++s) {
    const proto::StageMetaData& stage_meta = meta.stages(static_cast<int>(s));
    // The builders get the model's union sampling, not the stage's own: a plain stage of sampling
    // 1 in a model that also has a plain stage of sampling 2 is built with 2.
    const int32_t sampling = stage_meta.is_normalized()
                                 ? union_normalized_wavelet_sampling
                                 : union_wavelet_sampling;
    DetectionStage* stage = &(*built)[static_cast<int32_t>(s) + 1];
    if (meta.is_byte_log_likelihood()) {
      BuildByteStageFeatures(stage, stage_meta, raw.stages[s],
                             raw.byte_tables[s], sampling);
    } else {
      BuildFloatStageFeatures(stage, stage_meta, raw.stages[s],
                              raw.float_tables[s], sampling);
    }
  }
}

Status DetectionModel::Read(const ModelFileAccess& access,
                            const std::string& kind, const std::string& group,
                            const std::string& model_name) {
  const std::string path = access.ModelPath4(kind, group, model_name);
  RawDetectionModelRecords raw;
  const Status status = ReadDetectionModelFile(&reader, &access, path, &raw);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  // Copied after the file read so that the copy holds the reader just opened, which keeps the
  // mapping behind the features alive.
  DetectionModel read = *this;
  read.CopySettings(raw.meta_data);
  // Has to come after CopySettings, whose union values it tests, and before BuildStages, which
  // repeats none of these tests.
  const std::string fault = DetectionModelFault(raw, read);
  if (!fault.empty()) {
    LOG(ERROR) << "Invalid detection model " << model_name << ": " << fault;
    LOG(ERROR) << ErrorCodeToString(kReadError);
    return kReadError;
  }
  // The manager finds a cached model by this name, so it is set on the copy that replaces the
  // model.
  read.name = model_name;
  read.BuildStages(raw, &read.stages);
  *this = read;
  return kNoError;
}

}  // namespace velmorra
