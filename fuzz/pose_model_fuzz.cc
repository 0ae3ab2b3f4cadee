// Feeds arbitrary bytes as the pose-model file of every pose model through
// an in-memory models directory, then reads every table of each model that
// loads, looks up every detector of the jobs it serves and runs the job
// check with it: a file the conversion could not take must be refused with
// a status, never end the process or reach outside a table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/detection/models/detection_model_manager.h"
#include "core/detection/models/pose_model.h"
#include "core/general/drovane_support/log.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"

namespace {

void DropRecord(int, const char*, const char*) {}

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
  }
  volatile float sink = sum;
  (void)sink;
  return 0;
}
