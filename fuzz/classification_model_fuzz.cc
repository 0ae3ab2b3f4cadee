// Feeds arbitrary bytes as a classification-model file through an
// in-memory models directory into ClassificationModel::Read and, when the
// model loads, classifies a fixed 64 x 64 face whose frontal landmarks carry
// every category, with and without probability. A model that loads must be
// usable: no read outside the mapping or the subbands, no fatal end.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/classification/classifier.h"
#include "core/classification/models/classification_model.h"
#include "core/detection/models/model_categories.pb.h"
#include "core/general/drovane_support/log.h"
#include "testing/detection_model_writer.h"

namespace {

void DropRecord(int, const char*, const char*) {}

constexpr char kGroup[] = "frontal_face_classifiers.4";
constexpr char kName[] = "is_smiling-y0.5-wmd";

const velmorra::SharedPtr<velmorra::Image>& Face() {
  static const velmorra::SharedPtr<velmorra::Image> image = [] {
    velmorra::Matrix<float> m(velmorra::Rect{0, 0, 64, 64});
    for (int32_t r = 0; r < 64; ++r) {
      for (int32_t c = 0; c < 64; ++c) {
        m(r, c) = 128.0f + 100.0f * std::sin(0.3f * c + 0.2f * r);
      }
    }
    return velmorra::Image::CreateGrayFromMatrix(m);
  }();
  return image;
}

velmorra::Object FaceObject() {
  velmorra::Object object;
  object.detection.x = 32.0f;
  object.detection.y = 30.0f;
  object.detection.scale_factor = 1.0f;
  object.detection.set_roll(7.0f);
  for (int32_t category = velmorra::proto::ModelCategory_MIN;
       category <= velmorra::proto::ModelCategory_MAX; ++category) {
    velmorra::DetectedObject landmark;
    landmark.category = category;
    landmark.x = 20.0f + static_cast<float>(category % 5) * 6.0f;
    landmark.y = 22.0f + static_cast<float>(category % 3) * 8.0f;
    landmark.scale_factor = 1.0f;
    object.landmarks_by_yaw_sector[velmorra::kFrontalYawSector].PushBack(
        landmark);
  }
  return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmorra::drovane_support::SetLogSink(DropRecord);
  velmorra::testing::MemoryModelFileAccess access;
  access.AddFile(access.ModelPath4("classification", kGroup, kName),
                 std::string(reinterpret_cast<const char*>(data), size));
  velmorra::ClassificationModel model;
  if (model.Read(access, "classification", kGroup, kName) !=
      velmorra::kNoError) {
    return 0;
  }
  const velmorra::Classifier classifier(model);
  for (bool want_probability : {false, true}) {
    velmorra::Object object = FaceObject();
    classifier.Classify(Face(), want_probability, &object);
  }
  return 0;
}
