#include "testing/unlock_benchmark_models.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "testing/benchmark_models.h"
#include "testing/detection_job_writer.h"
#include "testing/face_unlock_fixture.h"
#include "testing/face_unlock_recognition_writer.h"
#include "testing/lockscreen_gallery_writer.h"
#include "testing/template_extraction_writer.h"

namespace velmorra {
namespace testing {
namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "unlock_benchmark_models: %s\n", message.c_str());
  std::abort();
}

// A feature of the benchmark models that adds 0 to every score: its tree
// (or table) is walked as before, and its value scaled by 0 with offset 0.
FeatureDescription Zeroed(FeatureDescription feature) {
  feature.byte_to_float_offset = 0.0f;
  feature.byte_to_float_scale_factor = 0.0f;
  return feature;
}

// Pads `model` (two stages: a first one and a normalized second one) to
// 1 + later_stages stages of features_per_stage features each, the added
// features taken from `donor`'s later stages and zeroed. The added stages
// are copies of the second stage's meta data (so the level transform stays
// the one the model already reads), alternately plain and normalized, with
// the donor's lighting correction; they keep every candidate.
DetectionModelDescription Padded(DetectionModelDescription model,
                                 const DetectionModelDescription& donor,
                                 int later_stages, int features_per_stage) {
  const proto::StageMetaData second = model.meta_data.stages(1);
  model.stages.resize(static_cast<size_t>(1 + later_stages));
  for (int s = 1; s <= later_stages; ++s) {
    if (s >= model.meta_data.stages_size()) {
      proto::StageMetaData* stage = model.meta_data.add_stages();
      *stage = second;
      stage->set_stage_num(s + 1);
      const bool normalized = s % 2 == 1;
      stage->set_is_normalized(normalized);
      if (normalized) {
        stage->set_normalization_method(proto::NORMALIZATION_1);
      } else {
        stage->clear_normalization_method();
      }
    }
    proto::StageMetaData* stage = model.meta_data.mutable_stages(s);
    stage->set_heuristic_threshold(std::numeric_limits<float>::lowest());
    const proto::StageMetaData& donor_stage = donor.meta_data.stages(s);
    stage->set_correction_method(donor_stage.correction_method());
    *stage->mutable_correction_mask() = donor_stage.correction_mask();
    std::vector<FeatureDescription>& features =
        model.stages[static_cast<size_t>(s)].features;
    const std::vector<FeatureDescription>& donated =
        donor.stages[static_cast<size_t>(s)].features;
    const size_t wanted = static_cast<size_t>(features_per_stage);
    for (size_t i = 0; features.size() < wanted; ++i) {
      features.push_back(Zeroed(donated.at(i)));
    }
  }
  return model;
}

}  // namespace

LockscreenConfig FaceUnlockFixtureConfig() {
  LockscreenConfig config;
  config.model_directory = kLockscreenModelsDirectory;
  config.detection_threshold = 0.0f;
  config.recognition_threshold = 2.2f;
  config.min_face_size = 4;
  config.min_eye_distance = 25.0f;
  config.max_enroll_images = 3;
  config.max_gallery_size = 20;
  config.num_threads = 1;
  config.min_image_width = 120;
  config.min_image_height = 160;
  config.black_screen_threshold = 15;
  return config;
}

RecognitionModelSpec FaceUnlockRecognitionModelSpec() {
  RecognitionModelSpec spec =
      RandomRecognitionModelSpec(28, SmallRandomModelShape());
  SetUnlockExtractionShape(&spec, proto::LOCAL_MEAN_CORRECTION);
  spec.meta_data.set_is_commutable(false);
  // The fixture lays its model itself; what is padded here must be it.
  const std::string bytes = LayRecognitionModelFile(spec).bytes;
  if (bytes != FaceUnlockRecognitionModelBytes()) {
    Fail("the fixture's recognition model is no longer this spec");
  }
  return spec;
}

