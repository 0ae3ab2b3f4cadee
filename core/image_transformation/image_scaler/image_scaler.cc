#include "core/image_transformation/image_scaler/image_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/general/logging.h"
#include "core/image_transformation/filter/five_tap_kernels.h"


namespace velmorra {
namespace {

// Where output coordinate i samples one axis of the input: the two
// neighbour indices, kept inside the input, and the weight of the second.
struct AxisSample {
  int32_t first;
  int32_t second;
  float fraction;
};

// The positions of output coordinates lo..hi, one table for rows and
// columns alike: p = i / factor in single precision, index floor(p),
// fraction p - floor(p).
void CoordinateTable(int32_t lo, int32_t hi, float step,
                     std::vector<int32_t>* index,
                     std::vector<float>* fraction) {
  const size_t count = static_cast<size_t>(int64_t{hi} - lo + 1);
  index->resize(count);
  fraction->resize(count);
  for (size_t k = 0; k < count; ++k) {
    const float p = static_cast<float>(int64_t{lo} + static_cast<int64_t>(k)) * step;
    const float p_floor = std::floor(p);
    // |p| < 2^32, but a coordinate a caller placed far outside could still
    // pass the 32-bit range; it is clamped below anyway.
    (*index)[k] = p_floor >= 2147483648.0f ? std::numeric_limits<int32_t>::max()
                  : p_floor < -2147483648.0f
                      ? std::numeric_limits<int32_t>::min()
                      : static_cast<int32_t>(p_floor);
    (*fraction)[k] = p - p_floor;
  }
}

// Single-precision rounding of i / factor can land a step outside the input
// at its first or last row or column, and a position exactly on the last
// one has a zero-weight neighbour beyond it: both neighbours are clamped to
// the input so that nothing outside it is read.
std::vector<AxisSample> AxisSamples(int32_t first, int32_t last,
                                    int32_t table_lo,
                                    const std::vector<int32_t>& index,
                                    const std::vector<float>& fraction,
                                    int32_t input_first, int32_t input_last) {
  std::vector<AxisSample> samples;
  for (int32_t i = first; i <= last; ++i) {
    const size_t k = static_cast<size_t>(int64_t{i} - table_lo);
    const int64_t at = index[k];
    samples.push_back(AxisSample{
        static_cast<int32_t>(std::clamp<int64_t>(at, input_first, input_last)),
        static_cast<int32_t>(
            std::clamp<int64_t>(at + 1, input_first, input_last)),
        fraction[k]});
  }
  return samples;
}

// The rows of the scaling filter's Apply of the input (boundary method 1:
// filtered inside the valid region, the input itself on the two outer rows
// and columns), made one at a time as the resampling walks down the
// output. Each input row is filtered once, into a ring of eight rows, and
// the last four smoothed rows are kept, so no matrix of the input's size is
// needed. Row(y) for any input row y, fastest in non-decreasing order; a
// returned row stays valid until four further rows have been asked for.
class SmoothedRows {
 public:
  SmoothedRows(const FirFilter5& filter, const Matrix<float>& input)
      : filter_(filter),
        input_(input),
        valid_(FirFilter::ValidRegion(input.rect(), kFilterBoth, -2, 2)),
        width_(input.width()),
        filtered_(new float[8 * static_cast<size_t>(
                                    std::max(valid_.width, 1))]),
        smoothed_(new float[4 * (static_cast<size_t>(width_) + 2)]) {
    std::fill(filtered_tags_, filtered_tags_ + 8, kNoRow);
    std::fill(smoothed_tags_, smoothed_tags_ + 4, kNoRow);
  }

  // Row y from column col_first on: element k is column col_first + k.
  // Elements -1 and width repeat the first and the last column, so that a
  // neighbour pair (k, k + 1) read from k = -1 or k = width - 1 holds the
  // clamped neighbours.
  const float* Row(int32_t y) {
    const int slot = y & 3;
    float* row =
        smoothed_.get() + static_cast<size_t>(slot) * (width_ + 2) + 1;
    if (smoothed_tags_[slot] == y) return row;
    smoothed_tags_[slot] = y;
    MakeRow(y, row);
    row[-1] = row[0];
    row[width_] = row[width_ - 1];
    return row;
  }

 private:
  static constexpr int64_t kNoRow = std::numeric_limits<int64_t>::min();

  void MakeRow(int32_t y, float* row) {
    const float* source = &input_(y, input_.col_first());
    const bool filtered_row = valid_.width > 0 && y >= valid_.y &&
                              y < valid_.y + valid_.height;
    if (!filtered_row) {
      std::copy(source, source + width_, row);
      return;
    }
    const int32_t left = valid_.x - input_.col_first();
    const float* rows[5];
    for (int k = 0; k < 5; ++k) rows[k] = Filtered(y - 2 + k);
    std::copy(source, source + left, row);
    filter_.CombineRowSpans(rows, valid_.width, row + left);
    std::copy(source + left + valid_.width, source + width_,
              row + left + valid_.width);
  }

  // The row pass of input row r over the valid columns.
  const float* Filtered(int32_t r) {
    const int slot = r & 7;
    float* row = filtered_.get() + static_cast<size_t>(slot) * valid_.width;
    if (filtered_tags_[slot] != r) {
      filtered_tags_[slot] = r;
      filter_.FilterRowSpan(input_, r, valid_.x, valid_.width, row);
    }
    return row;
  }

