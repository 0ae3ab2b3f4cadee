/*
 * Turns plain description structs into protobuf messages and writes the complete set of files a
 * detection job needs. Stock descriptions are derived from the engine's own model names for a job,
 * converted by the message functions and serialized to disk by the file writers. The job-level
 * writer ties these together: it takes the caller's replacement where one is given and the stock
 * version otherwise, and collects the paths. Because description and message are separate steps, a
 * test can alter either one before anything is written.
 */
#include "testing/detection_job_writer.h"

#include <cstring>

#include "core/detection/models/detection_model_manager.h"
#include "core/general/logging.h"

namespace velmorra {
namespace testing {
namespace {

// Appends to the repeated fields without clearing them, so the message must start out empty. List
// order is kept.
void FillRegression(const RegressionDescription& description,
                    proto::PoseRegressionMetaData* message) {
  for (int32_t index : description.constant_indices) {
    message->add_constant_indices(index);
  }
  message->set_default_value(description.default_value);
  message->set_denominator_constant(description.denominator_constant);
  for (int32_t index : description.denominator_indices) {
    message->add_denominator_indices(index);
  }
  message->set_max_value(description.max_value);
  message->set_min_value(description.min_value);
  for (int32_t index : description.numerator_indices) {
    message->add_numerator_indices(index);
  }
  for (float parameter : description.parameters) {
    message->add_parameters(parameter);
  }
}

// The yaw sector that a model name's yaw tag (its second part) names.
int32_t YawSectorOfModel(const std::string& model_name) {
  const size_t first = model_name.find('-');
  const size_t second = model_name.find('-', first + 1);
  const std::string tag = model_name.substr(first + 1, second - first - 1);
  static const char* const kTags[kNumYawSectors] = {"yn90", "yn45", "y0",
                                                    "yp45", "yp90"};
  for (int32_t s = 0; s < kNumYawSectors; ++s) {
    if (tag == kTags[s]) return s;
  }
  LOG(FATAL) << ": yaw tag is " << tag;
}

}  // namespace

proto::Matrix MatrixMessage(const MatrixRows& rows) {
  proto::Matrix message;
  // Only the first row sets the width. Rows of unequal length are written as given, so the
  // message's width then disagrees with its later rows.
  message.set_width(rows.empty() ? 0 : static_cast<int32_t>(rows[0].size()));
  message.set_height(static_cast<int32_t>(rows.size()));
  for (const std::vector<float>& values : rows) {
    proto::MatrixRow* row = message.add_row();
    for (float value : values) row->add_value()->set_float_value(value);
  }
  return message;
}

proto::PoseModelMetaData PoseModelMessage(
    const PoseModelDescription& description) {
  proto::PoseModelMetaData message;
  *message.mutable_average_overlap_ratio() =
      MatrixMessage(description.average_overlap_ratio);
  for (const DetectorNameDescription& detector : description.detectors) {
    proto::DetectorName* name = message.add_detector_names();
    name->set_suffix(detector.suffix);
    name->set_name(detector.name);
  }
  message.set_face_negative_log_false_acceptance_threshold(
      description.face_negative_log_false_acceptance_threshold);
  FillRegression(description.face_roll_regression,
                 message.mutable_face_roll_regression());
  FillRegression(description.face_yaw_regression,
                 message.mutable_face_yaw_regression());
  message.set_landmark_negative_log_false_acceptance_threshold(
      description.landmark_negative_log_false_acceptance_threshold);
  FillRegression(description.landmark_yaw_regression,
                 message.mutable_landmark_yaw_regression());
  *message.mutable_positional_offsets_x() =
      MatrixMessage(description.positional_offsets_x);
  *message.mutable_positional_offsets_y() =
      MatrixMessage(description.positional_offsets_y);
  *message.mutable_scale_offsets() = MatrixMessage(description.scale_offsets);
  message.set_use_negative_log_false_acceptance(
      description.use_negative_log_false_acceptance);
  return message;
}

PoseModelDescription StockPoseModel(const std::string& pose_model_name) {
  int32_t job = 0;
  if (pose_model_name == "pose-y-r.5") {
    job = 2;
  } else if (pose_model_name == "pose-r.1") {
    job = 3;
  } else if (pose_model_name == "pose-y-r.8.1") {
    job = 7;
  } else if (pose_model_name == "pose-r.8.1") {
    job = 8;
  } else {
    LOG(FATAL) << ": pose_model_name is " << pose_model_name;
  }
  PoseModelDescription description;
  const std::vector<std::string>& models = DetectorModelNamesForJob(job);
  const std::vector<float> ones(models.size(), 1.0f);
  const std::vector<float> zeros(models.size(), 0.0f);
  for (const std::string& model : models) {
    // Drops the four characters of "-wmd", then splits at the last dot. A model ending
    // "-r0-ri30.4a-wmd" gives a name ending "-r0-ri30" and the suffix "4a"; in a tree model the
    // suffix keeps its tree tag, as in "5-v24-tree7-2".
    const std::string stem = model.substr(0, model.size() - 4);  // "-wmd"
    const size_t dot = stem.rfind('.');
    description.detectors.push_back(
        DetectorNameDescription{stem.substr(0, dot), stem.substr(dot + 1)});
  }
  // Offsets for every pair of detectors, as pose determination reads them:
  // none in position, scale offsets 1.
  description.average_overlap_ratio = {ones};
  description.positional_offsets_x = MatrixRows(models.size(), zeros);
  description.positional_offsets_y = MatrixRows(models.size(), zeros);
  description.scale_offsets = MatrixRows(models.size(), ones);
  description.face_negative_log_false_acceptance_threshold = 1.0f;
  description.landmark_negative_log_false_acceptance_threshold = 1.0f;
  return description;
}

proto::LandmarkGroupMetaData LandmarkGroupMessage(
    const LandmarkGroupDescription& description) {
  proto::LandmarkGroupMetaData message;
  message.set_group_name(description.group_name);
  for (int32_t count : description.num_landmarks_per_yaw_sector) {
    message.add_num_landmarks_per_yaw_sector(count);
  }
  message.set_num_models_per_landmark(description.num_models_per_landmark);
  for (const ExtentDescription& extent : description.extents) {
    proto::LandmarkSearchExtent* out = message.add_extents();
    // The cast passes the number through unchecked, so a test can also put a sector outside the
    // enum into the message.
    out->set_yaw_sector(static_cast<proto::YawSector>(extent.yaw_sector));
    out->set_min_x(extent.min_x);
    out->set_min_y(extent.min_y);
    out->set_max_x(extent.max_x);
    out->set_max_y(extent.max_y);
    out->set_min_scale_factor(extent.min_scale_factor);
    out->set_max_scale_factor(extent.max_scale_factor);
  }
  return message;
}

LandmarkGroupDescription StockLandmarkGroup(int32_t job) {
  CHECK(IsLandmarkJob(job));
  // Jobs that share a group directory also share this file. Building it from the all-yaw job means
  // that writing the stock group for job 10 after job 9 leaves the same content in place.
  const int32_t all_yaw_job = job <= 10 ? 9 : 12;
  LandmarkGroupDescription description;
  description.group_name = DetectorGroupForJob(all_yaw_job);
  description.num_models_per_landmark = 1;
  for (const std::string& model : DetectorModelNamesForJob(all_yaw_job)) {
    const int32_t sector = YawSectorOfModel(model);
    // Every model counts as one landmark and adds one extent, so the sector counts sum to the
    // number of extents. A landmark with models at three rolls thus counts three times.
    ++description.num_landmarks_per_yaw_sector[sector];
    ExtentDescription extent;
    extent.yaw_sector = sector;
    // Distinct extents, so that a test can tell which ones were kept.
    extent.min_x = static_cast<float>(description.extents.size());
    // The size is read before the push, so extent k spans k to k + 9 in x: the eighth covers 7 to
    // 16. The y range and scale factors stay at their defaults.
    extent.max_x = extent.min_x + 9.0f;
    description.extents.push_back(extent);
  }
  return description;
}

LandmarkGroupDescription FrontalLandmarkGroup(
    int32_t job, const std::vector<FrontalLandmark>& landmarks,
    float half_size, float min_scale_factor, float max_scale_factor) {
  LandmarkGroupDescription group;
  group.group_name = DetectorGroupForJob(job);
  // The landmark count sits at index 2, the y0 sector, and must agree with the yaw_sector of 2 set
  // on each extent below. An empty landmark list gives all-zero counts and no extents.
  group.num_landmarks_per_yaw_sector = {
      0, 0, static_cast<int32_t>(landmarks.size()), 0, 0};
  group.num_models_per_landmark = 1;
  for (const FrontalLandmark& landmark : landmarks) {
    ExtentDescription extent;
    extent.yaw_sector = 2;
    // A landmark at x = 10 with a half size of 4 gets the range 6 to 14.
    extent.min_x = landmark.x - half_size;
    extent.max_x = landmark.x + half_size;
    extent.min_y = landmark.y - half_size;
    extent.max_y = landmark.y + half_size;
    extent.min_scale_factor = min_scale_factor;
    extent.max_scale_factor = max_scale_factor;
    group.extents.push_back(extent);
  }
  return group;
}

void WritePoseModelFile(const std::string& models_dir, const std::string& name,
                        const proto::PoseModelMetaData& message) {
  // The directory follows from the pose model's name rather than from a job, so jobs that use the
  // same pose model write to the same file.
  WriteDetectionModelFile(models_dir, FaceDetectorGroupForPoseModel(name),
                          name, message.SerializeAsString());
}

void WriteLandmarkGroupFile(const std::string& models_dir, int32_t job,
                            const proto::LandmarkGroupMetaData& message) {
  WriteDetectionModelFile(models_dir, DetectorGroupForJob(job),
                          "landmark_group_meta_data",
                          message.SerializeAsString());
}

DetectionModelDescription StockJobModel(int32_t job) {
  const bool tree_job = job == 7 || job == 8 || (job >= 12 && job <= 15);
  DetectionModelDescription model =
      tree_job ? StockByteModel() : StockFloatModel();
  // Walks the meta data and the stage descriptions by the same index, so the two lists must run in
  // parallel. Stages that are not normalized keep their inputs as they are.
  for (int s = 0; s < model.meta_data.stages_size(); ++s) {
    if (!model.meta_data.stages(s).is_normalized()) continue;
    for (FeatureDescription& feature :
         model.stages[static_cast<size_t>(s)].features) {
      std::string& bytes = feature.local_indices.bytes;
      // Each input is one packed 32-bit word inside a byte string, hence the copies through memcpy
      // instead of a pointer cast. Testing at + 4 against the size, rather than subtracting 4 from
      // it, keeps an empty string from wrapping the unsigned bound.
      for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        uint32_t location;
        std::memcpy(&location, bytes.data() + at, 4);
        // Bits 0 and 1 hold the subband, 2 to 6 x, 8 to 12 y, and 13 and 14 the level. The word
        // 9491 reads as subband 3, x 4, y 5, level 1, and is repacked with subband 2. A level-3
        // input keeps its subband, even 3, since it has become level 2 before the second test.
        uint32_t subband = location & 3u;
        uint32_t level = (location >> 13) & 3u;
        if (level == 3) level = 2;
        if (level == 1 && subband == 3) subband = 2;
        location = PackLocation(subband, (location >> 2) & 31u,
                                (location >> 8) & 31u, level);
        // Overwrites the word in place, so the byte count and the positions of the other inputs
        // stay the same.
        std::memcpy(&bytes[at], &location, 4);
      }
    }
  }
  return model;
}

std::vector<std::string> WriteJobModelFiles(const std::string& models_dir,
                                            int32_t job,
                                            const JobModelFiles& files) {
  std::vector<std::string> paths;
  const std::string group = DetectorGroupForJob(job);
  for (const std::string& name : DetectorModelNamesForJob(job)) {
    // Leaving a model out wins over a replacement given under the same name. Only detection models
    // can be left out this way; the pose model and landmark group are still written.
    if (files.left_out.count(name) != 0) continue;
    // Replacements are looked up by the job's own names, so an entry whose name does not belong to
    // the job is ignored without notice.
    const auto given = files.models.find(name);
    const DetectionModelDescription model =
        given != files.models.end() ? given->second : StockJobModel(job);
    paths.push_back(WriteDetectionModelFile(models_dir, group, name,
                                            LayModelFile(model).bytes));
  }
  // The pose and landmark writers return no path, so their paths are worked out here from the same
  // group and file names that those writers use.
  const ModelFileAccess access(models_dir);
  const std::string pose_name = PoseModelNameForJob(job);
  if (!pose_name.empty()) {
    // The stock pose model is built only when none is given. Since StockPoseModel is fatal for
    // names it does not know, supplying a message also avoids that check.
    WritePoseModelFile(models_dir, pose_name,
                       files.pose_model
                           ? *files.pose_model
                           : PoseModelMessage(StockPoseModel(pose_name)));
    paths.push_back(access.ModelPath4(
        "detection", FaceDetectorGroupForPoseModel(pose_name), pose_name));
  }
  if (IsLandmarkJob(job)) {
    WriteLandmarkGroupFile(
        models_dir, job,
        files.landmark_group ? *files.landmark_group
                             : LandmarkGroupMessage(StockLandmarkGroup(job)));
    paths.push_back(
        access.ModelPath4("detection", group, "landmark_group_meta_data"));
  }
  return paths;
}

}  // namespace testing
}  // namespace velmorra
