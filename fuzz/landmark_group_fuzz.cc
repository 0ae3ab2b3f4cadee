// Feeds arbitrary bytes as the landmark-group file of every landmark job
// through an in-memory models directory, then walks what each job keeps:
// every sector's count must be covered by its extents and add up to the
// job's models, so the landmark stage can index them without checks; and
// every kept extent makes a search range at face scales from tiny to the
// largest float, about offsets near and far, without a fatal end, an
// unsanitary conversion or a level below the pyramid's lowest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/detection/detector.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/models/landmark_group.h"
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
  for (int32_t job : {9, 10, 12, 13, 14, 15}) {
    const std::string group = velmorra::DetectorGroupForJob(job);
    access.AddFile(
        access.ModelPath4("detection", group, "landmark_group_meta_data"),
        bytes);
    velmorra::LandmarkGroup landmarks;
    if (velmorra::ReadLandmarkGroupMetaData(&landmarks, access, "detection",
                                            group, "landmark_group_meta_data",
                                            job) != velmorra::kNoError) {
      continue;
    }
    int64_t models = 0;
    for (int32_t s = 0; s < velmorra::kNumYawSectors; ++s) {
      const int32_t count = landmarks.num_landmarks_per_yaw_sector[s];
      if (count < 0 ||
          landmarks.extents[s].size() < static_cast<size_t>(count)) {
        std::abort();
      }
      for (int32_t i = 0; i < count; ++i) {
        const velmorra::LandmarkSearchExtent& extent =
            landmarks.extents[s][i];
        sum += extent.x + extent.y + extent.width + extent.height +
               extent.min_scale_factor + extent.max_scale_factor;
        for (const float scale : {1e-30f, 0.5f, 1.0f, 2.5f, 3.4e38f}) {
          for (const velmorra::FloatPoint offset :
               {velmorra::FloatPoint{0.0f, 0.0f},
                velmorra::FloatPoint{-1e30f, 3e38f}}) {
            const velmorra::PyramidSearchRange range =
                velmorra::LandmarkDetector::MakeLandmarkSearchRange(
                    offset, extent, scale);
            if (range.min_level() < -4 || range.max_level() < -4) {
              std::abort();
            }
            sum += static_cast<float>(range.region().width);
          }
        }
      }
      models += int64_t{count} * landmarks.num_models_per_landmark;
    }
    if (models !=
        static_cast<int64_t>(velmorra::DetectorModelNamesForJob(job).size())) {
      std::abort();
    }
  }
  volatile float sink = sum;
  (void)sink;
  return 0;
}
