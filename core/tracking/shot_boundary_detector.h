// Scene-cut detection: a per-frame difference measure judged against an
// adaptive threshold.
//
// The threshold is the mean of a window of the last window_size + 1
// differences times a factor (a fixed initial threshold while the window
// fills). A boundary is let through only when the difference is the
// window's largest, the threshold lies above a minimum and more than half a
// window of frames has passed since the last boundary. A border can be
// cropped off every frame (views, no copies). Subclasses supply the
// difference, the two thresholds and the normalisation factor of the score.
//
// One thread; the tracker calls it once per frame.
#ifndef CORE_TRACKING_SHOT_BOUNDARY_DETECTOR_H_
#define CORE_TRACKING_SHOT_BOUNDARY_DETECTOR_H_

#include <cstdint>
#include <vector>

#include "core/types/image.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// Pixels cropped off each side of a frame; each at least 0.
struct BorderToIgnore {
  int32_t pixels_from_top = 0;
  int32_t pixels_from_bottom = 0;
  int32_t pixels_from_left = 0;
  int32_t pixels_from_right = 0;
};

class ShotBoundaryDetector {
 public:
  // A negative window size or border is fatal.
  ShotBoundaryDetector(int32_t colorspace, int32_t window_size,
                       float threshold_factor,
                       const BorderToIgnore& border_to_ignore);
  ShotBoundaryDetector(const ShotBoundaryDetector&) = delete;
  ShotBoundaryDetector& operator=(const ShotBoundaryDetector&) = delete;
  virtual ~ShotBoundaryDetector();

  // Positive: a boundary at this frame, by how far the difference exceeds
  // the threshold. 0.0: a difference at or above the threshold that was not
  // let through. Negative: below the threshold.
  float ComputeScore(const SharedPtr<Image>& frame);
  // score / normalization_factor(); a factor of 0 is logged and gives 0.0.
  float NormalizeScore(float score);
  // The frame's byte planes of the colour space without the border, as
  // views on the frame's planes. A border that leaves a negative width or
  // height of a plane is fatal.
  BytePlanes CropFrame(const SharedPtr<Image>& frame);

  int32_t colorspace() const { return colorspace_; }

 protected:
  // The difference from the previous frame; 0.0 for the first.
  virtual float ComputeDifference(const SharedPtr<Image>& frame) = 0;
  virtual float initial_threshold() = 0;
  virtual float minimum_threshold();
  virtual float normalization_factor() = 0;

 private:
  // The window is full: d against the adaptive threshold.
  float JudgeAgainstWindow(float d);

  int32_t colorspace_;
  int32_t window_size_;
  float threshold_factor_;
  BorderToIgnore border_to_ignore_;
  std::vector<float> differences_;
  bool window_full_ = false;
  float difference_sum_ = 0.0f;
  float difference_max_ = 0.0f;
  int32_t next_index_ = 0;
  int32_t frames_since_boundary_ = 0;
};

}  // namespace velmorra

#endif  // CORE_TRACKING_SHOT_BOUNDARY_DETECTOR_H_
