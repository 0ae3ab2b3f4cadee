// The whole detection road of one unlock frame on one core: DetectAndFilter
// with the front end's values (minimum level 4, one face, landmarks) on the
// benchmark model set (testing/benchmark_models.h, jobs 8 and 15), on the
// unlock road's 120 x 160 frame and on a 640 x 480 camera frame, both
// smooth noise with one face-like block. The aim is under 2 ms per
// 120 x 160 frame; 640 x 480 shows how the work grows with the frame.
//
// The set's stage thresholds start at the lowest float; they are set here
// from score quantiles of the 120 x 160 frame (SetStageThresholdsFromScores,
// as the search and landmark benchmarks do: stage 1 keeps about 2 % of the
// positions, each later stage about half), for the face and the landmark
// models alike.
//
// Counters: window positions scanned, candidates left after each stage
// (summed over the face models and levels), faces returned; and the shares
// of one frame's time taken by the pyramid search, by pose determination
// with the rest of Detect, and by the landmark stage.
//
// Peer: OpenCV's cascade face detector (the frontal-face cascade of
// Debian's opencv-data, detectMultiScale on one thread, levels 2^(1/4)
// apart from the size of level 4 up), as a user would pick it instead.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/detection/detection_pyramid.h"
#include "core/detection/detector.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/pyramid_searcher.h"
#include "core/general/io/model_file_access.h"
#include "testing/benchmark_models.h"

#if ZENTHARO_BENCH_HAVE_OPENCV_CASCADE
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#endif

namespace velmorra {
namespace {

constexpr int32_t kMinLevel = 4;

// Smooth noise with one brighter, face-sized block a little left of the
// centre, so that responses vary and a face can be found.
Matrix<uint8_t> DrawnFrame(int width, int height) {
  Matrix<uint8_t> m(Rect{0, 0, width, height});
  std::mt19937 generator(11);
  std::uniform_real_distribution<float> noise(-12.0f, 12.0f);
  const int block_width = width / 3;
  const int block_height = block_width * 4 / 3;
  const int left = width / 3;
  const int top = height / 4;
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      float v = 100.0f + 40.0f * std::sin(0.09f * c) * std::cos(0.05f * r);
      if (c >= left && c < left + block_width && r >= top &&
          r < top + block_height) {
        v += 70.0f;
      }
      v += noise(generator);
      m(r, c) = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, v)));
    }
  }
  return m;
}

SharedPtr<Image> FrameImage(int width, int height) {
  BytePlanes planes;
  planes.PushBack(DrawnFrame(width, height));
  return Image::CreateFromBytePlanes(planes, Image::GRAY);
}

// The scores after stage `last` of `model` at every level of `pyramid`'s
// range, the stages after it left out.
std::vector<float> ScoresUpTo(const DetectionModel& model, int32_t last,
                              DetectionPyramid* pyramid, int32_t job,
                              std::vector<int64_t>* counts = nullptr) {
  DetectionModel upto = model;
  upto.stages.Allocate(IndexRange{1, last});
  for (int32_t k = 1; k <= last; ++k) upto.stages[k] = model.stages[k];
  upto.log_likelihood_threshold = -3.4028235e38f;
  upto.use_transform_to_negative_log_false_acceptance = false;
  const DetectionParameters parameters;
  std::vector<float> scores;
  const IndexRange levels = pyramid->transform_levels();
  for (int32_t level = levels.first; level <= levels.last; ++level) {
    const CandidateList list = RunStageCascade(
        upto, pyramid->image_pyramid().EnsureLevel(level),
        pyramid->GetLevelTransform(level, false),
        pyramid->GetLevelTransform(level, true), parameters, false,
        kUnboundedRectangle, job);
    for (int64_t c = 0; c < list.size(); ++c) {
      scores.push_back(list.candidates()[c].score /
                       model.stages[last].heuristic_weight);
    }
  }
  if (counts != nullptr) counts->push_back(static_cast<int64_t>(scores.size()));
  return scores;
}

