// Helpers of the wavelet tests: seeded random matrices and a bit-for-bit
// comparison of two float matrices (frames and every element's bits).
#ifndef TESTING_WAVELET_TESTING_H_
#define TESTING_WAVELET_TESTING_H_

#include <cstdint>

#include "core/types/matrix.h"
#include "gtest/gtest.h"

namespace velmorra {
namespace testing {

// A matrix over `rect` filled with uniform values in [low, high) from a
// generator seeded with `seed`.
Matrix<float> RandomMatrix(const Rect& rect, uint32_t seed, float low,
                           float high);

// Success when both matrices have the same ranges and every element the
// same bits; otherwise names the first difference.
::testing::AssertionResult SameBits(const Matrix<float>& expected,
                                    const Matrix<float>& actual);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_WAVELET_TESTING_H_
