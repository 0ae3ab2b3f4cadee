// Pose determination of one frame of a frontal face job: three detectors
// (rolled left, upright, rolled right) with ten detections each, around
// two faces and scattered, as the search hands them on after merging; and
// the landmark stage on one face of the unlock road's 120 x 160 frame with
// the landmark half of the benchmark model set (job 15: three models, each
// searched at levels -1 to 5 in a 19 x 19-pixel region about its landmark
// of a face at scale 2). As in the search benchmark, stage thresholds come
// from score quantiles, here of the face image the stage cuts out: stage 1
// keeps about 2 % of its positions, each later stage about half (with the
// thresholds at the lowest float every candidate would run through every
// stage). The "frame_budget_share"
// counter is the time of one call over the 2 ms that a frame may take.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/detection/candidate_list.h"
#include "core/detection/detection_pyramid.h"
#include "core/detection/detector.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/pose_determination.h"
#include "core/detection/pyramid_searcher.h"
#include "core/general/io/model_file_access.h"
#include "testing/benchmark_models.h"

namespace velmorra {
namespace {

constexpr double kFrameBudgetSeconds = 0.002;

PoseModel FrontalPoseModel() {
  PoseModel model;
  model.name = "pose-r.8.1";
  model.detector_names = {"head-y0-yi45-p0-pi45-rp30-ri30.5-v24-tree7-2-wmd",
                          "head-y0-yi45-p0-pi45-r0-ri30.4a-v24-tree7-2-wmd",
                          "head-y0-yi45-p0-pi45-rn30-ri30.5-v24-tree7-2-wmd"};
  model.positional_offsets = Matrix<PositionalOffset>(Rect{0, 0, 3, 3});
  model.scale_offsets = Matrix<float>(Rect{0, 0, 3, 3});
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t c = 0; c < 3; ++c) {
      model.positional_offsets(r, c) =
          PositionalOffset{0.5f * static_cast<float>(r - c), 0.25f};
      model.scale_offsets(r, c) = r == c ? 1.0f : 1.05f;
    }
  }
  // Roll from the confidences of the two rolled detectors.
  PoseRegression& roll = model.face_roll_regression;
  roll.numerator_indices = SharedArray<int32_t>(2);
  roll.numerator_indices[0] = 0;
  roll.numerator_indices[1] = 2;
  roll.parameters = SharedArray<float>(2);
  roll.parameters[0] = 30.0f;
  roll.parameters[1] = -30.0f;
  roll.constant_indices = SharedArray<int32_t>(1);
  roll.constant_indices[0] = 1;
  roll.denominator_constant = 0.01f;
  roll.min_value = -45.0f;
  roll.max_value = 45.0f;
  return model;
}

SharedArray<ArrayList<DetectedObject>> FrameDetections(const PoseModel& model) {
  std::mt19937 random(22);
  std::uniform_real_distribution<float> jitter(-3.0f, 3.0f);
  std::uniform_real_distribution<float> anywhere(0.0f, 150.0f);
  SharedArray<ArrayList<DetectedObject>> lists(3);
  for (uint64_t k = 0; k < 3; ++k) {
    for (int32_t i = 0; i < 10; ++i) {
      DetectedObject d;
      d.set_model_name(model.detector_names[k]);
      if (i < 6) {
        // Two faces, three detections each per detector.
        const float cx = i < 3 ? 50.0f : 110.0f;
        d.x = cx + jitter(random);
        d.y = 70.0f + jitter(random);
        d.scale_factor = 1.5f + 0.05f * jitter(random);
        d.confidence = 3.0f + 0.3f * jitter(random);
      } else {
        d.x = anywhere(random);
        d.y = anywhere(random);
        d.scale_factor = 1.0f;
        d.confidence = 0.2f * jitter(random);
      }
      lists[k].PushBack(d);
    }
  }
  return lists;
}

