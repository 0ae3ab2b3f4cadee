/*
 * Scores how much a frame's byte-value distribution moved since the frame before it, block by
 * block and channel by channel. ComputeDifference drives the work: ComputeHistograms fills one of
 * two preallocated arrays, HistogramDifference reduces the pair to one float, and the arrays then
 * swap roles. The detector thus carries state from call to call, so frames have to be passed in
 * sequence. Init must have built the bucket table and both arrays before the first frame is
 * counted.
 */
#include "core/tracking/histogram_shot_boundary_detector.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/general/logging.h"

namespace velmorra {

HistogramShotBoundaryDetector::HistogramShotBoundaryDetector(
    int32_t colorspace, const HistogramShotBoundaryParameters& p)
    : ShotBoundaryDetector(colorspace, p.window_size, p.threshold_factor,
                           p.border_to_ignore),
      num_buckets_(p.num_buckets),
      num_blocks_wide_(p.num_blocks_wide),
      num_blocks_high_(p.num_blocks_high),
      initial_threshold_(p.initial_threshold),
      minimum_threshold_(p.minimum_threshold) {
  Init();
}

HistogramShotBoundaryDetector::~HistogramShotBoundaryDetector() = default;

// The range checks come first because the bucket width and, later, the block sizes are divisions
// by these counts.
void HistogramShotBoundaryDetector::Init() {
  CHECK_LT(0, num_buckets_);
  CHECK_GE(256, num_buckets_);
  CHECK_LT(0, num_blocks_wide_);
  CHECK_LT(0, num_blocks_high_);
  // Rounded up so that 255 still falls in a valid bucket: 10 buckets give (256 + 9) / 10 = 26 and
  // 255 / 26 = 9, whereas a width of 25 would give bucket 10, past the end. Some counts leave the
  // top buckets empty: 100 buckets give width 3 and a highest bucket of 85.
  const int32_t width = (256 + num_buckets_ - 1) / num_buckets_;
  bucket_table_.resize(256);
  for (int32_t v = 0; v < 256; ++v) {
    bucket_table_[static_cast<size_t>(v)] = static_cast<uint8_t>(v / width);
  }
  AllocateHistograms(&previous_histograms_);
  AllocateHistograms(&current_histograms_);
}

void HistogramShotBoundaryDetector::AllocateHistograms(
    ChannelHistograms* histograms) const {
  const int channels =
      Image::num_channels(static_cast<Image::Colorspace>(colorspace()));
  *histograms = ChannelHistograms();
  for (int c = 0; c < channels; ++c) {
    Matrix<int32_t> counts(
        Rect{0, 0, num_buckets_, num_blocks_wide_ * num_blocks_high_});
    for (int32_t r = counts.row_first(); r <= counts.row_last(); ++r) {
      for (int32_t b = counts.col_first(); b <= counts.col_last(); ++b) {
        counts(r, b) = 0;
      }
    }
    histograms->PushBack(counts);
  }
}

// The first frame has nothing to be compared with, so it fills the previous histograms and yields
// 0.
float HistogramShotBoundaryDetector::ComputeDifference(
    const SharedPtr<Image>& frame) {
  if (!has_previous_) {
    ComputeHistograms(frame, &previous_histograms_);
    has_previous_ = true;
    return 0.0f;
  }
  ComputeHistograms(frame, &current_histograms_);
  const float d = HistogramDifference(current_histograms_, previous_histograms_);
  // This frame's counts become the reference for the next call. The older counts end up in
  // current_histograms_, where ComputeHistograms zeroes them before use.
  std::swap(current_histograms_, previous_histograms_);
  return d;
}

namespace {

// Equal extents are established before the first elements are compared, so a caller that has
// checked one plane for pixels may pass both.
bool SamePlane(const Matrix<uint8_t>& a, const Matrix<uint8_t>& b) {
  return a.data() == b.data() && a.stride() == b.stride() &&
         a.row_first() == b.row_first() && a.row_last() == b.row_last() &&
         a.col_first() == b.col_first() && a.col_last() == b.col_last() &&
         &a(a.row_first(), a.col_first()) == &b(b.row_first(), b.col_first());
}

}  // namespace

void HistogramShotBoundaryDetector::ComputeHistograms(
    const SharedPtr<Image>& frame, ChannelHistograms* histograms) {
  const BytePlanes planes = CropFrame(frame);
  const int32_t channels = histograms->size();
  // Zeroed for every channel up front: the counting below adds to what is there, and channels it
  // skips must read as zero.
  for (int32_t c = 0; c < channels; ++c) {
    Matrix<int32_t>& counts = (*histograms)[c];
    for (int32_t r = counts.row_first(); r <= counts.row_last(); ++r) {
      for (int32_t b = counts.col_first(); b <= counts.col_last(); ++b) {
        counts(r, b) = 0;
      }
    }
  }
  const uint8_t* bucket = bucket_table_.data();
  for (int32_t c = 0; c < channels && c < planes.size(); ++c) {
    Matrix<int32_t>& counts = (*histograms)[c];
    const Matrix<uint8_t>& plane = planes[c];
    // A grey frame seen as YUV has one chroma plane standing for U and V:
    // its counts are taken once.
    if (c > 0 && !plane.empty() && SamePlane(plane, planes[c - 1])) {
      // The previous channel is already complete here, since channels are handled in ascending
      // order.
      const Matrix<int32_t>& before = (*histograms)[c - 1];
      for (int32_t r = counts.row_first(); r <= counts.row_last(); ++r) {
        for (int32_t b = counts.col_first(); b <= counts.col_last(); ++b) {
          counts(r, b) = before(r, b);
        }
      }
      continue;
    }
    const int32_t rows = plane.height();
    const int32_t columns = plane.width();
    if (rows <= 0 || columns <= 0) continue;
    // Division rounds down and the last block takes the remainder: 5 columns in 2 blocks give
    // widths 2 and 3. With fewer columns than blocks the width is 0, and the last block gets every
    // column.
    const int32_t block_width = columns / num_blocks_wide_;
    const int32_t block_height = rows / num_blocks_high_;
    for (int32_t j = 0; j < num_blocks_high_; ++j) {
      const int32_t first_row = j * block_height;
      const int32_t last_row =
          j == num_blocks_high_ - 1 ? rows - 1 : (j + 1) * block_height - 1;
      for (int32_t i = 0; i < num_blocks_wide_; ++i) {
        const int32_t first_column = i * block_width;
        const int32_t last_column = i == num_blocks_wide_ - 1
                                        ? columns - 1
                                        : (i + 1) * block_width - 1;
        // Byte values are counted into four interleaved tallies, so that
        // runs of equal pixels do not wait on one counter, and then summed
        // into the buckets: the same integers as counting bucket by bucket.
        int32_t tallies[4][256] = {};
        for (int32_t r = first_row; r <= last_row; ++r) {
          // A cropped plane keeps its offsets within the whole image, so both row and column
          // starts are added; x then counts from 0 at the crop's left edge.
          const uint8_t* pixels = plane.row(plane.row_first() + r) +
                                  plane.col_first();
          int32_t x = first_column;
          // Stops while four pixels remain in the block; the loop after it takes the up to three
          // left over.
          for (; x + 3 <= last_column; x += 4) {
            ++tallies[0][pixels[x]];
            ++tallies[1][pixels[x + 1]];
            ++tallies[2][pixels[x + 2]];
            ++tallies[3][pixels[x + 3]];
          }
          for (; x <= last_column; ++x) ++tallies[0][pixels[x]];
        }
        int32_t* row_counts = &counts(i + j * num_blocks_wide_, 0);
        for (int32_t v = 0; v < 256; ++v) {
          row_counts[bucket[v]] +=
              tallies[0][v] + tallies[1][v] + tallies[2][v] + tallies[3][v];
        }
      }
    }
  }
}

float HistogramShotBoundaryDetector::HistogramDifference(
    const ChannelHistograms& current, const ChannelHistograms& previous) {
  if (current.size() == 0) return std::numeric_limits<float>::quiet_NaN();
  // Summed in 64 bits; real frames stay far inside 32.
  int64_t differences = 0;
  int64_t total = 0;
  for (int32_t c = 0; c < current.size(); ++c) {
    const Matrix<int32_t>& now = current[c];
    const Matrix<int32_t>& before = previous[c];
    for (int32_t r = now.row_first(); r <= now.row_last(); ++r) {
      for (int32_t b = now.col_first(); b <= now.col_last(); ++b) {
        // Widened before subtracting, so the difference cannot overflow 32 bits.
        differences += std::abs(int64_t{now(r, b)} - before(r, b));
        total += now(r, b);
      }
    }
  }
  // Counts of 3 and 1 against 1 and 3 differ by 4 in a total of 4, giving 8448. With no pixels in
  // either frame this is 0 / 0, which is not a number.
  return 8448.0f * static_cast<float>(differences) /
         static_cast<float>(total);
}

float HistogramShotBoundaryDetector::NormalizationFactorOf(int32_t colorspace) {
  switch (colorspace) {
    case Image::GRAY:
      return 1336.53f;
    case Image::RGB:
      return 1216.82f;
    case Image::YUV:
      return 521.453f;
    default:
      LOG(FATAL) << "Invalid colorspace: " << colorspace;
  }
}

float HistogramShotBoundaryDetector::normalization_factor() {
  return NormalizationFactorOf(colorspace());
}

}  // namespace velmorra
