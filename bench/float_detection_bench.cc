// The float detection features beside their byte twins, one thread:
//   - ours/FloatResponseMap and ours/ByteResponseMap: the first-stage
//     response map of a 6 x 6 grid of three-input cells (the float
//     benchmark set's first feature, and the byte set's first feature cut
//     to the same grid), per pyramid level of the 120 x 160 and the 640 x
//     480 frames, reference and fastest form;
//   - ours/FloatEvaluate and ours/ByteEvaluate: one later-stage feature on
//     1000 candidates, per code (three inputs, rings of 6 and 14, ranked
//     trees of 10 and 20 inputs; the byte twins are the byte projection
//     codes and EvaluateIntegerTree10 and 20), reference and fastest form
//     of the float codes;
//   - ours/FloatFaceModels: the float set's three models (job 3's frontal
//     detectors) through the scan and the whole cascade over levels 4..11
//     of the 120 x 160 frame, per frame. Stage thresholds come from score
//     quantiles of that frame, as in the byte search benchmark: stage 1
//     keeps about 2 % of the positions, each later stage about half.
// No per-frame budget binds the float jobs; the counter "budget_ms" shows
// the unlock road's 2 ms for comparison.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/detection/candidate_list.h"
#include "core/detection/detection_pyramid.h"
#include "core/detection/detector.h"
#include "core/detection/models/byte_detection_feature.h"
#include "core/detection/models/detection_model.h"
#include "core/detection/models/float_detection_feature.h"
#include "core/detection/pyramid_searcher.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "testing/benchmark_models.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/integer_tree_writer.h"

namespace velmorra {
namespace {

using testing::DetectionModelDescription;
using testing::FeatureDescription;

// The level transform of level `level` (four per octave) of a frame,
// resampled to the level's size by the nearest sample.
void LevelTransform(int32_t width, int32_t height, int32_t level,
                    WaveletTransform* transform) {
  const Matrix<float> frame = testing::BenchmarkNoiseFrame(width, height);
  // Dividing by 4.0f keeps the fraction. Level 4 gives 0.5 and a 60 x 80 image from 120 x 160;
  // level 11 gives about 0.149 and 17 x 23, both sides rounded down.
  const float scale = std::pow(2.0f, -level / 4.0f);
  const int32_t w = static_cast<int32_t>(width * scale);
  const int32_t h = static_cast<int32_t>(height * scale);
  Matrix<float> image(Rect{0, 0, w, h});
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      // Dividing by the scale leads back to the full frame, rounded down: at scale 0.5, x = 59
      // reads column 118. Because w and h were rounded down, the index stays inside the frame.
      image(y, x) = frame(static_cast<int32_t>(y / scale),
                          static_cast<int32_t>(x / scale));
    }
  }
  transform->Compute(image, wavelets::SYMMETRIC_4_4,
                     wavelets::CRITICAL_SAMPLING, 2);
}

// Lays the description out as model file bytes and reads them back from memory with the model's
// own reader, so the benchmarks run on features made by Read and need no disk. The names given to
// ModelPath4 and to Read must agree, or the file is not found.
bool ReadModel(const DetectionModelDescription& description,
               DetectionModel* model) {
  testing::MemoryModelFileAccess access;
  access.AddFile(access.ModelPath4("detection", "g", "m"),
                 testing::LayModelFile(description).bytes);
  return model->Read(access, "detection", "g", "m") == kNoError;
}

// --- response maps -----------------------------------------------------------

