// Feeds arbitrary bytes as the pose-model file of every pose model through
// an in-memory models directory, then reads every table of each model that
// loads, looks up every detector of the jobs it serves and runs the job
// check with it: a file the conversion could not take must be refused with
// a status, never end the process or reach outside a table. What loads must
// run: every model that reads gives a landmark yaw, and every model that
// its face job accepts derives its parameters and groups a fixed set of
// detections into faces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/detection/detected_object.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/models/pose_model.h"
#include "core/detection/object.h"
#include "core/detection/pose_determination.h"
#include "core/detection/pose_estimates.h"
#include "core/types/array_list.h"
#include "core/types/shared_ptr.h"
#include "core/general/drovane_support/log.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"

namespace {

void DropRecord(int, const char*, const char*) {}

// Landmark lists of every shape the landmark stage leaves: found and
// unfound entries, an empty searched sector, an unsearched one.
float LandmarkYaw(const velmorra::PoseModel& model) {
  velmorra::ArrayList<velmorra::DetectedObject> lists[velmorra::kNumYawSectors];
  for (int32_t s = 0; s < velmorra::kNumYawSectors; ++s) {
    for (int32_t k = 0; k < s; ++k) {
      velmorra::DetectedObject landmark;
      landmark.category = k % 2 == 0 ? 5 : 0;
      landmark.confidence = 0.25f * static_cast<float>(k + 1);
      lists[s].PushBack(landmark);
    }
  }
  const uint8_t flags[velmorra::kNumYawSectors] = {1, 1, 0, 1, 1};
  float yaw = 0.0f;
  velmorra::EstimateLandmarkYaw(lists, model, flags, &yaw);
  return yaw;
}

// Detections of every detector around two faces, some weak or negative.
float GroupFaces(const velmorra::PoseModel& model, int32_t job) {
  const uint64_t count = model.detector_names.size();
  velmorra::SharedArray<velmorra::ArrayList<velmorra::DetectedObject>> lists(
      count);
  for (uint64_t k = 0; k < count; ++k) {
    for (int32_t face = 0; face < 2; ++face) {
      velmorra::DetectedObject d;
      d.set_model_name(model.detector_names[k]);
      const float step = static_cast<float>(k);
      d.x = 60.0f + 80.0f * face + 1.5f * step;
      d.y = 70.0f - step;
      d.scale_factor = 1.0f + 0.125f * step;
      d.confidence = 2.0f - 0.25f * step + static_cast<float>(face);
      lists[k].PushBack(d);
    }
  }
  velmorra::ArrayList<velmorra::SharedArray<velmorra::DetectedObject>> matched;
  const velmorra::ArrayList<velmorra::Object> faces =
      velmorra::DeterminePose(lists, model, job, &matched, -100.0f);
  float sum = 0.0f;
  for (const velmorra::Object& face : faces) {
    sum += face.detection.x + face.detection.roll() + face.detection.yaw();
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmorra::drovane_support::SetLogSink(DropRecord);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  velmorra::testing::MemoryModelFileAccess access;
  float sum = 0.0f;
  for (int32_t job : {2, 3, 7, 8}) {
    const std::string name = velmorra::PoseModelNameForJob(job);
    const std::string group = velmorra::FaceDetectorGroupForPoseModel(name);
    access.AddFile(access.ModelPath4("detection", group, name), bytes);
    velmorra::PoseModel model;
    if (velmorra::ReadPoseModel(&model, access, "detection", group, name) !=
        velmorra::kNoError) {
      continue;
    }
    for (const velmorra::Matrix<float>* table :
         {&model.average_overlap_ratio, &model.scale_offsets}) {
      for (int32_t r = table->row_first(); r <= table->row_last(); ++r) {
        for (int32_t c = table->col_first(); c <= table->col_last(); ++c) {
          sum += (*table)(r, c);
        }
      }
    }
    const auto& offsets = model.positional_offsets;
    for (int32_t r = offsets.row_first(); r <= offsets.row_last(); ++r) {
      for (int32_t c = offsets.col_first(); c <= offsets.col_last(); ++c) {
        sum += offsets(r, c).x + offsets(r, c).y;
      }
    }
    for (const velmorra::PoseRegression* regression :
         {&model.face_roll_regression, &model.face_yaw_regression,
          &model.landmark_yaw_regression}) {
      for (float parameter : regression->parameters) sum += parameter;
    }
    for (const std::string& detector :
         velmorra::DetectorModelNamesForJob(job)) {
      sum += static_cast<float>(model.DetectorIndex(detector));
    }
    // The job check of a list of the job's models with this pose model.
    std::vector<velmorra::DetectionModel> detectors(
        velmorra::DetectorModelNamesForJob(job).size());
    velmorra::SharedArray<velmorra::DetectionModel*> pointers(
        detectors.size());
    for (size_t i = 0; i < detectors.size(); ++i) {
      detectors[i].name = velmorra::DetectorModelNamesForJob(job)[i];
      detectors[i].use_transform_to_negative_log_false_acceptance = i % 2 == 0;
      pointers[i] = &detectors[i];
    }
    const velmorra::DetectionModelList list(job, pointers, &model, nullptr);
    sum += static_cast<float>(velmorra::JobModelsFault(list).size());
    sum += LandmarkYaw(model);
    if (velmorra::FaceJobPoseModelFault(
            model, velmorra::DetectorModelNamesForJob(job))
            .empty()) {
      const velmorra::PoseDeterminationParameters parameters =
          velmorra::ParametersFromPoseModel(model);
      sum += static_cast<float>(parameters.frontal_upright_index);
      sum += GroupFaces(model, job);
    }
  }
  volatile float sink = sum;
  (void)sink;
  return 0;
}
