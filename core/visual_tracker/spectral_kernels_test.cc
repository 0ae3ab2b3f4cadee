/*
 * Checks the frequency-domain routines against values worked out by hand, FFTW's transform of the
 * same random matrices, and the reference kernels. Fixed generator seeds make a failure
 * repeatable. Tolerances are used where two ways of computing a value round differently; exact
 * equality is used where both sides perform the same float operations, so merely reordering or
 * fusing operations in a kernel can fail a test.
 */
#include "core/visual_tracker/spectral_kernels.h"

#include <fftw3.h>

#include <cmath>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

// Fills the storage in linear order from the caller's generator, so successive calls with one
// generator give different matrices and the order of the calls matters.
Matrix<float> RandomMatrix(int32_t width, int32_t height, std::mt19937* random) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Matrix<float> m(Rect{0, 0, width, height});
  for (uint64_t k = 0; k < m.capacity(); ++k) m.data()[k] = unit(*random);
  return m;
}

Matrix<float> Filled(int32_t width, int32_t height, float value) {
  Matrix<float> m(Rect{0, 0, width, height});
  std::fill(m.data(), m.data() + m.capacity(), value);
  return m;
}

TEST(WeightingTables, HammingAndHighPassValues) {
  // The height of 99 must have no effect: the result is still 4 x 4.
  const Matrix<float> hamming = hamming_window_2d(4, 99);
  ASSERT_EQ(hamming.rect(), (Rect{0, 0, 4, 4}));
  // The quotient is rounded to float before π multiplies it in double, and the product is rounded
  // again. The exact comparisons below depend on this order.
  const float step = static_cast<float>(static_cast<double>(2.0f / 3.0f) * M_PI);
  const float w[4] = {0.54f - 0.46f, 0.54f - 0.46f * std::cos(step),
                      0.54f - 0.46f * std::cos(2.0f * step),
                      0.54f - 0.46f * std::cos(3.0f * step)};
  EXPECT_NEAR(w[0], 0.08f, 1e-6f);
  EXPECT_NEAR(w[1], 0.77f, 1e-6f);
  for (int32_t r = 0; r < 4; ++r) {
    for (int32_t c = 0; c < 4; ++c) {
      EXPECT_EQ(hamming(r, c), w[r] * w[c]) << r << ", " << c;
    }
  }
  // With a width of 1 the formula's n - 1 is 0, yet the single element must be w[0] squared, about
  // 0.0064, and not a NaN.
  EXPECT_EQ(hamming_window_2d(1, 1)(0, 0), w[0] * w[0]);

  const Matrix<float> high_pass = high_pass_filter_2d(4, 4);
  ASSERT_EQ(high_pass.rect(), (Rect{0, 0, 4, 4}));
  for (int32_t r = 0; r < 4; ++r) {
    for (int32_t c = 0; c < 4; ++c) {
      // Four samples from -π/2 to π/2 have cosines 0, 0.866, 0.866, 0. In the middle X = 0.75,
      // giving 0.25 * 1.25 = 0.3125; elsewhere X = 0, giving 1 * 2 = 2.
      const bool centre = (r == 1 || r == 2) && (c == 1 || c == 2);
      if (centre) {
        EXPECT_NEAR(high_pass(r, c), 0.3125f, 1e-5f) << r << ", " << c;
      } else {
        EXPECT_NEAR(high_pass(r, c), 2.0f, 1e-5f) << r << ", " << c;
      }
    }
  }
}

// FFTW's forward transform of a real row-major side x side matrix.
void FftwForward(const Matrix<float>& m, std::vector<double>* re,
                 std::vector<double>* im) {
  const int32_t side = m.width();
  const size_t count = static_cast<size_t>(side) * side;
  fftwf_complex* buffer = fftwf_alloc_complex(count);
  fftwf_plan plan = fftwf_plan_dft_2d(side, side, buffer, buffer,
                                      FFTW_FORWARD, FFTW_ESTIMATE);
  // The input is written after planning, because FFTW may overwrite the arrays while planning
  // under flags such as FFTW_MEASURE.
  for (size_t k = 0; k < count; ++k) {
    buffer[k][0] = m.data()[k];
    buffer[k][1] = 0.0f;
  }
  fftwf_execute(plan);
  re->resize(count);
  im->resize(count);
  for (size_t k = 0; k < count; ++k) {
    (*re)[k] = buffer[k][0];
    (*im)[k] = buffer[k][1];
  }
  fftwf_destroy_plan(plan);
  fftwf_free(buffer);
}

