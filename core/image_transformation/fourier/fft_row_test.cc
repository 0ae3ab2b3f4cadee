/*
 * Checks the row transforms and their constant tables against independent results. The tables are
 * compared with hand-worked values, a recursive construction of the split-radix order and freshly
 * rounded cosines and sines. The transforms are compared with FFTW within a tolerance, and bit for
 * bit between in-place and out-of-place calls, between the vector and the reference forms, and
 * between concurrent and single-threaded runs. Random signals come from fixed seeds, so a failure
 * repeats with the same input.
 */
#include "core/image_transformation/fourier/fft_row.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/image_transformation/fourier/fft_tables.h"
#include "gtest/gtest.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using ::velmorra::testing::SameBits;

// The lengths that have a row transform; the permutation, parameterised and thread tests all run
// through this list.
const int32_t kLengths[] = {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};

struct Signal {
  // The fill matters for output signals: NAN makes an element that was never written spoil the
  // error sum, and a known number shows that nothing was written.
  explicit Signal(int32_t n, float fill = 0.0f) : re(n, fill), im(n, fill) {}
  std::vector<float> re;
  std::vector<float> im;
};

// Real and imaginary values are drawn alternately from one generator, so a given length and seed
// determine the whole signal.
Signal RandomSignal(int32_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Signal signal(n);
  for (int32_t k = 0; k < n; ++k) {
    signal.re[k] = value(generator);
    signal.im[k] = value(generator);
  }
  return signal;
}

// Both halves of a signal, bit for bit.
::testing::AssertionResult SameSignal(const Signal& expected,
                                      const Signal& actual) {
  ::testing::AssertionResult real = SameBits(expected.re, actual.re);
  // A failed result is passed on with the name of the half, and the imaginary parts are then not
  // compared.
  if (!real) return real << " (real parts)";
  ::testing::AssertionResult imaginary = SameBits(expected.im, actual.im);
  if (!imaginary) return imaginary << " (imaginary parts)";
  return ::testing::AssertionSuccess();
}

