/*
 * Supplies the steps of registration in the frequency domain: a window and a filter to weight the
 * data, the transforms, products and quotients of spectra, the quadrant swap, the log-polar
 * sampling maps and the search for the peak. A full Spectrum keeps its real plane at 0 and its
 * imaginary plane at 1; a magnitude-only one has a single plane and cannot be inverted or
 * multiplied. The element-wise loops run through one kernel table, chosen on first use, and read
 * each operand as a single contiguous run, so those matrices need a stride equal to their width.
 */
#include "core/visual_tracker/spectral_kernels.h"

#include <algorithm>
#include <cmath>

#include "core/general/cpu_features.h"
#include "core/image_transformation/fourier/fourier_transform.h"
#include "core/simd/lanes4.h"
#include "core/visual_tracker/registration_kernels.h"

namespace velmorra {

namespace {

// Negative sizes become 0, so a caller's bad size gives an empty matrix.
Matrix<float> NewMatrix(int32_t width, int32_t height) {
  return Matrix<float>(Rect{0, 0, std::max(width, 0), std::max(height, 0)});
}

// A matrix may be a view with its own first row and column, so data() need not point at its first
// element.
const float* First(const Matrix<float>& m) {
  return m.row(m.row_first()) + m.col_first();
}

// log2 of the larger side as the plan's order. The product rounds below the
// integer for exact powers of two, giving one order less than the side; the
// plans up to 2048 take the row length from the block, so that is harmless.
FourierTransform PlanFor(const Matrix<float>& m) {
  // The floor of 1 keeps an empty matrix away from log10(0), which is minus infinity and cannot be
  // converted to an integer. A side of 100 gives 2 x 3.32 = 6.64, hence order 6.
  const int32_t side = std::max(std::max(m.width(), m.height()), 1);
  const double order = std::floor(std::log10(static_cast<double>(side)) *
                                  3.3219279368523034);
  return FourierTransform(static_cast<int32_t>(order));
}

// The imaginary square is rounded first and the real square joins it in one fused step. The lane
// form fuses the same operand; swapping the two could change the last bit.
void MagnitudeReference(const float* re, const float* im, int32_t count,
                        float* out) {
  for (int32_t k = 0; k < count; ++k) {
    out[k] = std::sqrt(std::fmaf(re[k], re[k], im[k] * im[k]));
  }
}

// Computes a·b, or a times the conjugate of b. For a = 1 + 2i and b = 3 + 4i these are -5 + 10i
// and 11 + 2i. The real part is written before the imaginary part is computed, so the outputs must
// not share storage with the inputs.
void MultiplyReference(const float* ar, const float* ai, const float* br,
                       const float* bi, int32_t count, bool conjugate_b,
                       float* re, float* im) {
  for (int32_t k = 0; k < count; ++k) {
    if (conjugate_b) {
      re[k] = bi[k] * ai[k] + ar[k] * br[k];
      im[k] = br[k] * ai[k] - bi[k] * ar[k];
    } else {
      re[k] = br[k] * ar[k] - bi[k] * ai[k];
      im[k] = bi[k] * ar[k] + ai[k] * br[k];
    }
  }
}

// A zero divisor is not tested: it gives an infinity, or NaN for 0 / 0.
void DivideReference(const float* a, const float* b, int32_t count,
                     float* out) {
  for (int32_t k = 0; k < count; ++k) out[k] = a[k] / b[k];
}

void MagnitudeLanes4(const float* re, const float* im, int32_t count,
                     float* out) {
  // Ten elements make two groups of four and leave two for the reference loop; fewer than four go
  // to it entirely.
  const int32_t whole = count - count % 4;
  for (int32_t k = 0; k < whole; k += 4) {
    const simd::Lanes4 r = simd::Load4(re + k);
    const simd::Lanes4 i = simd::Load4(im + k);
    const simd::Lanes4 sum = simd::FusedMultiplyAdd(r, r, i * i);
    // Square roots are correctly rounded, so lane by lane equals the scalar.
    const simd::Lanes4 root = {std::sqrt(sum[0]), std::sqrt(sum[1]),
                               std::sqrt(sum[2]), std::sqrt(sum[3])};
    simd::Store4(out + k, root);
  }
  MagnitudeReference(re + whole, im + whole, count - whole, out + whole);
}

void MultiplyLanes4(const float* ar, const float* ai, const float* br,
                    const float* bi, int32_t count, bool conjugate_b,
                    float* re, float* im) {
  const int32_t whole = count - count % 4;
  for (int32_t k = 0; k < whole; k += 4) {
    const simd::Lanes4 a_re = simd::Load4(ar + k);
    const simd::Lanes4 a_im = simd::Load4(ai + k);
    const simd::Lanes4 b_re = simd::Load4(br + k);
    const simd::Lanes4 b_im = simd::Load4(bi + k);
    if (conjugate_b) {
      simd::Store4(re + k, b_im * a_im + a_re * b_re);
      simd::Store4(im + k, b_re * a_im - b_im * a_re);
    } else {
      simd::Store4(re + k, b_re * a_re - b_im * a_im);
      simd::Store4(im + k, b_im * a_re + a_im * b_re);
    }
  }
  MultiplyReference(ar + whole, ai + whole, br + whole, bi + whole,
                    count - whole, conjugate_b, re + whole, im + whole);
}

void DivideLanes4(const float* a, const float* b, int32_t count, float* out) {
  const int32_t whole = count - count % 4;
  for (int32_t k = 0; k < whole; k += 4) {
    simd::Store4(out + k, simd::Load4(a + k) / simd::Load4(b + k));
  }
  DivideReference(a + whole, b + whole, count - whole, out + whole);
}

const SpectrumKernels kReference = {"Reference", MagnitudeReference,
                                    MultiplyReference, DivideReference};
const SpectrumKernels kLanes4 = {"Lanes4", MagnitudeLanes4, MultiplyLanes4,
                                 DivideLanes4};

// Exchanges two equal quadrants through a temporary copy.
void SwapRegions(const Matrix<float>& m, int32_t x0, int32_t y0, int32_t x1,
                 int32_t y1, int32_t width, int32_t height) {
  // The copy is needed because views share m's storage, and the first paste overwrites this
  // quadrant. The two quadrants must not overlap.
  const Matrix<float> first =
      Matrix<float>::Clone(region_view(m, x0, y0, width, height));
  paste_region(region_view(m, x1, y1, width, height), x0, y0, m);
  paste_region(first, x1, y1, m);
}

}  // namespace

// Gives a square of side `width`, the outer product of one row of weights with itself. For n = 5
// the step is a quarter turn and the weights are 0.08, 0.54, 1, 0.54, 0.08, so a corner holds
// 0.0064.
Matrix<float> hamming_window_2d(int32_t width, int32_t /*height*/) {
  const int32_t n = std::max(width, 0);
  float step = 2.0f / static_cast<float>(n - 1);
  step = static_cast<float>(static_cast<double>(step) * M_PI);
  std::vector<float> w(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    // The first weight takes cos 0 = 1 exactly, also for n = 1, where the
    // step is infinite.
    const float cosine = i == 0 ? 1.0f : std::cos(step * static_cast<float>(i));
    w[i] = 0.54f - 0.46f * cosine;
  }
  Matrix<float> out = NewMatrix(n, n);
  for (int32_t r = 0; r < n; ++r) {
    for (int32_t c = 0; c < n; ++c) out(r, c) = w[r] * w[c];
  }
  return out;
}

Matrix<float> high_pass_filter_2d(int32_t width, int32_t height) {
  // Shifting the cosine by a quarter turn makes it half a sine wave: near 0 at both ends and 1 in
  // the middle.
  auto run = [](int32_t n) {
    std::vector<float> v(static_cast<size_t>(std::max(n, 0)));
    const float step = 3.1415927f / static_cast<float>(n - 1);
    for (int32_t i = 0; i < n; ++i) {
      v[i] = std::cos(static_cast<float>(i) * step - 1.5707964f);
    }
    return v;
  };
  const std::vector<float> v = run(height);
  const std::vector<float> u = run(width);
  Matrix<float> out = NewMatrix(width, height);
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      const float x = v[r] * u[c];
      // The factor is about 2 at the border, where x is 0, and falls to 0 where x reaches 1 in the
      // middle; x = 0.5 gives 0.75. It therefore suits a spectrum whose zero frequency has been
      // moved to the centre.
      out(r, c) = (1.0f - x) * (2.0f - x);
    }
  }
  return out;
}