RecognitionModelSpec PaddedFaceUnlockRecognitionModelSpec() {
  RecognitionModelSpec spec = FaceUnlockRecognitionModelSpec();
  const RandomModelShape shape;
  const RecognitionModelSpec donor = RandomRecognitionModelSpec(24, shape);
  for (size_t s = 0; s < spec.stages.size(); ++s) {
    std::vector<RecognitionFeatureSpec>& records = spec.stages[s];
    for (size_t f = records.size(); f < static_cast<size_t>(shape.records);
         ++f) {
      RecognitionFeatureSpec record = donor.stages.at(s).at(f);
      record.leaf_scale = 0.0f;
      record.leaf_offset = 0.0f;
      records.push_back(record);
    }
  }
  return spec;
}

DetectionModelDescription PaddedFaceUnlockFaceModel(int index) {
  return Padded(FaceUnlockFaceModel(index, FaceUnlockStage1Weight(index)),
                BenchmarkFaceModel(index), kBenchmarkLaterStages,
                kBenchmarkFeaturesPerStage);
}

DetectionModelDescription PaddedFaceUnlockLandmarkModel(int index) {
  return Padded(FaceUnlockLandmarkModel(index), BenchmarkLandmarkModel(index),
                kBenchmarkLandmarkLaterStages,
                kBenchmarkLandmarkFeaturesPerStage);
}

void WriteUnlockModels(const std::string& models_dir, UnlockModelSize size) {
  std::error_code error;
  std::filesystem::create_directories(models_dir, error);
  if (error) Fail(models_dir + ": " + error.message());
  if (size == UnlockModelSize::kFixture) {
    WriteFaceUnlockModels(models_dir);
    WriteFaceUnlockRecognitionModel(models_dir);
    return;
  }
  FaceUnlockFaceFiles faces = DefaultFaceUnlockFaceFiles();
  for (size_t i = 0; i < faces.models.size(); ++i) {
    faces.models[i] = PaddedFaceUnlockFaceModel(static_cast<int>(i));
  }
  WriteFaceUnlockFaceFiles(models_dir, faces);
  JobModelFiles landmarks;
  const std::vector<std::string>& names = DetectorModelNamesForJob(15);
  for (size_t i = 0; i < names.size(); ++i) {
    landmarks.models[names[i]] =
        PaddedFaceUnlockLandmarkModel(static_cast<int>(i));
  }
  landmarks.landmark_group = LandmarkGroupMessage(FaceUnlockLandmarkGroup());
  WriteJobModelFiles(models_dir, 15, landmarks);
  if (!WriteLockscreenModel(models_dir,
                            PaddedFaceUnlockRecognitionModelSpec())) {
    Fail("cannot write the recognition model under " + models_dir);
  }
}

namespace {

// Where upright cell (r, c) lies in a camera frame of width w and height h
// that MatrixFromCameraFrame turns by `rotation`: code 1 reads frame column
// w - 1 - r downwards, 2 frame row h - 1 - r from the right, 3 frame column
// r upwards, any other code frame row r.
size_t FrameIndex(int32_t rotation, int64_t w, int64_t h, int32_t r,
                  int32_t c) {
  int64_t y = r;
  int64_t x = c;
  switch (rotation) {
    case 1:
      y = c;
      x = w - 1 - r;
      break;
    case 2:
      y = h - 1 - r;
      x = w - 1 - c;
      break;
    case 3:
      y = h - 1 - c;
      x = r;
      break;
    default:
      break;
  }
  return static_cast<size_t>(y * w + x);
}

// A grey level as a byte: clamped to 0..255, rounded half up.
uint8_t ToByte(float value) {
  const float clamped = std::min(255.0f, std::max(0.0f, value));
  return static_cast<uint8_t>(std::floor(clamped + 0.5f));
}

}  // namespace

CameraFrame FixtureCameraFrame(const FixtureImageOptions& options,
                               int32_t scale, int32_t rotation) {
  const Matrix<uint8_t> image = FaceUnlockFixtureImage(options);
  // The upright frame, C columns by R rows.
  const int32_t cols = kFixtureImageWidth * scale;
  const int32_t rows = kFixtureImageHeight * scale;
  const bool swapped = rotation == 1 || rotation == 3;
  CameraFrame frame;
  frame.width = swapped ? rows : cols;
  frame.height = swapped ? cols : rows;
  frame.bytes.resize(static_cast<size_t>(frame.width) *
                     static_cast<size_t>(frame.height));
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      frame.bytes[FrameIndex(rotation, frame.width, frame.height, r, c)] =
          image(r / scale, c / scale);
    }
  }
  return frame;
}

