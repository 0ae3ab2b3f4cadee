/*
 * Builds the synthetic face-unlock fixture: the test image, three face models that accept its
 * block at one window position, and two pose models, then writes the models to disk. The block
 * constants drive both the painted pixels and the stage-1 table, which is computed by predicting
 * the LL2 value of each window cell and giving that value's code the high entry. The thresholds
 * are literals worked out for the present grey values and block edges, so a change to either needs
 * new thresholds. Image and model functions are independent of one another, and only
 * WriteFaceUnlockFaceFiles touches the disk.
 */
#include "testing/face_unlock_fixture_face_writer.h"

#include <limits>

#include "core/detection/models/detection_model_manager.h"
#include "core/general/logging.h"
#include "core/image_transformation/filter/low_pass_filters.pb.h"
#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "core/image_transformation/wavelets/wavelets.pb.h"

namespace velmorra {
namespace testing {
namespace {

// Cells of the stage-1 table. One LL2 cell steps 4 level pixels, so 8 cells span the 32-pixel
// window, which is why the window sizes below are written as the grid times 4.
constexpr int32_t kGridColumns = 8;
constexpr int32_t kGridRows = 8;
// Level 4 (four levels per octave) is the image at half size.
constexpr int32_t kLevelDivisor = 2;

proto::Rect MessageRect(int32_t x, int32_t y, int32_t width, int32_t height) {
  proto::Rect rect;
  rect.mutable_top_left()->set_x_int(x);
  rect.mutable_top_left()->set_y_int(y);
  rect.mutable_size()->set_width_int(width);
  rect.mutable_size()->set_height_int(height);
  return rect;
}

// Share (in 64ths) of the two-level LL weights of cell `cell` that fall
// on the level pixels lo .. hi - 1: the weights 1 3 6 10 12 12 10 6 3 1
// over pixels 4 cell - 3 .. 4 cell + 6.
int32_t CellShare(int32_t cell, int32_t lo, int32_t hi) {
  static const int32_t kWeights[10] = {1, 3, 6, 10, 12, 12, 10, 6, 3, 1};
  int32_t share = 0;
  for (int32_t d = -3; d <= 6; ++d) {
    const int32_t pixel = 4 * cell + d;
    // Pixel `hi` itself is outside the range. With the block's columns 20 .. 35, cell 5 reads
    // pixels 17 .. 26 and loses 17, 18 and 19 (weights 1, 3, 6), which leaves 54; cell 4 reads 13
    // .. 22 and keeps only 6 + 3 + 1 = 10.
    if (pixel >= lo && pixel < hi) share += kWeights[d + 3];
  }
  return share;
}

// For example, P = 0 gives 65536 and P = 100 gives 84736, so the first threshold is 75136. The
// values must stay ascending, because CodeOf stops at the first one that exceeds its input. The
// last six only fill the list up to twelve; no image value reaches them.
std::vector<float> FirstStageThresholds() {
  // Midway between the LL2 values 65536 + 192 P of neighbouring P, then
  // bounds above every LL2 of a byte image (4096 x 255).
  return {75136.0f,   126976.0f,  178816.0f,  406912.0f,
          677248.0f,  790528.0f,  2000000.0f, 3000000.0f,
          4000000.0f, 5000000.0f, 6000000.0f, 7000000.0f};
}

// The code of an LL2 value: 1 + the first threshold it is below.
int32_t CodeOf(float value, const std::vector<float>& thresholds) {
  // A value equal to a threshold takes the next code. Twelve thresholds give codes 1 .. 13, so
  // code 0 is never returned here.
  for (size_t i = 0; i < thresholds.size(); ++i) {
    if (value < thresholds[i]) return static_cast<int32_t>(i) + 1;
  }
  return static_cast<int32_t>(thresholds.size()) + 1;
}

FeatureDescription FirstStageFeature() {
  FeatureDescription feature;
  feature.quantization_method = 0;
  feature.magnitude_weights = FloatArray({1.0f});
  feature.local_indices = LocationArray({PackLocation(3, 0, 0, 2)});  // LL
  const std::vector<float> thresholds = FirstStageThresholds();
  feature.method0.thresholds = {FloatArray(thresholds)};
  feature.table.x_last = kGridColumns - 1;
  feature.table.y_last = kGridRows - 1;
  feature.table.entry_first = 0;
  // Entries are indexed directly by code: 0 .. 13 makes the 14 slots that each cell allocates
  // below.
  feature.table.entry_last = 13;
  // The block at level 4, in level pixels.
  const int32_t lo_x = kFixtureBlockLeft / kLevelDivisor;
  // The block edges are even, so halving them is exact: columns 20 .. 35 and rows 24 .. 47 at
  // level 4.
  const int32_t hi_x = kFixtureBlockRight / kLevelDivisor;
  const int32_t lo_y = kFixtureBlockTop / kLevelDivisor;
  const int32_t hi_y = kFixtureBlockBottom / kLevelDivisor;
  for (int32_t r = 0; r < kGridRows; ++r) {
    for (int32_t c = 0; c < kGridColumns; ++c) {
      // The two-dimensional weights are the product of the one-dimensional ones, so the shares
      // multiply, in units of 1/4096. Table cell (1, 1) is LL2 cell (4, 6): shares 10 and 54 give
      // 540, the value is 65536 + 192 x 540 = 169216, and that lies between 126976 and 178816,
      // hence code 3.
      const int32_t share =
          CellShare(kFixtureFacePositionX + c, lo_x, hi_x) *
          CellShare(kFixtureFacePositionY + r, lo_y, hi_y);
      const float value =
          4096.0f * kFixtureBackground +
          static_cast<float>(kFixtureBlockValue - kFixtureBackground) *
              static_cast<float>(share);
      std::vector<uint8_t> entries(14, 0);
      entries[static_cast<size_t>(CodeOf(value, thresholds))] = 2;
      // Cells are stored row by row with the column running fastest, so the loop order is part of
      // the table's layout.
      feature.table.cells.push_back(ByteEntries(entries));
    }
  }
  feature.byte_to_float_offset = -0.0625f;
  feature.byte_to_float_scale_factor = 0.0625f;
  return feature;
}

// Adds 0 whatever the code: every entry 0, offset 0.
FeatureDescription ZeroFeature() {
  FeatureDescription feature;
  feature.quantization_method = 0;
  feature.magnitude_weights = FloatArray({1.0f});
  feature.local_indices = LocationArray({PackLocation(0, 0, 0, 2)});  // HH
  std::vector<float> thresholds;
  // The thresholds run -11, -9, .. 11. Their values do not affect the result, but their number has
  // to fit the 14 entries of the cell.
  for (int32_t i = 0; i < 12; ++i) thresholds.push_back(-11.0f + 2.0f * i);
  feature.method0.thresholds = {FloatArray(thresholds)};
  feature.table.x_last = 0;
  feature.table.y_last = 0;
  feature.table.entry_first = 0;
  feature.table.entry_last = 13;
  feature.table.cells = {ByteEntries(std::vector<uint8_t>(14, 0))};
  feature.byte_to_float_offset = 0.0f;
  feature.byte_to_float_scale_factor = 1.0f;
  return feature;
}

proto::StageMetaData Stage(int32_t number, bool normalized, float weight,
                           float threshold) {
  proto::StageMetaData stage;
  stage.set_stage_num(number);
  *stage.mutable_classification_window() =
      MessageRect(0, 0, kGridColumns * 4, kGridRows * 4);
  stage.set_is_normalized(normalized);
  // The method is set only on a normalized stage; the plain stage leaves the field unset.
  if (normalized) stage.set_normalization_method(proto::NORMALIZATION_1);
  stage.set_wavelet_filter(proto::SYMMETRIC_4_4);
  stage.set_num_wavelet_levels(2);
  stage.set_wavelet_sampling(proto::CRITICAL_SAMPLING);
  stage.set_heuristic_weight(weight);
  stage.set_heuristic_threshold(threshold);
  stage.set_correction_method(proto::NO_CORRECTION);
  return stage;
}

}  // namespace

Matrix<uint8_t> FaceUnlockFixtureImage(const FixtureImageOptions& options) {
  Matrix<uint8_t> plane(Rect{0, 0, kFixtureImageWidth, kFixtureImageHeight});
  for (int32_t r = 0; r < kFixtureImageHeight; ++r) {
    for (int32_t c = 0; c < kFixtureImageWidth; ++c) {
      const bool inside = c >= kFixtureBlockLeft && c < kFixtureBlockRight &&
                          r >= kFixtureBlockTop && r < kFixtureBlockBottom;
      plane(r, c) = inside ? kFixtureBlockValue : kFixtureBackground;
    }
  }
  // The marks go on after the block is filled, since the fill would overwrite them. Each changes a
  // single pixel at an odd row and column, so leaving marks out does not alter what the face
  // models see at level 4.
  if (options.eye_marks) {
    plane(kFixtureRightEyeMark.y, kFixtureRightEyeMark.x) = kFixtureBackground;
    plane(kFixtureLeftEyeMark.y, kFixtureLeftEyeMark.x) = kFixtureBackground;
  }
  if (options.nose_mark) {
    plane(kFixtureNoseBaseMark.y, kFixtureNoseBaseMark.x) = kFixtureBackground;
  }
  return plane;
}

float FaceUnlockStage1Weight(int index) { return index == 1 ? 1.0f : 0.5f; }

DetectionModelDescription FaceUnlockFaceModel(int index, float stage1_weight) {
  DetectionModelDescription model;
  proto::DetectionModelMetaData& meta = model.meta_data;
  // The name also becomes the file name in WriteFaceUnlockFaceFiles, so it has to be the one job 8
  // lists at this index.
  meta.set_name(DetectorModelNamesForJob(8).at(static_cast<size_t>(index)));
  *meta.mutable_default_classification_window() =
      MessageRect(0, 0, kGridColumns * 4, kGridRows * 4);
  meta.set_initial_low_pass_filter(proto::kVariance0_00);
  meta.set_downsampling_low_pass_filter(proto::kVariance0_00);
  // Goes with the ByteEntries tables of both features, whose offset and scale turn bytes into
  // floats.
  meta.set_is_byte_log_likelihood(true);
  meta.set_has_log_likelihood_tables(true);
  meta.set_log_likelihood_threshold(0.0f);
  meta.set_confidence_scale_factor(1.0f);
  // Full match 4, one wrong cell 4 - 1/8.
  *meta.add_stages() = Stage(1, false, stage1_weight, 4.0f - 0.0625f);
  *meta.add_stages() =
      Stage(2, true, 1.0f, std::numeric_limits<float>::lowest());
  // One feature list for each stage added above, in the same order. Stage 2 has the lowest float
  // as its threshold, so its constant response of 0 cannot reject what stage 1 let through.
  model.stages.resize(2);
  model.stages[0].features = {FirstStageFeature()};
  model.stages[1].features = {ZeroFeature()};
  return model;
}

PoseModelDescription FaceUnlockFacePoseModel(
    const std::vector<float>& yaw_weights) {
  PoseModelDescription pose = StockPoseModel("pose-r.8.1");
  // Indices and weights pair up by position, so `yaw_weights` needs three values. With the default
  // weights and the confidences 2, 4 and 2, the yaw is 2 / 8 = 0.25, well inside the bounds.
  pose.face_yaw_regression.numerator_indices = {0, 1, 2};
  pose.face_yaw_regression.parameters = yaw_weights;
  pose.face_yaw_regression.min_value = -90.0f;
  pose.face_yaw_regression.max_value = 90.0f;
  pose.face_roll_regression.numerator_indices = {0, 1, 2};
  pose.face_roll_regression.parameters = {0.0f, 0.0f, 0.0f};
  pose.face_roll_regression.min_value = -180.0f;
  pose.face_roll_regression.max_value = 180.0f;
  pose.use_negative_log_false_acceptance = false;
  return pose;
}

PoseModelDescription FaceUnlockLandmarkPoseModel() {
  PoseModelDescription pose = StockPoseModel("pose-y-r.8.1");
  pose.use_negative_log_false_acceptance = false;
  return pose;
}

FaceUnlockFaceFiles DefaultFaceUnlockFaceFiles() {
  FaceUnlockFaceFiles files;
  for (int i = 0; i < 3; ++i) {
    files.models.push_back(FaceUnlockFaceModel(i, FaceUnlockStage1Weight(i)));
  }
  return files;
}

std::vector<std::string> WriteFaceUnlockFaceFiles(
    const std::string& models_dir, const FaceUnlockFaceFiles& files) {
  // Exactly three models are required. A plain FaceUnlockFaceFiles has an empty list, so callers
  // that change one part should start from DefaultFaceUnlockFaceFiles.
  CHECK(files.models.size() == 3);
  std::vector<std::string> paths;
  const std::string group = DetectorGroupForJob(8);
  for (const DetectionModelDescription& model : files.models) {
    paths.push_back(WriteDetectionModelFile(models_dir, group,
                                            model.meta_data.name(),
                                            LayModelFile(model).bytes));
  }
  // The returned path is put together separately from the write, so it must follow the same
  // directory layout. Callers can rely on the order: face models at 0 .. 2, this pose model at 3,
  // the landmark one at 4.
  WritePoseModelFile(models_dir, "pose-r.8.1",
                     PoseModelMessage(files.face_pose_model));
  paths.push_back(models_dir + "/detection/" +
                  FaceDetectorGroupForPoseModel("pose-r.8.1") +
                  "/pose-r.8.1.bin");
  WritePoseModelFile(models_dir, "pose-y-r.8.1",
                     PoseModelMessage(files.landmark_pose_model));
  paths.push_back(models_dir + "/detection/" +
                  FaceDetectorGroupForPoseModel("pose-y-r.8.1") +
                  "/pose-y-r.8.1.bin");
  return paths;
}

}  // namespace testing
}  // namespace velmorra
