// The scalar reference of the row transforms, in its own file so that only
// programs that call it or list the forms (the tests) link its code.
#include <vector>

#include "core/image_transformation/fourier/fft_row.h"
#include "core/image_transformation/fourier/split_radix.h"

namespace velmorra {

const FftRowKernels& FftRowKernelsReference() {
  static const FftRowKernels kernels = {
      "Reference", fourier_internal::ForwardAnyLength<false>,
      fourier_internal::InverseAnyLength<false>};
  return kernels;
}

std::vector<const FftRowKernels*> FftRowKernelsRunnableHere() {
  return {&FftRowKernelsReference(), &FftRowKernelsLanes4()};
}

}  // namespace velmorra
