#include "core/image_transformation/wavelets/wavelet_kernels.h"

#include <cmath>
#include <cstdint>

#include "core/general/cpu_features.h"
#include "core/general/logging.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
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

// One horizontal row form per pass shape: decimated (taps one apart),
// undecimated, and undecimated with taps two apart.
using HorizontalRowForm = void (*)(const float* source, int32_t first,
                                   int32_t last, float* low, float* high);

void RunHorizontalForm(int decimation, int step, HorizontalRowForm decimated,
                       HorizontalRowForm undecimated, HorizontalRowForm spread,
                       const float* source, int32_t first, int32_t last,
                       float* low, float* high) {
  if (decimation == 2) {
    CHECK_EQ(step, 1);
    decimated(source, first, last, low, high);
  } else if (step == 1) {
    undecimated(source, first, last, low, high);
  } else {
    CHECK_EQ(step, 2);
    spread(source, first, last, low, high);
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
  RunHorizontalForm(decimation, step, HorizontalPassRowPlain<2, 1>,
                    HorizontalPassRowPlain<1, 1>, HorizontalPassRowPlain<1, 2>,
                    source, first, last, low, high);
}

void ThresholdedRow(const float* const rows[3], int32_t first, int32_t last,
                    float threshold, bool subtract_one, float* out) {
  for (int64_t c = first; c <= last; ++c) {
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
      sum += std::fabs(rows[i][c - 1]);
      sum += std::fabs(rows[i][c]);
      sum += std::fabs(rows[i][c + 1]);
    }
    const float mean = sum * kOneNinth;
    if (mean < threshold) {
      out[c] = 0.0f;
    } else if (subtract_one) {
      out[c] = rows[1][c] / mean - 1.0f;
    } else {
      out[c] = rows[1][c] / mean;
    }
  }
}

void ThresholdedPairRow(const float* const a[3], const float* const b[3],
                        int32_t first, int32_t last, float threshold,
                        float* out_a, float* out_b) {
  for (int64_t c = first; c <= last; ++c) {
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
      for (int64_t j = c - 1; j <= c + 1; ++j) {
        sum += std::fabs(a[i][j]) + std::fabs(b[i][j]);
      }
    }
    const float mean = sum * kOneEighteenth;
    if (mean < threshold) {
      out_a[c] = 0.0f;
      out_b[c] = 0.0f;
    } else {
      out_a[c] = a[1][c] / mean;
      out_b[c] = b[1][c] / mean;
    }
  }
}

void OffsetRow(const float* const rows[3], bool take_magnitude, const float* a,
               const float* b, int32_t first, int32_t last, float scale,
               float offset, float* out_a, float* out_b) {
  if (last < first) return;
  auto column_sum = [&](int64_t c) {
    if (take_magnitude) {
      return std::fabs(rows[0][c]) + std::fabs(rows[1][c]) +
             std::fabs(rows[2][c]);
    }
    return rows[0][c] + rows[1][c] + rows[2][c];
  };
  // Three running column sums; each step shifts in one new one.
  float left = column_sum(int64_t{first} - 1);
  float centre = column_sum(first);
  for (int64_t c = first; c <= last; ++c) {
    const float right = column_sum(c + 1);
    const float d = std::fmaf(left + centre + right, scale, offset);
    out_a[c] = a[c] / d;
    if (b != nullptr) out_b[c] = b[c] / d;
    left = centre;
    centre = right;
  }
}

