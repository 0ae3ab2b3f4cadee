#include "core/detection/pyramid_searcher.h"

#include <algorithm>
#include <cstdint>

#include "core/detection/candidate_lighting_correction.h"
#include "core/detection/detector.h"
#include "core/detection/first_stage_scan_kernels.h"
#include "core/detection/models/detection_feature.h"
#include "core/detection/pyramid_search_range.h"
#include "core/general/logging.h"
#include "core/image_transformation/wavelets/wavelets.h"
#include "core/types/array_list.h"

namespace velmorra {
namespace {

constexpr float kLowestScore = -3.4028235e+38f;

int64_t FloorDiv4(int64_t v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }
int64_t CeilDiv4(int64_t v) { return v >= 0 ? (v + 3) / 4 : -((-v) / 4); }

const WaveletTransform& StageTransform(const DetectionStage& stage,
                                       const WaveletTransform& plain,
                                       const WaveletTransform& normalized) {
  return stage.is_normalized ? normalized : plain;
}

}  // namespace

Rect ClipSearchRegion(const Rect& level, const Rect& window,
                      const Rect& region) {
  // Valid positions: the window inside the level's subbands (quotients
  // rounded toward zero).
  const int64_t v_x0 = int64_t{level.x} - window.x / 4;
  const int64_t v_y0 = int64_t{level.y} - window.y / 4;
  const int64_t v_x1 = (int64_t{level.x} + level.width - 1) -
                       (int64_t{window.x} + window.width - 1) / 4;
  const int64_t v_y1 = (int64_t{level.y} + level.height - 1) -
                       (int64_t{window.y} + window.height - 1) / 4;
  int64_t x0 = v_x0, y0 = v_y0, x1 = v_x1, y1 = v_y1;
  if (region != kUnboundedRectangle) {
    const int64_t cx = int64_t{window.x} + window.width / 2;
    const int64_t cy = int64_t{window.y} + window.height / 2;
    const int64_t dx = region.x - cx;
    const int64_t dy = region.y - cy;
    const int64_t r_x0 = FloorDiv4(dx);
    const int64_t r_x1 = CeilDiv4(dx + region.width - 1);
    const int64_t r_y0 = FloorDiv4(dy);
    const int64_t r_y1 = CeilDiv4(dy + region.height - 1);
    if (v_y0 - r_y0 > kOutOfBoundsTolerance) {
      LOG(WARNING) << "kOutOfBoundsTolerance(" << kOutOfBoundsTolerance
                   << ") exceeded: " << v_y0 - r_y0;
    }
    if (v_x0 - r_x0 > kOutOfBoundsTolerance) {
      LOG(WARNING) << "kOutOfBoundsTolerance(" << kOutOfBoundsTolerance
                   << ") exceeded: " << v_x0 - r_x0;
    }
    if (r_y1 - v_y1 > kOutOfBoundsTolerance) {
      LOG(WARNING) << "kOutOfBoundsTolerance(" << kOutOfBoundsTolerance
                   << ") exceeded: " << r_y1 - v_y1;
    }
    if (r_x1 - v_x1 > kOutOfBoundsTolerance) {
      LOG(WARNING) << "kOutOfBoundsTolerance(" << kOutOfBoundsTolerance
                   << ") exceeded: " << r_x1 - v_x1;
    }
    x0 = std::max(x0, r_x0);
    y0 = std::max(y0, r_y0);
    x1 = std::min(x1, r_x1);
    y1 = std::min(y1, r_y1);
  }
  if (x1 < x0 || y1 < y0) return Rect{0, 0, -1, -1};
  const auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(
        std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, v)));
  };
  return Rect{clamp32(x0), clamp32(y0), clamp32(x1 - x0 + 1),
              clamp32(y1 - y0 + 1)};
}

