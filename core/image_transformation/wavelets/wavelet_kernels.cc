/*
 * Computes wavelet passes and contrast normalization one row at a time, and chooses which
 * implementation a process uses. Plain scalar loops define the exact sequence of float operations,
 * and the lane templates are instantiated here for four lanes to follow it. Each implementation is
 * a table of function pointers, so callers pick a table once and then call through it without
 * knowing the processor. The kernels keep no state; the tables live for the whole process and are
 * handed out by reference.
 */
#include "core/image_transformation/wavelets/wavelet_kernels.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/general/cpu_features.h"
#include "core/general/logging.h"
#include "core/image_transformation/wavelets/wavelet_kernels_lanes.h"
#include "core/simd/lanes4.h"

namespace velmorra {
namespace wavelet_kernels {
namespace {

// One four-tap step on s0..s3 (taps k-1, k, k+1, k+2).
inline void FourTap(float s0, float s1, float s2, float s3, float* low,
                    float* high) {
  // With a = s0 + 3 s1 and b = 3 s2 + s3, low is the weighted sum 1, 3, 3, 1 and high the
  // difference of the halves. Nothing is scaled down: four samples of 1 give a = b = 4, so low is
  // 8 and high 0. Samples 0, 0, 1, 1 give 4 and 4.
  const float a = std::fmaf(3.0f, s1, s0);
  const float b = std::fmaf(3.0f, s2, s3);
  *low = a + b;
  *high = b - a;
}

template <int kDecimation, int kStep>
void HorizontalPassRowPlain(const float* source, int32_t first, int32_t last,
                            float* low, float* high) {
  // The 64-bit counter keeps the increment past last and the doubled index from overflowing
  // int32_t. Output 5 reads source 9, 10, 11, 12 when decimated, and 3, 5, 7, 9 when undecimated
  // with a step of 2.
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
  // Turns the run-time shape into one of three loops whose decimation and step are compile-time
  // constants. A decimated pass with a step other than 1 ends in the CHECK.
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

void VerticalPassRowReference(const float* p0, const float* p1, const float* p2,
                              const float* p3, int32_t first, int32_t last,
                              float* low, float* high) {
  for (int64_t c = first; c <= last; ++c) {
    FourTap(p0[c], p1[c], p2[c], p3[c], &low[c], &high[c]);
  }
}

void HorizontalPassRowReference(int decimation, int step, const float* source,
                                int32_t first, int32_t last, float* low,
                                float* high) {
  RunHorizontalForm(decimation, step, HorizontalPassRowPlain<2, 1>,
                    HorizontalPassRowPlain<1, 1>, HorizontalPassRowPlain<1, 2>,
                    source, first, last, low, high);
}

void ThresholdedRowReference(const float* const rows[3], int32_t first,
                             int32_t last, float threshold, bool subtract_one,
                             float* out) {
  // Reads columns first - 1 to last + 1 of all three rows, so the caller needs one readable sample
  // beyond each end.
  for (int64_t c = first; c <= last; ++c) {
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
      sum += std::fabs(rows[i][c - 1]);
      sum += std::fabs(rows[i][c]);
      sum += std::fabs(rows[i][c + 1]);
    }
    const float mean = sum * kOneNinth;
    // Tested before dividing, so a zero mean under a positive threshold gives 0. A mean equal to
    // the threshold is divided, and a NaN mean compares false and is divided too.
    if (mean < threshold) {
      out[c] = 0.0f;
    } else if (subtract_one) {
      out[c] = rows[1][c] / mean - 1.0f;
    } else {
      out[c] = rows[1][c] / mean;
    }
  }
}

void ThresholdedPairRowReference(const float* const a[3],
                                 const float* const b[3], int32_t first,
                                 int32_t last, float threshold, float* out_a,
                                 float* out_b) {
  for (int64_t c = first; c <= last; ++c) {
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
      for (int64_t j = c - 1; j <= c + 1; ++j) {
        // The pair is added first and enters the sum as one term; the lane form groups it the same
        // way.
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

void OffsetRowReference(const float* const rows[3], bool take_magnitude,
                        const float* a, const float* b, int32_t first,
                        int32_t last, float scale, float offset, float* out_a,
                        float* out_b) {
  // Needed because the first two column sums are read before the loop, which would touch memory
  // even for an empty range.
  if (last < first) return;
  // Without take_magnitude the rows must already hold magnitudes, such as the sums
  // PairMagnitudeRowReference writes.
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
    // Every column is summed once and used in up to three windows. The window is added afresh from
    // its three columns, not updated by subtracting the old one, so rounding errors do not build
    // up along the row.
    const float right = column_sum(c + 1);
    // With magnitudes and a positive offset, d is never below the offset, so an all-zero window
    // divides 0 by the offset and gives 0.
    const float d = std::fmaf(left + centre + right, scale, offset);
    out_a[c] = a[c] / d;
    // With b null, out_b is not touched and may be null as well.
    if (b != nullptr) out_b[c] = b[c] / d;
    // This must come before centre is overwritten, or the left column would be lost.
    left = centre;
    centre = right;
  }
}

void PairMagnitudeRowReference(const float* a, const float* b, int32_t first,
                               int32_t last, float* sum) {
  for (int64_t c = first; c <= last; ++c) {
    sum[c] = std::fabs(a[c]) + std::fabs(b[c]);
  }
}

namespace {

// Adapts the four-lane type to the interface the templates expect. Sums, products and quotients
// are missing here because the templates apply the ordinary operators to V.
struct Lanes4Ops {
  using V = simd::Lanes4;
  static constexpr int kLanes = 4;
  static V Load(const float* p) { return simd::Load4(p); }
  static void Store(float* p, V v) { simd::Store4(p, v); }
  static V Splat(float x) { return simd::Splat4(x); }
  static V Abs(V v) { return simd::AbsLanes(v); }
  static V ZeroWhereBelow(V mean, V limit, V value) {
    return simd::ZeroWhereBelow(mean, limit, value);
  }
  static V FusedMultiplyAdd(V a, V b, V c) {
    return simd::FusedMultiplyAdd(a, b, c);
  }
  static void Deinterleave(const float* p, V* even, V* odd) {
    simd::Deinterleave(p, even, odd);
  }
};

// The entries are positional and must follow the field order of WaveletRowKernels.
const WaveletRowKernels kReference = {"Reference",
                                      VerticalPassRowReference,
                                      HorizontalPassRowReference,
                                      ThresholdedRowReference,
                                      ThresholdedPairRowReference,
                                      OffsetRowReference,
                                      PairMagnitudeRowReference};

}  // namespace
}  // namespace wavelet_kernels

const WaveletRowKernels& WaveletRowKernelsReference() {
  return wavelet_kernels::kReference;
}

const WaveletRowKernels& WaveletRowKernelsLanes4() {
  // Built on the first call, which the language makes safe from several threads; later calls
  // return the same object.
  static const WaveletRowKernels kernels =
      wavelet_kernels::MakeWaveletRowKernelsLanes<wavelet_kernels::Lanes4Ops>(
          "Lanes4");
  return kernels;
}

std::vector<const WaveletRowKernels*> WaveletRowKernelsRunnableHere() {
  // The pointers refer to tables with static lifetime, so the vector owns nothing and can be
  // copied freely.
  std::vector<const WaveletRowKernels*> forms = {&WaveletRowKernelsReference(),
                                                 &WaveletRowKernelsLanes4()};
#if defined(__x86_64__)
  if (CpuHasAvx2Fma()) forms.push_back(&WaveletRowKernelsAvx2());
#endif
  return forms;
}

const WaveletRowKernels& WaveletRowKernelsForThisCpu() {
  // The explicit reference return type keeps the lambda from returning a copy, so callers get the
  // very table its accessor returns.
  static const WaveletRowKernels& kernels = []() -> const WaveletRowKernels& {
#if defined(__x86_64__)
    if (CpuHasAvx2Fma()) return WaveletRowKernelsAvx2();
#endif
    // Lanes without a fused instruction are passed over for the reference, which costs speed but
    // gives the same bits.
    if (simd::kLanes4HaveFusedMultiplyAdd) return WaveletRowKernelsLanes4();
    return WaveletRowKernelsReference();
  }();
  return kernels;
}

}  // namespace velmorra
