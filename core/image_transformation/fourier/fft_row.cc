/*
 * The forward and inverse row transforms pass their arguments straight to the four-lane
 * instantiation of the split-radix code, and the kernel table offers the same two functions
 * through pointers.
 */
#include "core/image_transformation/fourier/fft_row.h"

#include "core/image_transformation/fourier/split_radix.h"

namespace velmorra {

void ForwardFftRow(const float* in_re, const float* in_im, int32_t n,
                   float* out_re, float* out_im) {
  fourier_internal::ForwardAnyLength<true>(in_re, in_im, n, out_re, out_im);
}

bool InverseFftRow(const float* in_re, const float* in_im, int32_t n,
                   float* out_re, float* out_im) {
  return fourier_internal::InverseAnyLength<true>(in_re, in_im, n, out_re,
                                                  out_im);
}

const FftRowKernels& FftRowKernelsLanes4() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const FftRowKernels kernels = {"Lanes4", ForwardFftRow,
                                        InverseFftRow};
  return kernels;
}

const FftRowKernels& FftRowKernelsForThisCpu() { return FftRowKernelsLanes4(); }

}  // namespace velmorra
