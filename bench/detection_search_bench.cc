// The face search's per-frame work on one core: the image pyramid of a
// camera frame (640 x 480, levels 0..17) and of the unlock road's frame
// (120 x 160, levels 0..11), beside OpenCV building the same levels from
// the same sources (sepFilter2D for level 0, pyrDown for the octaves,
// resize for the levels in between); the same with both wavelet
// transforms; and, on the benchmark model set's first face model, the
// first-stage scan and the whole stage cascade over levels 4..11 of the
// 120 x 160 frame. Stage thresholds come from score quantiles of that
// frame: stage 1 keeps about 2 % of the positions, each later stage about
// half. The unlock road has 2 ms per frame; this half aims at 1 ms.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

#if ZENTHARO_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace velmorra {
namespace {

constexpr int kLevelsPerOctave = 4;

PyramidSearchRange LevelsOf(const Rect& image, int max_level) {
  PyramidSearchRange range(0, kLevelsPerOctave);
  range.set_max_level(max_level);
  range.set_region(image);
  return range;
}

// One enabled model with the set's filter settings, for the pyramid alone.
struct PyramidModels {
  PyramidModels() {
    model.window_width = 24;
    model.window_height = 32;
    model.initial_low_pass_filter = 2;
    model.downsampling_low_pass_filter = 2;
    model.union_num_wavelet_levels = 3;
    model.union_wavelet_sampling = 1;
    model.union_normalized_wavelet_sampling = 1;
    model.union_normalization_method = 1;
    SharedArray<DetectionModel*> pointers(1);
    pointers[0] = &model;
    list = DetectionModelList(8, pointers, nullptr, nullptr);
  }
  DetectionModel model;
  DetectionModelList list;
};

void OursPyramid(benchmark::State& state, int width, int height,
                 int max_level, bool transforms) {
  PyramidModels models;
  const SharedPtr<Image> image =
      Image::CreateGrayFromMatrix(testing::BenchmarkNoiseFrame(width, height));
  DetectionPyramid pyramid(&models.list);
  for (auto _ : state) {
    PyramidSearchRange range = LevelsOf(image->Rect(), max_level);
    pyramid.Setup(image, &range);
    for (int level = max_level; level >= 0; --level) {
      if (transforms) {
        benchmark::DoNotOptimize(&pyramid.GetLevelTransform(level, true));
      } else {
        benchmark::DoNotOptimize(
            pyramid.image_pyramid().EnsureLevel(level).data());
      }
    }
  }
}

#if ZENTHARO_BENCH_HAVE_OPENCV
// The same levels from the same sources: level 0 smoothed, each octave
// halved from the one before, the levels in between resized from the
// octave below them.
void OpenCvPyramid(benchmark::State& state, int width, int height,
                   int max_level) {
  cv::setNumThreads(1);
  const Matrix<float> frame = testing::BenchmarkNoiseFrame(width, height);
  cv::Mat source(height, width, CV_32F);
  for (int r = 0; r < height; ++r) {
    std::copy(frame.row(r), frame.row(r) + width, source.ptr<float>(r));
  }
  const cv::Mat taps = (cv::Mat_<float>(1, 5) << 0.0103f, 0.2076f, 0.5642f,
                        0.2076f, 0.0103f);
  std::vector<cv::Mat> levels(max_level + 1);
  for (auto _ : state) {
    cv::sepFilter2D(source, levels[0], CV_32F, taps, taps);
    for (int level = 1; level <= max_level; ++level) {
      if (level % kLevelsPerOctave == 0) {
        cv::pyrDown(levels[level - kLevelsPerOctave], levels[level]);
      } else {
        const int base = level - level % kLevelsPerOctave;
        const double s = std::pow(2.0, -(level - base) /
                                           static_cast<double>(kLevelsPerOctave));
        cv::resize(levels[base], levels[level], cv::Size(), s, s,
                   cv::INTER_LINEAR);
      }
    }
    benchmark::DoNotOptimize(levels[max_level].data);
  }
}
#endif

// The benchmark model set on disk, loaded once.
struct FaceJob {
  FaceJob() {
    char name[] = "/tmp/velmorra_detection_search_bench_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    directory = name;
    std::vector<testing::DetectionModelDescription> models;
    for (int i = 0; i < 3; ++i) models.push_back(testing::BenchmarkFaceModel(i));
    files = testing::WriteBenchmarkFaceJob(directory, models);
    access.reset(new ModelFileAccess(directory));
    manager.reset(new DetectionModelManager(access.get()));
    ok = manager->Initialize(8, &list) == kNoError;
    if (ok) ok = list.EnabledModels().size() > 0;
  }
  ~FaceJob() {
    list = DetectionModelList();
    manager.reset();
    for (const std::string& file : files) ::unlink(file.c_str());
  }
  std::string directory;
  std::vector<std::string> files;
  std::unique_ptr<ModelFileAccess> access;
  std::unique_ptr<DetectionModelManager> manager;
  DetectionModelList list;
  bool ok = false;
};

FaceJob& Job() {
  static FaceJob* job = new FaceJob();
  return *job;
}

struct SearchFrame {
  explicit SearchFrame(const DetectionModelList* list) : pyramid(list) {
    image = Image::CreateGrayFromMatrix(testing::BenchmarkNoiseFrame(120, 160));
    PyramidSearchRange range = LevelsOf(image->Rect(), 11);
    pyramid.Setup(image, &range);
    for (int level = 11; level >= 0; --level) {
      pyramid.GetLevelTransform(level, true);
    }
  }
  SharedPtr<Image> image;
  DetectionPyramid pyramid;
};

CandidateList Cascade(const DetectionModel& model, SearchFrame* frame,
                      int level) {
  const DetectionParameters parameters;
  return RunStageCascade(
      model, frame->pyramid.image_pyramid().EnsureLevel(level),
      frame->pyramid.GetLevelTransform(level, false),
      frame->pyramid.GetLevelTransform(level, true), parameters, false,
      kUnboundedRectangle, 8);
}

// Stage thresholds from the frame's own scores, stage by stage: a stage's
// threshold is set once the stages before it have theirs.
void SetThresholds(DetectionModel* model, SearchFrame* frame) {
  testing::SetStageThresholdsFromScores(model, &frame->pyramid, 4, 11, 8,
                                        0.02, 0.5);
  // What the last stage keeps is what the search turns into detections.
  model->log_likelihood_threshold = -3.4028235e38f;
}

void OursFirstStageScan(benchmark::State& state) {
  FaceJob& job = Job();
  if (!job.ok) {
    state.SkipWithError("the benchmark models do not load");
    return;
  }
  SearchFrame frame(&job.list);
  DetectionModel model = *job.list.EnabledModels()[0];
  SetThresholds(&model, &frame);
  const DetectionStage& first = model.stages[1];
  int64_t candidates = 0;
  for (auto _ : state) {
    for (int level = 4; level <= 11; ++level) {
      const CandidateList list = ScanFirstStage(
          first,
          frame.pyramid.GetLevelTransform(level, first.is_normalized),
          kUnboundedRectangle);
      candidates += list.size();
      benchmark::DoNotOptimize(list.candidates().data());
    }
  }
  state.counters["candidates"] = benchmark::Counter(
      static_cast<double>(candidates), benchmark::Counter::kAvgIterations);
}

void OursStageCascade(benchmark::State& state) {
  FaceJob& job = Job();
  if (!job.ok) {
    state.SkipWithError("the benchmark models do not load");
    return;
  }
  SearchFrame frame(&job.list);
  std::vector<DetectionModel> models;
  for (uint64_t m = 0; m < job.list.EnabledModels().size(); ++m) {
    models.push_back(*job.list.EnabledModels()[m]);
    SetThresholds(&models.back(), &frame);
  }
  int64_t survivors = 0;
  for (auto _ : state) {
    for (const DetectionModel& model : models) {
      for (int level = 4; level <= 11; ++level) {
        const CandidateList list = Cascade(model, &frame, level);
        survivors += list.size();
        benchmark::DoNotOptimize(list.candidates().data());
      }
    }
  }
  state.counters["survivors"] = benchmark::Counter(
      static_cast<double>(survivors), benchmark::Counter::kAvgIterations);
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("ours/Pyramid640x480", OursPyramid, 640, 480,
                               17, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ours/Pyramid120x160", OursPyramid, 120, 160,
                               11, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ours/PyramidTransforms640x480", OursPyramid,
                               640, 480, 17, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ours/PyramidTransforms120x160", OursPyramid,
                               120, 160, 11, true)
      ->Unit(benchmark::kMicrosecond);
#if ZENTHARO_BENCH_HAVE_OPENCV
  benchmark::RegisterBenchmark("opencv/Pyramid640x480", OpenCvPyramid, 640,
                               480, 17)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("opencv/Pyramid120x160", OpenCvPyramid, 120,
                               160, 11)
      ->Unit(benchmark::kMicrosecond);
#endif
  benchmark::RegisterBenchmark("ours/FirstStageScan", OursFirstStageScan)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ours/StageCascade", OursStageCascade)
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