struct ResponseMapFixture {
  ResponseMapFixture(int32_t width, int32_t height, int32_t level) {
    DetectionModelDescription float_model =
        testing::BenchmarkFloatFaceModel(0);
    DetectionModelDescription byte_model = testing::BenchmarkFaceModel(0);
    // The byte feature on the float feature's 6 x 6 grid.
    FeatureDescription& byte_first = byte_model.stages[0].features[0];
    // The last row index and the cell count have to change together: rows 0 to 5 of six cells make
    // 36. The edit goes through a reference into byte_model, so it must come before the model is
    // read.
    byte_first.table.y_last = 5;
    byte_first.table.cells.resize(36);
    // The byte model is read only if the float one loaded; either failure leaves ok false, and the
    // benchmark then skips itself.
    ok = ReadModel(float_model, &float_models) &&
         ReadModel(byte_model, &byte_models);
    LevelTransform(width, height, level, &transform);
    const Matrix<float>& grid = transform.subband(1, wavelets::LL);
    // A window 6 cells wide fits at width - 5 places, so a grid 30 wide gives 25 columns. The max
    // keeps the map empty, not negative, when the grid is smaller than the window. The map starts
    // at the grid's own first column and row, so both use the same coordinates.
    map.Allocate(Rect{grid.col_first(), grid.row_first(),
                      std::max(0, grid.width() - 5),
                      std::max(0, grid.height() - 5)});
  }
  DetectionModel float_models;
  DetectionModel byte_models;
  WaveletTransform transform;
  // Allocated once in the constructor and written again by each iteration, so its allocation is
  // not part of the measured time.
  Matrix<float> map;
  bool ok = false;
};

// The response map of the float (kFloat) or the byte fixture's feature.
template <bool kFloat>
void ResponseMap(benchmark::State& state, int32_t width, int32_t height,
                 bool vector_form) {
  // The benchmark's argument is the pyramid level, handed in by DenseRange at registration.
  // Reading the models and computing the transform happen here, before the timed loop.
  ResponseMapFixture fixture(width, height,
                             static_cast<int32_t>(state.range(0)));
  if (!fixture.ok) {
    state.SkipWithError("the benchmark models do not load");
    return;
  }
  const char* name = nullptr;
  for (auto _ : state) {
    if constexpr (kFloat) {
      const float_response_map::FloatResponseMapKernels& kernels =
          vector_form ? float_response_map::FloatResponseMapKernelsForThisCpu()
                      : float_response_map::FloatResponseMapKernelsReference();
      // The cast is unchecked: it relies on the first feature of stage 1 in the float model being
      // a float feature. The byte branch relies on the same for its own model.
      static_cast<const FloatDetectionFeature&>(
          *fixture.float_models.stages[1].features[0])
          .ComputeResponseMapWith(kernels, fixture.transform, &fixture.map);
      name = kernels.name;
    } else {
      const byte_response_map::ByteResponseMapKernels& kernels =
          vector_form ? byte_response_map::ByteResponseMapKernelsForThisCpu()
                      : byte_response_map::ByteResponseMapKernelsReference();
      static_cast<const ByteDetectionFeature&>(
          *fixture.byte_models.stages[1].features[0])
          .ComputeResponseMapWith(kernels, fixture.transform, &fixture.map);
      name = kernels.name;
    }
    benchmark::DoNotOptimize(fixture.map.data());
  }
  // A plain value, not a rate: the number of window positions in one map, to set against the time
  // per iteration.
  state.counters["positions"] = static_cast<double>(
      int64_t{fixture.map.width()} * fixture.map.height());
  if (name != nullptr) state.SetLabel(name);
}

// --- candidate evaluation ------------------------------------------------------

constexpr int32_t kCandidates = 1000;

// One later-stage feature of a float (job 3) or byte (job 8) model on
// 1000 candidates of the 120 x 160 frame's level 0 (resolution 2: the
// stage's sampling 1), the inputs drawn as for a normalized stage.
struct EvaluateFixture {
  // Float and byte fixtures differ only in the model and its feature. The generator starts from
  // the same seed and is drawn from in the same order, so both twins get the same candidates and
  // lighting scales.
  EvaluateFixture(const FeatureDescription& feature, bool float_model) {
    DetectionModelDescription model =
        float_model ? testing::StockJobModel(3) : testing::StockJobModel(8);
    // The description counts stages from 0 and the model read from it counts from 1, so this
    // second stage is the one feature() fetches as stages[2]. It is left with a single feature,
    // which is the one measured.
    model.stages[1].features = {feature};
    ok = ReadModel(model, &models);
    LevelTransform(120, 160, 0, &transform);
    std::mt19937 random(5);
    SharedArray<Candidate> candidates(kCandidates);
    for (int32_t i = 0; i < kCandidates; ++i) {
      // The two coordinates run over 0..23 and 0..33. That is 816 different places for 1000
      // candidates, so some places occur more than once.
      candidates[i] =
          Candidate{static_cast<int32_t>(random() % 24),
                    static_cast<int32_t>(random() % 34), 0.0f, 2, 0.0f};
      // Each scale lies between 0.75 and 1.245, in steps of 0.005, so the lighting values vary
      // around 1 instead of all being equal.
      lights.push_back({0.75f + 0.5f * (random() % 100) / 100.0f,
                        0.75f + 0.5f * (random() % 100) / 100.0f});
    }
    list = CandidateList(candidates, 2);
  }
  const DetectionFeature& feature() const {
    return *models.stages[2].features[0];
  }
  DetectionModel models;
  WaveletTransform transform;
  CandidateList list;
  std::vector<LightingScales> lights;
  bool ok = false;
};

