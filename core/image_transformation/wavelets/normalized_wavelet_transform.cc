#include "core/image_transformation/wavelets/normalized_wavelet_transform.h"

#include <cmath>
#include <cstdint>

#include "core/general/logging.h"
#include "core/image_transformation/wavelets/wavelets.h"

namespace velmorra {
namespace {

using wavelets::HH;
using wavelets::HL;
using wavelets::LH;
using wavelets::LL;

// The source's rectangle shrunk by one sample on every side: the positions
// whose 3 x 3 neighbourhood lies inside. Fewer than three samples on an
// axis give size 0.
Rect InnerRect(const Matrix<float>& source) {
  Rect rect = source.rect();
  rect.x += 1;
  rect.y += 1;
  rect.width = rect.width > 2 ? rect.width - 2 : 0;
  rect.height = rect.height > 2 ? rect.height - 2 : 0;
  return rect;
}

// Sum of |s| over rows r-1..r+1 and columns c-1..c+1, row by row, each row
// left to right.
float NeighbourhoodMagnitude(const float* above, const float* middle,
                             const float* below, int32_t c) {
  float sum = 0.0f;
  for (const float* row : {above, middle, below}) {
    sum += std::fabs(row[c - 1]);
    sum += std::fabs(row[c]);
    sum += std::fabs(row[c + 1]);
  }
  return sum;
}

// As NeighbourhoodMagnitude, over |a| + |b| at each of the nine positions.
float PairNeighbourhoodMagnitude(const Matrix<float>& a, const Matrix<float>& b,
                                 int32_t r, int32_t c) {
  float sum = 0.0f;
  for (int32_t i = r - 1; i <= r + 1; ++i) {
    const float* row_a = a.row(i);
    const float* row_b = b.row(i);
    for (int32_t j = c - 1; j <= c + 1; ++j) {
      sum += std::fabs(row_a[j]) + std::fabs(row_b[j]);
    }
  }
  return sum;
}

// Method 1 of one subband: 0 where the mean magnitude is below `threshold`,
// else source / mean, less 1 for LL.
template <bool kSubtractOne>
void ThresholdedSubband(const Matrix<float>& source, float threshold,
                        Matrix<float>* destination) {
  const Rect rect = InnerRect(source);
  destination->Allocate(rect);
  if (destination->empty()) return;
  for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
    const float* above = source.row(r - 1);
    const float* middle = source.row(r);
    const float* below = source.row(r + 1);
    float* out = destination->row(r);
    for (int32_t c = rect.x; c < rect.x + rect.width; ++c) {
      const float mean =
          NeighbourhoodMagnitude(above, middle, below, c) * kOneNinth;
      if (mean < threshold) {
        out[c] = 0.0f;
      } else {
        out[c] = kSubtractOne ? middle[c] / mean - 1.0f : middle[c] / mean;
      }
    }
  }
}

// Running 3 x 3 sums along row r of `magnitude` (values already
// non-negative when kTakeMagnitude is false): three column sums of three
// values, each step shifting in one new column sum. Calls emit(c, d) with
// the denominator d = sum * scale + offset, one fused multiply-add, for c
// in [first, last].
template <bool kTakeMagnitude, typename Emit>
void RunningDenominators(const Matrix<float>& magnitude, int32_t r,
                         int32_t first, int32_t last, float scale, float offset,
                         Emit emit) {
  if (last < first) return;
  const float* above = magnitude.row(r - 1);
  const float* middle = magnitude.row(r);
  const float* below = magnitude.row(r + 1);
  auto column_sum = [&](int32_t c) {
    if (kTakeMagnitude) {
      return std::fabs(above[c]) + std::fabs(middle[c]) + std::fabs(below[c]);
    }
    return above[c] + middle[c] + below[c];
  };
  float left = column_sum(first - 1);
  float centre = column_sum(first);
  for (int32_t c = first; c <= last; ++c) {
    const float right = column_sum(c + 1);
    emit(c, std::fmaf(left + centre + right, scale, offset));
    left = centre;
    centre = right;
  }
}

void CheckedNormalizeLevel(const WaveletLevel& source, bool skip_ll,
                           WaveletLevel* destination, float t_ll, float t_hh,
                           float t_pair, int32_t filter, int32_t method) {
  wavelets::CheckImplementedFilter(filter);
  switch (method) {
    case wavelets::NORMALIZATION_1:
      NormalizeLevelThresholded(source, skip_ll, destination, t_ll, t_hh,
                                t_pair);
      return;
    case wavelets::NORMALIZATION_2:
      NormalizeLevelOffset(source, skip_ll, destination, t_ll, t_hh, t_pair);
      return;
    default:
      LOG(FATAL) << ": method is " << method;
  }
}

}  // namespace

