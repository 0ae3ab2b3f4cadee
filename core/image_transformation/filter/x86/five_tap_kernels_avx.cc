// The AVX form of the five-tap kernels. This file alone is compiled with
// -mavx, and only FiveTapKernelsAvx() leaves it, so nothing of it runs
// before the processor-feature probe said yes. Each kernel finishes its
// row's last few outputs with the four-lane form.
#include <immintrin.h>

#include <cstdint>

#include "core/image_transformation/filter/five_tap_kernels.h"
#include "core/image_transformation/filter/five_tap_kernels_lanes.h"

namespace velmorra {
namespace {

// The five-term sum of eight lanes, added left to right as FiveTapSum does
// (no fused multiply-add: AVX has none, and the build never contracts).
inline __m256 FiveTapSum8(const __m256* t, __m256 a, __m256 b, __m256 c,
                          __m256 d, __m256 e) {
  __m256 sum = _mm256_add_ps(_mm256_mul_ps(t[0], a), _mm256_mul_ps(t[1], b));
  sum = _mm256_add_ps(sum, _mm256_mul_ps(t[2], c));
  sum = _mm256_add_ps(sum, _mm256_mul_ps(t[3], d));
  return _mm256_add_ps(sum, _mm256_mul_ps(t[4], e));
}

inline void BroadcastTaps(const float* t, __m256* taps) {
  for (int k = 0; k < 5; ++k) taps[k] = _mm256_set1_ps(t[k]);
}

void ConsecutivePassAvx(const float* t, const float* x, int32_t count,
                        float* y) {
  __m256 taps[5];
  BroadcastTaps(t, taps);
  int32_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const float* p = x + k;
    _mm256_storeu_ps(
        y + k, FiveTapSum8(taps, _mm256_loadu_ps(p), _mm256_loadu_ps(p + 1),
                           _mm256_loadu_ps(p + 2), _mm256_loadu_ps(p + 3),
                           _mm256_loadu_ps(p + 4)));
  }
  // The compiler leaves out the clearing of the upper register halves
  // before a tail call; the four-lane code after it would stall on them.
  _mm256_zeroupper();
  if (k < count) {
    FiveTapKernelsLanes4().consecutive_pass(t, x + k, count - k, y + k);
  }
}

void StackedPassAvx(const float* t, const float* x0, const float* x1,
                    const float* x2, const float* x3, const float* x4,
                    int32_t count, float* y) {
  __m256 taps[5];
  BroadcastTaps(t, taps);
  int32_t k = 0;
  for (; k + 8 <= count; k += 8) {
    _mm256_storeu_ps(
        y + k,
        FiveTapSum8(taps, _mm256_loadu_ps(x0 + k), _mm256_loadu_ps(x1 + k),
                    _mm256_loadu_ps(x2 + k), _mm256_loadu_ps(x3 + k),
                    _mm256_loadu_ps(x4 + k)));
  }
  // As above: clear the upper halves before the four-lane tail.
  _mm256_zeroupper();
  if (k < count) {
    FiveTapKernelsLanes4().stacked_pass(t, x0 + k, x1 + k, x2 + k, x3 + k,
                                        x4 + k, count - k, y + k);
  }
}

// The four-lane bilinear row's body compiled for AVX: its four double
// lanes are one register, converted from and to single precision in one
// step each.
void BilinearRowAvx(const float* top, const float* bottom, float fy,
                    const int32_t* base, const float* fx, int32_t count,
                    float* out) {
  const int32_t k =
      five_tap_kernels::BilinearRowLanes(top, bottom, fy, base, fx, count, out);
  // As above: clear the upper halves before the plain tail.
  _mm256_zeroupper();
  FiveTapKernelsReference().bilinear_row(top, bottom, fy, base + k, fx + k,
                                         count - k, out + k);
}

}  // namespace

const FiveTapKernels& FiveTapKernelsAvx() {
  static const FiveTapKernels kernels = {
      "Avx", ConsecutivePassAvx, StackedPassAvx,
      FiveTapKernelsLanes4().even_column_pass, BilinearRowAvx};
  return kernels;
}

}  // namespace velmorra
