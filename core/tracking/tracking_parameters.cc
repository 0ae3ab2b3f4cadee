/*
 * Turns a small category number into a filled settings block, with one function for each sub-block
 * of TrackingParameters. Each function checks the category's range first, then writes base values
 * into a default-constructed block, overrides what the category changes and returns the block by
 * value. The check has to come first because the motion and smoothing functions index constant
 * tables by the category. No state is shared, so the blocks can be filled in any order.
 */
#include "core/tracking/tracking_parameters.h"

#include "core/general/logging.h"

namespace velmorra {

TrackingParameters::VisualInstances TrackingParameters::VisualInstanceDefaults(
    int32_t category) {
  if (category < 0 || category > 8) {
    LOG(FATAL) << ": category is " << category;
  }
  VisualInstances block;
  block.min_level = -4.0f;
  block.size_weight = 0.5f;
  block.min_confidence = 0.0f;
  block.confidence_weight = 0.5f;
  block.limit_yaw = false;
  block.max_abs_yaw = 180.0f;
  block.max_instances = 0;
  // Categories 1 to 3 only limit the yaw; 4 to 8 only move weight from size to confidence, and the
  // two weights keep a sum of 1, as in 0.8 + 0.2 for category 5. Category 0 takes the default
  // branch, and category 6 restates the base weights, so both give the same block.
  switch (category) {
    case 1:
      block.limit_yaw = true;
      block.max_abs_yaw = 18.0f;
      break;
    case 2:
      block.limit_yaw = true;
      block.max_abs_yaw = 24.0f;
      break;
    case 3:
      block.limit_yaw = true;
      block.max_abs_yaw = 30.0f;
      break;
    case 4:
      block.size_weight = 1.0f;
      block.confidence_weight = 0.0f;
      break;
    case 5:
      block.size_weight = 0.8f;
      block.confidence_weight = 0.2f;
      break;
    case 6:
      block.size_weight = 0.5f;
      block.confidence_weight = 0.5f;
      break;
    case 7:
      block.size_weight = 0.2f;
      block.confidence_weight = 0.8f;
      break;
    case 8:
      block.size_weight = 0.0f;
      block.confidence_weight = 1.0f;
      break;
    default:
      break;
  }
  return block;
}

TrackingParameters::Configuration TrackingParameters::ConfigurationDefaults(
    int32_t category) {
  if (category < 0 || category > 2) {
    LOG(FATAL) << ": category is " << category;
  }
  Configuration block;
  block.keep_unconfirmed_tracks = false;
  block.min_track_length = 3;
  block.on_line = category == 2;
  block.max_frame_gap = category == 1 ? 0 : 150;
  return block;
}

namespace {

// Categories 2 to 6 and 7 to 11 differ from their first member only in the
// confidence offset.
void SetConfidences(float start, float start_track, float end, float end_track,
                    float min_detection, float high,
                    TrackingParameters::Motion *block) {
  // The offset is reset here as well, so a caller must assign its own offset after this call; in
  // the other order every category would end up with 1.0.
  block->confidence_offset = 1.0f;
  block->start_confidence = start;
  block->start_track_confidence = start_track;
  block->end_confidence = end;
  block->end_track_confidence = end_track;
  block->min_detection_confidence = min_detection;
  block->high_confidence = high;
}

}  // namespace

TrackingParameters::Motion TrackingParameters::MotionDefaults(
    int32_t category) {
  if (category < 0 || category > 11) {
    LOG(FATAL) << ": category is " << category;
  }
  // The float nearest sqrt(3) / 2.
  constexpr float kDecay = 0.8660254f;
  Motion block;
  block.confidence_offset = 1.0f;
  block.position_rate = 0.75f;
  block.position_decay = kDecay;
  block.scale_rate = 0.75f;
  block.scale_decay = kDecay;
  block.orientation_rate = 0.75f;
  block.orientation_decay = kDecay;
  block.perform_orientation_tracking = true;
  block.start_confidence = 1.25f;
  block.start_track_confidence = 750.0f;
  block.end_confidence = 0.7f;
  block.end_track_confidence = 200.0f;
  // This limit applies to the offset confidence: with offset 1.0 a raw detection confidence of 0.7
  // - 1.0 = -0.3 is enough.
  block.min_detection_confidence = 0.7f;
  block.high_confidence = 2.0f;
  block.min_overlap = 0.3f;
  block.max_yaw_difference = 60.0f;
  block.max_roll_difference = 90.0f;
  block.match_relaxation = 0.0f;
  block.max_scale_difference = 4.0f;
  block.weight_costs_by_confidence = true;
  block.min_frames_before_coasting = 2;
  block.max_missed_frames = 3;
  block.keep_low_confidence_head = true;
  block.keep_low_confidence_tail = false;
  // Category 1 matches neither branch and so equals category 0.
  if (category >= 2 && category <= 6) {
    SetConfidences(1.0f, 200.0f, 0.5f, 100.0f, 0.5f, 1.5f, &block);
    static constexpr float kOffsets[] = {1.0f, 1.25f, 1.5f, 1.75f, 2.0f};
    // The subtraction maps the first category of the group to index 0: category 4 reads index 2
    // and gets 1.5.
    block.confidence_offset = kOffsets[category - 2];
  } else if (category >= 7) {
    SetConfidences(1.5f, 750.0f, 0.7f, 200.0f, 0.7f, 2.5f, &block);
    static constexpr float kOffsets[] = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
    block.confidence_offset = kOffsets[category - 7];
  }
  return block;
}

TrackingParameters::Smoothing TrackingParameters::SmoothingDefaults(
    int32_t category) {
  if (category < 0 || category > 4) {
    LOG(FATAL) << ": category is " << category;
  }
  Smoothing block;
  block.disabled = true;
  // Besides leaving the kernels at their defaults, this return keeps category - 1 within 0 to 2
  // for the tables below.
  if (category == 0 || category == 4) return block;
  static constexpr int32_t kOrientationAndScaleRadius[] = {3, 5, 15};
  static constexpr int32_t kPositionRadius[] = {1, 2, 2};
  const auto make_kernel = [](int32_t radius) {
    SmoothingKernel result;
    result.disabled = false;
    result.radius = radius;
    // Equal edge and center weights make the kernel flat: the weight is 1 at every distance,
    // whatever the shape.
    result.edge_weight = 1.0f;
    result.center_weight = 1.0f;
    result.shape = 1.0f;
    return result;
  };
  block.disabled = false;
  block.orientation_kernel =
      make_kernel(kOrientationAndScaleRadius[category - 1]);
  block.scale_kernel = make_kernel(kOrientationAndScaleRadius[category - 1]);
  block.position_kernel = make_kernel(kPositionRadius[category - 1]);
  return block;
}

TrackingParameters::Merging TrackingParameters::MergeDefaults(
    int32_t category) {
  if (category < 0 || category > 2) {
    LOG(FATAL) << ": category is " << category;
  }
  Merging block;
  block.disabled = true;
  // Category 2 gives the same disabled block as category 0, with its limits left at zero.
  if (category == 1) {
    block.disabled = false;
    block.max_frame_gap = 100;
    block.max_center_distance = 0.5f;
    block.max_scale_difference = 4.0f;
  }
  return block;
}

}  // namespace velmorra
