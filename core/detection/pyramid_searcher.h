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

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/detection/candidate_list.h"
#include "core/detection/models/detection_model.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/models/landmark_group.h"
#include "core/detection/pyramid_search_range.h"
#include "core/general/threading/work_queue.h"
#include "core/general/threading/worker_pool.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"
#include "core/types/sparse_vector.h"

namespace velmorra {

class DetectionPyramid;
class PyramidSearcher;
struct DetectionParameters;

// The tasks of each pyramid level not yet finished, so that the searching
// thread can wait for the results of one level while the tasks of other
// levels go on running. A task is counted on the searching thread before it
// is submitted and lowered by the task itself after its slot is written;
// the lowering and the wait share one mutex, so whoever sees a level's
// count at 0 sees every slot of that level complete.
class PendingLevelTasks {
 public:
  // Every level of `levels` at 0.
  void Reset(IndexRange levels);
  // One more task of `level` (within the levels of the last Reset).
  void Add(int32_t level);
  // A task of `level` has written its slot.
  void Finished(int32_t level);
  // Returns once every counted task of `level` has finished.
  void WaitForLevel(int32_t level);

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  RangeArray<int32_t> counts_;
};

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
  // Lowered for the task's level once the result is written; null when
  // nobody waits for single levels.
  PendingLevelTasks* pending = nullptr;
};

template <>
struct WorkItemTraits<SearchTask> {
  // The reset state empties the region and leaves the other fields as they
  // are.
  static void Reset(SearchTask* task) { task->region = Rect{0, 0, -1, -1}; }
  // The search of the task's model at its level and region
  // (PyramidSearcher::SearchModelAtLevel) into its slot, then the level's
  // pending count.
  static void Run(const SearchTask& task);
};

// ---------------------------------------------------------------------------
// The pyramid searcher.
//
// Runs the enabled models of one model list over the levels of a
// detection pyramid and returns, per enabled model in list order,
// everything it found. Each (model, level, region) is one search task:
// the first-stage scan, the stage cascade and the conversion of the
// survivors into detections. Tasks run on the calling thread when the
// searcher's pool has fewer than two threads, else on the pool.
//
// Shared data: the calling thread builds each level (image and both
// transforms) before it submits that level's tasks and reads the model
// list's lazily filled cache of enabled models itself, once per search;
// tasks read only finished levels, the models and the parameters, and each
// writes only its own slot. Results, the stop level and the second pass do
// not depend on the thread count or on timing.
//
// A searcher serves one search at a time (its detector half serialises
// them); it is neither copied nor moved.
// ---------------------------------------------------------------------------

// The early stop of a search: when `stop` is set, the first pass ends
// after level L once a detection of confidence strictly above
// `confidence` exists at level L + `level_offset`.
struct SearchOptions {
  bool stop = false;
  float confidence = 3.0f;
  int32_t level_offset = 2;
};

// early_stop, early_stop_confidence and early_stop_level_offset, except
// that max_faces 1 forces the stop: at most confidence 3 and offset 2 when
// early_stop is set, exactly those otherwise.
SearchOptions GetSearchOptions(const DetectionParameters& parameters);

// The pyramid level a detection was found at: trunc(float(double(logf(
// scale_factor) x n) x 1.4426950408889634)). False (level untouched) when
// that is not a finite number or lies beyond +-2^40, where no level of a
// 32-bit range can be within reach of it.
bool DetectionLevel(float scale_factor, int32_t levels_per_octave,
                    int64_t* level);

// The second pass's square at pyramid level `level` around a detection
// whose centre is (x, y) in level-0 pixels: side 2 half_size + 1 centred
// on trunc(f x), trunc(f y) with f = powf(2, -(level x (1 / n))), every
// coordinate clamped to +-99999999. False when half_size is negative or
// f x or f y is not finite.
bool SecondPassSquare(float x, float y, int32_t level,
                      int32_t levels_per_octave, int32_t half_size,
                      Rect* square);

