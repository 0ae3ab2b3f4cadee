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

}  // namespace velmorra

#endif  // CORE_DETECTION_PYRAMID_SEARCHER_H_
