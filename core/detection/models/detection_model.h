// One trained detector ready for the pyramid search: the settings that the
// search builds its pyramid and wavelet transforms with, the scoring
// thresholds, and stages 1 to S of detection features.
//
// A model is read once (Read) and then only read from, by any number of
// threads. Copies share the model file's reader, and so the mapping that
// every feature's weights, indices, parameter blocks and tables point into,
// and the stage storage; all of it goes with the last copy. The detection
// model manager keeps one copy per model name.
#ifndef CORE_DETECTION_MODELS_DETECTION_MODEL_H_
#define CORE_DETECTION_MODELS_DETECTION_MODEL_H_

#include <cstdint>
#include <string>

#include "core/detection/models/detection_model_meta_data.pb.h"
#include "core/detection/models/detection_model_reader.h"
#include "core/general/io/model_file_access.h"
#include "core/general/io/reader.h"
#include "core/general/status.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"
#include "core/types/sparse_vector.h"

namespace velmorra {

class DetectionFeature;

// The records of a detection-model file as read, before the stages are
// built.
using RawDetectionModelRecords = RawDetectionModel<proto::DetectionModelMetaData>;

// Packed inputs a model may hold over all its stages: a later stage's table
// of w x h cells makes w x h features of all the raw feature's inputs.
constexpr int64_t kMaxModelInputs = int64_t{1} << 24;

// One stage of a model: its settings, copied from its StageMetaData by the
// stage-feature builders, and its features.
struct DetectionStage {
  int32_t stage_num = -1;
  bool is_normalized = false;
  int32_t normalization_method = 0;
  int32_t wavelet_sampling = 0;
  int32_t num_wavelet_levels = 0;
  float heuristic_threshold = 0.0f;
  float heuristic_weight = 1.0f;
  Rect classification_window;
  int32_t correction_method = 0;
  Rect correction_mask;
  float scale_to_negative_log_false_acceptance = 1.0f;
  float offset_to_negative_log_false_acceptance = 0.0f;
  float minimum_negative_log_false_acceptance = 0.0f;
  SharedArray<SharedPtr<DetectionFeature>> features;
};

struct DetectionModel {
  // Reads ModelPath4(kind, group, name) (kind "detection") and builds the
  // stages. 0, or the file read's status (1 for a missing file, 4 for a
  // damaged one) after an error line; 4 after one validation line naming
  // the model, stage, feature and rule (ValidateDetectionModel) and the
  // status line for a model whose values the search could not use. A
  // failed read leaves the model as it was, but for the reader, which may
  // hold the reader of the failed open.
  Status Read(const ModelFileAccess& access, const std::string& kind,
              const std::string& group, const std::string& model_name);

  // Stages 1 to S (S = the StageMetaData count) from the file's stage
  // blocks, each built with the model's union sampling of its kind.
  void BuildStages(const RawDetectionModelRecords& raw,
                   RangeArray<DetectionStage>* built_stages) const;

  // The settings of the model from its meta data as Read copies them: the
  // window (0 x 0 when the message has none), the filters, thresholds and
  // flags, colorspace and wavelet filter of the first stage and the four
  // union values. Name, reader and stages are left as they are.
  void CopySettings(const proto::DetectionModelMetaData& meta_data);

  SharedPtr<Reader> reader;
  std::string name;
  int32_t window_width = -1;
  int32_t window_height = -1;
  int32_t colorspace = 0;
  int32_t initial_low_pass_filter = 0;
  int32_t downsampling_low_pass_filter = 0;
  int32_t wavelet_filter = 0;
  float log_likelihood_threshold = 0.0f;
  float confidence_scale_factor = 1.0f;
  float positional_offset_x = 0.0f;
  float positional_offset_y = 0.0f;
  bool use_transform_to_negative_log_false_acceptance = false;
  bool is_first_pass_detector = false;
  // Whether the tables hold bytes (ByteDetectionFeature) or floats.
  bool is_byte_log_likelihood = false;
  // The first nonzero normalization_method over the stages, in order.
  int32_t union_normalization_method = 0;
  // The largest num_wavelet_levels over the stages.
  int32_t union_num_wavelet_levels = 0;
  // The largest wavelet_sampling over the plain stages.
  int32_t union_wavelet_sampling = 0;
  // The largest wavelet_sampling over the normalized stages.
  int32_t union_normalized_wavelet_sampling = 0;
  // Stages 1 to S; empty, range 0 to -1, before a read.
  RangeArray<DetectionStage> stages;
};

// The one load-time check of a model's values, made on the records before
// any stage is built, so that a model that loads never ends the process
// when it is searched. `model` holds the settings copied from the same
// meta data. Empty when the model is usable, else the first fault as
// "stage S feature F: rule" (stage from 1, feature from 0, each part only
// where it applies).
std::string DetectionModelFault(const RawDetectionModelRecords& raw,
                                const DetectionModel& model);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_DETECTION_MODEL_H_
