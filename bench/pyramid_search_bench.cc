// The face search of one frame as the unlock road runs it: the detection
// pyramid's Setup and the pyramid searcher's Search of the benchmark model
// set's face half (job 8's three byte models) over a 120 x 160 frame (the
// unlock road's) and a 640 x 480 camera frame, on searchers of 1 and 4
// threads, timed by the wall clock (the pool does the work). Parameters
// are the front end's: early stop, one face, merging, from level 4 (the
// default minimum face size); from level 0 too, to show the growth.
//
// Stage thresholds come from the 120 x 160 frame's own scores, stage by
// stage (stage 1 keeps about 2 % of the windows, each later stage about
// half), and the models' log-likelihood threshold from the best score that
// survives, so that no detection is confident enough to stop the search:
// every level is searched, the case that costs most. The counter
// "last_level" shows it. Aims: 120 x 160 on one thread under 1.2 ms; four
// threads at least twice as fast as one on 640 x 480.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/detection/detection_pyramid.h"
#include "core/detection/detector.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/pyramid_searcher.h"
#include "core/general/io/model_file_access.h"
#include "testing/benchmark_models.h"

namespace velmorra {
namespace {

constexpr float kLowest = -3.4028235e38f;

// A grey frame of soft blobs and a fixed pseudo-random texture, without
// anything the models were made to find.
SharedPtr<Image> GreyFrame(int width, int height) {
  Matrix<float> m(Rect{0, 0, width, height});
  uint32_t state = 12345u;
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      state = state * 1664525u + 1013904223u;
      const float texture = static_cast<float>(state >> 24) / 8.0f;
      const float blob = static_cast<float>(((r / 23) * 37 + (c / 19) * 53) % 97);
      m(r, c) = 60.0f + blob + texture;
    }
  }
  return Image::CreateGrayFromMatrix(m);
}

// The front end's parameters from level `min_level`.
DetectionParameters FrontEndParameters(int32_t min_level) {
  DetectionParameters parameters;
  parameters.search_range.set_min_level(min_level);
  parameters.early_stop = true;
  parameters.max_faces = 1;
  return parameters;
}

// What Detect does before its search: the range restricted to the image
// and the smallest window, then the pyramid set up.
void SetUpPyramid(const SharedPtr<Image>& image,
                  const DetectionModelList& list,
                  DetectionParameters* parameters, DetectionPyramid* pyramid) {
  const WindowSize window = list.MinWindowSize();
  parameters->search_range.Restrict(image->Rect(), window.width,
                                    window.height,
                                    parameters->min_relative_face_size,
                                    parameters->max_relative_face_size);
  pyramid->Setup(image, &parameters->search_range);
}

float Quantile(std::vector<float> values, double keep) {
  if (values.empty()) return kLowest;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(
      values.size() - 1, static_cast<size_t>((1.0 - keep) * values.size()));
  return values[index];
}

// The benchmark set loaded from files, its stage thresholds set in place.
class FaceModels {
 public:
  FaceModels() {
    char name[] = "/tmp/velmorra_pyramid_search_bench_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    directory_ = name;
    std::vector<testing::DetectionModelDescription> models;
    for (int i = 0; i < 3; ++i) {
      models.push_back(testing::BenchmarkFaceModel(i));
    }
    files_ = testing::WriteBenchmarkFaceJob(directory_, models);
    access_.reset(new ModelFileAccess(directory_));
    manager_.reset(new DetectionModelManager(access_.get()));
    ok_ = manager_->Initialize(8, &list_) == kNoError &&
          list_.EnabledModels().size() == 3;
    if (ok_) SetThresholds();
  }
  ~FaceModels() {
    list_ = DetectionModelList();
    manager_.reset();
    for (const std::string& file : files_) ::unlink(file.c_str());
    ::rmdir(directory_.c_str());
  }

  bool ok() const { return ok_; }
  const DetectionModelList& list() const { return list_; }

 private:
  // A pyramid of `image` from `min_level` with every level built.
  std::unique_ptr<DetectionPyramid> BuiltPyramid(const SharedPtr<Image>& image,
                                                 int32_t min_level) {
    std::unique_ptr<DetectionPyramid> pyramid(new DetectionPyramid(&list_));
    DetectionParameters parameters = FrontEndParameters(min_level);
    SetUpPyramid(image, list_, &parameters, pyramid.get());
    const IndexRange levels = pyramid->transform_levels();
    for (int32_t level = levels.last; level >= levels.first; --level) {
      pyramid->GetLevelTransform(level, true);
    }
    return pyramid;
  }

