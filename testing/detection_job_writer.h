// Pose-model and landmark-group files for tests, fuzz targets and
// benchmarks. No gtest: failures to write are fatal checks.
//
// Tables are given as nested lists, one inner list per row; a description
// is turned into its message first, so that a test can put one field off a
// valid message before writing it.
#ifndef TESTING_DETECTION_JOB_WRITER_H_
#define TESTING_DETECTION_JOB_WRITER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/detection/models/landmark_group_meta_data.pb.h"
#include "core/detection/models/pose_model_meta_data.pb.h"
#include "core/general/io/model_file_access.h"
#include "core/types/matrix.pb.h"
#include "testing/detection_model_writer.h"

namespace velmorra {
namespace testing {

using MatrixRows = std::vector<std::vector<float>>;

// width = the first row's length (0 without rows), height = the number of
// rows, the values as float_value.
proto::Matrix MatrixMessage(const MatrixRows& rows);

struct RegressionDescription {
  std::vector<int32_t> constant_indices;
  float default_value = 0.0f;
  float denominator_constant = 0.0f;
  std::vector<int32_t> denominator_indices;
  float max_value = 0.0f;
  float min_value = 0.0f;
  std::vector<int32_t> numerator_indices;
  std::vector<float> parameters;
};

struct DetectorNameDescription {
  std::string name;
  std::string suffix;
};

struct PoseModelDescription {
  std::vector<DetectorNameDescription> detectors;
  MatrixRows average_overlap_ratio = {{1.0f}};
  RegressionDescription face_roll_regression;
  RegressionDescription face_yaw_regression;
  RegressionDescription landmark_yaw_regression;
  MatrixRows positional_offsets_x = {{0.0f}};
  MatrixRows positional_offsets_y = {{0.0f}};
  MatrixRows scale_offsets = {{0.0f}};
  float face_negative_log_false_acceptance_threshold = 0.0f;
  float landmark_negative_log_false_acceptance_threshold = 0.0f;
  bool use_negative_log_false_acceptance = false;
};

proto::PoseModelMetaData PoseModelMessage(
    const PoseModelDescription& description);

// A valid pose model whose detectors are the face models it serves (the
// models of job 2, 3, 7 or 8 for "pose-y-r.5", "pose-r.1", "pose-y-r.8.1"
// and "pose-r.8.1"; each name split at its last "." into name and suffix,
// "-wmd" dropped), with n-by-n offset tables (positions 0, scales 1) and a
// one-by-n overlap table for the n detectors.
PoseModelDescription StockPoseModel(const std::string& pose_model_name);

struct ExtentDescription {
  int32_t yaw_sector = 2;
  float min_x = 0.0f;
  float min_y = 0.0f;
  float max_x = 9.0f;
  float max_y = 9.0f;
  float min_scale_factor = 0.5f;
  float max_scale_factor = 2.0f;
};

struct LandmarkGroupDescription {
  std::string group_name;
  std::vector<int32_t> num_landmarks_per_yaw_sector = {0, 0, 0, 0, 0};
  int32_t num_models_per_landmark = 1;
  std::vector<ExtentDescription> extents;
};

proto::LandmarkGroupMetaData LandmarkGroupMessage(
    const LandmarkGroupDescription& description);

// The valid landmark group of a landmark job's group directory, which the
// jobs of that group share (9 and 10; 12 to 15): one model per landmark,
// the landmarks of the group's all-yaw job (9 or 12) in the sectors that
// their models' yaw tags name, one extent per landmark. The frontal-only
// jobs trim it to their own models.
LandmarkGroupDescription StockLandmarkGroup(int32_t job);

// A landmark centre relative to the face centre at face scale 1.
struct FrontalLandmark {
  float x;
  float y;
};

// The landmark group of a frontal landmark job's directory with only the
// frontal landmarks `landmarks` (counts {0, 0, n, 0, 0}, one model each):
// extent k spans `half_size` either side of landmarks[k] in both
// directions, at landmark scales `min_scale_factor` to `max_scale_factor`
// of the face's.
LandmarkGroupDescription FrontalLandmarkGroup(
    int32_t job, const std::vector<FrontalLandmark>& landmarks,
    float half_size, float min_scale_factor, float max_scale_factor);

// The pose model `name` where the manager looks for it under `models_dir`.
void WritePoseModelFile(const std::string& models_dir, const std::string& name,
                        const proto::PoseModelMetaData& message);
// The landmark-group meta data of `job` where the manager looks for it.
void WriteLandmarkGroupFile(const std::string& models_dir, int32_t job,
                            const proto::LandmarkGroupMetaData& message);

// The stock detection model of a job's models: the writer kit's stock byte
// model for the tree jobs (7, 8, 12 to 15), its stock float model for the
// others, with the inputs of normalized stages kept to what a normalized
// transform holds (a level-3 input reads level 2, a level-1 LL input the
// level-1 LH band), so that the model loads.
DetectionModelDescription StockJobModel(int32_t job);

// What WriteJobModelFiles writes for a job; anything not given is stock.
struct JobModelFiles {
  // Models by name.
  std::map<std::string, DetectionModelDescription> models;
  // Models whose files are not written at all.
  std::set<std::string> left_out;
  std::optional<proto::PoseModelMetaData> pose_model;
  std::optional<proto::LandmarkGroupMetaData> landmark_group;
};

// Writes the files of `job` under `models_dir` at the paths the detection
// model manager reads: every model of the job in its group, the job's pose
// model in its face detectors' group, and for landmark jobs the landmark
// group. Returns the paths written, in that order.
std::vector<std::string> WriteJobModelFiles(const std::string& models_dir,
                                            int32_t job,
                                            const JobModelFiles& files = {});

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_DETECTION_JOB_WRITER_H_