Spectrum forward_fft_2d(const Matrix<float>& m, bool magnitude_only) {
  const FourierTransform plan = PlanFor(m);
  // The transform works in place, so it runs on a copy and m keeps its values. The input is real,
  // hence the imaginary plane of zeros.
  const Matrix<float> re = Matrix<float>::Clone(m);
  Matrix<float> im(re.rect());
  std::fill(im.data(), im.data() + im.capacity(), 0.0f);
  if (!re.empty()) plan.Transform2D(re, im);
  Spectrum result;
  if (magnitude_only) {
    Matrix<float> magnitude = NewMatrix(re.width(), re.height());
    complex_magnitude(re, im, magnitude);
    result.PushBack(magnitude);
  } else {
    result.PushBack(re);
    result.PushBack(im);
  }
  return result;
}

// Both planes are cloned first because the in-place inverse overwrites what it is given.
Spectrum inverse_fft_2d(const Spectrum& spectrum) {
  Spectrum result;
  result.PushBack(Matrix<float>::Clone(spectrum[0]));
  result.PushBack(Matrix<float>::Clone(spectrum[1]));
  inverse_fft_2d_in_place(result);
  return result;
}

// Overwrites the planes of `spectrum` although the reference is const: a const Matrix still hands
// out writable rows.
void inverse_fft_2d_in_place(const Spectrum& spectrum) {
  const Matrix<float>& re = spectrum[0];
  const Matrix<float>& im = spectrum[1];
  const FourierTransform plan = PlanFor(re);
  if (re.empty()) return;
  plan.ScaledTransform2D(re, im);
  // An inverse discrete transform needs this factor to undo an unscaled forward one; for 8 x 4 it
  // is 1/32.
  const float scale = 1.0f / static_cast<float>(re.width() * re.height());
  for (int32_t r = re.row_first(); r <= re.row_last(); ++r) {
    float* row_re = re.row(r) + re.col_first();
    float* row_im = im.row(r) + im.col_first();
    for (int32_t c = 0; c < re.width(); ++c) {
      row_re[c] *= scale;
      row_im[c] *= scale;
    }
  }
}

