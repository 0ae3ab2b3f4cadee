#include "core/image_transformation/fourier/fft_row.h"

#include "core/image_transformation/fourier/split_radix.h"

namespace velmorra {

void ForwardFftRowLanes4(const float* in_re, const float* in_im, int32_t n,
                   float* out_re, float* out_im) {
  fourier_internal::Run(fourier_internal::ForwardRoutine<true>(n), in_re,
                        in_im, out_re, out_im);
}

bool InverseFftRowLanes4(const float* in_re, const float* in_im, int32_t n,
                   float* out_re, float* out_im) {
  return fourier_internal::Run(fourier_internal::InverseRoutine<true>(n),
                               in_re, in_im, out_re, out_im);
}

void ForwardFftRow(const float* in_re, const float* in_im, int32_t n,
                   float* out_re, float* out_im) {
  ForwardFftRowLanes4(in_re, in_im, n, out_re, out_im);
}

bool InverseFftRow(const float* in_re, const float* in_im, int32_t n,
                   float* out_re, float* out_im) {
  return InverseFftRowLanes4(in_re, in_im, n, out_re, out_im);
}

namespace {

const FftRowKernels kLanes4 = {"Lanes4", ForwardFftRowLanes4,
                               InverseFftRowLanes4};

}  // namespace

const FftRowKernels& FftRowKernelsLanes4() { return kLanes4; }

const FftRowKernels& FftRowKernelsForThisCpu() { return kLanes4; }

}  // namespace velmorra
