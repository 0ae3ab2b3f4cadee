// The eight-lane AVX2 form of the wavelet row kernels: the bodies of
// wavelet_kernels_lanes.h over eight lanes. This file alone is compiled
// with -mavx2 -mfma, and only WaveletRowKernelsAvx2() leaves it, so nothing
// of it runs before the processor-feature probe said yes.
#include <immintrin.h>

#include "core/image_transformation/wavelets/wavelet_kernels.h"
#include "core/image_transformation/wavelets/wavelet_kernels_lanes.h"

namespace velmorra {
namespace wavelet_kernels {
namespace {

struct Avx2Ops {
  using V = __m256;
  static constexpr int kLanes = 8;
  static V Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V Splat(float x) { return _mm256_set1_ps(x); }
  static V Abs(V v) {
    return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
  }
  // value, or +0 where mean < limit (ordered: never where either is NaN).
  static V ZeroWhereBelow(V mean, V limit, V value) {
    return _mm256_blendv_ps(value, _mm256_setzero_ps(),
                            _mm256_cmp_ps(mean, limit, _CMP_LT_OQ));
  }
  static V FusedMultiplyAdd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  // The even- and odd-indexed elements of p[0 .. 15], each in order.
  static void Deinterleave(const float* p, V* even, V* odd) {
    const __m256 a = _mm256_loadu_ps(p);
    const __m256 b = _mm256_loadu_ps(p + 8);
    // [a0 a2 b0 b2 | a4 a6 b4 b6], then the 64-bit pairs put in order.
    const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    *even = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0)));
    *odd = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0)));
  }
};

}  // namespace
}  // namespace wavelet_kernels

const WaveletRowKernels& WaveletRowKernelsAvx2() {
  static const WaveletRowKernels kernels =
      wavelet_kernels::MakeWaveletRowKernelsLanes<wavelet_kernels::Avx2Ops>(
          "Avx2");
  return kernels;
}

}  // namespace velmorra
