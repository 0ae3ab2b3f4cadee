// Helpers of the matrix tests (filters, scaler, lighting, wavelets): seeded
// random matrices. SameBits comes from testing/same_bits.h.
#ifndef TESTING_MATRIX_TESTING_H_
#define TESTING_MATRIX_TESTING_H_

#include <cstdint>

#include "core/types/matrix.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace testing {

// A matrix over `rect` filled with uniform values in [low, high) from a
// generator seeded with `seed`.
Matrix<float> RandomMatrix(const Rect& rect, uint32_t seed, float low,
                           float high);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_MATRIX_TESTING_H_
