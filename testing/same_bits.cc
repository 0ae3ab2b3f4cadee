/*
 * Each comparison copies floats into 32-bit integers and compares those, because == on floats
 * would take +0 and -0 as equal and a NaN as unequal to itself. The vector overload checks lengths
 * and hands over to the pointer overload, while the matrix overload checks rectangles and then
 * walks the elements itself. The walks stop at the first difference, so a failure shows one place
 * with both values.
 */
#include "testing/same_bits.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace velmorra {
namespace testing {
namespace {

uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// "1.5 (0x3fc00000)": the value and its pattern, since two NaNs or two
// zeros print alike.
std::string Describe(float value) {
  char text[64];
  // Nine significant digits are enough to tell two different finite floats apart; the pattern is
  // padded to eight hex digits.
  std::snprintf(text, sizeof text, "%.9g (0x%08" PRIx32 ")", value,
                Bits(value));
  return text;
}

}  // namespace

::testing::AssertionResult SameBits(float expected, float actual) {
  if (Bits(expected) == Bits(actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << Describe(expected)
                                       << ", actual " << Describe(actual);
}

::testing::AssertionResult SameBits(const float* expected, const float* actual,
                                    size_t count) {
  // With a count of 0 the loop never runs, so two empty vectors compare as the same without
  // reading either pointer.
  for (size_t i = 0; i < count; ++i) {
    if (Bits(expected[i]) != Bits(actual[i])) {
      return ::testing::AssertionFailure()
             << "index " << i << ": expected " << Describe(expected[i])
             << ", actual " << Describe(actual[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameBits(const std::vector<float>& expected,
                                    const std::vector<float>& actual) {
  // Must precede the walk, which reads expected.size() elements from both arrays.
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << "lengths differ: expected " << expected.size() << ", actual "
           << actual.size();
  }
  return SameBits(expected.data(), actual.data(), expected.size());
}

::testing::AssertionResult SameBits(const Matrix<float>& expected,
                                    const Matrix<float>& actual) {
  const Rect a = expected.rect();
  const Rect b = actual.rect();
  // The origin counts as well as the size; equal rectangles also let the loops below index both
  // matrices with expected's range.
  if (a != b) {
    return ::testing::AssertionFailure()
           << "ranges differ: expected {" << a.x << ", " << a.y << ", "
           << a.width << ", " << a.height << "}, actual {" << b.x << ", "
           << b.y << ", " << b.width << ", " << b.height << "}";
  }
  for (int32_t r = expected.row_first(); r <= expected.row_last(); ++r) {
    for (int32_t c = expected.col_first(); c <= expected.col_last(); ++c) {
      const float e = expected(r, c);
      const float v = actual(r, c);
      if (Bits(e) != Bits(v)) {
        return ::testing::AssertionFailure()
               << "element (" << r << ", " << c << "): expected "
               << Describe(e) << ", actual " << Describe(v);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testing
}  // namespace velmorra
