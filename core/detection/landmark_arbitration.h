// Landmark arbitration: the landmark stage runs M model variants of every
// landmark of the chosen yaw sectors over an upright image of the face;
// this maps their detections back into the searched image and merges the
// detections of all variants of one landmark into one landmark by a
// confidence-weighted mean. Every searched sector yields exactly one entry
// per landmark, in landmark order: a landmark that nothing found well
// enough is a default record of category 0, so that the landmark-yaw
// estimate can count a sector's slots.
//
// Runs on the thread of the landmark stage; pure functions apart from the
// in-place mapping of the results.
#ifndef CORE_DETECTION_LANDMARK_ARBITRATION_H_
#define CORE_DETECTION_LANDMARK_ARBITRATION_H_

#include <array>
#include <cstdint>
#include <string>

#include "core/detection/candidate_list.h"
#include "core/detection/detected_object.h"
#include "core/detection/models/landmark_group.h"
#include "core/detection/object.h"
#include "core/types/array_list.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// Which yaw sectors' landmark models were searched.
using YawSectorMask = std::array<bool, kNumYawSectors>;

// The five per-sector landmark arrays: for a searched sector s the
// group's N_s landmarks, each arbitrated from the detections of its M
// models above `min_landmark_confidence`; empty for the others. `results`
// holds one entry per model of the searched sectors, sector by sector,
// landmark by landmark, variant by variant. First moves every detection of
// the results (not their best records) in place from the upright face
// image, centred on the face and turned by its roll, into image
// coordinates.
SharedArray<SharedArray<DetectedObject>> MergeLandmarkDetections(
    const Object& object, const YawSectorMask& mask,
    float min_landmark_confidence, const LandmarkGroup& group,
    const SharedArray<SearchResult>& results);

// The indices within the results of the M models of landmark k of sector
// s: the searched sectors before s take M x N_t results each.
ArrayList<int32_t> LandmarkModelIndices(int32_t sector, int32_t landmark,
                                        const YawSectorMask& mask,
                                        const LandmarkGroup& group);

// For each landmark of sector s, copies of the detections of its models in
// model and list order. A model index beyond the results (an empty
// results array, when the search had nothing to search) gives nothing.
SharedArray<ArrayList<DetectedObject>> GatherLandmarkCandidates(
    const SharedArray<SearchResult>& results, const YawSectorMask& mask,
    int32_t sector, const LandmarkGroup& group);

// One landmark per list: the mean position and geometric mean scale of the
// detections whose confidence is above `min_confidence`, weighted by
// confidence, with the largest of those confidences as confidence and log
// likelihood, named after the list's first detection
// (ArbitratedModelName). A default record (category 0) when none is above.
SharedArray<DetectedObject> ArbitrateLandmarks(
    float min_confidence,
    const SharedArray<ArrayList<DetectedObject>>& candidates);

// The part of the model name before its first "-" (all of it without one)
// followed by "-arbitrated": the category stays that of the models.
std::string ArbitratedModelName(const DetectedObject& detection);

}  // namespace velmorra

#endif  // CORE_DETECTION_LANDMARK_ARBITRATION_H_
