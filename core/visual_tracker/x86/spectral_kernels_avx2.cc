// The eight-lane AVX2 form of the spectrum kernels. Fused multiply-adds and
// square roots are correctly rounded in every lane, and the products and
// quotients are the reference's own operations in its order, so each lane
// gives the reference's bits; the elements past the last multiple of eight
// go through the reference. This file alone is compiled with -mavx2 -mfma,
// and only SpectrumKernelsAvx2() leaves it, so nothing of it runs before
// the processor-feature probe said yes.
#include <immintrin.h>

#include "core/visual_tracker/spectral_kernels.h"

namespace velmorra {
namespace {

void MagnitudeAvx2(const float* re, const float* im, int32_t count,
                   float* out) {
  const int32_t whole = count - count % 8;
  for (int32_t k = 0; k < whole; k += 8) {
    const __m256 r = _mm256_loadu_ps(re + k);
    const __m256 i = _mm256_loadu_ps(im + k);
    _mm256_storeu_ps(out + k,
                     _mm256_sqrt_ps(_mm256_fmadd_ps(r, r, _mm256_mul_ps(i, i))));
  }
  SpectrumKernelsReference().magnitude(re + whole, im + whole, count - whole,
                                       out + whole);
}

void MultiplyAvx2(const float* ar, const float* ai, const float* br,
                  const float* bi, int32_t count, bool conjugate_b, float* re,
                  float* im) {
  const int32_t whole = count - count % 8;
  for (int32_t k = 0; k < whole; k += 8) {
    const __m256 a_re = _mm256_loadu_ps(ar + k);
    const __m256 a_im = _mm256_loadu_ps(ai + k);
    const __m256 b_re = _mm256_loadu_ps(br + k);
    const __m256 b_im = _mm256_loadu_ps(bi + k);
    if (conjugate_b) {
      _mm256_storeu_ps(re + k, _mm256_add_ps(_mm256_mul_ps(b_im, a_im),
                                             _mm256_mul_ps(a_re, b_re)));
      _mm256_storeu_ps(im + k, _mm256_sub_ps(_mm256_mul_ps(b_re, a_im),
                                             _mm256_mul_ps(b_im, a_re)));
    } else {
      _mm256_storeu_ps(re + k, _mm256_sub_ps(_mm256_mul_ps(b_re, a_re),
                                             _mm256_mul_ps(b_im, a_im)));
      _mm256_storeu_ps(im + k, _mm256_add_ps(_mm256_mul_ps(b_im, a_re),
                                             _mm256_mul_ps(a_im, b_re)));
    }
  }
  SpectrumKernelsReference().multiply(ar + whole, ai + whole, br + whole,
                                      bi + whole, count - whole, conjugate_b,
                                      re + whole, im + whole);
}

void DivideAvx2(const float* a, const float* b, int32_t count, float* out) {
  const int32_t whole = count - count % 8;
  for (int32_t k = 0; k < whole; k += 8) {
    _mm256_storeu_ps(out + k, _mm256_div_ps(_mm256_loadu_ps(a + k),
                                            _mm256_loadu_ps(b + k)));
  }
  SpectrumKernelsReference().divide(a + whole, b + whole, count - whole,
                                    out + whole);
}

const SpectrumKernels kAvx2 = {"Avx2", MagnitudeAvx2, MultiplyAvx2,
                               DivideAvx2};

}  // namespace

const SpectrumKernels& SpectrumKernelsAvx2() { return kAvx2; }

}  // namespace velmorra
