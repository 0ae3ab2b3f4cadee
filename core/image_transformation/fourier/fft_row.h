// One-dimensional complex Fourier transforms of the lengths 2, 4, ..., 2048
// on split real and imaginary float arrays.
//
// Each length has its own conjugate-pair split-radix routine: the input is
// copied into a scratch buffer on the routine's own stack frame (at most
// 2048 complex values, 16 KB, held as a real and an imaginary half),
// transformed there and copied out, so the output arrays may be the input
// arrays. Every twiddle factor and the
// output order come from the constant tables of fft_tables.h: a call
// computes no sine or cosine, allocates nothing and keeps no state, so any
// number of threads may transform different arrays at the same time.
//
// The caller passes arrays of n elements each; nothing is checked beyond n.
#ifndef CORE_IMAGE_TRANSFORMATION_FOURIER_FFT_ROW_H_
#define CORE_IMAGE_TRANSFORMATION_FOURIER_FFT_ROW_H_

#include <cstdint>
#include <vector>

namespace velmorra {

// out[k] = Σ_j in[j] · e^(−2πi·jk/n), k = 0 .. n − 1, in natural order and
// not scaled, for n one of 2, 4, ..., 2048. Any other n writes nothing.
void ForwardFftRow(const float* in_re, const float* in_im, int32_t n,
                   float* out_re, float* out_im);

// out[k] = (1/n) · Σ_j in[j] · e^(+2πi·jk/n) for n one of 2, 4, ..., 2048,
// and true. Any other n writes nothing and returns false.
bool InverseFftRow(const float* in_re, const float* in_im, int32_t n,
                   float* out_re, float* out_im);

// The forms of the row transforms. The reference runs every split-radix
// step as a plain scalar loop; the four-lane form (ForwardFftRow and
// InverseFftRow) runs the steps of sections of 32 and more four butterflies
// at a time with the same operations in the same order (split_radix.h), so
// both give the same bits.
struct FftRowKernels {
  // "Reference", "Lanes4".
  const char* name;
  void (*forward)(const float* in_re, const float* in_im, int32_t n,
                  float* out_re, float* out_im);
  bool (*inverse)(const float* in_re, const float* in_im, int32_t n,
                  float* out_re, float* out_im);
};

const FftRowKernels& FftRowKernelsReference();
const FftRowKernels& FftRowKernelsLanes4();

// Every form, the reference first: the four lanes run on every processor.
std::vector<const FftRowKernels*> FftRowKernelsRunnableHere();

// The four-lane form, on every processor (the compiler's generic vectors
// are SSE on x86-64 and NEON on 64-bit ARM); there is no wider form yet.
const FftRowKernels& FftRowKernelsForThisCpu();

}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_FOURIER_FFT_ROW_H_
