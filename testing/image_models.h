// Plain models of the image operators, written straight from their formulas
// for the tests to compare the engine against: one output position at a
// time, no shared code with the engine beyond Matrix. Random matrices come
// from a fixed-seed generator so that every run sees the same values.
#ifndef TESTING_IMAGE_MODELS_H_
#define TESTING_IMAGE_MODELS_H_

#include <cstdint>

#include "core/types/matrix.h"

namespace velmorra {
namespace testing {

// Bytes uniform in 0..255 (RandomMatrix of testing/matrix_testing.h gives
// float matrices).
Matrix<uint8_t> RandomByteMatrix(const Rect& rect, uint32_t seed);

// Floor of value / 2 for any sign.
int32_t FloorDiv2(int64_t value);

// t[0] a + t[1] b + t[2] c + t[3] d + t[4] e, added left to right.
float FiveTermModel(const float* t, float a, float b, float c, float d,
                    float e);

// Truncation toward zero into a byte, saturating; NaN gives 0.
uint8_t ByteModel(float value);

// The five-tap filter along rows then columns over positions two away from
// every edge, the unfiltered input elsewhere (boundary method 1).
Matrix<float> SmoothCopyBorderModel(const Matrix<float>& input,
                                    const float* taps);

// The 2:1 halving over the even rows and columns of the input, written into
// `output` at (r / 2, c / 2): filtered where the 5 x 5 neighbourhood lies in
// the input, raw elsewhere when `copy_border`. The byte form truncates the
// row sums and the column sums.
void DownsampleModel(const Matrix<float>& input, const float* taps,
                     bool copy_border, Matrix<float>* output);
void DownsampleModel(const Matrix<uint8_t>& input, const float* taps,
                     bool copy_border, Matrix<uint8_t>* output);

// {first, last} of the half-resolution numbers of the even coordinates in
// first..last.
Rect HalvedRectModel(const Rect& rect);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_IMAGE_MODELS_H_
