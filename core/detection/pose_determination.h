// Pose determination: the detections of the face detectors of one image,
// grouped into faces. The strongest detections seed faces; around each
// seed the best-matching detection of every compatible detector is
// gathered, positions and scales are averaged in the frames of the frontal
// upright detector and of each yaw sector's upright detector, and yaw and
// roll come from the pose model's regressions over the contributing
// confidences. Weak faces are dropped and overlapping ones thinned out.
//
// Pure functions of their arguments; the pose model is only read. Any
// thread.
#ifndef CORE_DETECTION_POSE_DETERMINATION_H_
#define CORE_DETECTION_POSE_DETERMINATION_H_

#include <cstdint>

#include "core/detection/detected_object.h"
#include "core/detection/models/pose_model.h"
#include "core/detection/object.h"
#include "core/types/array_list.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

struct PoseDeterminationParameters {
  // The detector tagged "y0" and "r0"; -1 when there is none.
  int32_t frontal_upright_index = -1;
  // The yaw sector of each detector of the pose model (-1 without a tag).
  SharedArray<int32_t> detector_yaw_sector;
  // Per yaw sector its upright detector, -1 when it has none.
  SharedArray<int32_t> yaw_sector_to_index;
};

// The sectors of the pose model's detectors (SectorsOfPoseModel). Fatal
// when the model has no frontal upright detector, when a roll model has
// an upright detector outside the frontal sector, when a yaw model lacks
// one in a sector, and for a model of neither kind. Loaded pose models of
// the face jobs are checked for all of this, so these are programming
// errors.
PoseDeterminationParameters ParametersFromPoseModel(
    const PoseModel& pose_model);

// The overlap of the squares of half side 10 x scale_factor around the two
// detections: intersection / ((area a - intersection) + area b), 0 when
// they share less than 0.00001 of area. In [0, 1].
float DetectionOverlap(const DetectedObject& a, const DetectedObject& b);

// DetectionOverlap of b and a moved into b's frame by the offsets of the
// pair (a's detector, b's detector). Not symmetric. Both model names must
// be detector names of the pose model (fatal otherwise).
float PoseOverlap(const PoseModel& pose_model, const DetectedObject& a,
                  const DetectedObject& b);

// The wrap of a roll estimate into (-180, 180] degrees: what subtracting
// 360 while above 180 and adding 360 while at most -180 gives, computed
// exactly for any magnitude (every such step is exact below 2^26; beyond,
// the loop would stall where v - 360 rounds back to v). NaN and infinities
// give NaN.
float WrapRollDegrees(float roll);

// The faces of one image, strongest first. `detections` holds one list per
// detector of the pose model, in its detector order; every detection's
// model name is its detector's. *matched is emptied and then receives for
// each returned face, in order, the detection that each detector
// contributed (a default record for none), shared with nothing else.
// Confidences are reduced by 1.7505 for jobs 7 and 8 and by 1.4505 for the
// others; faces below `min_confidence` are dropped. A seed whose gathered
// confidences sum to 0 makes no face (its position would be 0 / 0).
ArrayList<Object> DeterminePose(
    const SharedArray<ArrayList<DetectedObject>>& detections,
    const PoseModel& pose_model, int32_t job,
    ArrayList<SharedArray<DetectedObject>>* matched, float min_confidence);

}  // namespace velmorra

#endif  // CORE_DETECTION_POSE_DETERMINATION_H_