// The byte twins: the byte projection features and method-10 trees.
FeatureDescription ByteFeature(int32_t n, bool tree) {
  if (tree) {
    // The tree itself comes from the integer tree writer. Its input indices and weights are then
    // replaced by those of the ranked tree that FloatEvaluate draws with the same arguments, so
    // both twins read the same inputs.
    FeatureDescription feature = testing::IntegerTreeFeature(
        n, testing::BalancedTreeSpec(6, 2, false));
    const FeatureDescription drawn =
        testing::BenchmarkRankedTreeFeature(n, true, 40u + n);
    feature.local_indices = drawn.local_indices;
    feature.magnitude_weights = drawn.magnitude_weights;
    return feature;
  }
  FeatureDescription feature =
      testing::BenchmarkProjectionFeature(n, true, 20u + n);
  // The number is the last code, not the count. The loop below includes it, so the table gets 126
  // entries for three inputs and 701 otherwise, in step with entry_last.
  const int32_t codes = n == 3 ? 125 : 700;
  std::string entries;
  for (int32_t c = 0; c <= codes; ++c) {
    // Spreads the entries over the byte range without a generator: codes 0, 1 and 7 give 0, 37 and
    // 3. As 37 is odd, 256 entries in a row are all different. Zero bytes are kept, since
    // push_back does not treat them as an end.
    entries.push_back(static_cast<char>((c * 37) & 0xFF));
  }
  feature.table.entry_last = codes;
  // The whole table goes in as one cell, replacing the cells the drawn feature came with.
  feature.table.cells = {entries};
  return feature;
}

void FloatEvaluate(benchmark::State& state, int32_t n, bool tree,
                   bool vector_form) {
  // These arguments must stay the same as in ByteFeature; otherwise the float and byte twins would
  // no longer read the same inputs.
  const FeatureDescription description =
      tree ? testing::BenchmarkRankedTreeFeature(n, true, 40u + n)
           : testing::BenchmarkProjectionFeature(n, true, 20u + n);
  EvaluateFixture fixture(description, true);
  if (!fixture.ok) {
    state.SkipWithError("the benchmark model does not load");
    return;
  }
  // The cast is unchecked and holds because the fixture was built from the float job's model. It
  // is needed to reach the call that takes the kernels explicitly.
  const auto& feature =
      static_cast<const FloatDetectionFeature&>(fixture.feature());
  const float_codes::FloatCodeKernels& kernels =
      vector_form ? float_codes::FloatCodeKernelsForThisCpu()
                  : float_codes::FloatCodeKernelsReference();
  for (auto _ : state) {
    feature.EvaluateCandidatesWith(kernels, 3, fixture.lights.data(),
                                   fixture.transform, &fixture.list);
    benchmark::DoNotOptimize(fixture.list.candidates().data());
  }
  // Lets the report show candidates per second, at 1000 per iteration.
  state.SetItemsProcessed(state.iterations() * kCandidates);
  state.SetLabel(kernels.name);
}

// Goes through the general EvaluateCandidates call, which takes no kernels, so the byte side has
// one form only and sets no label.
void ByteEvaluate(benchmark::State& state, int32_t n, bool tree) {
  EvaluateFixture fixture(ByteFeature(n, tree), false);
  if (!fixture.ok) {
    state.SkipWithError("the benchmark model does not load");
    return;
  }
  for (auto _ : state) {
    fixture.feature().EvaluateCandidates(8, fixture.lights.data(),
                                         fixture.transform, &fixture.list);
    benchmark::DoNotOptimize(fixture.list.candidates().data());
  }
  state.SetItemsProcessed(state.iterations() * kCandidates);
}