// The size is taken from a's real plane, and the other three planes must match it. The product
// goes to new matrices, so the kernel's outputs cannot overlap its inputs.
Spectrum multiply_spectra(const Spectrum& a, const Spectrum& b,
                          bool conjugate_b) {
  const int32_t width = a[0].width();
  const int32_t height = a[0].height();
  Matrix<float> re = NewMatrix(width, height);
  Matrix<float> im = NewMatrix(width, height);
  if (width > 0 && height > 0) {
    SpectrumKernelsForThisCpu().multiply(First(a[0]), First(a[1]), First(b[0]),
                                         First(b[1]), width * height,
                                         conjugate_b, re.data(), im.data());
  }
  Spectrum result;
  result.PushBack(re);
  result.PushBack(im);
  return result;
}

// The caller provides `out` with the size of `re`; it is written through the const reference.
void complex_magnitude(const Matrix<float>& re, const Matrix<float>& im,
                       const Matrix<float>& out) {
  if (re.empty()) return;
  SpectrumKernelsForThisCpu().magnitude(First(re), First(im),
                                        re.width() * re.height(),
                                        const_cast<float*>(First(out)));
}

Matrix<float> divide_elementwise(const Matrix<float>& a,
                                 const Matrix<float>& b) {
  Matrix<float> out = NewMatrix(a.width(), a.height());
  if (!a.empty()) {
    SpectrumKernelsForThisCpu().divide(First(a), First(b),
                                       a.width() * a.height(), out.data());
  }
  return out;
}

// Swaps the quadrants diagonally, so in an 8 x 8 matrix element (0, 0) goes to (4, 4); a second
// call restores the matrix. Quadrants are addressed from 0, so m's own indexes must start there. A
// side below 2 leaves m as it is.
void fft_shift(const Matrix<float>& m) {
  const int32_t hw = m.width() / 2;
  const int32_t hh = m.height() / 2;
  if (hw == 0 || hh == 0) return;
  SwapRegions(m, 0, 0, hw, hh, hw, hh);
  SwapRegions(m, hw, 0, 0, hh, hw, hh);
}