CandidateList ScanFirstStage(const DetectionStage& stage,
                             const WaveletTransform& level_transform,
                             const Rect& region) {
  CandidateList list;
  const Matrix<float>& ll = level_transform.subband(1, wavelets::LL);
  const Rect level = ll.empty() ? Rect{0, 0, 0, 0} : ll.rect();
  const Rect positions =
      ClipSearchRegion(level, stage.classification_window, region);
  if (positions.width <= 0 || positions.height <= 0 ||
      stage.features.size() == 0) {
    return list;
  }
  Matrix<float> responses(positions);
  stage.features[0]->ComputeResponseMap(level_transform, &responses);

  ArrayList<Candidate> candidates(2000);
  const float threshold = stage.heuristic_threshold;
  float best = kLowestScore;
  int32_t best_x = 0;
  int32_t best_y = 0;
  int32_t best_resolution = -1;
  const FirstStageScanKernels& kernels = FirstStageScanKernelsForThisCpu();
  // Columns above the threshold, a block of a row at a time.
  constexpr int32_t kBlock = 256;
  int32_t above[kBlock];
  for (int32_t y = positions.y; y < positions.y + positions.height; ++y) {
    const float* row = responses.row(y);
    for (int32_t x0 = positions.x; x0 < positions.x + positions.width;
         x0 += kBlock) {
      const int32_t count =
          std::min<int32_t>(kBlock, positions.x + positions.width - x0);
      int32_t index = -1;
      const int32_t found = kernels.threshold_row(row + x0, count, threshold,
                                                  above, &best, &index);
      for (int32_t k = 0; k < found; ++k) {
        candidates.PushBack(
            Candidate{x0 + above[k], y, row[x0 + above[k]], 2, 0.0f});
      }
      if (index >= 0) {
        best_x = x0 + index;
        best_y = y;
        best_resolution = 2;
      }
    }
  }
  list.set_candidates(
      SharedArray<Candidate>(candidates.begin(),
                             static_cast<uint64_t>(candidates.size()),
                             candidates.buffer()),
      2);
  list.set_best(Candidate{best_x, best_y, best, best_resolution, 0.0f}, 1);
  return list;
}

float NegativeLogFalseAcceptance(const DetectionStage& stage, float score) {
  const float v = stage.offset_to_negative_log_false_acceptance +
                  score * stage.scale_to_negative_log_false_acceptance;
  if (v >= stage.minimum_negative_log_false_acceptance) return v;
  return stage.minimum_negative_log_false_acceptance + v * 0.0001f;
}

CandidateList RunStageCascade(
    const DetectionModel& model, const Matrix<float>& level_view,
    const WaveletTransform& wavelet_transform,
    const WaveletTransform& normalized_transform,
    const DetectionParameters& parameters,
    bool set_confidence_from_negative_log_false_acceptance, const Rect& region,
    int32_t job) {
  const IndexRange stages = model.stages.range();
  if (stages.empty()) return CandidateList();
  const DetectionStage& first = model.stages[stages.first];
  CandidateList list = ScanFirstStage(
      first, StageTransform(first, wavelet_transform, normalized_transform),
      region);
  list.ScaleScores(first.heuristic_weight);
  for (int32_t i = stages.first + 1; i <= stages.last; ++i) {
    if (list.size() == 0) return list;
    const DetectionStage& stage = model.stages[i];
    const WaveletTransform& transform =
        StageTransform(stage, wavelet_transform, normalized_transform);
    list.RefineToSampling(stage.wavelet_sampling);
    const SharedArray<LightingScales> factors =
        ComputeLightingFactors(level_view, list, stage, job);
    for (uint64_t f = 0; f < stage.features.size(); ++f) {
      stage.features[f]->EvaluateCandidates(job, factors.data(), transform,
                                            &list);
    }
    list.ThresholdStage(stage.heuristic_threshold, i);
    list.ScaleScores(stage.heuristic_weight);
  }
  list.KeepAtLeast(parameters.search_confidence_threshold /
                       model.confidence_scale_factor +
                   model.log_likelihood_threshold);
  if (model.use_transform_to_negative_log_false_acceptance) {
    const DetectionStage& last = model.stages[stages.last];
    Candidate* c = list.mutable_candidates()->data();
    for (int64_t k = 0; k < list.size(); ++k) {
      c[k].confidence = NegativeLogFalseAcceptance(last, c[k].score);
    }
    Candidate best = list.best_candidate();
    const int32_t best_stage =
        std::min(std::max(list.best_stage(), stages.first), stages.last);
    best.confidence =
        NegativeLogFalseAcceptance(model.stages[best_stage], best.score);
    list.set_best(best, list.best_stage());
  } else {
    CHECK(!set_confidence_from_negative_log_false_acceptance);
  }
  return list;
}

}  // namespace velmorra
