// Row kernels of the wavelet and normalized wavelet transforms, in a plain
// reference form and vector forms: the portable form over four lanes
// (core/simd/lanes4.h; NEON on 64-bit ARM) and eight lanes of AVX2 and FMA
// on x86-64 processors that have them (x86/wavelet_kernels_avx2.cc). Every
// vector form runs the same body over its lanes, with the same operations in
// the same order on every sample as the reference (for the passes one fused
// multiply-add per tap pair, then one addition and one subtraction; for the
// normalization the same sums, products and divisions), so all give the same
// bits; the transforms pick the fast form once per process.
//
// Pointers are indexed by absolute position, like Matrix::row: the caller
// guarantees that every tap of every output in [first, last] lies inside
// the memory it passed, and that outputs do not overlap inputs. Pure
// functions, callable from any thread.
#ifndef CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_KERNELS_H_
#define CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_KERNELS_H_

#include <cstdint>
#include <vector>

namespace velmorra {

// Mean magnitudes of the contrast normalization are sums of magnitudes times
// these, never divisions by 9 or 18.
constexpr float kOneNinth = 0.11111111f;
constexpr float kOneEighteenth = 0.055555556f;

// One form of every row kernel.
struct WaveletRowKernels {
  // "Reference", "Lanes4", "Avx2".
  const char* name;

  // The vertical pass over one row of outputs: rows p0..p3 are the taps
  // k-1, k, k+1, k+2; low[c] and high[c] for every c in [first, last].
  void (*vertical_pass)(const float* p0, const float* p1, const float* p2,
                        const float* p3, int32_t first, int32_t last,
                        float* low, float* high);

  // The horizontal pass over one row: output c reads source at
  // decimation * c + step * {-1, 0, 1, 2}. Decimation and step are 1 or 2;
  // a decimation of 2 takes a step of 1.
  void (*horizontal_pass)(int decimation, int step, const float* source,
                          int32_t first, int32_t last, float* low,
                          float* high);

  // Contrast normalization along one row, over the 3 x 3 neighbourhoods of
  // columns [first, last]; rows[0..2] are rows r-1, r and r+1.
  //
  // Thresholded: the mean magnitude m is the sum of the nine |rows[i][j]|,
  // row by row and left to right, times 1/9; out[c] = 0 when m < threshold,
  // else rows[1][c] / m, less 1 with `subtract_one`.
  void (*thresholded)(const float* const rows[3], int32_t first, int32_t last,
                      float threshold, bool subtract_one, float* out);
  // The shared form of two subbands a and b: the mean p is the sum over the
  // nine positions, in the same order, of |a| + |b|, times 1/18; both
  // outputs 0 when p < threshold, else a / p and b / p.
  void (*thresholded_pair)(const float* const a[3], const float* const b[3],
                           int32_t first, int32_t last, float threshold,
                           float* out_a, float* out_b);
  // Offset: column sums (m0 + m1) + m2 of the three rows, window sums
  // (left + centre) + right, denominator d = sum * scale + offset as one
  // fused multiply-add; out_a[c] = a[c] / d, and out_b[c] = b[c] / d when b
  // is not null. The rows' values are used as magnitudes as they are, or
  // their absolute values with `take_magnitude`.
  void (*offset)(const float* const rows[3], bool take_magnitude,
                 const float* a, const float* b, int32_t first, int32_t last,
                 float scale, float offset, float* out_a, float* out_b);
  // sum[c] = |a[c]| + |b[c]| over [first, last].
  void (*pair_magnitude)(const float* a, const float* b, int32_t first,
                         int32_t last, float* sum);
};

// The plain loops that read like the algorithm; the vector forms finish
// their rows' last few outputs with these.
const WaveletRowKernels& WaveletRowKernelsReference();
// Four lanes at a time, on every processor. On x86-64 its fused
// multiply-adds are four scalar ones, so it is never the one chosen there.
const WaveletRowKernels& WaveletRowKernelsLanes4();
#if defined(__x86_64__)
// Eight lanes; call only where CpuHasAvx2Fma().
const WaveletRowKernels& WaveletRowKernelsAvx2();
#endif

// Every form this processor can run, the reference first.
std::vector<const WaveletRowKernels*> WaveletRowKernelsRunnableHere();

// The fastest form of this processor (AVX2 where it has AVX2 and FMA, the
// four-lane form on 64-bit ARM, else the reference), chosen once.
const WaveletRowKernels& WaveletRowKernelsForThisCpu();

}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_KERNELS_H_
