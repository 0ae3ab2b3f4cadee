// Angles from scores: the pose regressions of a pose model evaluated on a
// vector of floats, the landmark-based yaw of a face, and the pitch of a
// face from the four pitch classifiers' scores. Also the name that pose
// determination gives the faces it merges.
//
// Pure functions of their arguments (the pitch features live on the
// caller's stack, so concurrent calls on different faces are fine); any
// thread.
#ifndef CORE_DETECTION_POSE_ESTIMATES_H_
#define CORE_DETECTION_POSE_ESTIMATES_H_

#include <cstdint>
#include <string>

#include "core/detection/detected_object.h"
#include "core/detection/models/pose_model.h"
#include "core/detection/object.h"
#include "core/general/status.h"
#include "core/types/array_list.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// A vector of floats with shared storage: copies share the floats. A new
// array of n > 0 floats holds unspecified values; n <= 0 gives an empty
// array without storage.
class FloatArray {
 public:
  FloatArray() = default;
  explicit FloatArray(int64_t count)
      : storage_(count > 0 ? static_cast<uint64_t>(count) : 0) {}

  int64_t count() const { return static_cast<int64_t>(storage_.size()); }
  float* data() const { return storage_.data(); }
  float& operator[](int64_t index) const {
    return storage_[static_cast<uint64_t>(index)];
  }
  const SharedPtr<void>& holder() const { return storage_.holder(); }

 private:
  SharedArray<float> storage_;
};

// The ratio N / (D + denominator_constant) of the regression's weighted
// sums over `features`, clamped to [min_value, max_value]: true with it in
// *out, or false with default_value in *out when |D| is not above
// denominator_constant. Sums are single precision in index order, each
// weighted term one fused multiply-add. Every index must lie within
// `features` and `parameters` must hold a weight per numerator and
// denominator index (fatal otherwise; pose models are checked for this
// when they load).
bool EvaluatePoseRegression(const FloatArray& features,
                            const PoseRegression& regression, float* out);

// The yaw of a face from its landmarks: feature s is 0 for a sector whose
// search did not run (flags[s] == 0), else the summed confidence of the
// found landmarks (category not 0) of list s, divided by the number of
// entries of the list for sectors 0, 2 and 4. A searched sector without
// entries gives 0. The result of the pose model's landmark-yaw regression.
bool EstimateLandmarkYaw(const ArrayList<DetectedObject> lists[kNumYawSectors],
                         const PoseModel& pose_model,
                         const uint8_t flags[kNumYawSectors], float* out);

// Writes the pitch of object->detection from the scores of classification
// jobs 3 to 6 in object->classification_scores (-1 for a missing score) by
// a fixed quadratic model. Always 0.
Status EstimatePitchFromClassifiers(Object* object);

// "face-arbitrated", the model name of a face merged from several face
// detectors.
std::string MakeArbitratedFaceName();

}  // namespace velmorra

#endif  // CORE_DETECTION_POSE_ESTIMATES_H_
