// The pyramid search's unit of work: one enabled detection model searched at
// one pyramid level, as a task handed to the searcher's worker pool through
// the engine's work queue (core/general/threading/work_queue.h).
//
// A task is a plain value copied into and out of the queue. It points at
// data that the searching thread has finished before submitting it (the
// pyramid level, the model, the parameters) and at a result slot that no
// other task shares, so tasks neither lock nor race.
#ifndef CORE_DETECTION_PYRAMID_SEARCHER_H_
#define CORE_DETECTION_PYRAMID_SEARCHER_H_

#include <cstdint>

#include "core/detection/candidate_list.h"
#include "core/detection/models/detection_model.h"
#include "core/general/threading/work_queue.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/types/matrix.h"

namespace velmorra {

class DetectionPyramid;
class PyramidSearcher;
struct DetectionParameters;

struct SearchTask {
  PyramidSearcher* searcher = nullptr;
  const DetectionModel* model = nullptr;
  const DetectionPyramid* pyramid = nullptr;
  const DetectionParameters* parameters = nullptr;
  int32_t level = 0;
  // Passed on to the stage cascade.
  bool set_confidence_from_negative_log_false_acceptance = false;
  // The part of the level to search; the face search passes the unbounded
  // rectangle.
  Rect region = {0, 0, -1, -1};
  // Receives the task's result; every task has its own.
  SearchResult* result = nullptr;
};

template <>
struct WorkItemTraits<SearchTask> {
  // The reset state empties the region and leaves the other fields as they
  // are.
  static void Reset(SearchTask* task) { task->region = Rect{0, 0, -1, -1}; }
  // How a task runs (the search of its model at its level into its slot)
  // comes with the searcher itself; until then the queue carries tasks and
  // tests run them with their own trait.
};

// ---------------------------------------------------------------------------
// The first-stage scan and the stage cascade of one model at one level.
//
// Positions count in cells of the level-2 subbands: position (x, y) is the
// window at level pixels (4x, 4y). Stage 1's first feature scores every
// position of the region at once; each later stage refines the survivors
// to its own grid, computes their lighting factors, adds its features' log
// likelihoods, drops what falls below its threshold and weights the rest.
// Everything reads shared, finished data (level view, transforms, model)
// and writes only its own lists, so tasks of different levels and models
// run at once.
// ---------------------------------------------------------------------------

// How far, in positions, a search region may reach past the positions at
// which the window lies inside the level before a warning says so.
inline constexpr int32_t kOutOfBoundsTolerance = 2;

// The positions to score: those at which `window` (level pixels, relative
// to a position's offset) lies inside the level rectangle `level` (the
// level-2 LL subband's ranges), cut to the positions whose window centre
// falls in `region` (rounded outwards) unless the region is
// kUnboundedRectangle. Each side on which the region's positions reach
// past the valid ones by more than the tolerance is logged as a warning.
// An empty result is {0, 0, -1, -1}.
Rect ClipSearchRegion(const Rect& level, const Rect& window,
                      const Rect& region);

// Stage 1 over the positions of ClipSearchRegion: every position whose
// response exceeds the stage's threshold, row by row, at resolution 2,
// and as best record the first largest response (resolution -1 when none
// exceeds -FLT_MAX), best stage 1. `level_transform` is the stage's own
// (normalized or plain). A region without positions, or a stage without
// features, gives the empty list without scoring anything.
CandidateList ScanFirstStage(const DetectionStage& stage,
                             const WaveletTransform& level_transform,
                             const Rect& region);

// The scan and every later stage of `model` at one level, then the final
// threshold (search_confidence_threshold / confidence scale + the model's
// log-likelihood threshold) and, when the model maps scores to negative
// log false acceptance, the candidates' and the best record's
// confidences. The cascade stops with the empty list when no candidate is
// left before a stage. A model without that mapping asked to set
// confidences from it is fatal (the models' job check refuses such jobs).
// `job` is that of the searched model list.
CandidateList RunStageCascade(const DetectionModel& model,
                              const Matrix<float>& level_view,
                              const WaveletTransform& wavelet_transform,
                              const WaveletTransform& normalized_transform,
                              const DetectionParameters& parameters,
                              bool set_confidence_from_negative_log_false_acceptance,
                              const Rect& region, int32_t job);

// The negative log false acceptance of a score after stage `stage`:
// offset + score x scale, or, below the stage's minimum, minimum + that
// value x 0.0001.
float NegativeLogFalseAcceptance(const DetectionStage& stage, float score);

}  // namespace velmorra

#endif  // CORE_DETECTION_PYRAMID_SEARCHER_H_
