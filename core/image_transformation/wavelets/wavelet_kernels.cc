#include "core/image_transformation/wavelets/wavelet_kernels.h"

#include <cmath>
#include <cstdint>

#include "core/general/logging.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmorra {
namespace wavelet_kernels {
namespace {

// One four-tap step on s0..s3 (taps k-1, k, k+1, k+2).
inline void FourTap(float s0, float s1, float s2, float s3, float* low,
                    float* high) {
  const float a = std::fmaf(3.0f, s1, s0);
  const float b = std::fmaf(3.0f, s2, s3);
  *low = a + b;
  *high = b - a;
}

template <int kDecimation, int kStep>
void HorizontalPassRowPlain(const float* source, int32_t first, int32_t last,
                            float* low, float* high) {
  for (int64_t c = first; c <= last; ++c) {
    const float* s = source + kDecimation * c;
    FourTap(s[-kStep], s[0], s[kStep], s[2 * kStep], &low[c], &high[c]);
  }
}

}  // namespace

void VerticalPassRow(const float* p0, const float* p1, const float* p2,
                     const float* p3, int32_t first, int32_t last, float* low,
                     float* high) {
  for (int64_t c = first; c <= last; ++c) {
    FourTap(p0[c], p1[c], p2[c], p3[c], &low[c], &high[c]);
  }
}

void HorizontalPassRow(int decimation, int step, const float* source,
                       int32_t first, int32_t last, float* low, float* high) {
  if (decimation == 2) {
    CHECK_EQ(step, 1);
    HorizontalPassRowPlain<2, 1>(source, first, last, low, high);
  } else if (step == 1) {
    HorizontalPassRowPlain<1, 1>(source, first, last, low, high);
  } else {
    CHECK_EQ(step, 2);
    HorizontalPassRowPlain<1, 2>(source, first, last, low, high);
  }
}

#if defined(__x86_64__)

namespace {

#define VELMORRA_AVX2 __attribute__((target("avx2,fma")))

VELMORRA_AVX2 inline void FourTap8(__m256 s0, __m256 s1, __m256 s2, __m256 s3,
                                   float* low, float* high) {
  const __m256 three = _mm256_set1_ps(3.0f);
  const __m256 a = _mm256_fmadd_ps(three, s1, s0);
  const __m256 b = _mm256_fmadd_ps(three, s2, s3);
  _mm256_storeu_ps(low, _mm256_add_ps(a, b));
  _mm256_storeu_ps(high, _mm256_sub_ps(b, a));
}

// The even- and odd-indexed elements of p[0..15], each in order.
VELMORRA_AVX2 inline void Deinterleave(const float* p, __m256* even,
                                       __m256* odd) {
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

template <int kStep>
VELMORRA_AVX2 void UndecimatedRowAvx2(const float* source, int32_t first,
                                      int32_t last, float* low, float* high) {
  int64_t c = first;
  for (; c + 7 <= last; c += 8) {
    const float* s = source + c;
    FourTap8(_mm256_loadu_ps(s - kStep), _mm256_loadu_ps(s),
             _mm256_loadu_ps(s + kStep), _mm256_loadu_ps(s + 2 * kStep),
             low + c, high + c);
  }
  HorizontalPassRowPlain<1, kStep>(source, static_cast<int32_t>(c), last, low,
                                   high);
}

VELMORRA_AVX2 void DecimatedRowAvx2(const float* source, int32_t first,
                                    int32_t last, float* low, float* high) {
  int64_t c = first;
  // Outputs c..c+7 read source[2c - 1] to source[2c + 16]: exactly their
  // taps.
  for (; c + 7 <= last; c += 8) {
    const float* s = source + 2 * c;
    __m256 s0, s1, s2, s3;
    Deinterleave(s - 1, &s0, &s1);
    Deinterleave(s + 1, &s2, &s3);
    FourTap8(s0, s1, s2, s3, low + c, high + c);
  }
  HorizontalPassRowPlain<2, 1>(source, static_cast<int32_t>(c), last, low,
                               high);
}

}  // namespace

bool HasVectorKernels() {
  static const bool supported =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
}

VELMORRA_AVX2 void VerticalPassRowAvx2(const float* p0, const float* p1,
                                       const float* p2, const float* p3,
                                       int32_t first, int32_t last, float* low,
                                       float* high) {
  int64_t c = first;
  for (; c + 7 <= last; c += 8) {
    FourTap8(_mm256_loadu_ps(p0 + c), _mm256_loadu_ps(p1 + c),
             _mm256_loadu_ps(p2 + c), _mm256_loadu_ps(p3 + c), low + c,
             high + c);
  }
  VerticalPassRow(p0, p1, p2, p3, static_cast<int32_t>(c), last, low, high);
}

void HorizontalPassRowAvx2(int decimation, int step, const float* source,
                           int32_t first, int32_t last, float* low,
                           float* high) {
  if (decimation == 2) {
    CHECK_EQ(step, 1);
    DecimatedRowAvx2(source, first, last, low, high);
  } else if (step == 1) {
    UndecimatedRowAvx2<1>(source, first, last, low, high);
  } else {
    CHECK_EQ(step, 2);
    UndecimatedRowAvx2<2>(source, first, last, low, high);
  }
}

#undef VELMORRA_AVX2

#else  // !defined(__x86_64__)

bool HasVectorKernels() { return false; }

void VerticalPassRowAvx2(const float* p0, const float* p1, const float* p2,
                         const float* p3, int32_t first, int32_t last,
                         float* low, float* high) {
  VerticalPassRow(p0, p1, p2, p3, first, last, low, high);
}

void HorizontalPassRowAvx2(int decimation, int step, const float* source,
                           int32_t first, int32_t last, float* low,
                           float* high) {
  HorizontalPassRow(decimation, step, source, first, last, low, high);
}

#endif  // defined(__x86_64__)

}  // namespace wavelet_kernels
}  // namespace velmorra