// --- the float face models ------------------------------------------------------

struct FloatSearch {
  // The order matters: the list needs the models, the pyramid needs the list, and the thresholds
  // need a pyramid already set up, because they come from running the cascade on it.
  FloatSearch() {
    for (int i = 0; i < 3; ++i) {
      // ReadModel stands before ok, so each model is read even after an earlier one failed, and
      // one failure is enough to make the result false.
      ok = ReadModel(testing::BenchmarkFloatFaceModel(i), &models[i]) && ok;
    }
    SharedArray<DetectionModel*> pointers(3);
    // The list points into this object's own array, and the pyramid is given the address of the
    // list, so a FloatSearch has to stay where it was built.
    for (int i = 0; i < 3; ++i) pointers[i] = &models[i];
    list = DetectionModelList(3, pointers, nullptr, nullptr);
    pyramid = std::make_unique<DetectionPyramid>(&list);
    image = Image::CreateGrayFromMatrix(testing::BenchmarkNoiseFrame(120, 160));
    PyramidSearchRange range(0, 4);
    range.set_max_level(11);
    range.set_region(image->Rect());
    pyramid->Setup(image, &range);
    // Asks for levels 11 down to 0 before the thresholds and the timed loop make use of levels 4
    // to 11.
    for (int level = 11; level >= 0; --level) {
      pyramid->GetLevelTransform(level, true);
    }
    for (DetectionModel& model : models) SetThresholds(&model);
  }

  // Runs all stages of the given model at one level, with no region limit. It serves both the
  // timed loop, with whole models, and SetThresholds, with copies cut off after a stage.
  CandidateList Cascade(const DetectionModel& model, int level) {
    const DetectionParameters parameters;
    return RunStageCascade(
        model, pyramid->image_pyramid().EnsureLevel(level),
        pyramid->GetLevelTransform(level, false),
        pyramid->GetLevelTransform(level, true), parameters, false,
        kUnboundedRectangle, 3);
  }

  // Returns the value that about a share `keep` of the values reach. Ten values with keep 0.5 give
  // index 5 of the sorted list, leaving five at or above it. The cap keeps the index valid when
  // keep is 0. Without values the result is the lowest float, which leaves the stage open. The
  // vector is taken by value because it gets sorted.
  static float Quantile(std::vector<float> values, double keep) {
    if (values.empty()) return -3.4028235e38f;
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(
        std::min<double>(values.size() - 1, (1.0 - keep) * values.size()));
    return values[index];
  }

  // A stage's threshold once the stages before it have theirs.
  void SetThresholds(DetectionModel* model) {
    const IndexRange stages = model->stages.range();
    for (int32_t i = stages.first; i <= stages.last; ++i) {
      // All stages are opened first, so no threshold the model came with can hold back scores that
      // the quantiles should see.
      model->stages[i].heuristic_threshold = -3.4028235e38f;
    }
    model->log_likelihood_threshold = -3.4028235e38f;
    // Stages must be taken in ascending order: each one's scores come only from candidates that
    // passed the thresholds just set before it, while its own is still open.
    for (int32_t i = stages.first; i <= stages.last; ++i) {
      DetectionModel upto = *model;
      // The copy gets the shorter stage range and its stages are filled in again from the model,
      // so the cascade ends after stage i and its score is that stage's.
      upto.stages.Allocate(IndexRange{stages.first, i});
      for (int32_t k = stages.first; k <= i; ++k) {
        upto.stages[k] = model->stages[k];
      }
      std::vector<float> scores;
      for (int level = 4; level <= 11; ++level) {
        const CandidateList found = Cascade(upto, level);
        for (int64_t c = 0; c < found.size(); ++c) {
          // Divided by the stage's weight, so the threshold is in unweighted units: a score of 6
          // at weight 2 counts as 3. Scores of all eight levels go into one pool, so the share
          // kept holds for the levels together, not for each alone.
          scores.push_back(found.candidates()[c].score /
                           model->stages[i].heuristic_weight);
        }
      }
      // Of 10000 positions, stage 1 keeps about 200, stage 2 about 100 and stage 3 about 50.
      model->stages[i].heuristic_threshold =
          Quantile(scores, i == stages.first ? 0.02 : 0.5);
    }
  }