void PairMagnitudeRow(const float* a, const float* b, int32_t first,
                      int32_t last, float* sum) {
  for (int64_t c = first; c <= last; ++c) {
    sum[c] = std::fabs(a[c]) + std::fabs(b[c]);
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

VELMORRA_AVX2 inline __m256 Abs8(__m256 v) {
  return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
}

VELMORRA_AVX2 inline __m256 Load8(const float* p) { return _mm256_loadu_ps(p); }

// The column sums at c..c+7, exactly as the running form computes them.
VELMORRA_AVX2 inline __m256 ColumnSum8(const float* const rows[3],
                                       bool take_magnitude, int64_t c) {
  __m256 m0 = Load8(rows[0] + c);
  __m256 m1 = Load8(rows[1] + c);
  __m256 m2 = Load8(rows[2] + c);
  if (take_magnitude) {
    m0 = Abs8(m0);
    m1 = Abs8(m1);
    m2 = Abs8(m2);
  }
  return _mm256_add_ps(_mm256_add_ps(m0, m1), m2);
}

}  // namespace

VELMORRA_AVX2 void ThresholdedRowVector(const float* const rows[3],
                                        int32_t first, int32_t last,
                                        float threshold, bool subtract_one,
                                        float* out) {
  const __m256 one_ninth = _mm256_set1_ps(kOneNinth);
  const __m256 limit = _mm256_set1_ps(threshold);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps();
  int64_t c = first;
  for (; c + 7 <= last; c += 8) {
    __m256 sum = zero;
    for (int i = 0; i < 3; ++i) {
      sum = _mm256_add_ps(sum, Abs8(Load8(rows[i] + c - 1)));
      sum = _mm256_add_ps(sum, Abs8(Load8(rows[i] + c)));
      sum = _mm256_add_ps(sum, Abs8(Load8(rows[i] + c + 1)));
    }
    const __m256 mean = _mm256_mul_ps(sum, one_ninth);
    __m256 value = _mm256_div_ps(Load8(rows[1] + c), mean);
    if (subtract_one) value = _mm256_sub_ps(value, one);
    const __m256 below = _mm256_cmp_ps(mean, limit, _CMP_LT_OQ);
    _mm256_storeu_ps(out + c, _mm256_blendv_ps(value, zero, below));
  }
  ThresholdedRow(rows, static_cast<int32_t>(c), last, threshold, subtract_one,
                 out);
}

VELMORRA_AVX2 void ThresholdedPairRowVector(const float* const a[3],
                                            const float* const b[3],
                                            int32_t first, int32_t last,
                                            float threshold, float* out_a,
                                            float* out_b) {
  const __m256 one_eighteenth = _mm256_set1_ps(kOneEighteenth);
  const __m256 limit = _mm256_set1_ps(threshold);
  const __m256 zero = _mm256_setzero_ps();
  int64_t c = first;
  for (; c + 7 <= last; c += 8) {
    __m256 sum = zero;
    for (int i = 0; i < 3; ++i) {
      for (int64_t j = c - 1; j <= c + 1; ++j) {
        sum = _mm256_add_ps(
            sum, _mm256_add_ps(Abs8(Load8(a[i] + j)), Abs8(Load8(b[i] + j))));
      }
    }
    const __m256 mean = _mm256_mul_ps(sum, one_eighteenth);
    const __m256 below = _mm256_cmp_ps(mean, limit, _CMP_LT_OQ);
    _mm256_storeu_ps(
        out_a + c,
        _mm256_blendv_ps(_mm256_div_ps(Load8(a[1] + c), mean), zero, below));
    _mm256_storeu_ps(
        out_b + c,
        _mm256_blendv_ps(_mm256_div_ps(Load8(b[1] + c), mean), zero, below));
  }
  ThresholdedPairRow(a, b, static_cast<int32_t>(c), last, threshold, out_a,
                     out_b);
}

VELMORRA_AVX2 void OffsetRowVector(const float* const rows[3],
                                   bool take_magnitude, const float* a,
                                   const float* b, int32_t first, int32_t last,
                                   float scale, float offset, float* out_a,
                                   float* out_b) {
  const __m256 scale8 = _mm256_set1_ps(scale);
  const __m256 offset8 = _mm256_set1_ps(offset);
  int64_t c = first;
  for (; c + 7 <= last; c += 8) {
    const __m256 window =
        _mm256_add_ps(_mm256_add_ps(ColumnSum8(rows, take_magnitude, c - 1),
                                    ColumnSum8(rows, take_magnitude, c)),
                      ColumnSum8(rows, take_magnitude, c + 1));
    const __m256 d = _mm256_fmadd_ps(window, scale8, offset8);
    _mm256_storeu_ps(out_a + c, _mm256_div_ps(Load8(a + c), d));
    if (b != nullptr)
      _mm256_storeu_ps(out_b + c, _mm256_div_ps(Load8(b + c), d));
  }
  OffsetRow(rows, take_magnitude, a, b, static_cast<int32_t>(c), last, scale,
            offset, out_a, out_b);
}

VELMORRA_AVX2 void PairMagnitudeRowVector(const float* a, const float* b,
                                          int32_t first, int32_t last,
                                          float* sum) {
  int64_t c = first;
  for (; c + 7 <= last; c += 8) {
    _mm256_storeu_ps(sum + c,
                     _mm256_add_ps(Abs8(Load8(a + c)), Abs8(Load8(b + c))));
  }
  PairMagnitudeRow(a, b, static_cast<int32_t>(c), last, sum);
}

bool HasVectorKernels() { return CpuHasAvx2Fma(); }

VELMORRA_AVX2 void VerticalPassRowVector(const float* p0, const float* p1,
                                         const float* p2, const float* p3,
                                         int32_t first, int32_t last,
                                         float* low, float* high) {
  int64_t c = first;
  for (; c + 7 <= last; c += 8) {
    FourTap8(_mm256_loadu_ps(p0 + c), _mm256_loadu_ps(p1 + c),
             _mm256_loadu_ps(p2 + c), _mm256_loadu_ps(p3 + c), low + c,
             high + c);
  }
  VerticalPassRow(p0, p1, p2, p3, static_cast<int32_t>(c), last, low, high);
}

void HorizontalPassRowVector(int decimation, int step, const float* source,
                             int32_t first, int32_t last, float* low,
                             float* high) {
  RunHorizontalForm(decimation, step, DecimatedRowAvx2, UndecimatedRowAvx2<1>,
                    UndecimatedRowAvx2<2>, source, first, last, low, high);
}

#undef VELMORRA_AVX2

#elif defined(__aarch64__)

namespace {

inline void FourTap4(float32x4_t s0, float32x4_t s1, float32x4_t s2,
                     float32x4_t s3, float* low, float* high) {
  const float32x4_t three = vdupq_n_f32(3.0f);
  // vfmaq_f32(x, y, z) is x + y * z with one rounding.
  const float32x4_t a = vfmaq_f32(s0, three, s1);
  const float32x4_t b = vfmaq_f32(s3, three, s2);
  vst1q_f32(low, vaddq_f32(a, b));
  vst1q_f32(high, vsubq_f32(b, a));
}

template <int kStep>
void UndecimatedRowNeon(const float* source, int32_t first, int32_t last,
                        float* low, float* high) {
  int64_t c = first;
  for (; c + 3 <= last; c += 4) {
    const float* s = source + c;
    FourTap4(vld1q_f32(s - kStep), vld1q_f32(s), vld1q_f32(s + kStep),
             vld1q_f32(s + 2 * kStep), low + c, high + c);
  }
  HorizontalPassRowPlain<1, kStep>(source, static_cast<int32_t>(c), last, low,
                                   high);
}

void DecimatedRowNeon(const float* source, int32_t first, int32_t last,
                      float* low, float* high) {
  int64_t c = first;
  // Outputs c..c+3 read source[2c - 1] to source[2c + 8]: exactly their
  // taps. vld2q_f32 splits eight floats into even and odd positions.
  for (; c + 3 <= last; c += 4) {
    const float* s = source + 2 * c;
    const float32x4x2_t left = vld2q_f32(s - 1);
    const float32x4x2_t right = vld2q_f32(s + 1);
    FourTap4(left.val[0], left.val[1], right.val[0], right.val[1], low + c,
             high + c);
  }
  HorizontalPassRowPlain<2, 1>(source, static_cast<int32_t>(c), last, low,
                               high);
}

inline float32x4_t ColumnSum4(const float* const rows[3], bool take_magnitude,
                              int64_t c) {
  float32x4_t m0 = vld1q_f32(rows[0] + c);
  float32x4_t m1 = vld1q_f32(rows[1] + c);
  float32x4_t m2 = vld1q_f32(rows[2] + c);
  if (take_magnitude) {
    m0 = vabsq_f32(m0);
    m1 = vabsq_f32(m1);
    m2 = vabsq_f32(m2);
  }
  return vaddq_f32(vaddq_f32(m0, m1), m2);
}

}  // namespace

bool HasVectorKernels() { return true; }

void VerticalPassRowVector(const float* p0, const float* p1, const float* p2,
                           const float* p3, int32_t first, int32_t last,
                           float* low, float* high) {
  int64_t c = first;
  for (; c + 3 <= last; c += 4) {
    FourTap4(vld1q_f32(p0 + c), vld1q_f32(p1 + c), vld1q_f32(p2 + c),
             vld1q_f32(p3 + c), low + c, high + c);
  }
  VerticalPassRow(p0, p1, p2, p3, static_cast<int32_t>(c), last, low, high);
}

void HorizontalPassRowVector(int decimation, int step, const float* source,
                             int32_t first, int32_t last, float* low,
                             float* high) {
  RunHorizontalForm(decimation, step, DecimatedRowNeon, UndecimatedRowNeon<1>,
                    UndecimatedRowNeon<2>, source, first, last, low, high);
}

void ThresholdedRowVector(const float* const rows[3], int32_t first,
                          int32_t last, float threshold, bool subtract_one,
                          float* out) {
  const float32x4_t one_ninth = vdupq_n_f32(kOneNinth);
  const float32x4_t limit = vdupq_n_f32(threshold);
  const float32x4_t one = vdupq_n_f32(1.0f);
  const float32x4_t zero = vdupq_n_f32(0.0f);
  int64_t c = first;
  for (; c + 3 <= last; c += 4) {
    float32x4_t sum = zero;
    for (int i = 0; i < 3; ++i) {
      sum = vaddq_f32(sum, vabsq_f32(vld1q_f32(rows[i] + c - 1)));
      sum = vaddq_f32(sum, vabsq_f32(vld1q_f32(rows[i] + c)));
      sum = vaddq_f32(sum, vabsq_f32(vld1q_f32(rows[i] + c + 1)));
    }
    const float32x4_t mean = vmulq_f32(sum, one_ninth);
    float32x4_t value = vdivq_f32(vld1q_f32(rows[1] + c), mean);
    if (subtract_one) value = vsubq_f32(value, one);
    vst1q_f32(out + c, vbslq_f32(vcltq_f32(mean, limit), zero, value));
  }
  ThresholdedRow(rows, static_cast<int32_t>(c), last, threshold, subtract_one,
                 out);
}

void ThresholdedPairRowVector(const float* const a[3], const float* const b[3],
                              int32_t first, int32_t last, float threshold,
                              float* out_a, float* out_b) {
  const float32x4_t one_eighteenth = vdupq_n_f32(kOneEighteenth);
  const float32x4_t limit = vdupq_n_f32(threshold);
  const float32x4_t zero = vdupq_n_f32(0.0f);
  int64_t c = first;
  for (; c + 3 <= last; c += 4) {
    float32x4_t sum = zero;
    for (int i = 0; i < 3; ++i) {
      for (int64_t j = c - 1; j <= c + 1; ++j) {
        sum = vaddq_f32(sum, vaddq_f32(vabsq_f32(vld1q_f32(a[i] + j)),
                                       vabsq_f32(vld1q_f32(b[i] + j))));
      }
    }
    const float32x4_t mean = vmulq_f32(sum, one_eighteenth);
    const uint32x4_t below = vcltq_f32(mean, limit);
    vst1q_f32(out_a + c,
              vbslq_f32(below, zero, vdivq_f32(vld1q_f32(a[1] + c), mean)));
    vst1q_f32(out_b + c,
              vbslq_f32(below, zero, vdivq_f32(vld1q_f32(b[1] + c), mean)));
  }
  ThresholdedPairRow(a, b, static_cast<int32_t>(c), last, threshold, out_a,
                     out_b);
}

void OffsetRowVector(const float* const rows[3], bool take_magnitude,
                     const float* a, const float* b, int32_t first,
                     int32_t last, float scale, float offset, float* out_a,
                     float* out_b) {
  const float32x4_t scale4 = vdupq_n_f32(scale);
  const float32x4_t offset4 = vdupq_n_f32(offset);
  int64_t c = first;
  for (; c + 3 <= last; c += 4) {
    const float32x4_t window =
        vaddq_f32(vaddq_f32(ColumnSum4(rows, take_magnitude, c - 1),
                            ColumnSum4(rows, take_magnitude, c)),
                  ColumnSum4(rows, take_magnitude, c + 1));
    const float32x4_t d = vfmaq_f32(offset4, window, scale4);
    vst1q_f32(out_a + c, vdivq_f32(vld1q_f32(a + c), d));
    if (b != nullptr) vst1q_f32(out_b + c, vdivq_f32(vld1q_f32(b + c), d));
  }
  OffsetRow(rows, take_magnitude, a, b, static_cast<int32_t>(c), last, scale,
            offset, out_a, out_b);
}

void PairMagnitudeRowVector(const float* a, const float* b, int32_t first,
                            int32_t last, float* sum) {
  int64_t c = first;
  for (; c + 3 <= last; c += 4) {
    vst1q_f32(sum + c, vaddq_f32(vabsq_f32(vld1q_f32(a + c)),
                                 vabsq_f32(vld1q_f32(b + c))));
  }
  PairMagnitudeRow(a, b, static_cast<int32_t>(c), last, sum);
}

#else  // neither x86-64 nor 64-bit ARM

bool HasVectorKernels() { return false; }

void VerticalPassRowVector(const float* p0, const float* p1, const float* p2,
                           const float* p3, int32_t first, int32_t last,
                           float* low, float* high) {
  VerticalPassRow(p0, p1, p2, p3, first, last, low, high);
}

void HorizontalPassRowVector(int decimation, int step, const float* source,
                             int32_t first, int32_t last, float* low,
                             float* high) {
  HorizontalPassRow(decimation, step, source, first, last, low, high);
}

void ThresholdedRowVector(const float* const rows[3], int32_t first,
                          int32_t last, float threshold, bool subtract_one,
                          float* out) {
  ThresholdedRow(rows, first, last, threshold, subtract_one, out);
}

void ThresholdedPairRowVector(const float* const a[3], const float* const b[3],
                              int32_t first, int32_t last, float threshold,
                              float* out_a, float* out_b) {
  ThresholdedPairRow(a, b, first, last, threshold, out_a, out_b);
}

void OffsetRowVector(const float* const rows[3], bool take_magnitude,
                     const float* a, const float* b, int32_t first,
                     int32_t last, float scale, float offset, float* out_a,
                     float* out_b) {
  OffsetRow(rows, take_magnitude, a, b, first, last, scale, offset, out_a,
            out_b);
}

void PairMagnitudeRowVector(const float* a, const float* b, int32_t first,
                            int32_t last, float* sum) {
  PairMagnitudeRow(a, b, first, last, sum);
}

#endif

}  // namespace wavelet_kernels
}  // namespace velmorra
