// Object: what the engine reports for one face. The merged face detection,
// the face as the detectors of each yaw sector see it, the landmarks per
// yaw sector, the face's track, a thumbnail, recognition templates, caller
// data and attribute-classification scores. Lists of Objects are what the
// engine's subsystems hand each other.
//
// Copies (construction and assignment) copy the detections and the track
// as values, share the landmark lists, the template list and the thumbnail
// bytes with the source (appending to a copy's list is seen through the
// source), and copy user_data and classification_scores deeply.
//
// Plain values; one thread at a time per record and per shared list.
#ifndef CORE_DETECTION_OBJECT_H_
#define CORE_DETECTION_OBJECT_H_

#include <cstdint>
#include <map>
#include <string>

#include "core/detection/detected_object.h"
#include "core/detection/models/landmark_group.h"
#include "core/general/status.h"
#include "core/recognition/recognition_template.h"
#include "core/types/array_list.h"
#include "core/types/compressed_image.h"
#include "core/types/image.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// Yaw sectors 0 (about -90 degrees) to 4 (about +90); 2 is frontal
// (kNumYawSectors and kFrontalYawSector, defined with the landmark groups
// that count their landmarks per sector).

class Object {
 public:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
  virtual ~Object() = default;

  // Whether the landmark list of the primary sector holds at least one
  // LEFT_EYE, one RIGHT_EYE and one NOSE_BASE, in any order and with any
  // others. A primary sector outside 0..4 is fatal.
  bool HasEyesAndNose() const;

  // The face box the trackers follow: the track's detection while the face
  // is tracked (track id not -1), else the detection.
  DetectedObject& face_box() {
    return tracked_object.track_id != -1 ? tracked_object : detection;
  }
  const DetectedObject& face_box() const {
    return tracked_object.track_id != -1 ? tracked_object : detection;
  }

  // The landmark list of the primary yaw sector. A primary sector outside
  // 0..4 is fatal.
  ArrayList<DetectedObject>& primary_landmarks();
  const ArrayList<DetectedObject>& primary_landmarks() const;

  // A copy of the first template with exactly this model name, reflection
  // flag and argument kind; it shares the stored template's precodes. The
  // empty template (no precodes, empty name, kind 0, not reflected) when
  // none matches.
  RecognitionTemplate FindRecognitionTemplate(const std::string& model_name,
                                              bool reflected,
                                              int32_t argument) const;

  // Cuts the face (the track box while tracked, else the detection) out of
  // `image` as a 128-pixel-wide upright image and encodes it as the
  // thumbnail. A thumbnail that already holds bytes is kept: 0, and the
  // image is not looked at (it may be null then). A failed raw conversion
  // is logged and its status returned, the record unchanged. This build
  // has no JPEG encoder, so reaching the encoding ends the process.
  Status ComputeThumbnail(const SharedPtr<Image>& image);

  DetectedObject detection;
  DetectedObject detections_by_yaw_sector[kNumYawSectors];
  int32_t primary_landmark_yaw_sector = kFrontalYawSector;
  ArrayList<DetectedObject> landmarks_by_yaw_sector[kNumYawSectors];
  bool used_landmark_detection = false;
  bool used_landmark_pose_determination = false;
  TrackedObject tracked_object;
  CompressedImage thumbnail;
  int32_t template_job = 0;
  ArrayList<RecognitionTemplate> templates;
  std::string user_data;
  int32_t detected_at_angle = 0;
  bool detected_with_histogram_equalization = false;
  std::map<int32_t, float> classification_scores;
};

}  // namespace velmorra

#endif  // CORE_DETECTION_OBJECT_H_
