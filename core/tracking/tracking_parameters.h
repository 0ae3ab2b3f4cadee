// The settings block of the face tracker.
//
// TrackingParameters is a plain value, copied wherever it is used: the
// online face detector's parameters hold one, the Tracker keeps its own copy
// and every lattice operation gets a fresh copy. The five top-level fields
// are set by the caller; each sub-block is filled from a small category
// number by its Defaults function. A category outside a function's range is
// a programmer error and ends the process (": category is " and the
// number). Every field a category does not set is zero or false, as is every
// field of a default-constructed block.
//
// Units: a log-scale value is 4 * log2(scale) (four steps per octave); an
// offset confidence is a detection confidence plus motion.confidence_offset;
// angles are in degrees.
#ifndef CORE_TRACKING_TRACKING_PARAMETERS_H_
#define CORE_TRACKING_TRACKING_PARAMETERS_H_

#include <cstdint>

namespace velmorra {

struct TrackingParameters {
  // The best-thumbnail collection of a track.
  struct VisualInstances {
    float min_level = 0.0f;
    float size_weight = 0.0f;
    float min_confidence = 0.0f;
    float confidence_weight = 0.0f;
    bool limit_yaw = false;
    float max_abs_yaw = 0.0f;
    // 0: no thumbnails are collected.
    int32_t max_instances = 0;
  };

  // When tracks are finished and which are kept.
  struct Configuration {
    bool keep_unconfirmed_tracks = false;
    int32_t min_track_length = 0;
    // Refused by the finishing pass.
    bool on_line = false;
    // Compared unsigned with the distance from a track's newest node to the
    // current frame.
    int32_t max_frame_gap = 0;
  };

  // The motion model, the confidence states and the association gates.
  struct Motion {
    float confidence_offset = 0.0f;
    // The three rates are carried but read by nothing.
    float position_rate = 0.0f;
    float position_decay = 0.0f;
    float scale_rate = 0.0f;
    float scale_decay = 0.0f;
    float orientation_rate = 0.0f;
    float orientation_decay = 0.0f;
    bool perform_orientation_tracking = false;
    float start_confidence = 0.0f;
    float start_track_confidence = 0.0f;
    float end_confidence = 0.0f;
    float end_track_confidence = 0.0f;
    float min_detection_confidence = 0.0f;
    float high_confidence = 0.0f;
    float min_overlap = 0.0f;
    float max_yaw_difference = 0.0f;
    float max_roll_difference = 0.0f;
    // Must be 0.0 when association candidates are built.
    float match_relaxation = 0.0f;
    float max_scale_difference = 0.0f;
    bool weight_costs_by_confidence = false;
    int32_t min_frames_before_coasting = 0;
    int32_t max_missed_frames = 0;
    bool keep_low_confidence_head = false;
    bool keep_low_confidence_tail = false;
  };

  // One smoothing kernel over the nodes of a finished track: the weight at
  // distance k is center_weight + (edge_weight - center_weight) *
  // |k / radius|^(1 / shape).
  struct SmoothingKernel {
    bool disabled = false;
    int32_t radius = 0;
    float edge_weight = 0.0f;
    float center_weight = 0.0f;
    float shape = 0.0f;
  };

  struct Smoothing {
    bool disabled = false;
    SmoothingKernel orientation_kernel;
    SmoothingKernel scale_kernel;
    SmoothingKernel position_kernel;
  };

  struct Merging {
    bool disabled = false;
    int32_t max_frame_gap = 0;
    float max_center_distance = 0.0f;
    float max_scale_difference = 0.0f;
  };

  // Categories 0 to 8.
  static VisualInstances VisualInstanceDefaults(int32_t category);
  // Categories 0 to 2.
  static Configuration ConfigurationDefaults(int32_t category);
  // Categories 0 to 11.
  static Motion MotionDefaults(int32_t category);
  // Categories 0 to 4; 0 and 4 set only the block's disabled flag.
  static Smoothing SmoothingDefaults(int32_t category);
  // Categories 0 to 2.
  static Merging MergeDefaults(int32_t category);

  float shot_boundary_threshold = 0.0f;
  bool detect_shot_boundaries = false;
  bool discard_finished_tracks = false;
  // 0: no distributed objects.
  int32_t max_distributed_objects = 0;
  // -1: unlimited; otherwise above 0.
  int32_t max_track_history = 0;
  VisualInstances visual_instances;
  Configuration configuration;
  Motion motion;
  Smoothing smoothing;
  Merging merging;
};

}  // namespace velmorra

#endif  // CORE_TRACKING_TRACKING_PARAMETERS_H_
