// Runs the detector on arbitrary images over the face-unlock fixture's
// models (jobs 8 and 15), with the front end's values: the first byte
// gives the width and the second the height (each 0 to 160), the rest the
// pixels row by row (missing pixels are 0). Models that load must run
// through DetectAndFilter for any image without a fatal end, and every
// face returned must be one that passed the thresholds. Each input gets a
// detector of its own, so that an input reproduces alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/detection/detector.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/general/drovane_support/log.h"
#include "core/general/io/model_file_access.h"
#include "testing/face_unlock_fixture_face.h"
#include "testing/temp_dir.h"

namespace {

// Fatal lines are the fault the target looks for: they stay visible.
void DropRecord(int priority, const char*, const char* text) {
  if (priority >= 7) std::fprintf(stderr, "%s\n", text);
}

// The fixture's models, written and loaded once for every input.
struct Fixture {
  Fixture() : access(dir.path()), manager(&access) {
    velmorra::testing::WriteFaceUnlockModels(dir.path());
    if (manager.Initialize(8, &faces) != velmorra::kNoError ||
        manager.Initialize(15, &landmarks) != velmorra::kNoError) {
      std::abort();
    }
  }

  velmorra::testing::TempDir dir;
  velmorra::ModelFileAccess access;
  velmorra::DetectionModelManager manager;
  velmorra::DetectionModelList faces;
  velmorra::DetectionModelList landmarks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmorra::drovane_support::SetLogSink(DropRecord);
  static Fixture* fixture = new Fixture;
  if (size < 2) return 0;
  const int32_t width = data[0] % 161;
  const int32_t height = data[1] % 161;
  velmorra::Matrix<uint8_t> plane(velmorra::Rect{0, 0, width, height});
  size_t next = 2;
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      plane(r, c) = next < size ? data[next++] : 0;
    }
  }
  velmorra::BytePlanes planes;
  planes.PushBack(plane);
  const velmorra::SharedPtr<velmorra::Image> image =
      velmorra::Image::CreateFromBytePlanes(planes, velmorra::Image::GRAY);
  const float threshold = 0.0f;
  const velmorra::FaceUnlockDetectionSettings settings =
      velmorra::MakeFaceUnlockDetectionSettings(4, threshold);
  velmorra::ArrayList<velmorra::Object> faces;
  velmorra::Detector detector(fixture->faces, fixture->landmarks, 1);
  if (detector.DetectAndFilter(image, settings.parameters, settings.options,
                               &faces, 1, false) != velmorra::kNoError) {
    std::abort();
  }
  if (faces.size() > 1) std::abort();
  for (const velmorra::Object& face : faces) {
    if (!(face.detection.confidence > threshold)) std::abort();
  }
  return 0;
}