  // The log likelihoods of `model`'s detections at every level of
  // `pyramid` with nothing after the cascade's stages dropping any.
  static std::vector<float> Scores(const PyramidSearcher& searcher,
                                   const DetectionModel& model,
                                   const DetectionPyramid& pyramid) {
    DetectionModel open = model;
    open.log_likelihood_threshold = kLowest;
    open.use_transform_to_negative_log_false_acceptance = false;
    DetectionParameters parameters;
    parameters.search_confidence_threshold = kLowest;
    std::vector<float> scores;
    const IndexRange levels = pyramid.transform_levels();
    for (int32_t level = levels.first; level <= levels.last; ++level) {
      const SearchResult result = searcher.SearchModelAtLevel(
          open, pyramid, parameters, level, false, kUnboundedRectangle);
      for (int32_t d = 0; d < result.detections.size(); ++d) {
        scores.push_back(result.detections[d].log_likelihood);
      }
    }
    return scores;
  }

  // Each stage's threshold from the scores its model reaches on the
  // 120 x 160 frame from level 4, with the stages before it thresholded
  // and the later ones left out (every weight is 1). Then the
  // log-likelihood threshold 2 confidence units below the best final score
  // on every benchmarked frame and level, so that the best detections take
  // part in the merge but none is confident enough to stop the search.
  void SetThresholds() {
    PyramidSearcher searcher(&list_, 1);
    // Every benchmarked pyramid: the levels between octaves are made from
    // other sources when the minimum level differs.
    std::unique_ptr<DetectionPyramid> benchmarked[4];
    for (int k = 0; k < 4; ++k) {
      benchmarked[k] = BuiltPyramid(k % 2 == 0 ? GreyFrame(120, 160)
                                               : GreyFrame(640, 480),
                                    k < 2 ? 4 : 0);
    }
    const DetectionPyramid& small = *benchmarked[0];
    const SharedArray<DetectionModel*>& models = list_.EnabledModels();
    for (uint64_t m = 0; m < models.size(); ++m) {
      DetectionModel* model = models[m];
      const IndexRange stages = model->stages.range();
      for (int32_t i = stages.first; i <= stages.last; ++i) {
        DetectionModel upto = *model;
        upto.stages.Allocate(IndexRange{stages.first, i});
        for (int32_t k = stages.first; k <= i; ++k) {
          upto.stages[k] = model->stages[k];
        }
        upto.stages[i].heuristic_threshold = kLowest;
        model->stages[i].heuristic_threshold =
            Quantile(Scores(searcher, upto, small),
                     i == stages.first ? 0.02 : 0.5);
      }
      float highest = kLowest;
      for (const std::unique_ptr<DetectionPyramid>& pyramid : benchmarked) {
        for (float score : Scores(searcher, *model, *pyramid)) {
          highest = std::max(highest, score);
        }
      }
      model->log_likelihood_threshold =
          highest - 2.0f / model->confidence_scale_factor;
    }
  }

  std::string directory_;
  std::vector<std::string> files_;
  std::unique_ptr<ModelFileAccess> access_;
  std::unique_ptr<DetectionModelManager> manager_;
  DetectionModelList list_;
  bool ok_ = false;
};

FaceModels& Models() {
  static FaceModels* models = new FaceModels();
  return *models;
}

void OursPyramidSearch(benchmark::State& state, int width, int height,
                       int threads, int32_t min_level) {
  FaceModels& models = Models();
  if (!models.ok()) {
    state.SkipWithError("the benchmark models do not load");
    return;
  }
  const SharedPtr<Image> image = GreyFrame(width, height);
  DetectionPyramid pyramid(&models.list());
  PyramidSearcher searcher(&models.list(), threads);
  const DetectionParameters front_end = FrontEndParameters(min_level);
  int64_t detections = 0;
  for (auto _ : state) {
    DetectionParameters parameters = front_end;
    SetUpPyramid(image, models.list(), &parameters, &pyramid);
    const SharedArray<SearchResult> results =
        searcher.Search(&pyramid, parameters, false);
    for (uint64_t j = 0; j < results.size(); ++j) {
      detections += results[j].detections.size();
    }
    benchmark::DoNotOptimize(results.data());
  }
  DetectionParameters parameters = front_end;
  SetUpPyramid(image, models.list(), &parameters, &pyramid);
  state.counters["levels"] = static_cast<double>(
      pyramid.transform_levels().length());
  state.counters["last_level"] =
      static_cast<double>(searcher.last_searched_level());
  state.counters["detections"] = benchmark::Counter(
      static_cast<double>(detections), benchmark::Counter::kAvgIterations);
}

const bool kRegistered = [] {
  const struct {
    int width, height;
  } kFrames[] = {{120, 160}, {640, 480}};
  for (int32_t min_level : {4, 0}) {
    for (const auto& frame : kFrames) {
      for (int threads : {1, 4}) {
        std::string name = min_level == 4 ? "ours/PyramidSearch/"
                                          : "ours/PyramidSearchFromLevel0/";
        name += std::to_string(frame.width) + "x" +
                std::to_string(frame.height) + "/" + std::to_string(threads);
        benchmark::RegisterBenchmark(name.c_str(), OursPyramidSearch,
                                     frame.width, frame.height, threads,
                                     min_level)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
