// DetectedObject: one detection, a face window from a face detector, a
// landmark from a landmark detector or a face merged from several
// detectors; TrackedObject: a detection with the identity and confidence
// of a track. Every stage of face detection makes and reads these records,
// and the per-face result record (core/detection/object.h) holds them.
//
// Besides the record, the small geometry of one detection: the face centre
// inside a head window, the best-face selection score, the window outlines
// the trackers intersect, and the upright face image for thumbnails.
//
// Plain values, copied freely (the name deeply, the model as a pointer that
// is not owned). The const operations only read the record; any thread.
#ifndef CORE_DETECTION_DETECTED_OBJECT_H_
#define CORE_DETECTION_DETECTED_OBJECT_H_

#include <cstdint>
#include <string>

#include "core/types/geometry/polygon.h"
#include "core/types/image.h"

namespace velmorra {

struct DetectionModel;

// Integer width and height of a window in pixels at scale 1.
struct WindowSize {
  int32_t width;
  int32_t height;
};

// The nominal head window of the face detectors.
inline constexpr WindowSize kHeadWindowSize = {30, 40};

// Head pose in degrees: yaw turns the head about the vertical axis, pitch
// nods it, roll turns it in the image plane.
class Pose {
 public:
  float yaw() const { return yaw_; }
  float pitch() const { return pitch_; }
  float roll() const { return roll_; }
  void set_yaw(float yaw) { yaw_ = yaw; }
  void set_pitch(float pitch) { pitch_ = pitch; }
  void set_roll(float roll) { roll_ = roll; }

 private:
  float yaw_ = 0.0f;
  float pitch_ = 0.0f;
  float roll_ = 0.0f;
};

class DetectedObject {
 public:
  DetectedObject() = default;
  DetectedObject(const DetectedObject&) = default;
  DetectedObject& operator=(const DetectedObject&) = default;
  virtual ~DetectedObject() = default;

  // Names the detection after its model: the category comes from the
  // name's prefix (ModelCategoryFromModelName), so name and category
  // always agree.
  void set_model_name(const std::string& name);

  float yaw() const { return pose_.yaw(); }
  float pitch() const { return pose_.pitch(); }
  float roll() const { return pose_.roll(); }
  const Pose& pose() const { return pose_; }
  void set_pose(float yaw, float pitch, float roll);
  void set_yaw(float yaw) { pose_.set_yaw(yaw); }
  void set_pitch(float pitch) { pose_.set_pitch(pitch); }
  void set_roll(float roll) { pose_.set_roll(roll); }

  // The face centre inside the head window as fractions (x of its width, y
  // of its height) of the window: ky is 0.05; kx leans against the yaw, by
  // 0.6 of yaw / 90, by 0.3 of it for a strongly turned and rolled head, in
  // between for a head rolled against a far turn.
  FloatPoint FaceCenterOffset() const;

  // The face centre in image coordinates: x moved by the window width times
  // kx and y by 0.05 of the window height (one fused multiply-add each).
  FloatPoint FaceCenterFromHeadWindow() const;

  // The best-face score, or -1.0 when the detection is not eligible: its
  // |yaw| is not below max_abs_yaw (with the limit on), its level 4 log2
  // of the scale is below min_level, or confidence_offset + confidence is
  // below min_confidence. NaN in any of these tests gives -1.0.
  float SelectionScore(bool use_yaw_limit, float max_abs_yaw, float min_level,
                       float size_weight, float min_confidence,
                       float confidence_weight,
                       float confidence_offset) const;

  // The four corners of a width x height window of nominal size around
  // the detection, scaled and turned by -roll: top-left, top-right,
  // bottom-right, bottom-left of the unturned window. The pitch must be
  // exactly 0 (fatal otherwise); the search, pose determination and the
  // landmark stage leave it so.
  Polygon GetCorners(int32_t width, int32_t height) const;

  // A window outline (four corners in GetCorners' order) reshaped for a
  // turned head: the side towards which the head turns is pulled in by
  // blend / 2 (at most 1) of the width and its middle pushed out, fully at
  // |yaw| >= 75 and fading towards |yaw| 5. A blend below 0 or too small,
  // |yaw| below 5, or a NaN yaw give the corners themselves. The result is
  // ordered by decreasing angle. Reads none of the detection's fields. An
  // outline of other than four points is only ordered.
  Polygon YawAdjustedPolygon(const Polygon& corners, float yaw,
                             float blend) const;

  // The outline of the 24 x 32 face classification window, yaw-adjusted.
  Polygon GetWindowPolygon(float blend) const;

  // The face outline from the head window: shrunk, its sides shortened,
  // moved to the face centre and yaw-adjusted; `tight` shrinks more.
  Polygon GetHeadFacePolygon(bool tight, float blend) const;

  // The face cut out of every byte plane, upright and resampled: from the
  // head window turned by -roll when `use_head_window` is set, else from
  // the bounding box of the loose head-face polygon; grown by `margin`;
  // scaled to width x height (a side <= 0 follows the other side's scale,
  // both <= 0 keep scale 1). One plane per source plane, in order. When an
  // output side is not finite, rounds below 1 or, with the 2-pixel border
  // of the extraction, does not fit 32 bits (a scale of 0, NaN or below 0),
  // or the bordered plane would hold more than 2^31 - 1 pixels, each plane
  // comes back empty and nothing is sampled. The pitch must be exactly 0
  // (fatal otherwise).
  BytePlanes ExtractFaceImage(const BytePlanes& planes, bool use_head_window,
                              int32_t width, int32_t height,
                              float margin) const;

  int32_t category = 0;  // a proto::ModelCategory value
  float x = 0.0f;        // column of the window centre
  float y = 0.0f;        // row of the window centre
  float confidence = 0.0f;
  float log_likelihood = 0.0f;
  int32_t classification_window_width = -1;
  int32_t classification_window_height = -1;
  // The window covers scale_factor times its nominal size in the image.
  float scale_factor = 0.0f;
  const DetectionModel* detection_model = nullptr;  // not owned
  std::string model_name;
  float negative_log_false_acceptance_rate = 0.0f;

 private:
  Pose pose_;
};

// A detection with the identity and confidence of its track.
class TrackedObject : public DetectedObject {
 public:
  TrackedObject() = default;
  // Every field of `detection` (of its detection part, when it is itself a
  // tracked object) with the track fields at their defaults; the tracker
  // builds its output so and then fills them.
  explicit TrackedObject(const DetectedObject& detection)
      : DetectedObject(detection) {}
  TrackedObject(const TrackedObject&) = default;
  TrackedObject& operator=(const TrackedObject&) = default;
  ~TrackedObject() override = default;

  int32_t track_id = -1;  // -1 while not tracked
  float track_confidence = -1.0f;
  int32_t confidence_level = 0;  // a TrackConfidenceLevel value, ZERO 0
  int32_t frame_num = -1;
};

}  // namespace velmorra

#endif  // CORE_DETECTION_DETECTED_OBJECT_H_
