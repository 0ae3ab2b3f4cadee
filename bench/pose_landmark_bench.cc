// Pose determination of one frame of a frontal face job: three detectors
// (rolled left, upright, rolled right) with ten detections each, around
// two faces and scattered, as the search hands them on after merging. The
// "frame_budget_share" counter is the time of one call over the 2 ms that
// a frame may take.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/detection/pose_determination.h"

namespace velmorra {
namespace {

constexpr double kFrameBudgetSeconds = 0.002;

PoseModel FrontalPoseModel() {
  PoseModel model;
  model.name = "pose-r.8.1";
  model.detector_names = {
      "head-y0-yi45-p0-pi45-rp30-ri30.5-v24-tree7-2-wmd",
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

SharedArray<ArrayList<DetectedObject>> FrameDetections(
    const PoseModel& model) {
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
      kFrameBudgetSeconds,
      benchmark::Counter::kIsIterationInvariantRate |
          benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeterminePose);

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