// Rows of the maps are angles and columns are radii base^c - 1, so column 0 is the centre and
// base^n_radii is the distance to the far corner. For 8 x 6 the centre is (4, 3) and the radius 5;
// two radii give base 2.236 and radii 0 and 1.236. A shift of k columns stands for a scale of
// roughly base^k.
void log_polar_grid(int32_t width, int32_t height, int32_t n_angles,
                    int32_t n_radii, float* base, Matrix<float>* x_map,
                    Matrix<float>* y_map) {
  // The half turn leaves out its end, since pi lies on the same line through the centre as 0. The
  // magnitudes of a real image's spectrum repeat after half a turn.
  const SharedArray<float> theta =
      linear_space(n_angles, false, 0.0f, 3.1415927f);
  const int32_t cx = width / 2;
  const int32_t cy = height / 2;
  const float dx = static_cast<float>(width - cx);
  const float dy = static_cast<float>(height - cy);
  const float radius = std::sqrt(dx * dx + dy * dy);
  *base = std::pow(10.0f, std::log10(radius) / static_cast<float>(n_radii));
  *x_map = NewMatrix(n_radii, n_angles);
  *y_map = NewMatrix(n_radii, n_angles);
  std::vector<float> rho(static_cast<size_t>(std::max(n_radii, 0)));
  for (int32_t c = 0; c < n_radii; ++c) {
    rho[c] = std::pow(*base, static_cast<float>(c)) - 1.0f;
  }
  for (int32_t r = 0; r < n_angles; ++r) {
    // The negated angle makes growing angles turn towards smaller y: at a quarter turn the point
    // is (cx, cy - rho).
    const float cos_t = std::cos(-theta[r]);
    const float sin_t = std::sin(-theta[r]);
    for (int32_t c = 0; c < n_radii; ++c) {
      (*x_map)(r, c) = rho[c] * cos_t + static_cast<float>(cx);
      (*y_map)(r, c) = rho[c] * sin_t + static_cast<float>(cy);
    }
  }
}

// Four values from 0 to 1 are 0, 1/3, 2/3, 1 with the end included and 0, 0.25, 0.5, 0.75 without
// it.
SharedArray<float> linear_space(int32_t n, bool include_end, float start,
                                float end) {
  if (n <= 0) return SharedArray<float>();
  SharedArray<float> values(static_cast<uint64_t>(n));
  // One value with the end included would divide by zero and make
  // 0 × infinity of the first value; it is the start.
  const float step =
      include_end ? (n > 1 ? (end - start) / static_cast<float>(n - 1) : 0.0f)
                  : (end - start) / static_cast<float>(n);
  for (int32_t i = 0; i < n; ++i) {
    // Each value comes from its index and not from its predecessor, so rounding errors do not
    // build up.
    values[i] = std::fmaf(static_cast<float>(i), step, start);
  }
  return values;
}

// The position counts from the matrix's first element, whatever its own indexes. An empty matrix
// gives a default Peak.
Peak find_peak(const Matrix<float>& m) {
  Peak peak;
  if (m.empty()) return peak;
  float best = m(m.row_first(), m.col_first());
  for (int32_t r = 0; r < m.height(); ++r) {
    const float* row = m.row(m.row_first() + r) + m.col_first();
    for (int32_t c = 0; c < m.width(); ++c) {
      // Ties go to the last element in row order, so a constant matrix gives its far corner.
      if (row[c] >= best) {
        best = row[c];
        peak.x = c;
        peak.y = r;
      }
    }
  }
  return peak;
}

const SpectrumKernels& SpectrumKernelsReference() { return kReference; }
const SpectrumKernels& SpectrumKernelsLanes4() { return kLanes4; }
std::vector<const SpectrumKernels*> SpectrumKernelsRunnableHere() {
  std::vector<const SpectrumKernels*> forms = {&kReference, &kLanes4};
#if defined(__x86_64__)
  if (CpuHasAvx2Fma()) forms.push_back(&SpectrumKernelsAvx2());
#endif
  return forms;
}
const SpectrumKernels& SpectrumKernelsForThisCpu() {
  // The static local is set on the first call, even with several threads calling, so the processor
  // is asked once and later calls return the same table. The AVX2 form must stay behind its test,
  // as its instructions would fault on a processor without them.
  static const SpectrumKernels& kernels = []() -> const SpectrumKernels& {
#if defined(__x86_64__)
    if (CpuHasAvx2Fma()) return SpectrumKernelsAvx2();
#endif
    // The magnitudes need fused multiply-adds, single instructions in four
    // lanes only on 64-bit ARM; elsewhere the plain loops are faster.
    if (simd::kLanes4HaveFusedMultiplyAdd) return kLanes4;
    return kReference;
  }();
  return kernels;
}

}  // namespace velmorra
