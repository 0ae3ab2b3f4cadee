// The vector forms of the wavelet row kernels, written once over a lane
// type. Included only by the files that instantiate them (the four-lane form
// in wavelet_kernels.cc, the AVX2 form in x86/wavelet_kernels_avx2.cc): the
// bodies sit in an unnamed namespace so that each file's copy is compiled
// with that file's instruction-set flags and no other file can link to it.
//
// `Ops` names the lane type V and what the generic vector extension does not
// give portably: loads, stores, splats, absolute values, the masked zero,
// the fused multiply-add and the even/odd split of 2 * lanes floats. Each
// body runs whole vectors, then leaves the rest of the row to the reference,
// so every output sees the reference's operations in its order.
#ifndef CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_KERNELS_LANES_H_
#define CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_KERNELS_LANES_H_

#include <cmath>
#include <cstdint>

#include "core/image_transformation/wavelets/wavelet_kernels.h"

namespace velmorra {
namespace wavelet_kernels {

// The reference of the horizontal pass (wavelet_kernels.cc), which also
// reports a pass shape that is none of the three.
void HorizontalPassRowReference(int decimation, int step, const float* source,
                                int32_t first, int32_t last, float* low,
                                float* high);

namespace {

// One lane: the rest of a row after its whole vectors runs the same body
// through these, compiled with the including file's flags (so that with
// -mfma a fused multiply-add is one instruction, not a library call).
struct ScalarOps {
  using V = float;
  static constexpr int kLanes = 1;
  static V Load(const float* p) { return *p; }
  static void Store(float* p, V v) { *p = v; }
  static V Splat(float x) { return x; }
  static V Abs(V v) { return std::fabs(v); }
  static V ZeroWhereBelow(V mean, V limit, V value) {
    return mean < limit ? 0.0f : value;
  }
  static V FusedMultiplyAdd(V a, V b, V c) { return std::fmaf(a, b, c); }
  static void Deinterleave(const float* p, V* even, V* odd) {
    *even = p[0];
    *odd = p[1];
  }
};

template <typename Ops>
inline void FourTapLanes(typename Ops::V s0, typename Ops::V s1,
                         typename Ops::V s2, typename Ops::V s3, float* low,
                         float* high) {
  using V = typename Ops::V;
  const V three = Ops::Splat(3.0f);
  const V a = Ops::FusedMultiplyAdd(three, s1, s0);
  const V b = Ops::FusedMultiplyAdd(three, s2, s3);
  Ops::Store(low, a + b);
  Ops::Store(high, b - a);
}

template <typename Ops>
void VerticalPassRowLanes(const float* p0, const float* p1, const float* p2,
                          const float* p3, int32_t first, int32_t last,
                          float* low, float* high) {
  constexpr int kLanes = Ops::kLanes;
  int64_t c = first;
  for (; c + kLanes - 1 <= last; c += kLanes) {
    FourTapLanes<Ops>(Ops::Load(p0 + c), Ops::Load(p1 + c), Ops::Load(p2 + c),
                      Ops::Load(p3 + c), low + c, high + c);
  }
  if (Ops::kLanes > 1 && c <= last) {
    VerticalPassRowLanes<ScalarOps>(p0, p1, p2, p3, static_cast<int32_t>(c),
                                    last, low, high);
  }
}

template <typename Ops, int kStep>
void UndecimatedRowLanes(const float* source, int32_t first, int32_t last,
                         int64_t* next, float* low, float* high) {
  constexpr int kLanes = Ops::kLanes;
  int64_t c = first;
  for (; c + kLanes - 1 <= last; c += kLanes) {
    const float* s = source + c;
    FourTapLanes<Ops>(Ops::Load(s - kStep), Ops::Load(s),
                      Ops::Load(s + kStep), Ops::Load(s + 2 * kStep), low + c,
                      high + c);
  }
  *next = c;
}

template <typename Ops>
void DecimatedRowLanes(const float* source, int32_t first, int32_t last,
                       int64_t* next, float* low, float* high) {
  using V = typename Ops::V;
  constexpr int kLanes = Ops::kLanes;
  int64_t c = first;
  // Outputs c .. c + lanes - 1 read source[2c - 1] to source[2c + 2 lanes]:
  // exactly their taps.
  for (; c + kLanes - 1 <= last; c += kLanes) {
    const float* s = source + 2 * c;
    V s0, s1, s2, s3;
    Ops::Deinterleave(s - 1, &s0, &s1);
    Ops::Deinterleave(s + 1, &s2, &s3);
    FourTapLanes<Ops>(s0, s1, s2, s3, low + c, high + c);
  }
  *next = c;
}

template <typename Ops>
void HorizontalPassRowLanes(int decimation, int step, const float* source,
                            int32_t first, int32_t last, float* low,
                            float* high) {
  int64_t next = first;
  if (decimation == 2 && step == 1) {
    DecimatedRowLanes<Ops>(source, first, last, &next, low, high);
    DecimatedRowLanes<ScalarOps>(source, static_cast<int32_t>(next), last,
                                 &next, low, high);
  } else if (decimation == 1 && step == 1) {
    UndecimatedRowLanes<Ops, 1>(source, first, last, &next, low, high);
    UndecimatedRowLanes<ScalarOps, 1>(source, static_cast<int32_t>(next), last,
                                      &next, low, high);
  } else if (decimation == 1 && step == 2) {
    UndecimatedRowLanes<Ops, 2>(source, first, last, &next, low, high);
    UndecimatedRowLanes<ScalarOps, 2>(source, static_cast<int32_t>(next), last,
                                      &next, low, high);
  } else {
    // The fatal report of a shape that is none of the three.
    HorizontalPassRowReference(decimation, step, source, first, last, low,
                               high);
  }
}

template <typename Ops>
void ThresholdedRowLanes(const float* const rows[3], int32_t first,
                         int32_t last, float threshold, bool subtract_one,
                         float* out) {
  using V = typename Ops::V;
  constexpr int kLanes = Ops::kLanes;
  const V one_ninth = Ops::Splat(kOneNinth);
  const V limit = Ops::Splat(threshold);
  const V one = Ops::Splat(1.0f);
  int64_t c = first;
  for (; c + kLanes - 1 <= last; c += kLanes) {
    V sum = Ops::Splat(0.0f);
    for (int i = 0; i < 3; ++i) {
      sum = sum + Ops::Abs(Ops::Load(rows[i] + c - 1));
      sum = sum + Ops::Abs(Ops::Load(rows[i] + c));
      sum = sum + Ops::Abs(Ops::Load(rows[i] + c + 1));
    }
    const V mean = sum * one_ninth;
    V value = Ops::Load(rows[1] + c) / mean;
    if (subtract_one) value = value - one;
    Ops::Store(out + c, Ops::ZeroWhereBelow(mean, limit, value));
  }
  if (Ops::kLanes > 1 && c <= last) {
    ThresholdedRowLanes<ScalarOps>(rows, static_cast<int32_t>(c), last,
                                   threshold, subtract_one, out);
  }
}

template <typename Ops>
void ThresholdedPairRowLanes(const float* const a[3], const float* const b[3],
                             int32_t first, int32_t last, float threshold,
                             float* out_a, float* out_b) {
  using V = typename Ops::V;
  constexpr int kLanes = Ops::kLanes;
  const V one_eighteenth = Ops::Splat(kOneEighteenth);
  const V limit = Ops::Splat(threshold);
  int64_t c = first;
  for (; c + kLanes - 1 <= last; c += kLanes) {
    V sum = Ops::Splat(0.0f);
    for (int i = 0; i < 3; ++i) {
      for (int64_t j = c - 1; j <= c + 1; ++j) {
        sum = sum + (Ops::Abs(Ops::Load(a[i] + j)) +
                     Ops::Abs(Ops::Load(b[i] + j)));
      }
    }
    const V mean = sum * one_eighteenth;
    Ops::Store(out_a + c,
               Ops::ZeroWhereBelow(mean, limit, Ops::Load(a[1] + c) / mean));
    Ops::Store(out_b + c,
               Ops::ZeroWhereBelow(mean, limit, Ops::Load(b[1] + c) / mean));
  }
  if (Ops::kLanes > 1 && c <= last) {
    ThresholdedPairRowLanes<ScalarOps>(a, b, static_cast<int32_t>(c), last,
                                       threshold, out_a, out_b);
  }
}

// The column sums at c .. c + lanes - 1, exactly as the running form of the
// reference computes them.
template <typename Ops>
inline typename Ops::V ColumnSumLanes(const float* const rows[3],
                                      bool take_magnitude, int64_t c) {
  using V = typename Ops::V;
  V m0 = Ops::Load(rows[0] + c);
  V m1 = Ops::Load(rows[1] + c);
  V m2 = Ops::Load(rows[2] + c);
  if (take_magnitude) {
    m0 = Ops::Abs(m0);
    m1 = Ops::Abs(m1);
    m2 = Ops::Abs(m2);
  }
  return (m0 + m1) + m2;
}

template <typename Ops>
void OffsetRowLanes(const float* const rows[3], bool take_magnitude,
                    const float* a, const float* b, int32_t first,
                    int32_t last, float scale, float offset, float* out_a,
                    float* out_b) {
  using V = typename Ops::V;
  constexpr int kLanes = Ops::kLanes;
  const V scale_lanes = Ops::Splat(scale);
  const V offset_lanes = Ops::Splat(offset);
  int64_t c = first;
  for (; c + kLanes - 1 <= last; c += kLanes) {
    const V window = (ColumnSumLanes<Ops>(rows, take_magnitude, c - 1) +
                      ColumnSumLanes<Ops>(rows, take_magnitude, c)) +
                     ColumnSumLanes<Ops>(rows, take_magnitude, c + 1);
    const V d = Ops::FusedMultiplyAdd(window, scale_lanes, offset_lanes);
    Ops::Store(out_a + c, Ops::Load(a + c) / d);
    if (b != nullptr) Ops::Store(out_b + c, Ops::Load(b + c) / d);
  }
  if (Ops::kLanes > 1 && c <= last) {
    OffsetRowLanes<ScalarOps>(rows, take_magnitude, a, b,
                              static_cast<int32_t>(c), last, scale, offset,
                              out_a, out_b);
  }
}

template <typename Ops>
void PairMagnitudeRowLanes(const float* a, const float* b, int32_t first,
                           int32_t last, float* sum) {
  constexpr int kLanes = Ops::kLanes;
  int64_t c = first;
  for (; c + kLanes - 1 <= last; c += kLanes) {
    Ops::Store(sum + c,
               Ops::Abs(Ops::Load(a + c)) + Ops::Abs(Ops::Load(b + c)));
  }
  if (Ops::kLanes > 1 && c <= last) {
    PairMagnitudeRowLanes<ScalarOps>(a, b, static_cast<int32_t>(c), last, sum);
  }
}

// The table of one lane type's forms.
template <typename Ops>
WaveletRowKernels MakeWaveletRowKernelsLanes(const char* name) {
  return WaveletRowKernels{name,
                           VerticalPassRowLanes<Ops>,
                           HorizontalPassRowLanes<Ops>,
                           ThresholdedRowLanes<Ops>,
                           ThresholdedPairRowLanes<Ops>,
                           OffsetRowLanes<Ops>,
                           PairMagnitudeRowLanes<Ops>};
}

}  // namespace
}  // namespace wavelet_kernels
}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_KERNELS_LANES_H_
