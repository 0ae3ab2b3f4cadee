// Row kernels of the wavelet and normalized wavelet transforms, in a plain
// form and a vector form: eight lanes of AVX2 and FMA on x86-64 processors
// that have them, four lanes of NEON on 64-bit ARM. Both forms do the same
// operations in the same order on every sample (for the passes one fused
// multiply-add per tap pair, then one addition and one subtraction; for the
// normalization the same sums, products and divisions), so they give the same
// bits; the transforms pick the fast form once per process.
//
// Pointers are indexed by absolute position, like Matrix::row: the caller
// guarantees that every tap of every output in [first, last] lies inside
// the memory it passed, and that outputs do not overlap inputs. Pure
// functions, callable from any thread.
#ifndef CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_KERNELS_H_
#define CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_KERNELS_H_

#include <cstdint>

namespace velmorra {

// Mean magnitudes of the contrast normalization are sums of magnitudes times
// these, never divisions by 9 or 18.
constexpr float kOneNinth = 0.11111111f;
constexpr float kOneEighteenth = 0.055555556f;

namespace wavelet_kernels {

// The vertical pass over one row of outputs: rows p0..p3 are the taps
// k-1, k, k+1, k+2; low[c] and high[c] for every c in [first, last].
void VerticalPassRow(const float* p0, const float* p1, const float* p2,
                     const float* p3, int32_t first, int32_t last, float* low,
                     float* high);

// The horizontal pass over one row: output c reads source at
// decimation * c + step * {-1, 0, 1, 2}. Decimation and step are 1 or 2.
void HorizontalPassRow(int decimation, int step, const float* source,
                       int32_t first, int32_t last, float* low, float* high);

// Contrast normalization along one row, over the 3 x 3 neighbourhoods of
// columns [first, last]; rows[0..2] are rows r-1, r and r+1.
//
// Thresholded: the mean magnitude m is the sum of the nine |rows[i][j]|,
// row by row and left to right, times 1/9; out[c] = 0 when m < threshold,
// else rows[1][c] / m, less 1 with `subtract_one`.
void ThresholdedRow(const float* const rows[3], int32_t first, int32_t last,
                    float threshold, bool subtract_one, float* out);
// The shared form of two subbands a and b: the mean p is the sum over the
// nine positions, in the same order, of |a| + |b|, times 1/18; both outputs
// 0 when p < threshold, else a / p and b / p.
void ThresholdedPairRow(const float* const a[3], const float* const b[3],
                        int32_t first, int32_t last, float threshold,
                        float* out_a, float* out_b);
// Offset: column sums (m0 + m1) + m2 of the three rows, window sums
// (left + centre) + right, denominator d = sum * scale + offset as one fused
// multiply-add; out_a[c] = a[c] / d, and out_b[c] = b[c] / d when b is not
// null. The rows' values are used as magnitudes as they are, or their
// absolute values with `take_magnitude`.
void OffsetRow(const float* const rows[3], bool take_magnitude, const float* a,
               const float* b, int32_t first, int32_t last, float scale,
               float offset, float* out_a, float* out_b);
// sum[c] = |a[c]| + |b[c]| over [first, last].
void PairMagnitudeRow(const float* a, const float* b, int32_t first,
                      int32_t last, float* sum);

// Whether the vector forms below may run on this processor: on x86-64 when
// it has AVX2 and FMA, always on 64-bit ARM, never elsewhere.
bool HasVectorKernels();

// The same kernels, several outputs at a time; call only when
// HasVectorKernels() is true.
void VerticalPassRowVector(const float* p0, const float* p1, const float* p2,
                           const float* p3, int32_t first, int32_t last,
                           float* low, float* high);
void HorizontalPassRowVector(int decimation, int step, const float* source,
                             int32_t first, int32_t last, float* low,
                             float* high);

void ThresholdedRowVector(const float* const rows[3], int32_t first,
                          int32_t last, float threshold, bool subtract_one,
                          float* out);
void ThresholdedPairRowVector(const float* const a[3], const float* const b[3],
                              int32_t first, int32_t last, float threshold,
                              float* out_a, float* out_b);
void OffsetRowVector(const float* const rows[3], bool take_magnitude,
                     const float* a, const float* b, int32_t first,
                     int32_t last, float scale, float offset, float* out_a,
                     float* out_b);
void PairMagnitudeRowVector(const float* a, const float* b, int32_t first,
                            int32_t last, float* sum);

}  // namespace wavelet_kernels
}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_KERNELS_H_
