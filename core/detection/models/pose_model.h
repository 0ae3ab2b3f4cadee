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

// Detector names have a fixed layout: "head-", the yaw tag, "-yi45-p0-pi45-",
// the roll tag, and more. The yaw tags name the five yaw sectors: "yn90" 0
// (about -90 degrees), "yn45" 1, "y0" 2 (frontal), "yp45" 3, "yp90" 4. A
// name is read only as far as it reaches, so a short name has no tag.

// The yaw sector of a detector name, or -1 when it carries no yaw tag.
int32_t DetectorNameYawSector(const std::string& name);

// Whether the detector of `sector` is upright: its roll tag "r0" at
// position 21 for the frontal sector, 23 for the others (whose yaw tags
// are two characters longer).
bool DetectorNameIsUpright(const std::string& name, int32_t sector);

// The sectors of a pose model's detectors: the sector of each detector
// (-1 without a yaw tag), per sector its upright detector (the last one in
// name order; -1 when there is none) and the frontal upright detector
// (-1 when there is none).
struct PoseModelSectors {
  std::vector<int32_t> detector_yaw_sector;
  int32_t yaw_sector_to_index[5] = {-1, -1, -1, -1, -1};
  int32_t frontal_upright_index = -1;
};
PoseModelSectors SectorsOfPoseModel(const PoseModel& model);

// Roll models hold frontal detectors only; yaw models an upright detector
// in every sector. Pose determination knows no other models.
enum class PoseModelKind { kRoll, kYaw, kUnknown };
PoseModelKind PoseModelKindOf(const std::string& name);

// Empty when `model` can group the detections of a face job whose models
// are `job_model_names`, else the first fault, naming the rule. Pose
// determination reads these without a check on every frame: the detector
// names are the job's model names in order and each has a yaw tag and an
// upright detector in its sector; the sectors suit the model's kind; the
// offset tables cover every pair of detectors, and the offsets of each
// detector towards the frontal upright one and towards its sector's upright
// one are finite, with scale offsets above 0.
std::string FaceJobPoseModelFault(
    const PoseModel& model, const std::vector<std::string>& job_model_names);

// Reads the message file ModelPath4(kind, group, name) into *model, named
// `name`. 4 when the file cannot be read or parsed, and 4 after one error
// line naming the model, the table and the rule when one of the four table
// messages is absent, lacks a width or height, has a negative one, holds
// fewer than height rows or a row of fewer than width values, or when
// positional_offsets_y is narrower or lower than positional_offsets_x, or
// when a regression has an index outside its input vector (the detectors
// for the face yaw and roll regressions, the five yaw sectors for the
// landmark-yaw one) or fewer parameters than numerator and denominator
// indices.
// *model is untouched unless the result is 0.
Status ReadPoseModel(PoseModel* model, const ModelFileAccess& access,
                     const std::string& kind, const std::string& group,
                     const std::string& name);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_POSE_MODEL_H_
