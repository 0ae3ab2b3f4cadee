#include "core/image_transformation/image_scaler/image_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/general/logging.h"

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
    const float p = static_cast<float>(static_cast<int32_t>(lo + k)) * step;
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

}  // namespace

void LowPassFilterPair::Scale(const Matrix<float>& input,
                              Matrix<float>* output,
                              float scale_factor) const {
  CHECK_LT(scale_factor, 2.0f);
  CHECK_GT(scale_factor, 0.5f);
  if (scale_factor == 1.0f) {
    scaling_filter_->Apply(input, output);
    return;
  }
  if (output->empty()) return;
  CHECK(!input.empty());

  Matrix<float> smoothed(input.rect());
  scaling_filter_->Apply(input, &smoothed);

  const float step = 1.0f / scale_factor;
  const int32_t table_lo = std::min(output->row_first(), output->col_first());
  const int32_t table_hi = std::max(output->row_last(), output->col_last());
  std::vector<int32_t> index;
  std::vector<float> fraction;
  CoordinateTable(table_lo, table_hi, step, &index, &fraction);
  const std::vector<AxisSample> rows =
      AxisSamples(output->row_first(), output->row_last(), table_lo, index,
                  fraction, input.row_first(), input.row_last());
  const std::vector<AxisSample> columns =
      AxisSamples(output->col_first(), output->col_last(), table_lo, index,
                  fraction, input.col_first(), input.col_last());

  const int32_t col_first = output->col_first();
  for (int32_t r = output->row_first(); r <= output->row_last(); ++r) {
    const AxisSample& row = rows[static_cast<size_t>(r - output->row_first())];
    const float* top = smoothed.row(row.first);
    const float* bottom = smoothed.row(row.second);
    const float fy = row.fraction;
    float* target = output->row(r);
    for (size_t k = 0; k < columns.size(); ++k) {
      const AxisSample& column = columns[k];
      const float fx = column.fraction;
      const float fxy = fx * fy;
      // The first weight and the sum are formed in double precision.
      const double value = (fxy - fx + 1.0 - fy) * top[column.first] +
                           (fx - fxy) * top[column.second] +
                           (fy - fxy) * bottom[column.first] +
                           fxy * bottom[column.second];
      target[col_first + static_cast<int32_t>(k)] = static_cast<float>(value);
    }
  }
}

}  // namespace velmorra
