/*
 * Searches an image pyramid for objects with several models at once and gathers the detections per
 * model. The calling thread builds a level, then queues one task per model; each task scans the
 * level with the first stage, passes the surviving candidates through the later stages and writes
 * detections into a slot reserved for it. Slots are allocated before tasks are queued and read
 * only after a wait, either for one level through the pending counts or for the whole job. Results
 * are then joined in level order, so task timing does not affect them. An optional second pass
 * repeats this inside squares around the faces of the first.
 */
#include "core/detection/pyramid_searcher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/detection/candidate_lighting_correction.h"
#include "core/detection/detection_pyramid.h"
#include "core/detection/detector.h"
#include "core/detection/first_stage_scan_kernels.h"
#include "core/detection/models/detection_feature.h"
#include "core/detection/pyramid_search_range.h"
#include "core/general/logging.h"
#include "core/image_transformation/wavelets/wavelets.h"
#include "core/types/array_list.h"

namespace velmorra {
namespace {

// Lowest finite float, the start value for running maxima: a score must be strictly greater to
// replace it, so negative infinity and NaN leave it standing.
constexpr float kLowestScore = -3.4028235e+38f;

// C++ division rounds toward zero, so negative values are negated and rounded up in magnitude: -5
// gives -((5 + 3) / 4) = -2, while 5 gives 1.
int64_t FloorDiv4(int64_t v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }
// The counterpart that rounds up: 5 gives 8 / 4 = 2 and -5 gives -(5 / 4) = -1.
int64_t CeilDiv4(int64_t v) { return v >= 0 ? (v + 3) / 4 : -((-v) / 4); }

const WaveletTransform& StageTransform(const DetectionStage& stage,
                                       const WaveletTransform& plain,
                                       const WaveletTransform& normalized) {
  return stage.is_normalized ? normalized : plain;
}

}  // namespace

// Works with inclusive first and last positions until the final conversion to width and height.
// For example, a level {0, 0, 80, 60} and a window {-20, -20, 40, 40} give columns 0 + 5 = 5 to 79
// - 19 / 4 = 75, and rows 5 to 55.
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
  // The unbounded rectangle skips the warnings as well as the cut, since it is meant to reach past
  // the level.
  if (region != kUnboundedRectangle) {
    // Position x puts the window centre at pixel 4x + cx, so subtracting the centre and dividing
    // by 4 turns region pixels into positions. With cx = 0, a region starting at 10 and 21 wide
    // spans pixels 10 to 30, which gives positions 2 to 8.
    const int64_t cx = int64_t{window.x} + window.width / 2;
    const int64_t cy = int64_t{window.y} + window.height / 2;
    const int64_t dx = region.x - cx;
    const int64_t dy = region.y - cy;
    const int64_t r_x0 = FloorDiv4(dx);
    const int64_t r_x1 = CeilDiv4(dx + region.width - 1);
    const int64_t r_y0 = FloorDiv4(dy);
    const int64_t r_y1 = CeilDiv4(dy + region.height - 1);
    // The warnings only report; the cut below is made either way. A region that starts 2 positions
    // too early is silent, one that starts 3 too early is logged.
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
  // Both ends are inclusive, so equal ends still mean one position. Emptiness has to be decided
  // before the ends become an extent.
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
  // With no subband the level counts as 0 by 0. The last valid position then falls before the
  // first for a window at least one pixel in size, and the scan ends at the test below.
  const Rect level = ll.empty() ? Rect{0, 0, 0, 0} : ll.rect();
  const Rect positions =
      ClipSearchRegion(level, stage.classification_window, region);
  // Also protects the access to features[0] further down.
  if (positions.width <= 0 || positions.height <= 0 ||
      stage.features.size() == 0) {
    return list;
  }
  // The map covers the position rectangle itself, so rows and columns are addressed by absolute
  // position rather than from zero.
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
  // Holds column offsets relative to the start of the current block; a block has at most kBlock
  // columns, so one entry per column is enough.
  int32_t above[kBlock];
  for (int32_t y = positions.y; y < positions.y + positions.height; ++y) {
    const float* row = responses.row(y);
    for (int32_t x0 = positions.x; x0 < positions.x + positions.width;
         x0 += kBlock) {
      // The last block of a row may be shorter: 600 positions are scanned as 256, 256 and 88.
      const int32_t count =
          std::min<int32_t>(kBlock, positions.x + positions.width - x0);
      // Reset for each block while best carries over, so a non-negative index means this block
      // raised the maximum of everything scanned so far. The maximum is independent of the
      // threshold: the list can be empty and still have a best record.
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
  // The 2 matches the resolution stored in each candidate above; RefineToSampling starts from it
  // when a later stage uses another grid.
  list.set_candidates(
      SharedArray<Candidate>(candidates.begin(),
                             static_cast<uint64_t>(candidates.size()),
                             candidates.buffer()),
      2);
  list.set_best(Candidate{best_x, best_y, best, best_resolution, 0.0f}, 1);
  return list;
}

// Below the minimum the slope shrinks to 1/10000 instead of becoming flat, so low scores can still
// be told apart. With offset 1, scale 2 and minimum 0.5, a score of -3 gives v = -5 and the result
// 0.5 - 0.0005 = 0.4995.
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
  // The weight is applied after the stage's own threshold, here and in the loop, so what enters
  // the next stage is the weighted sum. A score of 2.0 with weight 0.5 starts the second stage at
  // 1.0.
  list.ScaleScores(first.heuristic_weight);
  for (int32_t i = stages.first + 1; i <= stages.last; ++i) {
    // This return also skips the final threshold and the confidence mapping below.
    if (list.size() == 0) return list;
    const DetectionStage& stage = model.stages[i];
    const WaveletTransform& transform =
        StageTransform(stage, wavelet_transform, normalized_transform);
    // Refinement has to come before the lighting factors, which are computed for the candidates as
    // they stand afterwards. One set of factors serves all features of the stage, so the list must
    // keep its order and length until ThresholdStage.
    list.RefineToSampling(stage.wavelet_sampling);
    const SharedArray<LightingScales> factors =
        ComputeLightingFactors(level_view, list, stage, job);
    for (uint64_t f = 0; f < stage.features.size(); ++f) {
      stage.features[f]->EvaluateCandidates(job, factors.data(), transform,
                                            &list);
    }
    // Swapping this with the scaling would compare weighted scores with a threshold meant for
    // unweighted ones.
    list.ThresholdStage(stage.heuristic_threshold, i);
    list.ScaleScores(stage.heuristic_weight);
  }
  // Brings the confidence threshold into the units of the scores: a threshold of 6, a scale factor
  // of 2 and a log-likelihood threshold of 1 keep scores from 4 upwards.
  list.KeepAtLeast(parameters.search_confidence_threshold /
                       model.confidence_scale_factor +
                   model.log_likelihood_threshold);
  if (model.use_transform_to_negative_log_false_acceptance) {
    // Survivors have passed through all stages, so the last stage's mapping applies to them. The
    // best record may stem from an earlier stage and is mapped with that stage's constants.
    const DetectionStage& last = model.stages[stages.last];
    Candidate* c = list.mutable_candidates()->data();
    for (int64_t k = 0; k < list.size(); ++k) {
      c[k].confidence = NegativeLogFalseAcceptance(last, c[k].score);
    }
    Candidate best = list.best_candidate();
    // The recorded stage is clamped only to index the model's stages; set_best below gets the
    // unclamped number back, so the record still tells where it was made.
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

// ---------------------------------------------------------------------------
// The pyramid searcher.
// ---------------------------------------------------------------------------

namespace {

// Coordinates of second-pass squares stay within the unbounded rectangle's
// bounds, so that no caller value or merged scale overflows 32 bits.
constexpr int64_t kCoordinateLimit = 99999999;

// With both corners clamped, a side is at most 99999999 + 99999999 + 1 = 199999999, which fits in
// 32 bits.
int64_t ClampCoordinate(int64_t v) {
  return std::min(kCoordinateLimit, std::max(-kCoordinateLimit, v));
}

bool IsEmptyRect(const Rect& r) { return r.width <= 0 || r.height <= 0; }

// Rectangles are half open, so columns 0 to 9 and a rectangle starting at 10 do not overlap. The
// emptiness test is needed because the marker {0, 0, -1, -1} would otherwise pass the comparisons
// against a rectangle that surrounds the origin.
bool Overlap(const Rect& a, const Rect& b) {
  if (IsEmptyRect(a) || IsEmptyRect(b)) return false;
  return int64_t{a.x} < int64_t{b.x} + b.width &&
         int64_t{b.x} < int64_t{a.x} + a.width &&
         int64_t{a.y} < int64_t{b.y} + b.height &&
         int64_t{b.y} < int64_t{a.y} + a.height;
}

// Expects two non-empty rectangles; an empty one would still pull the bounds toward its corner.
// The result may cover pixels that neither input holds.
Rect BoundingRect(const Rect& a, const Rect& b) {
  const int64_t x0 = std::min(a.x, b.x);
  const int64_t y0 = std::min(a.y, b.y);
  const int64_t x1 =
      std::max(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
  const int64_t y1 =
      std::max(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  return Rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
              static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)};
}

// The merge parameters of every search.
DetectionMergeParams SearchMergeParams() {
  return DetectionMergeParams(1.0f, 3.5f, 0.5f, 1.5f);
}

// The largest confidence of the detections of `slots` (-FLT_MAX when none;
// a NaN confidence is passed over).
float BestConfidence(const std::vector<RangeArray<SearchResult>>& slots,
                     int32_t level) {
  // Reads slots that tasks write, so the level's tasks must have finished first; Search waits for
  // the level before calling this while other levels are still running.
  float best = kLowestScore;
  for (const RangeArray<SearchResult>& model_slots : slots) {
    const ArrayList<DetectedObject>& detections =
        model_slots[level].detections;
    for (int32_t i = 0; i < detections.size(); ++i) {
      if (detections[i].confidence > best) best = detections[i].confidence;
    }
  }
  return best;
}

// Per model, its slots of every level in ascending level order.
SharedArray<SearchResult> Collect(
    const std::vector<RangeArray<SearchResult>>& slots) {
  SharedArray<SearchResult> collected(slots.size());
  for (size_t j = 0; j < slots.size(); ++j) {
    const IndexRange levels = slots[j].range();
    // The order of levels matters: Accumulate appends and keeps the earlier best on a tie, so
    // walking upwards fixes both the detection order and the choice among equals.
    for (int32_t level = levels.first;
         !levels.empty() && level <= levels.last; ++level) {
      collected[j].Accumulate(slots[j][level]);
    }
  }
  return collected;
}

// Pairs collected[j] with models[j], so both arrays must follow the same model order.
void MergeCollected(const SharedArray<DetectionModel*>& models,
                    SharedArray<SearchResult>* collected) {
  const DetectionMergeParams params = SearchMergeParams();
  for (uint64_t j = 0; j < collected->size(); ++j) {
    const DetectionModel& model = *models[j];
    SearchResult& result = (*collected)[j];
    result.detections =
        MergeAndSuppress(params, result.detections, model.window_width,
                         model.window_height, model.log_likelihood_threshold);
    // Needed after merging, since the best taken over by Accumulate may have been combined or
    // suppressed. If no detection is left, the earlier best stays.
    result.UpdateBest();
  }
}

}  // namespace

void SearchResult::Accumulate(const SearchResult& other) {
  // Category 0 marks a missing best, which is replaced by whatever the other result holds. The
  // strict comparison keeps the current best on a tie and when the other likelihood is NaN.
  if (best.category == 0 ||
      (other.best.category != 0 &&
       other.best.log_likelihood > best.log_likelihood)) {
    best = other.best;
  }
  for (int32_t i = 0; i < other.detections.size(); ++i) {
    detections.PushBack(other.detections[i]);
  }
}

void SearchResult::UpdateBest() {
  if (detections.size() == 0) return;
  int32_t chosen = 0;
  for (int32_t i = 1; i < detections.size(); ++i) {
    const float value = detections[i].log_likelihood;
    const float current = detections[chosen].log_likelihood;
    // The first of equal likelihoods wins. A NaN at the start gives way to the first real number,
    // because a plain comparison with NaN is false and would leave it chosen.
    if (value > current || (std::isnan(current) && !std::isnan(value))) {
      chosen = i;
    }
  }
  best = detections[chosen];
}

void PendingLevelTasks::Reset(IndexRange levels) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Storage is reused while the level range stays the same, so the counts are zeroed explicitly.
  // No counted task may still be running here.
  if (counts_.range() != levels) counts_.Allocate(levels);
  for (uint64_t i = 0; i < counts_.size(); ++i) counts_.data()[i] = 0;
}

void PendingLevelTasks::Add(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  CHECK(counts_.range().Contains(level));
  ++counts_[level];
}

void PendingLevelTasks::Finished(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  --counts_[level];
  // The count can reach 0 several times while a level's tasks are still being submitted, for
  // instance when each task runs inside its submission. That does no harm, since the waiting
  // thread is the one that submits and it waits only after the last Add.
  if (counts_[level] == 0) finished_.notify_all();
}

void PendingLevelTasks::WaitForLevel(int32_t level) {
  std::unique_lock<std::mutex> lock(mutex_);
  CHECK(counts_.range().Contains(level));
  // The condition is tested before sleeping and after each wake-up, so a level that has finished,
  // or had no task at all, returns at once and a spurious wake-up goes back to waiting.
  finished_.wait(lock, [&] { return counts_[level] <= 0; });
}

void WorkItemTraits<SearchTask>::Run(const SearchTask& task) {
  *task.result = task.searcher->SearchModelAtLevel(
      *task.model, *task.pyramid, *task.parameters, task.level,
      task.set_confidence_from_negative_log_false_acceptance, task.region);
  // Must follow the store above: lowering the count tells the searching thread that it may read
  // the slot.
  if (task.pending != nullptr) task.pending->Finished(task.level);
}

SearchOptions GetSearchOptions(const DetectionParameters& parameters) {
  SearchOptions options;
  options.stop = parameters.early_stop;
  options.confidence = parameters.early_stop_confidence;
  options.level_offset = parameters.early_stop_level_offset;
  if (parameters.max_faces == 1) {
    options.stop = true;
    if (parameters.early_stop) {
      // Taking the minimum can only make the stop easier to reach: a configured confidence of 5
      // becomes 3, while 2.5 stays.
      options.confidence = std::min(options.confidence, 3.0f);
      options.level_offset = std::min(options.level_offset, 2);
    } else {
      options.confidence = 3.0f;
      options.level_offset = 2;
    }
  }
  return options;
}

// The double constant is 1 / ln 2, so the product is log2(scale) times the levels per octave. A
// scale of 3 with 4 levels per octave gives 6.34 and so level 6; a scale of 0.9 gives -0.61, which
// truncates to level 0.
bool DetectionLevel(float scale_factor, int32_t levels_per_octave,
                    int64_t* level) {
  const float octaves =
      std::log(scale_factor) * static_cast<float>(levels_per_octave);
  const float value =
      static_cast<float>(static_cast<double>(octaves) * 1.4426950408889634);
  const float truncated = std::trunc(value);
  constexpr float kReach = 1099511627776.0f;  // 2^40
  // Tested before the cast, because converting an out-of-range float to an integer is undefined. A
  // scale of 0 yields negative infinity and a negative scale NaN; both end here.
  if (!std::isfinite(truncated) || truncated < -kReach ||
      truncated > kReach) {
    return false;
  }
  *level = static_cast<int64_t>(truncated);
  return true;
}

bool SecondPassSquare(float x, float y, int32_t level,
                      int32_t levels_per_octave, int32_t half_size,
                      Rect* square) {
  if (half_size < 0) return false;
  // Level-0 pixels shrink by this factor: with 4 levels per octave, level 8 gives 2^-2 = 0.25, so
  // x = 400 lands on 100, and a half size of 10 covers columns 90 to 110.
  const float f = std::pow(
      2.0f, -(static_cast<float>(level) *
              (1.0f / static_cast<float>(levels_per_octave))));
  const float fx = std::trunc(f * x);
  const float fy = std::trunc(f * y);
  if (!std::isfinite(fx) || !std::isfinite(fy)) return false;
  // In double, where the limit is exact (as a float it would round up).
  const double limit = static_cast<double>(kCoordinateLimit);
  const int64_t cx = static_cast<int64_t>(
      std::min(limit, std::max(-limit, static_cast<double>(fx))));
  const int64_t cy = static_cast<int64_t>(
      std::min(limit, std::max(-limit, static_cast<double>(fy))));
  // The centre is already within the limits and lies between the clamped corners, so the square
  // keeps at least one pixel; near a limit it is cut on one side and no longer centred.
  const int64_t x0 = ClampCoordinate(cx - half_size);
  const int64_t x1 = ClampCoordinate(cx + half_size);
  const int64_t y0 = ClampCoordinate(cy - half_size);
  const int64_t y1 = ClampCoordinate(cy + half_size);
  *square = Rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                 static_cast<int32_t>(x1 - x0 + 1),
                 static_cast<int32_t>(y1 - y0 + 1)};
  return true;
}

std::vector<Rect> MergeOverlappingRegions(std::vector<Rect> regions) {
  bool merged = true;
  // One pass may not be enough. With columns 0-9, 20-29 and 5-24, the first grows to 0-24 by
  // taking in the third after it was already compared with the second, so only the next pass joins
  // those two. Each merge empties one entry, which bounds the number of passes.
  while (merged) {
    merged = false;
    for (size_t i = 0; i < regions.size(); ++i) {
      for (size_t j = i + 1; j < regions.size(); ++j) {
        if (!Overlap(regions[i], regions[j])) continue;
        regions[i] = BoundingRect(regions[i], regions[j]);
        regions[j] = Rect{0, 0, -1, -1};
        merged = true;
      }
    }
  }
  std::vector<Rect> kept;
  for (const Rect& r : regions) {
    if (!IsEmptyRect(r)) kept.push_back(r);
  }
  return kept;
}

int32_t YawToSectorIndex(float yaw) {
  // A yaw on a bound belongs to the sector above it: -36 gives 1 and 36 gives 4.
  if (yaw < -36.0f) return 0;
  if (yaw < -12.0f) return 1;
  if (yaw < 12.0f) return 2;
  if (yaw < 36.0f) return 3;
  return 4;
}

int32_t NearestEnabledYawSector(const std::array<bool, kNumYawSectors>& mask,
                                float yaw) {
  static constexpr float kLower[kNumYawSectors] = {-180.0f, -36.0f, -12.0f,
                                                   12.0f, 36.0f};
  static constexpr float kUpper[kNumYawSectors] = {-36.0f, -12.0f, 12.0f,
                                                   36.0f, 180.0f};
  for (int32_t i = 0; i < kNumYawSectors; ++i) {
    if (mask[i] && kLower[i] <= yaw && yaw < kUpper[i]) return i;
  }
  int32_t nearest = -1;
  float nearest_distance = 0.0f;
  for (int32_t i = 0; i < kNumYawSectors; ++i) {
    if (!mask[i]) continue;
    // A yaw outside the sector lies either below its lower bound or at or above its upper one, so
    // one distance suffices. For yaw 20 with sectors 1 and 4 enabled, the distances are 32 and 16,
    // and sector 4 is chosen.
    const float distance = yaw < kLower[i] ? std::fabs(yaw - kLower[i])
                                           : std::fabs(yaw - kUpper[i]);
    // The first enabled sector is taken whatever its distance, so a NaN yaw returns that one.
    if (nearest < 0 || distance < nearest_distance) {
      nearest = i;
      nearest_distance = distance;
    }
  }
  return nearest;
}

// Members are initialised in the order of their declaration, so pool_ has to stay declared before
// job_, which is built from it.
PyramidSearcher::PyramidSearcher(const DetectionModelList* models,
                                 int32_t num_threads)
    : models_(models),
      pool_(WorkerPool::Create(num_threads)),
      job_(pool_, WorkQueueCapacity(num_threads)) {}

PyramidSearcher::~PyramidSearcher() = default;

// The task stores the pointers as given, so the pyramid, parameters, model and slot must stay in
// place until the job has been waited for. The region is stored by value.
void PyramidSearcher::Submit(const DetectionModel* model,
                             DetectionPyramid* pyramid,
                             const DetectionParameters* parameters,
                             int32_t level, bool flag, const Rect& region,
                             SearchResult* slot, PendingLevelTasks* pending) {
  SearchTask task;
  task.searcher = this;
  task.model = model;
  task.pyramid = pyramid;
  task.parameters = parameters;
  task.level = level;
  task.set_confidence_from_negative_log_false_acceptance = flag;
  task.region = region;
  task.result = slot;
  task.pending = pending;
  // Counted before submission: a fast worker could otherwise finish the task and lower the count
  // before it was raised.
  if (pending != nullptr) pending->Add(level);
  job_.Submit(task);
}

SearchResult PyramidSearcher::SearchModelAtLevel(
    const DetectionModel& model, const DetectionPyramid& pyramid,
    const DetectionParameters& parameters, int32_t level,
    bool set_confidence_from_negative_log_false_acceptance,
    const Rect& region) const {
  // Both transforms are fetched because the normalization is chosen stage by stage inside the
  // cascade.
  const Matrix<float> view =
      pyramid.image_pyramid().BuiltSearchView(level);
  const WaveletTransform& plain = pyramid.BuiltLevelTransform(level, false);
  const WaveletTransform& normalized =
      pyramid.BuiltLevelTransform(level, true);
  const CandidateList candidates = RunStageCascade(
      model, view, plain, normalized, parameters,
      set_confidence_from_negative_log_false_acceptance, region,
      models_->job());
  SearchResult result;
  MakeDetections(candidates, model, level,
                 pyramid.image_pyramid().range().levels_per_octave(),
                 &result);
  return result;
}

SharedArray<SearchResult> PyramidSearcher::Search(
    DetectionPyramid* pyramid, const DetectionParameters& parameters,
    bool set_confidence_from_negative_log_false_acceptance) {
  const bool flag = set_confidence_from_negative_log_false_acceptance;
  // Read here, on the calling thread, once: tasks get the model pointers.
  const SharedArray<DetectionModel*> models = models_->EnabledModels();
  const IndexRange levels = pyramid->transform_levels();
  const int32_t n = pyramid->image_pyramid().range().levels_per_octave();
  // Without an early stop the first pass goes down to the lowest level, so this value then already
  // holds the final answer.
  last_searched_level_ = levels.empty() ? 0 : levels.first;

  // Tasks keep addresses into these arrays, so neither may be resized or reallocated once the
  // first task is submitted.
  std::vector<RangeArray<SearchResult>> slots(models.size());
  for (RangeArray<SearchResult>& model_slots : slots) {
    model_slots.Allocate(levels);
  }
  pending_.Reset(levels);
  const SearchOptions options = GetSearchOptions(parameters);

  for (int32_t level = levels.last;
       !levels.empty() && level >= levels.first; --level) {
    // Has to precede the submissions for this level, since the tasks only read levels that are
    // already built.
    pyramid->GetLevelTransform(level, true);
    for (uint64_t j = 0; j < models.size(); ++j) {
      if (parameters.two_pass && !models[j]->is_first_pass_detector) continue;
      Submit(models[j], pyramid, &parameters, level, flag, kUnboundedRectangle,
             &slots[j][level], &pending_);
    }
    if (!options.stop) continue;
    // Levels outside the searched ones hold no result; a negative offset
    // names levels not searched yet, whose slots are still empty.
    const int64_t probe = int64_t{level} + options.level_offset;
    if (probe < levels.first || probe > levels.last) continue;
    const int32_t probe_level = static_cast<int32_t>(probe);
    // Waiting, rather than looking at whatever has arrived, makes the stop level independent of
    // task timing.
    pending_.WaitForLevel(probe_level);
    if (options.confidence < BestConfidence(slots, probe_level)) {
      last_searched_level_ = level;
      break;
    }
  }
  // After an early stop, tasks of levels already submitted may still be running. They are waited
  // for, and their detections count in the result.
  job_.WaitAndReset();

  if (parameters.two_pass && !levels.empty()) {
    // First-pass faces, merged per model.
    const SharedArray<SearchResult> first = Collect(slots);
    const DetectionMergeParams params = SearchMergeParams();
    std::vector<DetectedObject> faces;
    for (uint64_t j = 0; j < models.size(); ++j) {
      // Merging here only turns repeated hits into single faces for placing squares; the slots
      // keep the unmerged detections for the final collection.
      const ArrayList<DetectedObject> merged = MergeDetections(
          params, first[j].detections, models[j]->window_width,
          models[j]->window_height, models[j]->log_likelihood_threshold);
      for (int32_t i = 0; i < merged.size(); ++i) faces.push_back(merged[i]);
    }
    // Squares around each face at the levels within K of its own.
    RangeArray<std::vector<Rect>> regions(levels);
    // 64 bits keep the sums below from overflowing, as a face level can be as large as 2^40. With
    // levels 0 to 20, face level 19 and spread 3, levels 16 to 20 receive a square.
    const int64_t spread = parameters.second_pass_level_spread;
    for (const DetectedObject& face : faces) {
      int64_t face_level = 0;
      if (!DetectionLevel(face.scale_factor, n, &face_level)) continue;
      const int64_t lo = std::max<int64_t>(levels.first, face_level - spread);
      const int64_t hi = std::min<int64_t>(levels.last, face_level + spread);
      for (int64_t l = lo; l <= hi; ++l) {
        Rect square;
        if (SecondPassSquare(face.x, face.y, static_cast<int32_t>(l), n,
                             parameters.second_pass_half_size, &square)) {
          regions[static_cast<int32_t>(l)].push_back(square);
        }
      }
    }
    size_t count = 0;
    for (int32_t level = levels.first; level <= levels.last; ++level) {
      regions[level] = MergeOverlappingRegions(regions[level]);
      count += regions[level].size();
    }
    // One slot per (model, level, region), laid out before any task runs.
    std::vector<SearchResult> second;
    size_t models_second = 0;
    for (uint64_t j = 0; j < models.size(); ++j) {
      if (!models[j]->is_first_pass_detector) ++models_second;
    }
    // Sized for the regions of all levels, so after an early stop some slots at the end stay
    // unused. Sizing it once keeps the addresses given to the tasks valid.
    second.resize(count * models_second);
    size_t next = 0;
    for (uint64_t j = 0; j < models.size(); ++j) {
      if (models[j]->is_first_pass_detector) continue;
      // Starts where the first pass stopped: lower levels were not built by this search, and a
      // task may not build one itself.
      for (int32_t level = last_searched_level_; level <= levels.last;
           ++level) {
        for (const Rect& region : regions[level]) {
          Submit(models[j], pyramid, &parameters, level, flag, region,
                 &second[next++], nullptr);
        }
      }
    }
    job_.WaitAndReset();
    // Results are matched to slots purely by counting, so these loops must visit models, levels
    // and regions in the same order, with the same skips, as the submitting loops above.
    next = 0;
    for (uint64_t j = 0; j < models.size(); ++j) {
      if (models[j]->is_first_pass_detector) continue;
      for (int32_t level = last_searched_level_; level <= levels.last;
           ++level) {
        for (size_t r = 0; r < regions[level].size(); ++r) {
          slots[j][level].Accumulate(second[next++]);
        }
      }
    }
  }

  SharedArray<SearchResult> collected = Collect(slots);
  if (parameters.merge_detections) MergeCollected(models, &collected);
  return collected;
}

SharedArray<SearchResult> PyramidSearcher::SearchLandmarks(
    DetectionPyramid* pyramid, const DetectionParameters& parameters,
    bool set_confidence_from_negative_log_false_acceptance,
    const SharedArray<PyramidSearchRange>& ranges) {
  const bool flag = set_confidence_from_negative_log_false_acceptance;
  const SharedArray<DetectionModel*> models = models_->EnabledModels();
  CHECK_EQ(ranges.size(), models.size());
  const IndexRange levels = pyramid->transform_levels();

  std::vector<RangeArray<SearchResult>> slots(models.size());
  for (RangeArray<SearchResult>& model_slots : slots) {
    model_slots.Allocate(levels);
  }
  for (int32_t level = levels.last;
       !levels.empty() && level >= levels.first; --level) {
    // Built even when no model's range includes this level.
    pyramid->GetLevelTransform(level, true);
    for (uint64_t j = 0; j < models.size(); ++j) {
      const PyramidSearchRange& range = ranges[j];
      // A level outside the model's range gets no task, and its slot stays in the default state
      // and adds no detections when collected.
      if (level < range.min_level() || level > range.max_level()) continue;
      const Rect region =
          ConvertLevelRect(range.region_at_level(), level, true).rect;
      Submit(models[j], pyramid, &parameters, level, flag, region,
             &slots[j][level], nullptr);
    }
  }
  // The only wait in this search, as its tasks carry no pending counter; slots must not be read
  // before it returns.
  job_.WaitAndReset();

  SharedArray<SearchResult> collected = Collect(slots);
  if (parameters.merge_detections) MergeCollected(models, &collected);
  return collected;
}

}  // namespace velmorra
