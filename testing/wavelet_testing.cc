/*
 * Gives wavelet tests reproducible random input and a strict comparison that stops at the first
 * difference and puts its place and values in the assertion message.
 */
#include "testing/wavelet_testing.h"

#include <cstring>
#include <random>

namespace velmorra {
namespace testing {

Matrix<float> RandomMatrix(const Rect& rect, uint32_t seed, float low,
                           float high) {
  Matrix<float> m(rect);
  // One generator feeds the elements row after row, so a value depends on its place in that order:
  // changing the loop order would change the matrix a seed gives.
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(low, high);
  for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
    for (int32_t c = m.col_first(); c <= m.col_last(); ++c) {
      m(r, c) = value(generator);
    }
  }
  return m;
}

namespace {

::testing::Message& operator<<(::testing::Message& message, const Rect& r) {
  return message << "{" << r.x << ", " << r.y << ", " << r.width << ", "
                 << r.height << "}";
}

}  // namespace

::testing::AssertionResult SameBits(const Matrix<float>& expected,
                                    const Matrix<float>& actual) {
  if (expected.rect() != actual.rect()) {
    ::testing::Message message;
    message << "ranges differ: expected " << expected.rect() << ", actual "
            << actual.rect();
    return ::testing::AssertionFailure() << message;
  }
  for (int32_t r = expected.row_first(); r <= expected.row_last(); ++r) {
    for (int32_t c = expected.col_first(); c <= expected.col_last(); ++c) {
      const float a = expected(r, c);
      const float b = actual(r, c);
      // Bits are compared because == would take 0.0f and -0.0f as equal and would reject a NaN
      // against an identical NaN.
      if (std::memcmp(&a, &b, sizeof a) != 0) {
        return ::testing::AssertionFailure()
               << "element (" << r << ", " << c << "): expected " << a
               << ", actual " << b;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testing
}  // namespace velmorra