// FFTW's transform with the given sign, divided by `divisor`.
Signal Fftw(const Signal& in, int sign, double divisor) {
  const int32_t n = static_cast<int32_t>(in.re.size());
  fftwf_complex* buffer = fftwf_alloc_complex(n);
  // The plan works in place on the buffer. It is made before the buffer is filled because FFTW
  // planning may overwrite its arrays with flags other than FFTW_ESTIMATE.
  fftwf_plan plan = fftwf_plan_dft_1d(n, buffer, buffer, sign, FFTW_ESTIMATE);
  for (int32_t k = 0; k < n; ++k) {
    buffer[k][0] = in.re[k];
    buffer[k][1] = in.im[k];
  }
  fftwf_execute(plan);
  Signal out(n);
  for (int32_t k = 0; k < n; ++k) {
    // FFTW scales neither direction, so the caller supplies any 1/n through the divisor. The
    // quotient is formed in double and rounded to float once.
    out.re[k] = static_cast<float>(buffer[k][0] / divisor);
    out.im[k] = static_cast<float>(buffer[k][1] / divisor);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(buffer);
  return out;
}

// ||actual − expected|| / ||expected|| over all real and imaginary parts.
double RelativeError(const Signal& actual, const Signal& expected) {
  double error = 0.0, norm = 0.0;
  for (size_t k = 0; k < expected.re.size(); ++k) {
    const double dr = double{actual.re[k]} - expected.re[k];
    const double di = double{actual.im[k]} - expected.im[k];
    error += dr * dr + di * di;
    norm += double{expected.re[k]} * expected.re[k] +
            double{expected.im[k]} * expected.im[k];
  }
  // A NaN in the actual signal, or an expected signal of zeros with no error, gives NaN here, and
  // EXPECT_LT then fails because a comparison with NaN is false.
  return std::sqrt(error / norm);
}

// Single-precision transforms of these lengths stay far below this; a wrong
// twiddle or a misplaced output is of the order of 1.
constexpr double kTolerance = 1e-5;

// Entry k is the position that holds frequency k. For n = 4 the order is S = (0, 2, 1, 3), so the
// positions hold the negated frequencies 0, 2, 3, 1, and looking up 0, 1, 2, 3 gives 0, 3, 1, 2.
TEST(FftPermutationTableTest, MatchesTheWorkedExamples) {
  const std::vector<std::vector<int32_t>> kExamples = {
      {0, 1},
      {0, 3, 1, 2},
      {0, 6, 3, 5, 1, 7, 2, 4},
      {0, 12, 6, 11, 3, 15, 5, 9, 1, 13, 7, 10, 2, 14, 4, 8},
  };
  for (const std::vector<int32_t>& example : kExamples) {
    const int32_t n = static_cast<int32_t>(example.size());
    const int32_t* table = FftPermutationTable(n);
    ASSERT_NE(table, nullptr) << n;
    EXPECT_EQ(std::vector<int32_t>(table, table + n), example) << n;
  }
  const int32_t* p32 = FftPermutationTable(32);
  ASSERT_NE(p32, nullptr);
  EXPECT_EQ(std::vector<int32_t>(p32, p32 + 8),
            (std::vector<int32_t>{0, 24, 12, 22, 6, 30, 11, 19}));
}

// S_1 = (0), S_2 = (0, 1), S_n = 2·S_(n/2), 4·S_(n/4) + 1, 4·S_(n/4) − 1.
std::vector<int32_t> SplitRadixOrder(int32_t n) {
  // Both base cases are needed: n = 4 asks for the orders of length 2 and length 1.
  if (n <= 2) return n == 1 ? std::vector<int32_t>{0} : std::vector<int32_t>{0, 1};
  const std::vector<int32_t> half = SplitRadixOrder(n / 2);
  const std::vector<int32_t> quarter = SplitRadixOrder(n / 4);
  std::vector<int32_t> order;
  for (int32_t f : half) order.push_back(2 * f);
  for (int32_t f : quarter) order.push_back((4 * f + 1) % n);
  // Adding n before the remainder keeps the index non-negative: f = 0 gives −1, which becomes n −
  // 1. For n = 8 the three parts are 0, 4, 2, 6, then 1, 5, then 7, 3.
  for (int32_t f : quarter) order.push_back((4 * f - 1 + n) % n);
  return order;
}

TEST(FftPermutationTableTest, EveryTableFindsFrequencyKInTheSplitRadixOrder) {
  for (int32_t n : kLengths) {
    const int32_t* table = FftPermutationTable(n);
    ASSERT_NE(table, nullptr) << n;
    const std::vector<int32_t> order = SplitRadixOrder(n);
    for (int32_t k = 0; k < n; ++k) {
      // The range is asserted first because the entry indexes the order vector below.
      ASSERT_GE(table[k], 0) << n << " " << k;
      ASSERT_LT(table[k], n) << n << " " << k;
      // The position for frequency k must hold −k modulo n in the order; the remainder maps k = 0
      // to 0 instead of n. Since the right sides differ for each k, passing for all k also proves
      // that no position occurs twice.
      EXPECT_EQ(order[table[k]], (n - k) % n) << n << " " << k;
    }
  }
  for (int32_t n : {-2, 0, 1, 3, 12, 4096}) {
    EXPECT_EQ(FftPermutationTable(n), nullptr) << n;
  }
}

TEST(FftTwiddleTableTest, PairsAreTheRoundedCosineAndSine) {
  for (int32_t m : {16, 32, 64, 128, 256, 512, 1024, 2048}) {
    // The pair count does not grow from 512 to 1024: both have 128 pairs, and 2048 has 256.
    const int32_t pairs = m <= 512 ? m / 4 : m / 8;
    EXPECT_EQ(FftTwiddleTablePairs(m), pairs) << m;
    const float* table = FftTwiddleTable(m);
    ASSERT_NE(table, nullptr) << m;
    // Pair k starts at element 2(k − 1), as k = 0 is not stored. For m = 16 this loop covers k = 1
    // to 3 in elements 0 to 5, and the closing zero pair is elements 6 and 7.
    for (int32_t k = 1; k < pairs; ++k) {
      const double angle = 2.0 * 3.141592653589793 * k / m;
      // Exact equality is intended: the table must hold the double result rounded to float, not
      // merely a close value.
      EXPECT_EQ(table[2 * (k - 1)], static_cast<float>(std::cos(angle)))
          << m << " " << k;
      EXPECT_EQ(table[2 * (k - 1) + 1], static_cast<float>(std::sin(angle)))
          << m << " " << k;
    }
    EXPECT_EQ(table[2 * (pairs - 1)], 0.0f) << m;
    EXPECT_EQ(table[2 * (pairs - 1) + 1], 0.0f) << m;
  }
  // 8 and 4096 are powers of two just outside the range, and 48 lies inside it without being a
  // power of two.
  for (int32_t m : {0, 8, 48, 4096}) {
    EXPECT_EQ(FftTwiddleTable(m), nullptr) << m;
    EXPECT_EQ(FftTwiddleTablePairs(m), 0) << m;
  }
}

class FftRowTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(FftRowTest, ForwardMatchesFftwInPlaceAndOutOfPlace) {
  const int32_t n = GetParam();
  const Signal in = RandomSignal(n, static_cast<uint32_t>(n));
  const Signal expected = Fftw(in, FFTW_FORWARD, 1.0);

  // A copy is passed so that the comparison with the untouched signal below reveals a write to the
  // input arrays.
  Signal input = in;
  Signal out(n, NAN);
  ForwardFftRow(input.re.data(), input.im.data(), n, out.re.data(),
                out.im.data());
  EXPECT_LT(RelativeError(out, expected), kTolerance);
  EXPECT_TRUE(SameSignal(input, in));

  Signal in_place = in;
  ForwardFftRow(in_place.re.data(), in_place.im.data(), n, in_place.re.data(),
                in_place.im.data());
  // Aliased arrays must give the same bits as separate ones, which is stricter than agreeing with
  // FFTW.
  EXPECT_TRUE(SameSignal(in_place, out));
}

TEST_P(FftRowTest, InverseMatchesFftwDividedByNInPlaceAndOutOfPlace) {
  const int32_t n = GetParam();
  const Signal in = RandomSignal(n, static_cast<uint32_t>(n) + 1000);
  // The divisor n matches the 1/n that InverseFftRow applies itself.
  const Signal expected = Fftw(in, FFTW_BACKWARD, n);

  Signal input = in;
  Signal out(n, NAN);
  EXPECT_TRUE(InverseFftRow(input.re.data(), input.im.data(), n,
                            out.re.data(), out.im.data()));
  EXPECT_LT(RelativeError(out, expected), kTolerance);
  EXPECT_TRUE(SameSignal(input, in));

  Signal in_place = in;
  EXPECT_TRUE(InverseFftRow(in_place.re.data(), in_place.im.data(), n,
                            in_place.re.data(), in_place.im.data()));
  EXPECT_TRUE(SameSignal(in_place, out));
}

// Every vector form (ForwardFftRow and InverseFftRow are the four-lane one)
// against the reference.
TEST_P(FftRowTest, VectorFormsGiveTheReferenceBits) {
  const int32_t n = GetParam();
  const FftRowKernels& reference_form = FftRowKernelsReference();
  for (const FftRowKernels* form_pointer : FftRowKernelsRunnableHere()) {
    // Comparing addresses works because FftRowKernelsReference returns the same static object on
    // each call.
    if (form_pointer == &reference_form) continue;
    const FftRowKernels& form = *form_pointer;
    for (uint32_t seed = 0; seed < 3; ++seed) {
      // Lengths are at most 2048, below 7919, so no two pairs of length and seed share a generator
      // seed; for example, seed 2 with n = 2048 gives 17886.
      const Signal in = RandomSignal(n, seed * 7919 + n);
      Signal fast(n), reference(n);
      form.forward(in.re.data(), in.im.data(), n, fast.re.data(),
                   fast.im.data());
      reference_form.forward(in.re.data(), in.im.data(), n,
                             reference.re.data(), reference.im.data());
      EXPECT_TRUE(SameSignal(fast, reference))
          << form.name << " forward, seed " << seed;
      EXPECT_TRUE(form.inverse(in.re.data(), in.im.data(), n, fast.re.data(),
                               fast.im.data()));
      EXPECT_TRUE(reference_form.inverse(in.re.data(), in.im.data(), n,
                                         reference.re.data(),
                                         reference.im.data()));
      EXPECT_TRUE(SameSignal(fast, reference))
          << form.name << " inverse, seed " << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftRowTest, ::testing::ValuesIn(kLengths));

TEST(FftRowOtherLengthTest, WritesNothingAndTheInverseReturnsFalse) {
  // As large as the largest length tried, so a transform that wrongly accepted 4096 would still
  // write inside the arrays and be caught by the comparison.
  constexpr int32_t kRoom = 4096;
  const Signal in = RandomSignal(kRoom, 5);
  for (int32_t n : {-4, 0, 1, 3, 6, 12, 4096}) {
    Signal out(kRoom, 7.0f);
    ForwardFftRow(in.re.data(), in.im.data(), n, out.re.data(), out.im.data());
    EXPECT_TRUE(SameSignal(out, Signal(kRoom, 7.0f))) << n;
    EXPECT_FALSE(InverseFftRow(in.re.data(), in.im.data(), n, out.re.data(),
                               out.im.data()))
        << n;
    EXPECT_TRUE(SameSignal(out, Signal(kRoom, 7.0f))) << n;
  }
}

// The scratch buffer lives on each call's own stack: transforms running at
// the same time on several threads must not see each other's values.
TEST(FftRowThreadTest, ConcurrentTransformsGiveTheSingleThreadBits) {
  // These vectors are complete before the first thread starts and are only read afterwards, so the
  // threads share them without a lock.
  std::vector<Signal> inputs, forward, inverse;
  for (int32_t n : kLengths) {
    inputs.push_back(RandomSignal(n, 77 + n));
    forward.emplace_back(n);
    inverse.emplace_back(n);
    ForwardFftRow(inputs.back().re.data(), inputs.back().im.data(), n,
                  forward.back().re.data(), forward.back().im.data());
    InverseFftRow(inputs.back().re.data(), inputs.back().im.data(), n,
                  inverse.back().re.data(), inverse.back().im.data());
  }
  constexpr int kThreads = 4;
  // Each thread increments its own element, so the counters need no atomics; they are read after
  // the joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < inputs.size(); ++i) {
          // Each thread starts at another length so that different lengths
          // overlap in time.
          const size_t index = (i + t) % inputs.size();
          const Signal& in = inputs[index];
          const int32_t n = static_cast<int32_t>(in.re.size());
          Signal out(n);
          ForwardFftRow(in.re.data(), in.im.data(), n, out.re.data(),
                        out.im.data());
          if (!SameSignal(out, forward[index])) ++mismatches[t];
          InverseFftRow(in.re.data(), in.im.data(), n, out.re.data(),
                        out.im.data());
          if (!SameSignal(out, inverse[index])) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace velmorra