// Stage thresholds of every model of `list` from the frame's own scores
// on `levels`; confidences count from the last stage's threshold.
void SetThresholds(const DetectionModelList& list, DetectionPyramid* pyramid,
                   IndexRange levels) {
  for (uint64_t m = 0; m < list.models().size(); ++m) {
    DetectionModel* model = list.models()[m];
    testing::SetStageThresholdsFromScores(model, pyramid, levels.first,
                                          levels.last, list.job(), 0.02, 0.5);
    model->log_likelihood_threshold =
        model->stages[model->stages.range().last].heuristic_threshold;
  }
}

// The benchmark model set on disk, loaded once, thresholds set.
struct Models {
  Models() {
    char name[] = "/tmp/velmorra_detector_bench_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    directory = name;
    std::vector<testing::DetectionModelDescription> faces;
    std::vector<testing::DetectionModelDescription> landmarks;
    for (int i = 0; i < 3; ++i) {
      faces.push_back(testing::BenchmarkFaceModel(i));
      landmarks.push_back(testing::BenchmarkLandmarkModel(i));
    }
    files = testing::WriteBenchmarkFaceJob(directory, faces);
    for (const std::string& file :
         testing::WriteBenchmarkLandmarkJob(directory, landmarks)) {
      files.push_back(file);
    }
    access.reset(new ModelFileAccess(directory));
    manager.reset(new DetectionModelManager(access.get()));
    ok = manager->Initialize(8, &face_list) == kNoError &&
         manager->Initialize(15, &landmark_list) == kNoError;
    if (!ok) return;
    const SharedPtr<Image> frame = FrameImage(120, 160);
    for (DetectionModelList* list : {&face_list, &landmark_list}) {
      DetectionPyramid pyramid(list);
      PyramidSearchRange range(list == &face_list ? kMinLevel : 0, 4);
      pyramid.Setup(frame, &range);
      SetThresholds(*list, &pyramid, pyramid.transform_levels());
    }
  }
  ~Models() {
    face_list = DetectionModelList();
    landmark_list = DetectionModelList();
    manager.reset();
    for (const std::string& file : files) ::unlink(file.c_str());
  }
  std::string directory;
  std::vector<std::string> files;
  std::unique_ptr<ModelFileAccess> access;
  std::unique_ptr<DetectionModelManager> manager;
  DetectionModelList face_list;
  DetectionModelList landmark_list;
  bool ok = false;
};

Models& LoadedModels() {
  static Models* models = new Models();
  return *models;
}

double SecondsPerCall(int repetitions, const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) call();
  const std::chrono::duration<double> elapsed =
      std::chrono::steady_clock::now() - start;
  return elapsed.count() / repetitions;
}