TEST(ForwardFft2D, AgreesWithFftwForEverySide) {
  std::mt19937 random(23);
  for (int32_t side = 4; side <= 64; side *= 2) {
    SCOPED_TRACE(side);
    const Matrix<float> m = RandomMatrix(side, side, &random);
    std::vector<double> re, im;
    FftwForward(m, &re, &im);
    const Spectrum complex = forward_fft_2d(m, false);
    const Spectrum magnitude = forward_fft_2d(m, true);
    ASSERT_EQ(complex.size(), 2);
    ASSERT_EQ(magnitude.size(), 1);
    ASSERT_EQ(complex[0].rect(), m.rect());
    // The errors are summed over the whole spectrum and divided by its summed magnitude, so a bin
    // that is nearly zero cannot fail the test through its own large relative error.
    double error = 0.0, norm = 0.0, magnitude_error = 0.0;
    for (size_t k = 0; k < re.size(); ++k) {
      error += std::hypot(complex[0].data()[k] - re[k],
                          complex[1].data()[k] - im[k]);
      norm += std::hypot(re[k], im[k]);
      magnitude_error +=
          std::fabs(magnitude[0].data()[k] - std::hypot(re[k], im[k]));
    }
    EXPECT_LT(error / norm, 1e-6);
    EXPECT_LT(magnitude_error / norm, 1e-6);
  }
}

TEST(ForwardFft2D, ConstantShiftAndInverse) {
  const int32_t side = 8;
  const Matrix<float> constant = Filled(side, side, 0.25f);
  // The 64 equal elements add up at the zero frequency, 64 * 0.25 = 16, and cancel in every other
  // bin. These values are exact in float, hence the equality below.
  Matrix<float> magnitude = forward_fft_2d(constant, true)[0];
  for (int32_t r = 0; r < side; ++r) {
    for (int32_t c = 0; c < side; ++c) {
      EXPECT_EQ(magnitude(r, c), r == 0 && c == 0 ? 16.0f : 0.0f)
          << r << ", " << c;
    }
  }
  // With a side of 8 the shift swaps (0, 0) with (4, 4), so the 16 lands in the centre and a zero
  // takes its place.
  fft_shift(magnitude);
  EXPECT_EQ(magnitude(side / 2, side / 2), 16.0f);
  EXPECT_EQ(magnitude(0, 0), 0.0f);

  std::mt19937 random(2);
  const Matrix<float> m = RandomMatrix(16, 16, &random);
  // The round trip does not return m itself: the extra 1 / (W H) leaves each element divided by 16
  // * 16 = 256.
  const Spectrum back = inverse_fft_2d(forward_fft_2d(m, false));
  for (uint64_t k = 0; k < m.capacity(); ++k) {
    EXPECT_NEAR(back[0].data()[k], m.data()[k] / 256.0f, 1e-7f) << k;
    EXPECT_NEAR(back[1].data()[k], 0.0f, 1e-7f) << k;
  }
}

TEST(InverseFft2D, InPlaceGivesTheCopyingFormsBitsAlsoOnViews) {
  std::mt19937 random(4);
  const Spectrum spectrum = forward_fft_2d(RandomMatrix(8, 8, &random), false);
  const Spectrum expected = inverse_fft_2d(spectrum);
  // The same spectrum inside larger matrices, as views at (2, 1).
  Spectrum views;
  for (int32_t part = 0; part < 2; ++part) {
    // The parent is 11 wide, so the rows of the 8 x 8 view are not contiguous. A transform that
    // ignored the stride would read and write the random surroundings.
    const Matrix<float> big = RandomMatrix(11, 10, &random);
    Matrix<float> inner;
    inner.RegionView(big, Rect{2, 1, 8, 8});
    for (int32_t r = 0; r < 8; ++r) {
      // A view keeps its parent's coordinates, so its first element is (1, 2) in row, column order
      // and not (0, 0).
      for (int32_t c = 0; c < 8; ++c) inner(1 + r, 2 + c) = spectrum[part](r, c);
    }
    views.PushBack(inner);
  }
  inverse_fft_2d_in_place(views);
  for (int32_t part = 0; part < 2; ++part) {
    for (int32_t r = 0; r < 8; ++r) {
      for (int32_t c = 0; c < 8; ++c) {
        EXPECT_TRUE(testing::SameBits(expected[part](r, c),
                                      views[part](1 + r, 2 + c)))
            << part << ": " << r << ", " << c;
      }
    }
  }
}

