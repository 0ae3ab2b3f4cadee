// The landmark-group meta data of a landmark job: per yaw sector of the
// face, how many landmarks the job detects and where in the face window, and
// at which scales, each landmark model is searched. Read from one
// LandmarkGroupMetaData message file ("landmark_group_meta_data") in the
// job's group directory and cached by the detection model manager, which
// owns it; it never changes afterwards, so any thread may read it.
#ifndef CORE_DETECTION_MODELS_LANDMARK_GROUP_H_
#define CORE_DETECTION_MODELS_LANDMARK_GROUP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/general/io/model_file_access.h"
#include "core/general/status.h"

namespace velmorra {

constexpr int32_t kNumYawSectors = 5;
// The frontal sector, the one the frontal-only jobs keep.
constexpr int32_t kFrontalYawSector = 2;

// Where one landmark model is searched, in face-window coordinates:
// width = (max_x + 1) - min_x and height = (max_y + 1) - min_y.
struct LandmarkSearchExtent {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  float min_scale_factor = 0.0f;
  float max_scale_factor = 0.0f;
};

struct LandmarkGroup {
  int32_t job = 0;
  int32_t num_models_per_landmark = 0;
  int32_t num_landmarks_per_yaw_sector[kNumYawSectors] = {0, 0, 0, 0, 0};
  // Per yaw sector, in message order.
  std::vector<LandmarkSearchExtent> extents[kNumYawSectors];
};

// Reads the message file ModelPath4(kind, group, name) into *landmark_group
// for `job`, a landmark job (9, 10, 12 to 15). Jobs 10, 13, 14 and 15 keep
// only the frontal sector; job 14 keeps its first two landmarks, job 15 its
// first three (the eyes and the nose base).
//
// 4 when the file cannot be read or parsed, and 4 after one error line
// naming the group, the sector and the rule when the message has fewer than
// five counts or an extent of a sector outside 0 to 4, or when, after the
// trimming, a count is negative, a sector has fewer extents than its count,
// the counts times num_models_per_landmark do not add up to the job's number
// of models, an extent kept is not finite or a scale factor kept is
// negative or NaN. *landmark_group is untouched unless the result is 0.
Status ReadLandmarkGroupMetaData(LandmarkGroup* landmark_group,
                                 const ModelFileAccess& access,
                                 const std::string& kind,
                                 const std::string& group,
                                 const std::string& name, int32_t job);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_LANDMARK_GROUP_H_
