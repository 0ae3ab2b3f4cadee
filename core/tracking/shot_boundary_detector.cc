/*
 * Scores frames one at a time: ComputeScore gets the difference from the subclass, puts it in a
 * ring of window_size_ + 1 slots and updates the running sum and maximum, from which
 * JudgeAgainstWindow derives its verdict. This state carries over between calls, so each frame has
 * to be scored once and in order. NormalizeScore and CropFrame leave it alone.
 */
#include "core/tracking/shot_boundary_detector.h"

#include "core/general/logging.h"

namespace velmorra {

ShotBoundaryDetector::ShotBoundaryDetector(
    int32_t colorspace, int32_t window_size, float threshold_factor,
    const BorderToIgnore& border_to_ignore)
    : colorspace_(colorspace),
      window_size_(window_size),
      threshold_factor_(threshold_factor),
      border_to_ignore_(border_to_ignore) {
  // Has to precede the cast below: -1 would wrap to a length of 0 and leave no slot to write.
  CHECK_LE(0, window_size_);
  differences_.assign(static_cast<size_t>(window_size_) + 1, 0.0f);
  CHECK_LE(0, border_to_ignore_.pixels_from_top);
  CHECK_LE(0, border_to_ignore_.pixels_from_bottom);
  CHECK_LE(0, border_to_ignore_.pixels_from_left);
  CHECK_LE(0, border_to_ignore_.pixels_from_right);
}

ShotBoundaryDetector::~ShotBoundaryDetector() = default;

float ShotBoundaryDetector::minimum_threshold() { return -1.0f; }

float ShotBoundaryDetector::ComputeScore(const SharedPtr<Image>& frame) {
  const int32_t n = window_size_ + 1;
  const int32_t half = window_size_ / 2;
  const float d = ComputeDifference(frame);
  ++frames_since_boundary_;
  if (!window_full_) {
    differences_[static_cast<size_t>(next_index_)] = d;
    difference_sum_ += d;
    if (d > difference_max_) difference_max_ = d;
    ++next_index_;
    if (next_index_ == n) {
      next_index_ = 0;
      window_full_ = true;
      // The difference that fills the last slot is already judged by the mean; with a window of 15
      // that is the 16th.
      return JudgeAgainstWindow(d);
    }
    const float threshold = initial_threshold();
    if (d > threshold) {
      // A held-back difference does not restart the count, so a run of high ones gives a boundary
      // as soon as the wait is over.
      if (frames_since_boundary_ <= half) return 0.0f;
      frames_since_boundary_ = 0;
    }
    return d - threshold;
  }
  const size_t slot = static_cast<size_t>(next_index_);
  const float oldest = differences_[slot];
  difference_sum_ = difference_sum_ - oldest + d;
  differences_[slot] = d;
  if (d > difference_max_) {
    difference_max_ = d;
  } else if (oldest == difference_max_) {
    // The old maximum may have left the window, so it is searched for again; d is already in its
    // slot and takes part.
    difference_max_ = differences_[0];
    for (size_t i = 1; i < differences_.size(); ++i) {
      if (differences_[i] > difference_max_) difference_max_ = differences_[i];
    }
  }
  next_index_ = (next_index_ + 1) % n;
  return JudgeAgainstWindow(d);
}

// d is already in the sum and raises its own threshold: with factor 6, one 0, fourteen 200s and a
// new 3000 give 5800 / 16 x 6 = 2175, a score of 825.
float ShotBoundaryDetector::JudgeAgainstWindow(float d) {
  const int32_t n = window_size_ + 1;
  const float threshold =
      (difference_sum_ / static_cast<float>(n)) * threshold_factor_;
  if (d < threshold) return d - threshold;
  if (threshold > minimum_threshold() && d == difference_max_ &&
      frames_since_boundary_ > window_size_ / 2) {
    frames_since_boundary_ = 0;
    return d - threshold;
  }
  return 0.0f;
}

float ShotBoundaryDetector::NormalizeScore(float score) {
  const float factor = normalization_factor();
  if (factor == 0.0f) {
    LOG(ERROR) << "Divide by zero: Normalization factor is 0.";
    return 0.0f;
  }
  return score / factor;
}

BytePlanes ShotBoundaryDetector::CropFrame(const SharedPtr<Image>& frame) {
  const BytePlanes planes =
      frame->GetBytePlanes(static_cast<Image::Colorspace>(colorspace_));
  const BorderToIgnore& b = border_to_ignore_;
  if (b.pixels_from_top == 0 && b.pixels_from_bottom == 0 &&
      b.pixels_from_left == 0 && b.pixels_from_right == 0) {
    return planes;
  }
  BytePlanes cropped;
  // Each plane is cut within its own extent, so planes of unequal size are
  // never read outside.
  for (const Matrix<uint8_t>& plane : planes) {
    // 64 bits keep the sum of two large borders from overflowing ahead of the checks.
    const int64_t width = int64_t{plane.width()} -
                          (int64_t{b.pixels_from_left} + b.pixels_from_right);
    const int64_t height = int64_t{plane.height()} -
                           (int64_t{b.pixels_from_top} + b.pixels_from_bottom);
    CHECK_LE(0, width);
    CHECK_LE(0, height);
    Matrix<uint8_t> view;
    view.RegionView(plane, Rect{plane.col_first() + b.pixels_from_left,
                                plane.row_first() + b.pixels_from_top,
                                static_cast<int32_t>(width),
                                static_cast<int32_t>(height)});
    cropped.PushBack(view);
  }
  return cropped;
}

}  // namespace velmorra
