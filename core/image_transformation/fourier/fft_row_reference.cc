// The scalar reference of the row transforms, in its own file so that only
// programs that call it or list the forms (the tests) link its code.
#include "core/image_transformation/fourier/fft_row.h"
#include "core/image_transformation/fourier/split_radix.h"

namespace velmorra {

void ForwardFftRowReference(const float* in_re, const float* in_im, int32_t n,
                            float* out_re, float* out_im) {
  fourier_internal::Run(fourier_internal::ForwardRoutine<false>(n), in_re,
                        in_im, out_re, out_im);
}

bool InverseFftRowReference(const float* in_re, const float* in_im, int32_t n,
                            float* out_re, float* out_im) {
  return fourier_internal::Run(fourier_internal::InverseRoutine<false>(n),
                               in_re, in_im, out_re, out_im);
}

namespace {

const FftRowKernels kReference = {"Reference", ForwardFftRowReference,
                                  InverseFftRowReference};

}  // namespace

const FftRowKernels& FftRowKernelsReference() { return kReference; }

std::vector<const FftRowKernels*> FftRowKernelsRunnableHere() {
  return {&kReference, &FftRowKernelsLanes4()};
}

}  // namespace velmorra