void BM_DeterminePose(benchmark::State& state) {
  const PoseModel model = FrontalPoseModel();
  const SharedArray<ArrayList<DetectedObject>> lists = FrameDetections(model);
  ArrayList<SharedArray<DetectedObject>> matched;
  for (auto _ : state) {
    ArrayList<Object> faces = DeterminePose(lists, model, 8, &matched, 0.0f);
    benchmark::DoNotOptimize(faces);
  }
  state.counters["frame_budget_share"] = benchmark::Counter(
      kFrameBudgetSeconds, benchmark::Counter::kIsIterationInvariantRate |
                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeterminePose);

// A frame with smooth structure and noise, so that responses vary.
Matrix<float> DrawnFrame(int width, int height) {
  Matrix<float> m(Rect{0, 0, width, height});
  std::mt19937 generator(15);
  std::uniform_real_distribution<float> noise(-20.0f, 20.0f);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const float shade =
          128.0f + 60.0f * std::sin(0.13f * c) * std::cos(0.09f * r);
      m(r, c) = std::min(255.0f, std::max(0.0f, shade + noise(generator)));
    }
  }
  return m;
}

// A frontal face in the middle of the frame, as pose determination leaves
// it.
Object FaceToSearch() {
  Object object;
  object.detection.x = 60.0f;
  object.detection.y = 80.0f;
  object.detection.scale_factor = 2.0f;
  object.detection.confidence = 3.0f;
  object.detection.set_pose(2.0f, 0.0f, 4.0f);
  DetectedObject& frontal = object.detections_by_yaw_sector[2];
  frontal.set_model_name(DetectorModelNamesForJob(8)[1]);
  frontal.x = 60.0f;
  frontal.y = 80.0f;
  frontal.scale_factor = 2.0f;
  return object;
}

SharedPtr<Image> Frame() {
  return Image::CreateGrayFromMatrix(DrawnFrame(120, 160));
}

constexpr int kFirstLevel = -1;
constexpr int kLastLevel = 5;

// The landmark half of the benchmark model set on disk, loaded once, with
// thresholds set on the face image of FaceToSearch.
struct LandmarkJob {
  LandmarkJob() : access(Directory()), manager(&access) {
    std::vector<testing::DetectionModelDescription> models;
    for (int i = 0; i < 3; ++i) {
      models.push_back(testing::BenchmarkLandmarkModel(i));
    }
    testing::WriteBenchmarkLandmarkJob(access.models_dir(), models);
    if (manager.Initialize(15, &list) != kNoError) std::abort();
    YawSectorMask mask{};
    mask[kFrontalYawSector] = true;
    const Object face = FaceToSearch();
    const SharedPtr<Image> face_image = LandmarkDetector::MakeUprightFaceImage(
        -face.detection.roll(), Frame(), face, mask);
    DetectionPyramid pyramid(&list);
    PyramidSearchRange range(kFirstLevel, 4);
    range.set_max_level(kLastLevel);
    range.set_region(face_image->Rect());
    pyramid.Setup(face_image, &range);
    for (int level = kLastLevel; level >= kFirstLevel; --level) {
      pyramid.GetLevelTransform(level, true);
    }
    // The manager's models: nothing else uses them here.
    for (uint64_t m = 0; m < list.models().size(); ++m) {
      DetectionModel* model = list.models()[m];
      testing::SetStageThresholdsFromScores(model, &pyramid, kFirstLevel,
                                            kLastLevel, 15, 0.02, 0.5);
      // Confidences count from the last stage's threshold, so that the
      // landmarks are weighed by finite confidences.
      model->log_likelihood_threshold =
          model->stages[model->stages.range().last].heuristic_threshold;
    }
  }
  static std::string Directory() {
    char name[] = "/tmp/velmorra_pose_landmark_bench_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return name;
  }
  ModelFileAccess access;
  DetectionModelManager manager;
  DetectionModelList list;
};

void BM_DetectLandmarks(benchmark::State& state) {
  static LandmarkJob* const job = new LandmarkJob();
  LandmarkDetector detector(job->list, 1);
  const SharedPtr<Image> image = Frame();
  DetectionOptions options;
  options.max_abs_yaw = 18.0f;
  options.detect_landmarks = true;
  for (auto _ : state) {
    // A new record each time: copies would share the landmark lists.
    Object object = FaceToSearch();
    detector.DetectLandmarks(image, options, 8, &object);
    benchmark::DoNotOptimize(object.landmarks_by_yaw_sector[2].size());
  }
  state.counters["frame_budget_share"] = benchmark::Counter(
      kFrameBudgetSeconds, benchmark::Counter::kIsIterationInvariantRate |
                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_DetectLandmarks);

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
