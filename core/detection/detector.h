// The detector's building blocks.
#ifndef CORE_DETECTION_DETECTOR_H_
#define CORE_DETECTION_DETECTOR_H_

#include <cstdint>

#include "core/detection/detected_object.h"
#include "core/types/array_list.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// ---------------------------------------------------------------------------
// Merging of detections.
//
// A model that finds a face finds it several times, at neighbouring
// positions and levels. The merge keeps the detections whose log likelihood
// exceeds the model's threshold t, suppresses every one that lies close to a
// stronger one of similar scale, moves each survivor (twice) to the mean
// position and scale of the detections around it, weighted by how far their
// log likelihoods exceed t, and after a normal search suppresses once more.
//
// Each operation takes the model's classification window w x h, whose
// radius r = (w + h) / 4 is taken in integers first (so 24 x 33 has r 14),
// returns a new list of copies and leaves its inputs as they were. All
// arithmetic is single precision in a fixed order, so every build gives the
// same bits. Pure functions; any thread.
// ---------------------------------------------------------------------------

class DetectionMergeParams {
 public:
  // The search passes (1.0, 3.5, 0.5, 1.5).
  DetectionMergeParams(float suppression_radius_factor,
                       float suppression_max_scale_ratio,
                       float refinement_distance_factor,
                       float refinement_max_scale_ratio)
      : suppression_radius_factor_(suppression_radius_factor),
        suppression_max_scale_ratio_(suppression_max_scale_ratio),
        refinement_distance_factor_(refinement_distance_factor),
        refinement_max_scale_ratio_(refinement_max_scale_ratio) {}
  virtual ~DetectionMergeParams() = default;

  // The suppression radius per unit of scale factor, in window radii.
  float suppression_radius_factor() const {
    return suppression_radius_factor_;
  }
  // Detections whose scale factors differ by a larger ratio never suppress
  // each other.
  float suppression_max_scale_ratio() const {
    return suppression_max_scale_ratio_;
  }
  // Bounds both the refinement radius and the scaled distance compared
  // with it.
  float refinement_distance_factor() const {
    return refinement_distance_factor_;
  }
  // Only detections whose scale ratio to the centre lies strictly inside
  // (1 / this, this) move it.
  float refinement_max_scale_ratio() const {
    return refinement_max_scale_ratio_;
  }

 private:
  float suppression_radius_factor_;
  float suppression_max_scale_ratio_;
  float refinement_distance_factor_;
  float refinement_max_scale_ratio_;
};

// SortAndSuppress of MergeDetections: after a normal search.
ArrayList<DetectedObject> MergeAndSuppress(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height, float threshold);

// The detections above `threshold`, suppressed, then refined twice about
// the survivors: the first pass of a two-pass search. Expects ascending
// scale factors (the search's level order gives them).
ArrayList<DetectedObject> MergeDetections(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height, float threshold);

// A copy sorted by scale factor (stably), then suppressed.
ArrayList<DetectedObject> SortAndSuppress(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height);

// The detections that SuppressionFlags leaves unmarked, in their order.
// Expects ascending scale factors.
ArrayList<DetectedObject> SuppressNonMaxima(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height);

// One mark (1: suppressed) per detection. Detection i is compared only
// with later detections whose scale factor times (1 / its own) is at most
// the maximum ratio; of a pair whose squared distance is below the square
// of the later one's radius (r x factor x its scale), the smaller log
// likelihood is marked, the earlier one on equal values.
SharedArray<uint8_t> SuppressionFlags(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height);

// Each detection joins its nearest centre (the first on equal distances)
// when near enough for its scale and of a similar scale; each centre that
// was joined comes back (its other fields unchanged) at the weighted mean
// x, y and scale factor of its detections, with weights log likelihood -
// threshold. Centres that nobody joined are dropped.
ArrayList<DetectedObject> RefineCentres(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& centres,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height, float threshold);

// ---------------------------------------------------------------------------
// End of the merging of detections.
// ---------------------------------------------------------------------------

}  // namespace velmorra

#endif  // CORE_DETECTION_DETECTOR_H_