void OursDetectAndFilter(benchmark::State& state, int width, int height) {
  Models& models = LoadedModels();
  if (!models.ok) {
    state.SkipWithError("the benchmark models do not load");
    return;
  }
  const SharedPtr<Image> image = FrameImage(width, height);
  Detector detector(models.face_list, models.landmark_list, 1);
  const FaceUnlockDetectionSettings settings =
      MakeFaceUnlockDetectionSettings(kMinLevel, 0.0f);
  ArrayList<Object> faces;
  int64_t found = 0;
  for (auto _ : state) {
    detector.DetectAndFilter(image, settings.parameters, settings.options,
                             &faces, 1, false);
    found += faces.size();
  }
  state.counters["faces"] = benchmark::Counter(
      static_cast<double>(found), benchmark::Counter::kAvgIterations);

  // Work counts of one frame: positions and candidates after each stage of
  // the face models over the searched levels.
  DetectionParameters parameters = settings.parameters;
  const WindowSize window = models.face_list.MinWindowSize();
  parameters.search_range.Restrict(image->Rect(), window.width, window.height,
                                   0.0f, 1.0f);
  DetectionPyramid pyramid(&models.face_list);
  pyramid.Setup(image, &parameters.search_range);
  int64_t positions = 0;
  const IndexRange levels = pyramid.transform_levels();
  for (int32_t level = levels.first; level <= levels.last; ++level) {
    const Rect& ll = pyramid.GetLevelTransform(level, false).subband(1, 3).rect();
    for (uint64_t m = 0; m < models.face_list.models().size(); ++m) {
      const Rect& w = models.face_list.models()[m]->stages[1].classification_window;
      const Rect valid = ClipSearchRegion(ll, w, kUnboundedRectangle);
      if (valid.width > 0 && valid.height > 0) {
        positions += int64_t{valid.width} * valid.height;
      }
    }
  }
  state.counters["positions"] = static_cast<double>(positions);
  std::vector<int64_t> candidates;
  for (uint64_t m = 0; m < models.face_list.models().size(); ++m) {
    const DetectionModel& model = *models.face_list.models()[m];
    for (int32_t s = model.stages.range().first; s <= model.stages.range().last;
         ++s) {
      std::vector<int64_t> counts;
      ScoresUpTo(model, s, &pyramid, 8, &counts);
      if (static_cast<size_t>(s) > candidates.size()) candidates.push_back(0);
      candidates[static_cast<size_t>(s) - 1] += counts[0];
    }
  }
  for (size_t s = 0; s < candidates.size(); ++s) {
    char name[32];
    std::snprintf(name, sizeof(name), "stage%02zu", s + 1);
    state.counters[name] = static_cast<double>(candidates[s]);
  }

  // Shares of one frame: the search alone, Detect without landmarks, the
  // whole road.
  PyramidSearcher searcher(&models.face_list, 1);
  const int repetitions = width * height > 100000 ? 5 : 50;
  const double search = SecondsPerCall(repetitions, [&] {
    DetectionParameters p = settings.parameters;
    p.search_range.Restrict(image->Rect(), window.width, window.height, 0.0f,
                            1.0f);
    pyramid.Setup(image, &p.search_range);
    benchmark::DoNotOptimize(searcher.Search(&pyramid, p, false).data());
  });
  DetectionOptions without_landmarks = settings.options;
  without_landmarks.detect_landmarks = false;
  const double no_landmarks = SecondsPerCall(repetitions, [&] {
    detector.DetectAndFilter(image, settings.parameters, without_landmarks,
                             &faces, 1, false);
  });
  const double whole = SecondsPerCall(repetitions, [&] {
    detector.DetectAndFilter(image, settings.parameters, settings.options,
                             &faces, 1, false);
  });
  state.counters["search_share"] = search / whole;
  state.counters["pose_share"] = std::max(0.0, no_landmarks - search) / whole;
  state.counters["landmark_share"] = std::max(0.0, whole - no_landmarks) / whole;
}

#if ZENTHARO_BENCH_HAVE_OPENCV_CASCADE
void OpenCvDetectFaces(benchmark::State& state, int width, int height) {
  cv::setNumThreads(1);
  cv::CascadeClassifier cascade;
  if (!cascade.load(ZENTHARO_BENCH_OPENCV_FACE_CASCADE)) {
    state.SkipWithError("the frontal face cascade does not load");
    return;
  }
  const Matrix<uint8_t> frame = DrawnFrame(width, height);
  cv::Mat gray(height, width, CV_8U);
  for (int r = 0; r < height; ++r) {
    std::copy(frame.row(r), frame.row(r) + width, gray.ptr<uint8_t>(r));
  }
  // The cascade's 24 x 24 window at the scale of level 4 (2), and the
  // pyramid's step between levels.
  const cv::Size min_size(48, 48);
  const double scale_step = std::pow(2.0, 0.25);
  std::vector<cv::Rect> faces;
  int64_t found = 0;
  for (auto _ : state) {
    cascade.detectMultiScale(gray, faces, scale_step, 3, 0, min_size);
    found += static_cast<int64_t>(faces.size());
  }
  // The report prints the ratio on our road's line (scripts/bench-report.sh).
  state.SetLabel("pairs with DetectAndFilter/" + std::to_string(width) + "x" +
                 std::to_string(height));
  state.counters["faces"] = benchmark::Counter(
      static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
#endif

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("ours/DetectAndFilter/120x160",
                               OursDetectAndFilter, 120, 160)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ours/DetectAndFilter/640x480",
                               OursDetectAndFilter, 640, 480)
      ->Unit(benchmark::kMicrosecond);
#if ZENTHARO_BENCH_HAVE_OPENCV_CASCADE
  // Named after what it does; its label pairs it with our road in the
  // report, which prints the ratio.
  benchmark::RegisterBenchmark("opencv/DetectFaces/120x160", OpenCvDetectFaces,
                               120, 160)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("opencv/DetectFaces/640x480", OpenCvDetectFaces,
                               640, 480)
      ->Unit(benchmark::kMicrosecond);
#endif
  return true;
}();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