// Merges the rectangles that share a pixel until none do: each pass takes
// every pair i < j in order and, when they overlap, replaces i by their
// bounding rectangle and j by the empty {0, 0, -1, -1}; passes repeat
// until one merges nothing. Returns the non-empty rectangles in order.
std::vector<Rect> MergeOverlappingRegions(std::vector<Rect> regions);

// The yaw sector (0 ... 4) of a yaw in degrees: below -36, -12, 12, 36,
// else 4 (so a NaN yaw is sector 4).
int32_t YawToSectorIndex(float yaw);

// The enabled sector of `mask` that contains `yaw` (sectors cover
// [-180, -36), [-36, -12), [-12, 12), [12, 36), [36, 180)), else the
// enabled sector whose nearer bound is closest to it, the first on ties;
// -1 when no sector is enabled.
int32_t NearestEnabledYawSector(const std::array<bool, kNumYawSectors>& mask,
                                float yaw);

class PyramidSearcher {
 public:
  // `models` is not owned and must outlive the searcher. Creates a pool of
  // `num_threads` threads (none for fewer than one; below two every task
  // runs on the calling thread) and a queue of 2 max(num_threads, 1)
  // slots.
  PyramidSearcher(const DetectionModelList* models, int32_t num_threads);
  // Finishes a search that is not finished, then releases the pool.
  virtual ~PyramidSearcher();
  PyramidSearcher(const PyramidSearcher&) = delete;
  PyramidSearcher& operator=(const PyramidSearcher&) = delete;

  // Every enabled model at every level [m, M] of the pyramid's transform
  // levels (its set-up range), coarsest first, with the early stop of
  // GetSearchOptions (tested after each level L, once every task of level
  // L + offset has stored its result, only when that level lies within
  // [m, M]) and, with two_pass, first-pass detectors everywhere
  // and the other models only in squares around what they found. Then per
  // model its results of every level in ascending level order, merged
  // (MergeAndSuppress, best updated) when merge_detections is set. One
  // result per enabled model, in list order; none without an enabled
  // model. The pyramid must have been set up for the image; the flag goes
  // to every stage cascade.
  SharedArray<SearchResult> Search(
      DetectionPyramid* pyramid, const DetectionParameters& parameters,
      bool set_confidence_from_negative_log_false_acceptance);

  // Every enabled model j at the levels of ranges[j] within the pyramid's
  // levels, inside ranges[j]'s region converted to each level (inner
  // rounding); no early stop, no second pass; collected and merged as
  // Search does. One range per enabled model, in list order: any other
  // count is a programming error, fatal.
  SharedArray<SearchResult> SearchLandmarks(
      DetectionPyramid* pyramid, const DetectionParameters& parameters,
      bool set_confidence_from_negative_log_false_acceptance,
      const SharedArray<PyramidSearchRange>& ranges);

  // The work of one task: the stage cascade of `model` at `level` within
  // `region` (level pixels; kUnboundedRectangle for all of it) and its
  // survivors as detections. The level must have been built on the
  // pyramid's own thread (GetLevelTransform), fatal otherwise: a task
  // never builds. Any thread.
  SearchResult SearchModelAtLevel(
      const DetectionModel& model, const DetectionPyramid& pyramid,
      const DetectionParameters& parameters, int32_t level,
      bool set_confidence_from_negative_log_false_acceptance,
      const Rect& region) const;

  // The last level the first pass of the last Search searched: the level
  // of its early stop, else the lowest level (0 before any search).
  int32_t last_searched_level() const { return last_searched_level_; }
  // The threads of the pool (those that started).
  int num_threads() const { return pool_->num_threads(); }

 private:
  // Submits one task, counted for its level when `pending` is set.
  void Submit(const DetectionModel* model, DetectionPyramid* pyramid,
              const DetectionParameters* parameters, int32_t level,
              bool flag, const Rect& region, SearchResult* slot,
              PendingLevelTasks* pending);

  const DetectionModelList* models_;
  // Before the job, so that it outlives every task the job may still run.
  PendingLevelTasks pending_;
  SharedPtr<WorkerPool> pool_;
  WorkQueueJob<SearchTask> job_;
  int32_t last_searched_level_ = 0;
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
