// Orderings of detections and faces, the best-face ranking, and the list
// copies they and pose determination share.
//
// Every ordering sorts copies and leaves its input as it was (lists are
// copied deeply first, since copies of an ArrayList share its elements).
// Sorts are stable: elements with equal keys keep their input order, and
// NaN keys come after every number, in input order, in either direction.
// So the order is the same on every processor and for every input.
//
// Pure functions of their arguments; any thread.
#ifndef CORE_DETECTION_DETECTION_SORTING_H_
#define CORE_DETECTION_DETECTION_SORTING_H_

#include <cstdint>

#include "core/detection/detected_object.h"
#include "core/detection/object.h"
#include "core/types/array_list.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// By scale_factor, smallest first.
ArrayList<DetectedObject> SortDetectionsByScale(
    const ArrayList<DetectedObject>& detections);

// By confidence, largest first.
ArrayList<DetectedObject> SortDetectionsByConfidence(
    const ArrayList<DetectedObject>& detections);

// By detection.scale_factor, largest first.
ArrayList<Object> SortObjectsByScale(const ArrayList<Object>& objects);

// By detection.confidence, largest first. `permutation` is given new
// storage holding, for each output position, the input index of its face.
SharedArray<Object> SortObjectsByConfidence(const SharedArray<Object>& objects,
                                            SharedArray<int32_t>* permutation);

// The faces best for selection first: each scored by the SelectionScore of
// its track box (while tracked) or its detection, with |yaw| below
// `max_abs_yaw`, level 2 and confidence 1 at least; scores 0.8 x 2^((level
// - 2) / 4) + 0.2 x confidence. Ineligible faces (-1) come last.
SharedArray<Object> RankObjectsForSelection(const SharedArray<Object>& objects,
                                            float max_abs_yaw);

// Copies of all detections, list by list and in list order.
ArrayList<DetectedObject> ConcatenateDetectionLists(
    const SharedArray<ArrayList<DetectedObject>>& lists);

// New lists holding a copy of every element, in order.
ArrayList<DetectedObject> CopyDetectionList(
    const ArrayList<DetectedObject>& detections);
ArrayList<Object> CopyObjectList(const ArrayList<Object>& objects);

// `count` default faces (none for 0 or less).
SharedArray<Object> MakeObjectArray(int64_t count);

}  // namespace velmorra

#endif  // CORE_DETECTION_DETECTION_SORTING_H_