  const FirFilter5& filter_;
  const Matrix<float>& input_;
  const Rect valid_;
  const int32_t width_;
  std::unique_ptr<float[]> filtered_;
  std::unique_ptr<float[]> smoothed_;
  int64_t filtered_tags_[8];
  int64_t smoothed_tags_[4];
};

// The rows of a matrix SmoothForScale filled: one column beyond each side
// of the input holds the repeated edge, as SmoothedRows gives it.
class StoredRows {
 public:
  explicit StoredRows(const Matrix<float>& smoothed) : smoothed_(smoothed) {}
  const float* Row(int32_t y) const {
    return &smoothed_(y, smoothed_.col_first() + 1);
  }

 private:
  const Matrix<float>& smoothed_;
};

// The bilinear half of Scale: samples the smoothed rows of an input over
// `input_rect` at output position i / scale_factor on both axes.
template <typename Rows>
void ResampleSmoothedRows(Rows& smoothed, const Rect& input_rect,
                          Matrix<float>* output, float scale_factor) {
  const int32_t input_col_first = input_rect.x;
  const int32_t input_col_last = input_rect.x + input_rect.width - 1;
  const int32_t input_row_first = input_rect.y;
  const int32_t input_row_last = input_rect.y + input_rect.height - 1;
  const float step = 1.0f / scale_factor;
  const int32_t table_lo = std::min(output->row_first(), output->col_first());
  const int32_t table_hi = std::max(output->row_last(), output->col_last());
  std::vector<int32_t> index;
  std::vector<float> fraction;
  CoordinateTable(table_lo, table_hi, step, &index, &fraction);
  const std::vector<AxisSample> rows =
      AxisSamples(output->row_first(), output->row_last(), table_lo, index,
                  fraction, input_row_first, input_row_last);
  // Column neighbour pairs relative to the input's first column, as the
  // smoothed rows are stored: pair (base, base + 1), where base -1 and the
  // last column read the repeated edge, gives the clamped neighbours.
  const int32_t count = output->width();
  std::vector<int32_t> base(static_cast<size_t>(count));
  std::vector<float> fx(static_cast<size_t>(count));
  for (int32_t k = 0; k < count; ++k) {
    const size_t at = static_cast<size_t>(int64_t{output->col_first()} + k -
                                          table_lo);
    base[k] = static_cast<int32_t>(
        std::clamp<int64_t>(index[at], int64_t{input_col_first} - 1,
                            input_col_last) -
        input_col_first);
    fx[k] = fraction[at];
  }

  const auto bilinear_row = FiveTapKernelsForThisCpu().bilinear_row;
  for (int32_t r = output->row_first(); r <= output->row_last(); ++r) {
    const AxisSample& row = rows[static_cast<size_t>(r - output->row_first())];
    const float* top = smoothed.Row(row.first);
    const float* bottom = smoothed.Row(row.second);
    bilinear_row(top, bottom, row.fraction, base.data(), fx.data(), count,
                 output->row(r) + output->col_first());
  }
}

void CheckScaleFactor(float scale_factor) {
  CHECK_LT(scale_factor, 2.0f);
  CHECK_GT(scale_factor, 0.5f);
}

}  // namespace

void LowPassFilterPair::Scale(const Matrix<float>& input,
                              Matrix<float>* output,
                              float scale_factor) const {
  CheckScaleFactor(scale_factor);
  if (scale_factor == 1.0f) {
    scaling_filter_->Apply(input, output);
    return;
  }
  if (output->empty()) return;
  CHECK(!input.empty());
  SmoothedRows smoothed(*scaling_filter_, input);
  ResampleSmoothedRows(smoothed, input.rect(), output, scale_factor);
}

void LowPassFilterPair::SmoothForScale(const Matrix<float>& input,
                                       Matrix<float>* smoothed) const {
  CHECK(!input.empty());
  const Rect rect = input.rect();
  smoothed->Reallocate(Rect{rect.x - 1, rect.y, rect.width + 2, rect.height});
  SmoothedRows rows(*scaling_filter_, input);
  for (int32_t y = input.row_first(); y <= input.row_last(); ++y) {
    const float* row = rows.Row(y);
    std::copy(row - 1, row + rect.width + 1,
              smoothed->row(y) + smoothed->col_first());
  }
}

void LowPassFilterPair::ScaleSmoothed(const Matrix<float>& smoothed,
                                      Matrix<float>* output,
                                      float scale_factor) const {
  CheckScaleFactor(scale_factor);
  CHECK_NE(scale_factor, 1.0f);
  if (output->empty()) return;
  CHECK_GE(smoothed.width(), 3);
  const Rect rect = smoothed.rect();
  StoredRows rows(smoothed);
  ResampleSmoothedRows(rows, Rect{rect.x + 1, rect.y, rect.width - 2, rect.height},
                       output, scale_factor);
}

void BilinearRow(const float* top, const float* bottom, float fy,
                 const int32_t* first, const int32_t* second, const float* fx,
                 int32_t count, float* out) {
  for (int32_t k = 0; k < count; ++k) {
    out[k] = BilinearValue(top[first[k]], top[second[k]], bottom[first[k]],
                           bottom[second[k]], fx[k], fy);
  }
}

}  // namespace velmorra
