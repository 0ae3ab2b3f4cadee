// Contrast-normalized wavelet coefficients: each coefficient divided by the
// mean magnitude of its 3 x 3 neighbourhood, for the first two levels of a
// computed WaveletTransform brought to critical sampling.
//
// After Compute, level 0 holds normalized HH, HL and LH of the source's
// level 0 (its LL stays a default matrix) and level 1 normalized HH, HL, LH
// and LL of the source's level 1, each over its source subband's rectangle
// shrunk by one sample on every side. A source computed with sampling 1, 2
// or 3 gives the same bits. filter(), num_levels() and level 2 keep their
// constructed values. Each call gives the seven subbands new storage; the
// source is only read and its storage stays shared with nothing here. Not
// locked: one thread computes at a time.
//
// The two methods, with m the 3 x 3 mean magnitude of a subband and p the
// mean over the 18 magnitudes of HL and LH together (their shared
// denominator):
//   NORMALIZATION_1  0 when the mean is below the level's threshold, else
//                    HH / m, HL / p, LH / p and LL / m - 1;
//   NORMALIZATION_2  the coefficient divided by (mean + the level's offset).
// Constants (threshold or offset): level 0 HH 30, HL and LH 60; level 1
// LL 600, HH 600, HL and LH 1800.
#ifndef CORE_IMAGE_TRANSFORMATION_WAVELETS_NORMALIZED_WAVELET_TRANSFORM_H_
#define CORE_IMAGE_TRANSFORMATION_WAVELETS_NORMALIZED_WAVELET_TRANSFORM_H_

#include <cstdint>

#include "core/image_transformation/wavelets/wavelet_kernels.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/types/matrix.h"

namespace velmorra {

class NormalizedWaveletTransform : public WaveletTransform {
 public:
  NormalizedWaveletTransform() = default;
  ~NormalizedWaveletTransform() override = default;

  // Normalizes `transform` with `method` (NORMALIZATION_1 or 2). `sampling`
  // is stored and must be CRITICAL_SAMPLING. Fatal, in this order: sampling
  // not CRITICAL_SAMPLING; `transform` computed with a sampling other than
  // 1, 2 or 3; its filter not SYMMETRIC_4_4; another method.
  void Compute(const WaveletTransform& transform, int32_t sampling,
               int32_t method);
};

// NORMALIZATION_1 of one level: thresholds t_ll (LL), t_hh (HH) and t_pair
// (HL and LH); a mean strictly below its threshold gives 0. With `skip_ll`
// the LL subband is neither read nor written. Every written subband gets
// new storage.
void NormalizeLevelThresholded(const WaveletLevel& source, bool skip_ll,
                               WaveletLevel* destination, float t_ll,
                               float t_hh, float t_pair);

// NORMALIZATION_2 of one level, with offsets t_ll, t_hh and t_pair added to
// the means; otherwise as NormalizeLevelThresholded.
void NormalizeLevelOffset(const WaveletLevel& source, bool skip_ll,
                          WaveletLevel* destination, float t_ll, float t_hh,
                          float t_pair);

// destination(r, c) = source(r, c) / (m(r, c) + offset), m the mean of
// |source| over rows r-1..r+1 and columns c-1..c+1, over the destination's
// ranges. The destination's 3 x 3 neighbourhoods must lie inside the source.
void NormalizeByNeighbourhood(const Matrix<float>& source,
                              Matrix<float>* destination, float offset);

}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_WAVELETS_NORMALIZED_WAVELET_TRANSFORM_H_
