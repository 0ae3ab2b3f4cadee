// The pose model of a group of face detectors: the detectors it knows (their
// order indexes its tables), three regressions, the overlap, positional and
// scale-offset tables and two thresholds, taken from one PoseModelMetaData
// message file (no header) in the detectors' group directory.
//
// A model is read once by the detection model manager, which owns it; it
// never changes afterwards, so any thread may read it. Copies share the
// matrix and array storage.
#ifndef CORE_DETECTION_MODELS_POSE_MODEL_H_
#define CORE_DETECTION_MODELS_POSE_MODEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/general/io/model_file_access.h"
#include "core/general/status.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// One estimate (yaw or roll) as a clamped ratio of weighted sums of an
// input vector: `parameters` holds one weight per numerator index, then one
// per denominator index.
struct PoseRegression {
  SharedArray<int32_t> constant_indices;
  float default_value = 0.0f;
  float denominator_constant = 0.0f;
  SharedArray<int32_t> denominator_indices;
  float max_value = 0.0f;
  float min_value = 0.0f;
  SharedArray<int32_t> numerator_indices;
  SharedArray<float> parameters;
};

// One element of the positional-offset table.
struct PositionalOffset {
  float x = 0.0f;
  float y = 0.0f;
};

struct PoseModel {
  // The first detector named `detector_name` (same length, same bytes), or
  // -1 when none is.
  int32_t DetectorIndex(const std::string& detector_name) const;

  std::string name;
  // "<name>.<suffix>-wmd" of each DetectorName, in message order.
  std::vector<std::string> detector_names;
  Matrix<float> average_overlap_ratio;
  PoseRegression face_roll_regression;
  PoseRegression face_yaw_regression;
  PoseRegression landmark_yaw_regression;
  // Rows and columns of positional_offsets_x; element (r, c) pairs the x
  // and y tables' elements (r, c).
  Matrix<PositionalOffset> positional_offsets;
  Matrix<float> scale_offsets;
  float face_negative_log_false_acceptance_threshold = 0.0f;
  float landmark_negative_log_false_acceptance_threshold = 0.0f;
  bool use_negative_log_false_acceptance = false;
};

// Reads the message file ModelPath4(kind, group, name) into *model, named
// `name`. 4 when the file cannot be read or parsed, and 4 after one error
// line naming the model, the table and the rule when one of the four table
// messages is absent, lacks a width or height, has a negative one, holds
// fewer than height rows or a row of fewer than width values, or when
// positional_offsets_y is narrower or lower than positional_offsets_x.
// *model is untouched unless the result is 0.
Status ReadPoseModel(PoseModel* model, const ModelFileAccess& access,
                     const std::string& kind, const std::string& group,
                     const std::string& name);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_POSE_MODEL_H_
