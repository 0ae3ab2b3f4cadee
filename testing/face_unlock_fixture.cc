#include "testing/face_unlock_fixture.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/detection/models/detection_model_manager.h"
#include "core/image_transformation/wavelets/wavelets.pb.h"
#include "testing/classification_model_writer.h"

namespace velmorra {
namespace testing {
namespace {

// Level-2 LL samples are 4096 times the grey level they smooth.
constexpr float kLevel2LowPassGain = 4096.0f;

// Grid cells of the window: 8 x 8 level-2 cells of 4 pixels.
constexpr int32_t kGridCells = 8;

// The one feature: the level-2 LL sample of each grid cell coded in grey
// steps of 20 (code 1 below 20, ..., 13 from 240 up); only the four centre
// cells score, 13 - code each, so a window scores 4 x 13 - the sum of its
// centre codes.
FeatureDescription DarkCentreFeature() {
  FeatureDescription feature;
  feature.quantization_method = 0;
  feature.magnitude_weights = FloatArray({1.0f});
  feature.local_indices = LocationArray({PackLocation(3, 0, 0, 2)});
  std::vector<float> thresholds;
  for (int i = 1; i <= 12; ++i) {
    thresholds.push_back(kLevel2LowPassGain * 20.0f * static_cast<float>(i));
  }
  feature.method0.thresholds = {FloatArray(thresholds)};
  feature.table.x_last = kGridCells - 1;
  feature.table.y_last = kGridCells - 1;
  feature.table.entry_first = 0;
  feature.table.entry_last = 13;
  for (int32_t row = 0; row < kGridCells; ++row) {
    for (int32_t column = 0; column < kGridCells; ++column) {
      const bool centre =
          (row == 3 || row == 4) && (column == 3 || column == 4);
      std::vector<uint8_t> entries;
      for (int code = 0; code <= 13; ++code) {
        entries.push_back(centre && code >= 1 ? static_cast<uint8_t>(13 - code)
                                              : 0);
      }
      feature.table.cells.push_back(ByteEntries(entries));
    }
  }
  feature.byte_to_float_offset = 0.0f;
  feature.byte_to_float_scale_factor = 1.0f;
  return feature;
}

}  // namespace

DetectionModelDescription FaceUnlockLandmarkModel(int index) {
  DetectionModelDescription model;
  proto::DetectionModelMetaData& meta = model.meta_data;
  meta.set_name(DetectorModelNamesForJob(15)[static_cast<size_t>(index)]);
  // The window starts at the position's offset: a search region then
  // holds the window centres that the detections report.
  *meta.mutable_default_classification_window() = MessageRect(0, 0, 32, 32);
  meta.set_is_byte_log_likelihood(true);
  meta.set_has_log_likelihood_tables(true);
  meta.set_confidence_scale_factor(1.0f);
  // Codes of 3 or less in all four centre cells (a disc of grey 40 fills
  // them) score 40 and more; light skin scores 12.
  meta.set_log_likelihood_threshold(30.0f);
  // The four centre cells centre on window pixel 14, the window on 15.5.
  meta.mutable_positional_offset()->set_x_float(-1.5f);
  meta.mutable_positional_offset()->set_y_float(-1.5f);
  proto::StageMetaData* stage = meta.add_stages();
  stage->set_stage_num(1);
  *stage->mutable_classification_window() = MessageRect(0, 0, 32, 32);
  stage->set_is_normalized(false);
  stage->set_num_wavelet_levels(2);
  stage->set_wavelet_sampling(proto::CRITICAL_SAMPLING);
  stage->set_heuristic_weight(1.0f);
  stage->set_heuristic_threshold(30.0f);
  // The models read both transforms of a level, so a normalized stage
  // follows; it has no features and keeps every candidate.
  proto::StageMetaData* normalized = meta.add_stages();
  *normalized = *stage;
  normalized->set_stage_num(2);
  normalized->set_is_normalized(true);
  normalized->set_normalization_method(proto::NORMALIZATION_1);
  normalized->set_heuristic_threshold(std::numeric_limits<float>::lowest());
  model.stages.resize(2);
  model.stages[0].features = {DarkCentreFeature()};
  return model;
}

LandmarkGroupDescription FaceUnlockLandmarkGroup() {
  std::vector<FrontalLandmark> landmarks;
  for (const FloatPoint& landmark : kFaceUnlockLandmarks) {
    landmarks.push_back(FrontalLandmark{landmark.x, landmark.y});
  }
  return FrontalLandmarkGroup(15, landmarks, 5.0f, 0.7f, 1.4f);
}

void PaintFaceLandmarks(const FloatPoint& centre, float scale, float roll,
                        Matrix<float>* plane) {
  // The inverse of the landmark stage's turn: a = -roll in radians.
  const double a = -static_cast<double>(roll) * 3.141592653589793 / 180.0;
  const double c = std::cos(a);
  const double s = std::sin(a);
  const double radius = kFaceUnlockLandmarkRadius * scale;
  for (const FloatPoint& landmark : kFaceUnlockLandmarks) {
    const double ox = scale * landmark.x;
    const double oy = scale * landmark.y;
    const double x = ox * c - oy * s + centre.x;
    const double y = ox * s + oy * c + centre.y;
    for (int32_t row = plane->row_first(); row <= plane->row_last(); ++row) {
      for (int32_t column = plane->col_first(); column <= plane->col_last();
           ++column) {
        const double dx = column - x;
        const double dy = row - y;
        if (dx * dx + dy * dy <= radius * radius) {
          (*plane)(row, column) = kFaceUnlockLandmarkGrey;
        }
      }
    }
  }
}

SharedPtr<Image> LandmarkFaceImage(float roll) {
  Matrix<float> plane(Rect{0, 0, 120, 100});
  for (int32_t r = 0; r < 100; ++r) {
    for (int32_t c = 0; c < 120; ++c) plane(r, c) = kFaceUnlockSkinGrey;
  }
  PaintFaceLandmarks(kLandmarkFaceCentre, 1.0f, roll, &plane);
  return Image::CreateGrayFromMatrix(plane);
}

Object LandmarkFaceRecord(float yaw, float roll) {
  Object object;
  object.detection.set_model_name("face-arbitrated");
  object.detection.x = kLandmarkFaceCentre.x;
  object.detection.y = kLandmarkFaceCentre.y;
  object.detection.scale_factor = 1.0f;
  object.detection.confidence = 3.0f;
  object.detection.log_likelihood = 3.0f;
  object.detection.set_pose(yaw, 0.0f, roll);
  DetectedObject& frontal = object.detections_by_yaw_sector[2];
  frontal.set_model_name(DetectorModelNamesForJob(8)[1]);
  frontal.x = kLandmarkFaceCentre.x;
  frontal.y = kLandmarkFaceCentre.y;
  frontal.scale_factor = 1.0f;
  frontal.confidence = 3.0f;
  return object;
}

FaceUnlockFixture::FaceUnlockFixture()
    : access_(dir_.path()), manager_(&access_) {
  JobModelFiles files;
  const std::vector<std::string>& names = DetectorModelNamesForJob(15);
  for (size_t i = 0; i < names.size(); ++i) {
    files.models[names[i]] = FaceUnlockLandmarkModel(static_cast<int>(i));
  }
  files.landmark_group = LandmarkGroupMessage(FaceUnlockLandmarkGroup());
  landmark_paths_ = WriteJobModelFiles(dir_.path(), 15, files);
}

Status FaceUnlockFixture::LoadLandmarkJob(DetectionModelList* list) {
  return manager_.Initialize(15, list);
}

}  // namespace testing
}  // namespace velmorra