TEST(FftShift, SwapsQuadrantsAndLeavesAnOddLastRow) {
  Matrix<float> m(Rect{0, 0, 4, 3});
  for (int32_t k = 0; k < 12; ++k) m.data()[k] = static_cast<float>(k);
  // The 0 at row 0, column 0 changes places with the 6 at row 1, column 2, and the 2 at row 0,
  // column 2 with the 4 at row 1, column 0.
  fft_shift(m);
  // Quadrants are 2 wide and 1 high; row 2 stays.
  const float expected[12] = {6, 7, 4, 5, 2, 3, 0, 1, 8, 9, 10, 11};
  for (int32_t k = 0; k < 12; ++k) EXPECT_EQ(m.data()[k], expected[k]) << k;
}

TEST(SpectrumProducts, ProductsMagnitudesAndUnguardedQuotients) {
  std::mt19937 random(9);
  Spectrum a;
  a.PushBack(RandomMatrix(5, 3, &random));
  a.PushBack(RandomMatrix(5, 3, &random));
  const Spectrum squared = multiply_spectra(a, a, true);
  const Spectrum plain = multiply_spectra(a, a, false);
  for (int32_t k = 0; k < 15; ++k) {
    const float re = a[0].data()[k];
    const float im = a[1].data()[k];
    EXPECT_EQ(squared[0].data()[k], im * im + re * re);
    // Exactly 0, because two equally rounded products are subtracted. Fusing one of them would
    // leave its rounding error behind.
    EXPECT_EQ(squared[1].data()[k], 0.0f);
    EXPECT_EQ(plain[0].data()[k], re * re - im * im);
    EXPECT_EQ(plain[1].data()[k], im * re + im * re);
  }
  Matrix<float> magnitude(Rect{0, 0, 5, 3});
  complex_magnitude(a[0], a[1], magnitude);
  for (int32_t k = 0; k < 15; ++k) {
    const float re = a[0].data()[k];
    const float im = a[1].data()[k];
    // Only re * re is fused while im * im is rounded first, so exchanging the two parts could
    // change the last bit.
    EXPECT_EQ(magnitude.data()[k], std::sqrt(std::fmaf(re, re, im * im)));
  }

  Matrix<float> numerator(Rect{0, 0, 4, 1});
  Matrix<float> denominator(Rect{0, 0, 4, 1});
  const float n[4] = {1.0f, -1.0f, 0.0f, 3.0f};
  const float d[4] = {0.0f, 0.0f, 0.0f, 2.0f};
  std::copy(n, n + 4, numerator.data());
  std::copy(d, d + 4, denominator.data());
  const Matrix<float> q = divide_elementwise(numerator, denominator);
  EXPECT_EQ(q(0, 0), INFINITY);
  EXPECT_EQ(q(0, 1), -INFINITY);
  EXPECT_TRUE(std::isnan(q(0, 2)));
  EXPECT_EQ(q(0, 3), 1.5f);
}

TEST(SpectrumKernels, EveryFormGivesTheReferenceBits) {
  std::mt19937 random(31);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  const SpectrumKernels& reference = SpectrumKernelsReference();
  for (const SpectrumKernels* form : SpectrumKernelsRunnableHere()) {
    SCOPED_TRACE(form->name);
    // The counts cover an empty run, whole groups of four and eight lanes, and every possible
    // remainder after them.
    for (int32_t count = 0; count <= 40; ++count) {
      SCOPED_TRACE(count);
      std::vector<float> in[4];
      for (auto& v : in) {
        // One spare element gives the inputs real storage even when count is 0.
        v.resize(count + 1);
        for (float& x : v) x = value(random);
      }
      // Zeros among the divisors, so the quotients' infinities and NaNs
      // are compared as well.
      if (count > 2) in[3][count / 2] = 0.0f;
      std::vector<float> expected(count), actual(count);
      std::vector<float> expected_im(count), actual_im(count);
      reference.magnitude(in[0].data(), in[1].data(), count, expected.data());
      form->magnitude(in[0].data(), in[1].data(), count, actual.data());
      EXPECT_TRUE(testing::SameBits(expected, actual));
      for (const bool conjugate : {false, true}) {
        reference.multiply(in[0].data(), in[1].data(), in[2].data(),
                           in[3].data(), count, conjugate, expected.data(),
                           expected_im.data());
        form->multiply(in[0].data(), in[1].data(), in[2].data(), in[3].data(),
                       count, conjugate, actual.data(), actual_im.data());
        EXPECT_TRUE(testing::SameBits(expected, actual));
        EXPECT_TRUE(testing::SameBits(expected_im, actual_im));
      }
      reference.divide(in[2].data(), in[3].data(), count, expected.data());
      form->divide(in[2].data(), in[3].data(), count, actual.data());
      // Comparing bits lets matching NaNs pass, which float equality would reject, and tells -0
      // from +0.
      EXPECT_TRUE(testing::SameBits(expected, actual));
    }
  }
}