void NormalizeLevelThresholded(const WaveletLevel& source, bool skip_ll,
                               WaveletLevel* destination, float t_ll,
                               float t_hh, float t_pair) {
  if (!skip_ll) ThresholdedSubband<true>(source[LL], t_ll, &(*destination)[LL]);
  ThresholdedSubband<false>(source[HH], t_hh, &(*destination)[HH]);

  const Matrix<float>& hl = source[HL];
  const Matrix<float>& lh = source[LH];
  const Rect rect = InnerRect(hl);
  Matrix<float>& out_hl = (*destination)[HL];
  Matrix<float>& out_lh = (*destination)[LH];
  out_hl.Allocate(rect);
  out_lh.Allocate(rect);
  if (out_hl.empty()) return;
  for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
    for (int32_t c = rect.x; c < rect.x + rect.width; ++c) {
      const float mean =
          PairNeighbourhoodMagnitude(hl, lh, r, c) * kOneEighteenth;
      if (mean < t_pair) {
        out_hl(r, c) = 0.0f;
        out_lh(r, c) = 0.0f;
      } else {
        out_hl(r, c) = hl(r, c) / mean;
        out_lh(r, c) = lh(r, c) / mean;
      }
    }
  }
}

void NormalizeByNeighbourhood(const Matrix<float>& source,
                              Matrix<float>* destination, float offset) {
  if (destination->empty()) return;
  const int32_t first = destination->col_first();
  const int32_t last = destination->col_last();
  for (int32_t r = destination->row_first(); r <= destination->row_last();
       ++r) {
    const float* in = source.row(r);
    float* out = destination->row(r);
    RunningDenominators<true>(source, r, first, last, kOneNinth, offset,
                              [&](int32_t c, float d) { out[c] = in[c] / d; });
  }
}

void NormalizeLevelOffset(const WaveletLevel& source, bool skip_ll,
                          WaveletLevel* destination, float t_ll, float t_hh,
                          float t_pair) {
  if (!skip_ll) {
    (*destination)[LL].Allocate(InnerRect(source[LL]));
    NormalizeByNeighbourhood(source[LL], &(*destination)[LL], t_ll);
  }
  (*destination)[HH].Allocate(InnerRect(source[HH]));
  NormalizeByNeighbourhood(source[HH], &(*destination)[HH], t_hh);

  const Matrix<float>& hl = source[HL];
  const Matrix<float>& lh = source[LH];
  const Rect rect = InnerRect(hl);
  Matrix<float>& out_hl = (*destination)[HL];
  Matrix<float>& out_lh = (*destination)[LH];
  out_hl.Allocate(rect);
  out_lh.Allocate(rect);
  if (rect.width == 0 || rect.height == 0) return;

  // |HL| + |LH| once over the whole source, so that the shared denominator
  // reads one matrix.
  Matrix<float> pair(hl.rect());
  for (int32_t r = hl.row_first(); r <= hl.row_last(); ++r) {
    const float* a = hl.row(r);
    const float* b = lh.row(r);
    float* sum = pair.row(r);
    for (int32_t c = hl.col_first(); c <= hl.col_last(); ++c) {
      sum[c] = std::fabs(a[c]) + std::fabs(b[c]);
    }
  }
  for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
    const float* a = hl.row(r);
    const float* b = lh.row(r);
    float* out_a = out_hl.row(r);
    float* out_b = out_lh.row(r);
    RunningDenominators<false>(pair, r, rect.x, rect.x + rect.width - 1,
                               kOneEighteenth, t_pair, [&](int32_t c, float d) {
                                 out_a[c] = a[c] / d;
                                 out_b[c] = b[c] / d;
                               });
  }
}

void NormalizedWaveletTransform::Compute(const WaveletTransform& transform,
                                         int32_t sampling, int32_t method) {
  sampling_ = sampling;
  CHECK_EQ(static_cast<int>(sampling),
           static_cast<int>(wavelets::CRITICAL_SAMPLING));

  // Both source levels in the critically sampled frames: the decimated
  // samples of an overcomplete level are computed by the same arithmetic
  // as the critical ones, so all modes give the same bits.
  WaveletLevel first;
  WaveletLevel second;
  switch (transform.sampling()) {
    case wavelets::CRITICAL_SAMPLING:
      first = transform.level(0);
      second = transform.level(1);
      break;
    case wavelets::L2_OVERCOMPLETE:
      first = transform.level(0);
      DecimateLevel(transform.level(1), &second);
      break;
    case wavelets::FULL_OVERCOMPLETE: {
      DecimateLevel(transform.level(0), &first);
      WaveletLevel half;
      DecimateLevel(transform.level(1), &half);
      DecimateLevel(half, &second);
      break;
    }
    default:
      LOG(FATAL) << ": sampling is " << transform.sampling();
  }

  CheckedNormalizeLevel(first, true, &levels_[0], 0.0f, 30.0f, 60.0f,
                        transform.filter(), method);
  CheckedNormalizeLevel(second, false, &levels_[1], 600.0f, 600.0f, 1800.0f,
                        transform.filter(), method);
}

}  // namespace velmorra
