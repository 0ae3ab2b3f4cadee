// Row kernels of the four-tap wavelet passes, in a plain form and, on
// x86-64 processors with AVX2 and FMA, an eight-lane form. Both forms do the
// same operations in the same order on every sample (one fused
// multiply-add per tap pair, then one addition and one subtraction), so they
// give the same bits; the transform picks the fast form once per process.
//
// Pointers are indexed by absolute position, like Matrix::row: the caller
// guarantees that every tap of every output in [first, last] lies inside
// the memory it passed, and that outputs do not overlap inputs. Pure
// functions, callable from any thread.
#ifndef CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_KERNELS_H_
#define CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_KERNELS_H_

#include <cstdint>

namespace velmorra {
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

// Whether the eight-lane forms below may run on this processor (always
// false off x86-64).
bool HasVectorKernels();

// The same passes, eight outputs at a time; call only when
// HasVectorKernels() is true.
void VerticalPassRowAvx2(const float* p0, const float* p1, const float* p2,
                         const float* p3, int32_t first, int32_t last,
                         float* low, float* high);
void HorizontalPassRowAvx2(int decimation, int step, const float* source,
                           int32_t first, int32_t last, float* low,
                           float* high);

}  // namespace wavelet_kernels
}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_KERNELS_H_
