// Bit-for-bit comparison of floats, float arrays and float matrices, for the
// tests that hold a kernel's fast forms to its plain reference. Two values
// are the same when their 32-bit patterns are equal, so +0 and -0 differ and
// a NaN equals only a NaN with the same payload.
#ifndef TESTING_SAME_BITS_H_
#define TESTING_SAME_BITS_H_

#include <cstddef>
#include <vector>

#include "core/types/matrix.h"
#include "gtest/gtest.h"

namespace velmorra {
namespace testing {

// Success when both floats have the same bits; otherwise shows both values
// and their patterns.
::testing::AssertionResult SameBits(float expected, float actual);

// Success when the first `count` elements agree bit for bit; otherwise names
// the first differing index with both values and patterns.
::testing::AssertionResult SameBits(const float* expected, const float* actual,
                                    size_t count);

// Success when both vectors have the same length and the same bits.
::testing::AssertionResult SameBits(const std::vector<float>& expected,
                                    const std::vector<float>& actual);

// Success when both matrices have the same ranges and every element the same
// bits; otherwise names the first differing (row, column).
::testing::AssertionResult SameBits(const Matrix<float>& expected,
                                    const Matrix<float>& actual);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_SAME_BITS_H_