TEST(LogPolarGrid, SixtyFourSquare) {
  float base = 0.0f;
  Matrix<float> xs, ys;
  log_polar_grid(64, 64, 64, 64, &base, &xs, &ys);
  // The distance from the centre to a corner, sqrt(32² + 32²), about 45.25. Sixty-four steps of
  // the base multiply up to it, which gives the 1.061 below.
  const float radius = std::sqrt(2048.0f);
  EXPECT_EQ(base, std::pow(10.0f, std::log10(radius) / 64.0f));
  EXPECT_NEAR(base, 1.061f, 1e-3f);
  ASSERT_EQ(xs.rect(), (Rect{0, 0, 64, 64}));
  ASSERT_EQ(ys.rect(), (Rect{0, 0, 64, 64}));
  // Column 0 has radius base^0 - 1 = 0, so it samples the centre itself.
  EXPECT_EQ(xs(0, 0), 32.0f);
  EXPECT_EQ(ys(0, 0), 32.0f);
  // Row 0 looks along +x, row 32 along -y (a quarter turn).
  const float rho = std::pow(base, 63.0f) - 1.0f;
  // The last radius is about 41.6, so this sample lies near x = 73.6, beyond the 64 columns. The
  // grid is not clipped to the spectrum.
  EXPECT_NEAR(xs(0, 63), 32.0f + rho, 1e-4f);
  EXPECT_NEAR(ys(0, 63), 32.0f, 1e-4f);
  EXPECT_NEAR(xs(32, 63), 32.0f, 1e-3f);
  EXPECT_NEAR(ys(32, 63), 32.0f - rho, 1e-3f);
}

TEST(LinearSpace, EndsAndEmpty) {
  // The expected values are exact in binary, so whole vectors can be compared for equality. The
  // steps are 1 / 4 = 0.25 without the end and 2 / 4 = 0.5 with it.
  const struct {
    int32_t n;
    bool include_end;
    float start, end;
    std::vector<float> expected;
  } cases[] = {
      {0, false, 0.0f, 1.0f, {}},
      {4, false, 0.0f, 1.0f, {0.0f, 0.25f, 0.5f, 0.75f}},
      {5, true, -1.0f, 1.0f, {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}},
      {1, true, 2.0f, 5.0f, {2.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const SharedArray<float> v = linear_space(c.n, c.include_end, c.start, c.end);
    std::vector<float> values(v.data(), v.data() + v.size());
    EXPECT_EQ(values, c.expected);
  }
}

TEST(FindPeak, LastOfEqualsAndNeverANaN) {
  // Index k of the values is column k % 3, row k / 3. In "twice" the 5s are at 1 and 3, and the
  // later one is column 0, row 1.
  const struct {
    const char* name;
    std::vector<float> values;  // 3 wide, 2 high
    Peak expected;
  } cases[] = {
      {"single", {0, 1, 0, 0, 0, 0}, {1, 0}},
      {"twice", {0, 5, 0, 5, 0, 0}, {0, 1}},
      {"NaN passed over", {1, NAN, 0, 2, NAN, 0}, {0, 1}},
      {"NaN first", {NAN, 1, 2, 3, 4, 5}, {0, 0}},
      {"all equal", {1, 1, 1, 1, 1, 1}, {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix<float> m(Rect{0, 0, 3, 2});
    std::copy(c.values.begin(), c.values.end(), m.data());
    const Peak peak = find_peak(m);
    EXPECT_EQ(peak.x, c.expected.x);
    EXPECT_EQ(peak.y, c.expected.y);
  }
}

}  // namespace
}  // namespace velmorra
