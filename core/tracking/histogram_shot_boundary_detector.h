// Shot boundaries from block-wise histograms: each channel's byte values
// are counted per block of a grid in two consecutive frames, and the
// difference is 8448 times the summed absolute bucket differences over the
// current frame's total count.
//
// Both histogram arrays are allocated once and swap roles after every
// compared frame; pixels are counted straight from views of the frame
// through a 256-entry bucket table. One thread.
#ifndef CORE_TRACKING_HISTOGRAM_SHOT_BOUNDARY_DETECTOR_H_
#define CORE_TRACKING_HISTOGRAM_SHOT_BOUNDARY_DETECTOR_H_

#include <cstdint>
#include <vector>

#include "core/tracking/shot_boundary_detector.h"
#include "core/types/array_list.h"
#include "core/types/image.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

struct HistogramShotBoundaryParameters {
  int32_t window_size = 0;
  float threshold_factor = 0.0f;
  BorderToIgnore border_to_ignore;
  // 1 to 256.
  int32_t num_buckets = 1;
  // At least 1 each.
  int32_t num_blocks_wide = 1;
  int32_t num_blocks_high = 1;
  float initial_threshold = 0.0f;
  float minimum_threshold = 0.0f;
};

// One int32 matrix per channel: a row per block (block (i, j) in row i + j
// * blocks wide), a column per bucket.
using ChannelHistograms = ArrayList<Matrix<int32_t>>;

class HistogramShotBoundaryDetector : public ShotBoundaryDetector {
 public:
  // Bucket and block counts out of range, and a colour space without a
  // channel count, are fatal.
  HistogramShotBoundaryDetector(int32_t colorspace,
                                const HistogramShotBoundaryParameters& p);
  ~HistogramShotBoundaryDetector() override;

  // Counts `frame` (cropped) into `histograms`. Each plane's blocks are cut
  // from its own extent; the last block row and column reach the plane's
  // last row and column.
  void ComputeHistograms(const SharedPtr<Image>& frame,
                         ChannelHistograms* histograms);
  // 8448 * D / S in single precision, D the summed absolute differences and
  // S the current counts; not a number without channels (or pixels).
  static float HistogramDifference(const ChannelHistograms& current,
                                   const ChannelHistograms& previous);
  // A zeroed blocks x buckets matrix per channel of the colour space.
  void AllocateHistograms(ChannelHistograms* histograms) const;
  // GRAY 1336.53, RGB 1216.82, YUV 521.453; any other value is fatal.
  static float NormalizationFactorOf(int32_t colorspace);

  // The bucket of each byte value.
  const std::vector<uint8_t>& bucket_table() const { return bucket_table_; }

 protected:
  float ComputeDifference(const SharedPtr<Image>& frame) override;
  float initial_threshold() override { return initial_threshold_; }
  float minimum_threshold() override { return minimum_threshold_; }
  float normalization_factor() override;

 private:
  void Init();

  int32_t num_buckets_;
  int32_t num_blocks_wide_;
  int32_t num_blocks_high_;
  float initial_threshold_;
  float minimum_threshold_;
  ChannelHistograms previous_histograms_;
  ChannelHistograms current_histograms_;
  bool has_previous_ = false;
  std::vector<uint8_t> bucket_table_;
};

}  // namespace velmorra

#endif  // CORE_TRACKING_HISTOGRAM_SHOT_BOUNDARY_DETECTOR_H_
