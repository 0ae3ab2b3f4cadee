// The face half of the benchmark model set: three byte models under the
// names of detection job 8, shaped like the trained frontal detectors that
// the benchmarks stand in for (no trained model exists; the numbers are
// drawn from a fixed pseudo-random sequence). The searcher, landmark and
// detector benchmarks use the same set. No gtest (velmorra_writers).
//
// Each model: window 24 x 32, classification window (-12, -16, 24, 32);
// stage 1 plain with one method-0 feature of three inputs (level 2: HH, HL,
// LH) on a 6 x 8 grid of cells covering codes 0..125; stages 2 to 11
// alternately normalized and plain, all at sampling 1 over two levels, 25
// method-10 features each (250 in all), alternately of 10 and 20 inputs,
// each a tree of 127 nodes carrying its likelihoods in the feature;
// lighting correction method 1 with the mask whose fixed region under job
// 8 is {9, 11, 12, 22}.
//
// The float half: three float models under the names of detection job 3
// (the frontal "yaw_roll_face_detectors.3" detectors), shaped after what
// float models hold: window 24 x 24, classification window (-12, -12, 24,
// 24); stage 1 plain with one method-1 feature of three level-2 inputs on
// a 6 x 6 grid of cells covering codes 0..125; stages 2 to 7 alternately
// normalized and plain at sampling 1 over two levels, 20 features each,
// in the repeating order: a method-1 ring feature of 6 inputs, a method-6
// tree of 10, a ring feature of 14, a tree of 20 (ring features with three
// ring thresholds, cells of codes 0..1372; trees of 127 nodes, cells of
// codes 0..127); lighting correction method 1 with the mask {0, 0, 24,
// 24}.
//
// Stage thresholds start at the lowest float: the harness sets them from
// score quantiles of its own frames (SetStageThresholds), so that stage 1
// keeps about 2 % of the positions and each later stage about half.
#ifndef TESTING_BENCHMARK_MODELS_H_
#define TESTING_BENCHMARK_MODELS_H_

#include <string>
#include <vector>

#include "testing/detection_model_writer.h"

namespace velmorra {
namespace testing {

constexpr int kBenchmarkLaterStages = 10;
constexpr int kBenchmarkFeaturesPerStage = 25;

// Model `index` (0..2) of the set, in the order of job 8's names.
DetectionModelDescription BenchmarkFaceModel(int index);

constexpr int kFloatBenchmarkLaterStages = 6;
constexpr int kFloatBenchmarkFeaturesPerStage = 20;

// Float model `index` (0..2), in the order of job 3's names.
DetectionModelDescription BenchmarkFloatFaceModel(int index);
// One later-stage feature of the float set's kinds alone, drawn from
// `seed`: a ring feature of `n` inputs (6, 7, 12 or 14) or a three-input
// projection feature (3), and a method-6 tree of `n` inputs (8, 10, 16 or
// 20).
FeatureDescription BenchmarkProjectionFeature(int32_t n, bool normalized,
                                              uint32_t seed);
FeatureDescription BenchmarkRankedTreeFeature(int32_t n, bool normalized,
                                              uint32_t seed);

// Later-stage features of every float code, for tests and fuzz seeds: the
// threshold code (method 0, one input), three inputs weighted and
// unweighted (first weight 1), rings of 6, 7, 12 and 14 inputs, trees of
// 8, 10, 16 and 20, in that order, each on one table cell at (2, 2).
std::vector<FeatureDescription> EveryFloatCodeFeatures(bool normalized);

// Sets heuristic_threshold of stages 1.. from `thresholds` (one per stage,
// stage 1 first; missing ones stay as they are).
void SetStageThresholds(const std::vector<float>& thresholds,
                        DetectionModelDescription* model);

// Writes job 8's files under `models_dir` with the set's three models (and
// the stock pose model), so that DetectionModelManager::Initialize(8, ...)
// loads them. Returns the paths written.
std::vector<std::string> WriteBenchmarkFaceJob(
    const std::string& models_dir,
    const std::vector<DetectionModelDescription>& models);

// Writes job 3's files under `models_dir` with `models` for its detectors
// (and the stock pose model). Returns the paths written.
std::vector<std::string> WriteBenchmarkFloatFaceJob(
    const std::string& models_dir,
    const std::vector<DetectionModelDescription>& models);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_BENCHMARK_MODELS_H_