  // Members are destroyed in reverse order, so the pyramid goes before the list it was given, and
  // the list before the models it points to.
  DetectionModel models[3];
  DetectionModelList list;
  std::unique_ptr<DetectionPyramid> pyramid;
  SharedPtr<Image> image;
  bool ok = true;
};

void FloatFaceModels(benchmark::State& state) {
  FloatSearch search;
  if (!search.ok) {
    state.SkipWithError("the benchmark models do not load");
    return;
  }
  int64_t survivors = 0;
  for (auto _ : state) {
    // One iteration is one frame's work: three models at eight levels, 24 cascade runs. Building
    // the pyramid and setting the thresholds took place in the constructor and are not timed.
    for (const DetectionModel& model : search.models) {
      for (int level = 4; level <= 11; ++level) {
        const CandidateList found = search.Cascade(model, level);
        survivors += found.size();
        benchmark::DoNotOptimize(found.candidates().data());
      }
    }
  }
  // The sum runs over all iterations; kAvgIterations divides it again, so the report shows
  // survivors per frame.
  state.counters["survivors"] = benchmark::Counter(
      static_cast<double>(survivors), benchmark::Counter::kAvgIterations);
  // Only printed beside the time; nothing here compares the two.
  state.counters["budget_ms"] = 2.0;
}

// Runs before main, so that BENCHMARK_MAIN finds the benchmarks registered.
const bool kRegistered = [] {
  struct Frame {
    const char* name;
    // The last level keeps the smallest image at a similar size: level 11 of 120 x 160 is 17 x 23,
    // level 17 of 640 x 480 is 33 x 25.
    int32_t width, height, last_level;
  };
  for (const Frame& frame :
       {Frame{"120x160", 120, 160, 11}, Frame{"640x480", 640, 480, 17}}) {
    for (bool vector_form : {false, true}) {
      const std::string form = vector_form ? "vector" : "reference";
      // The small frame runs each level from 4 to 11. The large one goes in steps of 4, so it runs
      // levels 4, 8, 12 and 16 and stops short of 17. The temporary name string lives until the
      // whole statement ends, so c_str() stays valid during the call.
      benchmark::RegisterBenchmark(
          ("ours/FloatResponseMap/" + std::string(frame.name) + "/" + form)
              .c_str(),
          ResponseMap<true>, frame.width, frame.height, vector_form)
          ->DenseRange(4, frame.last_level, frame.width > 120 ? 4 : 1)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(
          ("ours/ByteResponseMap/" + std::string(frame.name) + "/" + form)
              .c_str(),
          ResponseMap<false>, frame.width, frame.height, vector_form)
          ->DenseRange(4, frame.last_level, frame.width > 120 ? 4 : 1)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  struct Code {
    const char* name;
    int32_t n;
    bool tree;
  };
  for (const Code& code :
       {Code{"ProjectionCode3", 3, false}, Code{"ProjectionCode6", 6, false},
        Code{"ProjectionCode14", 14, false}, Code{"RankedTreeCode10", 10, true},
        Code{"RankedTreeCode20", 20, true}}) {
    for (bool vector_form : {false, true}) {
      benchmark::RegisterBenchmark(
          ("ours/FloatEvaluate/" + std::string(code.name) + "/" +
           (vector_form ? "vector" : "reference"))
              .c_str(),
          FloatEvaluate, code.n, code.tree, vector_form)
          ->Unit(benchmark::kMicrosecond);
    }
    // Registered outside the loop over forms, once per code. For the trees the twins' names
    // differ: RankedTreeCode10 is to be read beside EvaluateIntegerTree10.
    benchmark::RegisterBenchmark(
        ("ours/ByteEvaluate/" +
         std::string(code.tree ? "EvaluateIntegerTree" : "ProjectionCode") +
         std::to_string(code.n))
            .c_str(),
        ByteEvaluate, code.n, code.tree)
        ->Unit(benchmark::kMicrosecond);
  }
  // Only this frame size is registered, because FloatSearch builds its image and its levels for
  // 120 x 160.
  benchmark::RegisterBenchmark("ours/FloatFaceModels/120x160",
                               FloatFaceModels)
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
