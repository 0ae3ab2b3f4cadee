// Feeds arbitrary bytes as a detection-model file through an in-memory
// models directory into DetectionModel::Read and, for a model that loads
// and that a list of it passes the job check (job 8 for byte models, job 3
// for float ones), searches it as the face search would: a small drawn frame's pyramid, then the first
// stage scan and the whole stage cascade at every level. A model that
// loads must be searchable: no read outside the level data or the
// mapping, no fatal end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/detection/detection_pyramid.h"
#include "core/detection/detector.h"
#include "core/detection/models/detection_model.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/pyramid_searcher.h"
#include "core/general/drovane_support/log.h"
#include "testing/detection_model_writer.h"

namespace {

void DropRecord(int, const char*, const char*) {}

velmorra::Matrix<float> SmallFrame() {
  velmorra::Matrix<float> m(velmorra::Rect{0, 0, 48, 64});
  for (int32_t r = 0; r < 64; ++r) {
    for (int32_t c = 0; c < 48; ++c) {
      m(r, c) = static_cast<float>((r * 37 + c * 11) % 256);
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmorra::drovane_support::SetLogSink(DropRecord);
  velmorra::testing::MemoryModelFileAccess access;
  const std::string path = access.ModelPath4("detection", "g", "m");
  access.AddFile(path, std::string(reinterpret_cast<const char*>(data), size));
  velmorra::DetectionModel model;
  if (model.Read(access, "detection", "g", "m") != velmorra::kNoError) {
    return 0;
  }
  const int32_t job = model.is_byte_log_likelihood ? 8 : 3;
  velmorra::SharedArray<velmorra::DetectionModel*> models(1);
  models[0] = &model;
  const velmorra::DetectionModelList list(job, models, nullptr, nullptr);
  if (!velmorra::JobModelsFault(list).empty()) return 0;

  velmorra::DetectionPyramid pyramid(&list);
  const velmorra::SharedPtr<velmorra::Image> image =
      velmorra::Image::CreateGrayFromMatrix(SmallFrame());
  velmorra::PyramidSearchRange range(0, 4);
  range.set_max_level(6);
  range.set_region(image->Rect());
  pyramid.Setup(image, &range);
  const velmorra::DetectionParameters parameters;
  int64_t found = 0;
  for (int32_t level = 6; level >= 0; --level) {
    const velmorra::Matrix<float> view =
        pyramid.image_pyramid().EnsureLevel(level);
    const velmorra::WaveletTransform& plain =
        pyramid.GetLevelTransform(level, false);
    const velmorra::WaveletTransform& normalized =
        pyramid.GetLevelTransform(level, true);
    found += velmorra::RunStageCascade(model, view, plain, normalized,
                                       parameters, false,
                                       velmorra::kUnboundedRectangle, job)
                 .size();
  }
  volatile int64_t sink = found;
  (void)sink;
  return 0;
}
