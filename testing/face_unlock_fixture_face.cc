/*
 * Draws the face image that the face-unlock tests use and builds the job 8 detector models out of
 * that same image. The pixels are sampled at even rows and columns, run through the engine's
 * wavelet transform and turned into one code per window cell; the first stage's table then rewards
 * exactly those codes. A second, normalized stage adds zero and lets every candidate through. The
 * writers at the end pair models with job names by position, add the pose model and can lay the
 * landmark models beside them. No state is kept between calls, so each model build draws its
 * images afresh.
 */
#include "testing/face_unlock_fixture_face.h"

#include <limits>

#include "core/detection/models/detection_model_manager.h"
#include "core/general/logging.h"
#include "core/image_transformation/filter/low_pass_filters.pb.h"
#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/image_transformation/wavelets/wavelets.pb.h"
#include "core/types/image.h"
#include "testing/classification_model_writer.h"
#include "testing/face_unlock_fixture.h"

namespace velmorra {
namespace testing {
namespace {

// Cells per side of the window. At 4 samples a cell this gives the 32 x 32 windows set below, and
// 64 table cells in all.
constexpr int32_t kGridCells = 8;

// The greys at which the stage-1 codes change (an LL2 value is 4096 times
// the mean it smooths): coarse steps through the discs' greys, fine ones
// near the skin, so that a cell touched by a disc's edge has a code of its
// own.
constexpr float kFaceCodeGreys[12] = {50.0f,  70.0f,  90.0f,  110.0f,
                                      130.0f, 150.0f, 165.0f, 180.0f,
                                      190.0f, 196.0f, 199.0f, 201.0f};

// Shared by the feature and by WindowCodes, so that the codes the table expects are cut at the
// same values as those in the model file.
std::vector<float> FirstStageThresholds() {
  std::vector<float> thresholds;
  for (float grey : kFaceCodeGreys) thresholds.push_back(4096.0f * grey);
  return thresholds;
}

// The code of a sample: 1 + the index of the first threshold it is below.
int32_t CodeOf(float value, const std::vector<float>& thresholds) {
  // Thresholds must ascend, as the first hit wins. The comparison is strict: 4096 x 50 is not
  // below the first threshold and gets code 2. A flat disc of grey 40 gets code 1, flat skin of
  // grey 200 gets 12 (below 201).
  for (size_t i = 0; i < thresholds.size(); ++i) {
    if (value < thresholds[i]) return static_cast<int32_t>(i) + 1;
  }
  // At or above the last threshold: 13 for the twelve greys. Code 0 is not returned, which is why
  // the tables' entry 0 stays unused.
  return static_cast<int32_t>(thresholds.size()) + 1;
}

// The stage-1 codes of the window cells at the face's position: the LL2 of
// level 4 (the image's even rows and columns) as the engine's transform
// computes it, row by row.
std::vector<int32_t> WindowCodes(const Matrix<uint8_t>& image) {
  Matrix<float> level(Rect{0, 0, kFixtureImageWidth / 2,
                           kFixtureImageHeight / 2});
  for (int32_t r = 0; r < level.height(); ++r) {
    for (int32_t c = 0; c < level.width(); ++c) {
      level(r, c) = static_cast<float>(image(2 * r, 2 * c));
    }
  }
  WaveletTransform transform;
  transform.Compute(level, 0, 1, 2);
  const Matrix<float>& ll = transform.subband(1, 3);
  const std::vector<float> thresholds = FirstStageThresholds();
  std::vector<int32_t> codes;
  for (int32_t r = 0; r < kGridCells; ++r) {
    for (int32_t c = 0; c < kGridCells; ++c) {
      // The face position counts in LL samples, not pixels. Codes go out row-major, the order in
      // which the table's cells are laid.
      codes.push_back(CodeOf(ll(kFixtureFacePositionY + r,
                                kFixtureFacePositionX + c),
                             thresholds));
    }
  }
  return codes;
}

// The table is derived from the drawn image, so a change to the greys, the discs or the face
// position carries over into the model without editing numbers here.
FeatureDescription FirstStageFeature() {
  FeatureDescription feature;
  feature.quantization_method = 0;
  feature.magnitude_weights = FloatArray({1.0f});
  feature.local_indices = LocationArray({PackLocation(3, 0, 0, 2)});  // LL
  feature.method0.thresholds = {FloatArray(FirstStageThresholds())};
  feature.table.x_last = kGridCells - 1;
  feature.table.y_last = kGridCells - 1;
  feature.table.entry_first = 0;
  feature.table.entry_last = 13;
  const std::vector<int32_t> codes = WindowCodes(FaceUnlockFixtureImage());
  // The same face without its nose disc shows which cells that disc influences.
  FixtureImageOptions without_nose;
  without_nose.nose_disc = false;
  const std::vector<int32_t> codes_without_nose =
      WindowCodes(FaceUnlockFixtureImage(without_nose));
  for (size_t cell = 0; cell < codes.size(); ++cell) {
    std::vector<uint8_t> entries(14, 0);
    // A cell the nose disc leaves alone accepts just its own code. A cell whose code changes with
    // the disc accepts 1 to 13, so the face scores the same with or without the nose.
    if (codes[cell] == codes_without_nose[cell]) {
      entries[static_cast<size_t>(codes[cell])] = 2;
    } else {
      for (size_t code = 1; code < entries.size(); ++code) entries[code] = 2;
    }
    feature.table.cells.push_back(ByteEntries(entries));
  }
  // As offset + factor x entry, a matching cell gives -0.0625 + 2 x 0.0625 = 0.0625 and a miss
  // gives -0.0625. All 64 cells matching sum to 4; a single miss leaves 3.875, below the first
  // stage's threshold of 3.9375, so one wrong cell is enough to reject a window.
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
  // Twelve ascending thresholds from -11 to 11 give codes 1 to 13, which fit the entry range 0 to
  // 13. Their values do not affect the score, since the entries are all zero.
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

// Settings common to both stages live here, so that they differ just in number, normalization,
// weight and threshold.
proto::StageMetaData Stage(int32_t number, bool normalized, float weight,
                           float threshold) {
  proto::StageMetaData stage;
  stage.set_stage_num(number);
  *stage.mutable_classification_window() =
      MessageRect(0, 0, kGridCells * 4, kGridCells * 4);
  stage.set_is_normalized(normalized);
  // The method is left unset on a stage that is not normalized.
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
  Matrix<float> plane(Rect{0, 0, kFixtureImageWidth, kFixtureImageHeight});
  for (int32_t r = 0; r < kFixtureImageHeight; ++r) {
    for (int32_t c = 0; c < kFixtureImageWidth; ++c) {
      plane(r, c) = kFaceUnlockSkinGrey;
    }
  }
  // Without the nose base, only the rows above its disc are painted.
  Matrix<float> painted = plane;
  // The nose disc's top edge is (8 - 4.5) x scale below the face centre; two more rows are held
  // back as a margin. The position is that of an unturned face. Narrowing the view clips the nose
  // while the eye discs, which end 0.5 x scale below the centre, are still drawn.
  if (!options.nose_disc) {
    const int32_t nose_top = static_cast<int32_t>(
        kFixtureFaceCentre.y +
        kFixtureFaceScale * (kFaceUnlockLandmarks[2].y -
                             kFaceUnlockLandmarkRadius) - 2.0f);
    painted.RegionView(plane, Rect{0, 0, kFixtureImageWidth, nose_top});
  }
  // Painting goes through the view but the result is read from plane, so painted has to share
  // plane's storage; a deep copy here would lose the discs.
  PaintFaceLandmarks(kFixtureFaceCentre, kFixtureFaceScale, options.roll,
                     &painted);
  return FloatToByteMatrix(plane);
}

Matrix<uint8_t> FaceUnlockFixtureImageAt(int32_t width, int32_t height,
                                         int32_t dx, int32_t dy,
                                         const FixtureImageOptions& options) {
  const Matrix<uint8_t> fixture = FaceUnlockFixtureImage(options);
  const uint8_t skin = static_cast<uint8_t>(kFaceUnlockSkinGrey);
  Matrix<uint8_t> frame(Rect{0, 0, width, height});
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      // Frame pixel (r, c) shows fixture pixel (r - dy, c - dx): with dx = 10, column 10 shows
      // fixture column 0 and columns 0 to 9 are skin. Negative shifts crop the face image instead.
      // The subtraction is done in 64 bits so that large shifts cannot overflow.
      const int64_t fr = int64_t{r} - dy;
      const int64_t fc = int64_t{c} - dx;
      const bool inside = fr >= 0 && fr < kFixtureImageHeight && fc >= 0 &&
                          fc < kFixtureImageWidth;
      frame(r, c) = inside ? fixture(static_cast<int32_t>(fr),
                                     static_cast<int32_t>(fc))
                           : skin;
    }
  }
  return frame;
}

// Another image to a pixel comparison, yet the same to the first stage: even rows change at odd
// columns only, odd rows at every column, so the even-row, even-column pixels that WindowCodes
// samples stay as they were.
Matrix<uint8_t> FaceUnlockOtherFaceImage() {
  Matrix<uint8_t> image = FaceUnlockFixtureImage();
  for (int32_t r = 0; r < kFixtureImageHeight; ++r) {
    for (int32_t c = r % 2 == 0 ? 1 : 0; c < kFixtureImageWidth;
         c += r % 2 == 0 ? 2 : 1) {
      // The discs' and the skin's greys (40, 200) stay within a byte.
      const int32_t grain =
          (r - c + 4 * kFixtureImageWidth) % 4 < 2 ? kOtherFaceGrain
                                                   : -kOtherFaceGrain;
      // The grain follows diagonals of period 4, two pixels up and two down. Adding 4 x width
      // before the remainder keeps the operand positive, as c is less than the width; a negative
      // remainder would always count as below 2.
      image(r, c) = static_cast<uint8_t>(int32_t{image(r, c)} + grain);
    }
  }
  return image;
}

// Model 1, the frontal detector, weighs twice as much in its first stage as the other two.
float FaceUnlockStage1Weight(int index) { return index == 1 ? 1.0f : 0.5f; }

// An index outside job 8's names throws through at().
DetectionModelDescription FaceUnlockFaceModel(int index, float stage1_weight) {
  DetectionModelDescription model;
  proto::DetectionModelMetaData& meta = model.meta_data;
  meta.set_name(DetectorModelNamesForJob(8).at(static_cast<size_t>(index)));
  *meta.mutable_default_classification_window() =
      MessageRect(0, 0, kGridCells * 4, kGridCells * 4);
  meta.set_initial_low_pass_filter(proto::kVariance0_00);
  meta.set_downsampling_low_pass_filter(proto::kVariance0_00);
  meta.set_is_byte_log_likelihood(true);
  meta.set_has_log_likelihood_tables(true);
  meta.set_log_likelihood_threshold(0.0f);
  meta.set_confidence_scale_factor(1.0f);
  *meta.add_stages() = Stage(1, false, stage1_weight, 4.0f - 0.0625f);
  *meta.add_stages() =
      Stage(2, true, 1.0f, std::numeric_limits<float>::lowest());
  // Features are matched to the stage meta data by position, so this order must follow that of the
  // add_stages calls.
  model.stages.resize(2);
  model.stages[0].features = {FirstStageFeature()};
  model.stages[1].features = {ZeroFeature()};
  return model;
}

// Expects one yaw weight for each of the three numerators, in model order; the length is not
// checked here. The roll parameters are zero, so the numerators do not move the roll.
PoseModelDescription FaceUnlockFacePoseModel(
    const std::vector<float>& yaw_weights) {
  PoseModelDescription pose = StockPoseModel("pose-r.8.1");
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

FaceUnlockFaceFiles DefaultFaceUnlockFaceFiles() {
  FaceUnlockFaceFiles files;
  for (int i = 0; i < 3; ++i) {
    files.models.push_back(FaceUnlockFaceModel(i, FaceUnlockStage1Weight(i)));
  }
  return files;
}

std::vector<std::string> WriteFaceUnlockFaceFiles(
    const std::string& models_dir, const FaceUnlockFaceFiles& files) {
  JobModelFiles job;
  const std::vector<std::string>& names = DetectorModelNamesForJob(8);
  // Models carry no key of their own here: entry i is filed under name i. A count that differs
  // from the job's ends the process before anything is written.
  CHECK_EQ(files.models.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) job.models[names[i]] = files.models[i];
  job.pose_model = PoseModelMessage(files.pose_model);
  return WriteJobModelFiles(models_dir, 8, job);
}

// Writes both halves into one directory and returns the face paths first, then the landmark paths.
std::vector<std::string> WriteFaceUnlockModels(const std::string& models_dir) {
  std::vector<std::string> paths = WriteFaceUnlockFaceFiles(models_dir);
  JobModelFiles landmarks;
  const std::vector<std::string>& names = DetectorModelNamesForJob(15);
  for (size_t i = 0; i < names.size(); ++i) {
    landmarks.models[names[i]] = FaceUnlockLandmarkModel(static_cast<int>(i));
  }
  landmarks.landmark_group = LandmarkGroupMessage(FaceUnlockLandmarkGroup());
  for (const std::string& path : WriteJobModelFiles(models_dir, 15, landmarks)) {
    paths.push_back(path);
  }
  return paths;
}

}  // namespace testing
}  // namespace velmorra