namespace {

// The level-2 LL cells of the face search's level 4 over a working image
// (its even rows and columns), divided by 4096 to be grey means: what the
// fixture's face models quantise.
Matrix<float> FaceCellMeans(const Matrix<float>& working) {
  Matrix<float> level(
      Rect{0, 0, kFixtureImageWidth / 2, kFixtureImageHeight / 2});
  for (int32_t r = 0; r < level.height(); ++r) {
    for (int32_t c = 0; c < level.width(); ++c) {
      level(r, c) = working(2 * r, 2 * c);
    }
  }
  WaveletTransform transform;
  transform.Compute(level, 0, 1, 2);
  Matrix<float> means = transform.subband(1, 3);
  Matrix<float> copy(means.rect());
  for (int32_t r = means.row_first(); r <= means.row_last(); ++r) {
    for (int32_t c = means.col_first(); c <= means.col_last(); ++c) {
      copy(r, c) = means(r, c) / 4096.0f;
    }
  }
  return copy;
}

Matrix<float> FixtureAsFloats(const Matrix<uint8_t>& image) {
  Matrix<float> m(Rect{0, 0, kFixtureImageWidth, kFixtureImageHeight});
  for (int32_t r = 0; r < kFixtureImageHeight; ++r) {
    for (int32_t c = 0; c < kFixtureImageWidth; ++c) {
      m(r, c) = static_cast<float>(image(r, c));
    }
  }
  return m;
}

}  // namespace

CameraFrame HalvedToFixtureCameraFrame(const FixtureImageOptions& options,
                                       int32_t scale, int32_t rotation,
                                       float* largest_error) {
  const Matrix<float> target = FaceCellMeans(
      FixtureAsFloats(FaceUnlockFixtureImage(options)));
  CameraFrame frame = FixtureCameraFrame(options, scale, rotation);
  std::vector<float> levels(frame.bytes.begin(), frame.bytes.end());
  CameraFrame best = frame;
  float best_error = std::numeric_limits<float>::infinity();
  // Each round halves the frame as the unlock context does and adds each
  // level-2 cell's remaining error to the bytes under it (a level-2 cell of
  // level 4 spans 8 x 8 working cells); the byte rounding makes it settle
  // near, not at, zero.
  const int32_t span = 8 * scale;
  constexpr int kRounds = 32;
  for (int round = 0; round < kRounds; ++round) {
    const Matrix<float> working = ReduceToWorkingSize(
        MatrixFromCameraFrame(frame.bytes.data(), frame.width, frame.height,
                              rotation),
        kFixtureImageWidth, kFixtureImageHeight);
    // Unhalved, the view keeps the interior's extra row and column.
    if (working.width() < kFixtureImageWidth ||
        working.height() < kFixtureImageHeight) {
      Fail("the scale does not halve to the fixture's size");
    }
    const Matrix<float> means = FaceCellMeans(working);
    float error = 0.0f;
    for (int32_t r = target.row_first(); r <= target.row_last(); ++r) {
      for (int32_t c = target.col_first(); c <= target.col_last(); ++c) {
        const float e = target(r, c) - means(r, c);
        error = std::max(error, std::fabs(e));
        for (int32_t i = 0; i < span; ++i) {
          for (int32_t j = 0; j < span; ++j) {
            const int32_t y = r * span + i;
            const int32_t x = c * span + j;
            if (y >= kFixtureImageHeight * scale ||
                x >= kFixtureImageWidth * scale) {
              continue;
            }
            const size_t at =
                FrameIndex(rotation, frame.width, frame.height, y, x);
            levels[at] = std::min(255.0f, std::max(0.0f, levels[at] + e));
          }
        }
      }
    }
    if (error < best_error) {
      best_error = error;
      best = frame;
    }
    for (size_t k = 0; k < levels.size(); ++k) {
      frame.bytes[k] = ToByte(levels[k]);
    }
  }
  if (largest_error != nullptr) *largest_error = best_error;
  return best;
}

}  // namespace testing
}  // namespace velmorra
