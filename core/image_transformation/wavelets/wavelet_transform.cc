#include "core/image_transformation/wavelets/wavelet_transform.h"

#include <algorithm>
#include <cstdint>

#include "core/general/logging.h"
#include "core/image_transformation/wavelets/wavelet_kernels.h"

namespace velmorra {
namespace {

using wavelets::HH;
using wavelets::HL;
using wavelets::LH;
using wavelets::LL;

int32_t NonNegative(int32_t value) { return value < 0 ? 0 : value; }

// Floor division by 2 of a 64-bit value, as the arithmetic shift does.
int64_t Half(int64_t value) { return value >> 1; }

// The rows of `rect` at which a pass whose taps lie `step` apart has all of
// them (first + step to last - 2 step). Too few rows give height 0.
Rect ValidRows(const Rect& rect, int step) {
  Rect valid = rect;
  valid.y = rect.y + step;
  valid.height = NonNegative(rect.height - 3 * step);
  return valid;
}

Rect ValidColumns(const Rect& rect, int step) {
  Rect valid = rect;
  valid.x = rect.x + step;
  valid.width = NonNegative(rect.width - 3 * step);
  return valid;
}

// The frames of one level over an input frame: the vertical pass's rows
// (`intermediate`) and the subbands' rectangle (`output`).
template <int kDecimation, int kStep>
void LevelRects(Rect source, Rect* intermediate, Rect* output) {
  source.width = NonNegative(source.width);
  source.height = NonNegative(source.height);
  *intermediate = ValidRows(source, kStep);
  if (kDecimation == 2) *intermediate = SubbandRectRows(*intermediate, 0);
  *output = ValidColumns(*intermediate, kStep);
  if (kDecimation == 2) *output = SubbandRectColumns(*output, 0);
}

// One level: decimation 2 keeps the even positions of both passes and
// halves the frame; taps lie kStep samples apart.
template <int kDecimation, int kStep>
void ComputeLevel(const Matrix<float>& input, WaveletLevel* level) {
  Rect intermediate;
  Rect output;
  LevelRects<kDecimation, kStep>(input.rect(), &intermediate, &output);

  for (int subband : {LL, LH, HL, HH}) (*level)[subband].Reallocate(output);
  if (output.width == 0 || output.height == 0) return;

  const WaveletRowKernels& kernels = WaveletRowKernelsForThisCpu();
  const auto vertical_pass = kernels.vertical_pass;
  const auto horizontal_pass = kernels.horizontal_pass;

  Matrix<float> low(intermediate);
  Matrix<float> high(intermediate);
  const int32_t col_first = intermediate.x;
  const int32_t col_last = intermediate.x + intermediate.width - 1;
  for (int32_t r = intermediate.y; r < intermediate.y + intermediate.height;
       ++r) {
    const int32_t k = kDecimation * r;
    vertical_pass(input.row(k - kStep), input.row(k), input.row(k + kStep),
                  input.row(k + 2 * kStep), col_first, col_last, low.row(r),
                  high.row(r));
  }

  const int32_t out_first = output.x;
  const int32_t out_last = output.x + output.width - 1;
  for (int32_t r = output.y; r < output.y + output.height; ++r) {
    horizontal_pass(kDecimation, kStep, low.row(r), out_first, out_last,
                    (*level)[LL].row(r), (*level)[LH].row(r));
    horizontal_pass(kDecimation, kStep, high.row(r), out_first, out_last,
                    (*level)[HL].row(r), (*level)[HH].row(r));
  }
}

// Copies `phase` into every second row and column of `output`, phase
// sample (r, c) going to (2r + dy, 2c + dx); samples that would fall
// outside the output are skipped.
void ScatterPhase(const Matrix<float>& phase, int dx, int dy,
                  Matrix<float>* output) {
  if (phase.empty() || output->empty()) return;
  const int64_t row_first = std::max<int64_t>(
      phase.row_first(), Half(int64_t{output->row_first()} - dy + 1));
  const int64_t row_last = std::min<int64_t>(
      phase.row_last(), Half(int64_t{output->row_last()} - dy));
  const int64_t col_first = std::max<int64_t>(
      phase.col_first(), Half(int64_t{output->col_first()} - dx + 1));
  const int64_t col_last = std::min<int64_t>(
      phase.col_last(), Half(int64_t{output->col_last()} - dx));
  for (int64_t r = row_first; r <= row_last; ++r) {
    const float* source = phase.row(static_cast<int32_t>(r));
    float* target = output->row(static_cast<int32_t>(2 * r + dy)) + dx;
    for (int64_t c = col_first; c <= col_last; ++c) {
      target[2 * c] = source[c];
    }
  }
}

}  // namespace

WaveletTransform::WaveletTransform()
    : filter_(0), sampling_(0), num_levels_(2) {}

WaveletTransform::~WaveletTransform() = default;

void WaveletTransform::ReleaseLevels() {
  for (WaveletLevel& level : levels_) {
    for (Matrix<float>& subband : level.subbands) subband = Matrix<float>();
  }
}

void WaveletTransform::ComputeDecimatedLevel(const Matrix<float>& input,
                                             WaveletLevel* level) {
  ComputeLevel<2, 1>(input, level);
}

Rect WaveletTransform::DecimatedLevelRect(const Rect& input) {
  Rect intermediate;
  Rect output;
  LevelRects<2, 1>(input, &intermediate, &output);
  return output;
}

void WaveletTransform::ComputeUndecimatedLevel(const Matrix<float>& input,
                                               WaveletLevel* level) {
  ComputeLevel<1, 1>(input, level);
}

void WaveletTransform::Compute(const Matrix<float>& input, int32_t filter,
                               int32_t sampling, int32_t n_levels) {
  filter_ = filter;
  sampling_ = sampling;
  switch (sampling) {
    case wavelets::UNSPECIFIED_SAMPLING:
      ReleaseLevels();
      num_levels_ = 2;
      return;
    case wavelets::CRITICAL_SAMPLING:
      if (n_levels == 3) {
        ReleaseLevels();
        num_levels_ = 3;
      } else if (n_levels != 2) {
        LOG(FATAL) << ": n_levels is " << n_levels;
      }
      ComputeDecimatedLevel(input, &levels_[0]);
      ComputeDecimatedLevel(levels_[0][LL], &levels_[1]);
      if (n_levels == 3) ComputeDecimatedLevel(levels_[1][LL], &levels_[2]);
      return;
    case wavelets::L2_OVERCOMPLETE:
      ComputeDecimatedLevel(input, &levels_[0]);
      ComputeUndecimatedLevel(levels_[0][LL], &levels_[1]);
      return;
    case wavelets::FULL_OVERCOMPLETE:
      // Undecimating each of the four phases of level 0's LL and
      // interleaving the results is the same arithmetic as one pass whose
      // taps lie two samples apart, which needs no phase copies.
      ComputeUndecimatedLevel(input, &levels_[0]);
      ComputeLevel<1, 2>(levels_[0][LL], &levels_[1]);
      return;
    default:
      LOG(FATAL) << ": sampling_ is " << sampling_;
  }
}

void InterleavePhases(const Matrix<float>& even_even,
                      const Matrix<float>& odd_rows,
                      const Matrix<float>& odd_columns,
                      const Matrix<float>& odd_odd, Matrix<float>* output) {
  const int64_t row_first = std::min(int64_t{2} * even_even.row_first(),
                                     int64_t{2} * odd_odd.row_first() + 1);
  const int64_t row_last = std::max(int64_t{2} * even_even.row_last(),
                                    int64_t{2} * odd_odd.row_last() + 1);
  const int64_t col_first = std::min(int64_t{2} * even_even.col_first(),
                                     int64_t{2} * odd_odd.col_first() + 1);
  const int64_t col_last = std::max(int64_t{2} * even_even.col_last(),
                                    int64_t{2} * odd_odd.col_last() + 1);
  const Rect rect{
      static_cast<int32_t>(col_first), static_cast<int32_t>(row_first),
      static_cast<int32_t>(std::max<int64_t>(0, col_last - col_first + 1)),
      static_cast<int32_t>(std::max<int64_t>(0, row_last - row_first + 1))};
  output->Reallocate(rect);
  ScatterPhase(even_even, 0, 0, output);
  ScatterPhase(odd_rows, 0, 1, output);
  ScatterPhase(odd_columns, 1, 0, output);
  ScatterPhase(odd_odd, 1, 1, output);
}

void DecimateLevel(const WaveletLevel& source, WaveletLevel* destination) {
  for (int k = 0; k < 4; ++k) {
    // A copy, so that decimating a level into itself reads the old samples.
    const Matrix<float> from = source[k];
    Rect rect = SubbandRect(from.rect(), 0, 0);
    rect.width = NonNegative(rect.width);
    rect.height = NonNegative(rect.height);
    Matrix<float>& to = (*destination)[k];
    to.Allocate(rect);
    if (to.empty()) continue;
    for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
      const float* in = from.row(2 * r);
      float* out = to.row(r);
      for (int32_t c = rect.x; c < rect.x + rect.width; ++c) {
        out[c] = in[int64_t{2} * c];
      }
    }
  }
}

}  // namespace velmorra
