// The frequency-domain routines of the window registration: a 2-D Hamming
// window and high-pass filter, forward and inverse 2-D transforms of float
// matrices, complex products, magnitudes and quotients of spectra, the
// quadrant swap that centres a spectrum, the log-polar sampling grid and the
// peak of a correlation surface.
//
// A spectrum is a list of either two matrices [real, imaginary] or one
// [magnitude]; copies share the matrices. Every matrix made here is indexed
// from 0 with a stride equal to its width. The element-wise routines walk
// their inputs as one contiguous run from each one's first element, so they
// REQUIRE contiguous matrices of equal size; the transforms REQUIRE square
// matrices whose side is a power of two. No state; callable from any thread.
//
// The element-wise loops run through SpectrumKernels: a plain reference, a
// four-lane form and, on x86-64 with AVX2, an eight-lane form, all giving
// the reference's bits.
#ifndef CORE_VISUAL_TRACKER_SPECTRAL_KERNELS_H_
#define CORE_VISUAL_TRACKER_SPECTRAL_KERNELS_H_

#include <cstdint>
#include <vector>

#include "core/types/array_list.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

typedef ArrayList<Matrix<float>> Spectrum;

// n x n, n = width (the height is not read): out(r, c) = w[r] w[c] with
// w[i] = 0.54 - 0.46 cos(2πi / (n - 1)).
Matrix<float> hamming_window_2d(int32_t width, int32_t height);

// width x height: (1 - X) ⊙ (2 - X) with X(r, c) = v[r] u[c], v and u cosines
// running from -π/2 to π/2: 0 at the centre, 2 at the border.
Matrix<float> high_pass_filter_2d(int32_t width, int32_t height);

// The unscaled forward transform of a real matrix: [real, imaginary], or
// [magnitude] when magnitude_only.
Spectrum forward_fft_2d(const Matrix<float>& m, bool magnitude_only);

// The inverse of [real, imaginary], scaled by 1 / (W H) on top of the plan's
// own 1 / N² (only the position of its peak matters to the registration).
Spectrum inverse_fft_2d(const Spectrum& spectrum);

// inverse_fft_2d into the spectrum's own matrices (and so into every copy
// sharing them), for callers that no longer need the input.
void inverse_fft_2d_in_place(const Spectrum& spectrum);

// a·b, or a·conj(b) when conjugate_b.
Spectrum multiply_spectra(const Spectrum& a, const Spectrum& b,
                          bool conjugate_b);

// out(k) = sqrtf(fmaf(re, re, im·im)) for the elements of re.
void complex_magnitude(const Matrix<float>& re, const Matrix<float>& im,
                       const Matrix<float>& out);

// a(k) / b(k), unguarded: a zero in b gives an infinity or a NaN, which the
// peak search then passes over.
Matrix<float> divide_elementwise(const Matrix<float>& a, const Matrix<float>& b);

// Swaps the quadrants (0, 0) <-> (W/2, H/2) and (W/2, 0) <-> (0, H/2), in
// place, moving the zero frequency to the centre. REQUIRES: m indexed from 0.
void fft_shift(const Matrix<float>& m);

// The sampling maps of a log-polar resampling of a width x height spectrum
// about (width / 2, height / 2): n_angles rows over half a turn and n_radii
// columns with radius + 1 growing by *base per column.
void log_polar_grid(int32_t width, int32_t height, int32_t n_angles,
                    int32_t n_radii, float* base, Matrix<float>* x_map,
                    Matrix<float>* y_map);

// n values start + i step, step = (end - start) / (n - 1) with the end
// included, else / n. One value with the end included is `start`.
SharedArray<float> linear_space(int32_t n, bool include_end, float start,
                                float end);

// Column and row of the largest element, the last of equal ones in row
// order; a NaN never becomes the peak.
struct Peak {
  int32_t x = 0;
  int32_t y = 0;
};
Peak find_peak(const Matrix<float>& m);

struct SpectrumKernels {
  // "Reference", "Lanes4", "Avx2".
  const char* name;
  // out[k] = sqrtf(fmaf(re[k], re[k], im[k] * im[k])).
  void (*magnitude)(const float* re, const float* im, int32_t count,
                    float* out);
  // The product a·b (conjugate false) or a·conj(b) (true).
  void (*multiply)(const float* ar, const float* ai, const float* br,
                   const float* bi, int32_t count, bool conjugate_b,
                   float* re, float* im);
  // out[k] = a[k] / b[k].
  void (*divide)(const float* a, const float* b, int32_t count, float* out);
};

const SpectrumKernels& SpectrumKernelsReference();
const SpectrumKernels& SpectrumKernelsLanes4();
#if defined(__x86_64__)
// Eight lanes; call only where CpuHasAvx2Fma().
const SpectrumKernels& SpectrumKernelsAvx2();
#endif
// Every form this processor can run, the reference first.
std::vector<const SpectrumKernels*> SpectrumKernelsRunnableHere();
// The fastest of them, chosen once.
const SpectrumKernels& SpectrumKernelsForThisCpu();

}  // namespace velmorra

#endif  // CORE_VISUAL_TRACKER_SPECTRAL_KERNELS_H_
