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

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_BENCHMARK_MODELS_H_
