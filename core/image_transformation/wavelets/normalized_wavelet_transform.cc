/*
 * Divides wavelet coefficients by the mean magnitude of their 3 x 3 neighbourhood. Compute first
 * brings two levels of the source transform to critical sampling, then passes each through a check
 * of filter and method to one of two level functions. These allocate the shrunken outputs and feed
 * the row kernels three source rows at a time. LL and HH are each normalized alone, while HL and
 * LH share one denominator and so have to be handled together.
 */
#include "core/image_transformation/wavelets/normalized_wavelet_transform.h"

#include <cstdint>

#include "core/general/logging.h"
#include "core/image_transformation/wavelets/wavelet_kernels.h"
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
  // A 10 x 8 source at (0, 0) gives an 8 x 6 rectangle at (1, 1). The clamp to 0 keeps a side of
  // one or two samples from giving a negative or meaningless size.
  Rect rect = source.rect();
  rect.x += 1;
  rect.y += 1;
  rect.width = rect.width > 2 ? rect.width - 2 : 0;
  rect.height = rect.height > 2 ? rect.height - 2 : 0;
  return rect;
}

// Method 1 of one subband: 0 where the mean magnitude is below `threshold`,
// else source / mean, less 1 for LL.
void ThresholdedSubband(const Matrix<float>& source, float threshold,
                        bool subtract_one, Matrix<float>* destination) {
  // Allocation comes before the empty test, so a source that is too small still replaces the old
  // contents of the destination. InnerRect ensures that rows r - 1 and r + 1 exist for each r of
  // the loop.
  const Rect rect = InnerRect(source);
  destination->Allocate(rect);
  if (destination->empty()) return;
  const WaveletRowKernels& kernels = WaveletRowKernelsForThisCpu();
  for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
    const float* const rows[3] = {source.row(r - 1), source.row(r),
                                  source.row(r + 1)};
    // The kernel takes inclusive column bounds, hence the - 1.
    kernels.thresholded(rows, rect.x, rect.x + rect.width - 1, threshold,
                        subtract_one, destination->row(r));
  }
}

// The filter is checked before the method, and both before any subband is written. The three t_
// values serve as thresholds for the first method and as offsets for the second.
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
  if (!skip_ll) {
    ThresholdedSubband(source[LL], t_ll, true, &(*destination)[LL]);
  }
  ThresholdedSubband(source[HH], t_hh, false, &(*destination)[HH]);

  const Matrix<float>& hl = source[HL];
  const Matrix<float>& lh = source[LH];
  // The rectangle comes from HL alone and also drives the reads of LH, so both subbands need to
  // cover the same rows and columns.
  const Rect rect = InnerRect(hl);
  Matrix<float>& out_hl = (*destination)[HL];
  Matrix<float>& out_lh = (*destination)[LH];
  out_hl.Allocate(rect);
  out_lh.Allocate(rect);
  if (out_hl.empty()) return;
  const WaveletRowKernels& kernels = WaveletRowKernelsForThisCpu();
  for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
    const float* const a[3] = {hl.row(r - 1), hl.row(r), hl.row(r + 1)};
    const float* const b[3] = {lh.row(r - 1), lh.row(r), lh.row(r + 1)};
    kernels.thresholded_pair(a, b, rect.x, rect.x + rect.width - 1, t_pair,
                             out_hl.row(r), out_lh.row(r));
  }
}

// Unlike the level functions this allocates nothing: the destination's existing ranges decide what
// is computed, and an empty destination means no work.
void NormalizeByNeighbourhood(const Matrix<float>& source,
                              Matrix<float>* destination, float offset) {
  if (destination->empty()) return;
  const WaveletRowKernels& kernels = WaveletRowKernelsForThisCpu();
  for (int32_t r = destination->row_first(); r <= destination->row_last();
       ++r) {
    const float* const rows[3] = {source.row(r - 1), source.row(r),
                                  source.row(r + 1)};
    // Numerator and neighbourhood come from the same subband, so the second source and output are
    // null. With magnitudes that sum to 270, an offset of 30 and a coefficient of 120, the result
    // is 120 / (30 + 30) = 2.
    kernels.offset(rows, true, rows[1], nullptr, destination->col_first(),
                   destination->col_last(), kOneNinth, offset,
                   destination->row(r), nullptr);
  }
}

void NormalizeLevelOffset(const WaveletLevel& source, bool skip_ll,
                          WaveletLevel* destination, float t_ll, float t_hh,
                          float t_pair) {
  if (!skip_ll) {
    (*destination)[LL].Allocate(InnerRect(source[LL]));
    // Needs the allocation just above, since the call returns at once on an empty destination.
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
  if (out_hl.empty()) return;

  // |HL| + |LH| once over the whole source, so that the shared denominator
  // reads one matrix.
  const WaveletRowKernels& kernels = WaveletRowKernelsForThisCpu();
  // Covers the full source rectangle and not the inner one, because the neighbourhoods of the
  // outermost results reach its border samples.
  Matrix<float> pair(hl.rect());
  for (int32_t r = hl.row_first(); r <= hl.row_last(); ++r) {
    kernels.pair_magnitude(hl.row(r), lh.row(r), hl.col_first(), hl.col_last(),
                           pair.row(r));
  }
  for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
    const float* const rows[3] = {pair.row(r - 1), pair.row(r),
                                  pair.row(r + 1)};
    // Nine cells of `pair` hold 18 magnitudes, hence the factor of one eighteenth. The flag is
    // false here, where the rows already hold magnitudes, and true for the signed rows of a single
    // subband. A sum of 1080 with offset 60 turns an HL of 240 into 240 / (60 + 60) = 2.
    kernels.offset(rows, false, hl.row(r), lh.row(r), rect.x,
                   rect.x + rect.width - 1, kOneEighteenth, t_pair,
                   out_hl.row(r), out_lh.row(r));
  }
}

void NormalizedWaveletTransform::Compute(const WaveletTransform& transform,
                                         int32_t sampling, int32_t method) {
  // Stored before the check, which accepts critical sampling only.
  sampling_ = sampling;
  CHECK_EQ(static_cast<int>(sampling),
           static_cast<int>(wavelets::CRITICAL_SAMPLING));

  // Both source levels in the critically sampled frames: the decimated
  // samples of an overcomplete level are computed by the same arithmetic
  // as the critical ones, so all modes give the same bits.
  WaveletLevel first;
  WaveletLevel second;
  // Level 1 is decimated once for L2_OVERCOMPLETE and twice for FULL_OVERCOMPLETE, where level 0
  // also needs one pass. `half` keeps the result of the first pass apart from the output of the
  // second.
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

  // Level 0 skips LL, so the 0.0f passed as its constant is not used.
  CheckedNormalizeLevel(first, true, &levels_[0], 0.0f, 30.0f, 60.0f,
                        transform.filter(), method);
  // Level 1 includes LL and has its own, larger constants. It is normalized from the source's
  // level 1, not from the result just written to levels_[0].
  CheckedNormalizeLevel(second, false, &levels_[1], 600.0f, 600.0f, 1800.0f,
                        transform.filter(), method);
}

}  // namespace velmorra
