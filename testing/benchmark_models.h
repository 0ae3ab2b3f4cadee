// The benchmark model set: three byte models under the names of detection
// job 8 (the face half), three under those of landmark job 15 (the
// landmark half) and three float models under those of job 3 (the float
// half), shaped like the trained frontal detectors that the
// benchmarks stand in for (no trained model exists; the numbers are drawn
// from a fixed pseudo-random sequence). The searcher, landmark and
// detector benchmarks use the same set. No gtest (velmorra_writers).
//
// Each face model: window 24 x 32, classification window (-12, -16, 24, 32);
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
// Each landmark model (right eye, left eye, nose base): window 32 x 32,
// as the "_32" of the names says, classification window (0, 0, 32, 32)
// (starting at the position's offset, so that a search region holds the
// window centres the detections report); stage 1 plain with one method-0
// feature of three inputs on the 8 x 8 grid of the window's level-2
// cells; stages 2 to 6 alternately normalized and plain, 10 method-10
// features each, alternately of 10 and 20 inputs; lighting correction
// method 1 with the mask {8, 8, 16, 16}, which job 15 takes as it
// stands. The job's landmark group holds the three frontal landmarks, one
// model each, searched about kBenchmarkLandmarks.
//
// Stage thresholds start at the lowest float: the harness sets them from
// score quantiles of its own frames (SetStageThresholds), so that stage 1
// keeps about 2 % of the positions and each later stage about half.
#ifndef TESTING_BENCHMARK_MODELS_H_
#define TESTING_BENCHMARK_MODELS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/detection/detection_pyramid.h"
#include "core/detection/models/detection_model.h"
#include "core/types/matrix.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"

namespace velmorra {
namespace testing {

constexpr int kBenchmarkLaterStages = 10;
constexpr int kBenchmarkFeaturesPerStage = 25;
constexpr int kBenchmarkLandmarkLaterStages = 5;
constexpr int kBenchmarkLandmarkFeaturesPerStage = 10;

// Where the landmark group looks for each landmark, in job 15's order:
// centres relative to the face centre at face scale 1 (each extent spans 4
// either side, at landmark scales 0.5 to 1 of the face's).
inline constexpr FrontalLandmark kBenchmarkLandmarks[3] = {
    {-8.0f, -2.0f}, {8.0f, -2.0f}, {0.0f, 8.0f}};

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
// Model `index` (0..2) of the landmark half, in the order of job 15's
// names.
DetectionModelDescription BenchmarkLandmarkModel(int index);

// The landmark group of the landmark half: counts {0, 0, 3, 0, 0}, one
// model per landmark.
LandmarkGroupDescription BenchmarkLandmarkGroup();

// A grey frame of smooth structure and fixed pseudo-random noise, values
// in 0..255, so that the benchmark models' responses vary.
Matrix<float> BenchmarkNoiseFrame(int32_t width, int32_t height);

// Sets heuristic_threshold of stages 1.. from `thresholds` (one per stage,
// stage 1 first; missing ones stay as they are).
void SetStageThresholds(const std::vector<float>& thresholds,
                        DetectionModelDescription* model);

// Sets the heuristic_threshold of every stage of `model` (loaded) from its
// own scores on levels first_level .. last_level of `pyramid` (set up over
// those levels), stage by stage once the stages before have theirs: the
// score that keeps `first_keep` of stage 1's candidates, then `later_keep`
// of each later stage's. Scores count without the stage weights; the
// cascade runs with the default parameters, the model's log-likelihood
// threshold at the lowest float and no false-acceptance mapping, for
// `job`. The model's own log-likelihood threshold is left to the caller.
void SetStageThresholdsFromScores(DetectionModel* model,
                                  DetectionPyramid* pyramid,
                                  int32_t first_level, int32_t last_level,
                                  int32_t job, double first_keep,
                                  double later_keep);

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

// Writes job 15's files under `models_dir` with the landmark half's three
// models, the landmark half's group and the stock pose model, so that
// DetectionModelManager::Initialize(15, ...) loads them. Returns the paths
// written.
std::vector<std::string> WriteBenchmarkLandmarkJob(
    const std::string& models_dir,
    const std::vector<DetectionModelDescription>& models);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_BENCHMARK_MODELS_H_
