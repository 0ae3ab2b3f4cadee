/*
 * Gives tests slow reference versions of five-tap smoothing and 2:1 downsampling. Both filter the
 * five rows around a position first and then combine the five row sums down the column, through
 * one shared weighted sum. The two downsampling overloads share a template that differs only in
 * how it rounds, and the halved rectangle decides which positions they write.
 */
#include "testing/image_models.h"

#include <cmath>
#include <random>

namespace velmorra {
namespace testing {

Matrix<uint8_t> RandomByteMatrix(const Rect& rect, uint32_t seed) {
  std::mt19937 generator(seed);
  // Draws int and casts, because the standard distribution is not defined for byte types.
  std::uniform_int_distribution<int> distribution(0, 255);
  Matrix<uint8_t> m(rect);
  for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
    for (int32_t c = m.col_first(); c <= m.col_last(); ++c) {
      m(r, c) = static_cast<uint8_t>(distribution(generator));
    }
  }
  return m;
}

int32_t FloorDiv2(int64_t value) {
  // Plain division rounds toward zero, so negatives take another path: -3 gives -((3 + 1) / 2) =
  // -2, and -4 gives -(5 / 2) = -2.
  return static_cast<int32_t>(value >= 0 ? value / 2 : -((-value + 1) / 2));
}

float FiveTermModel(const float* t, float a, float b, float c, float d,
                    float e) {
  // Float addition is not associative, so regrouping these sums could change the last bits of a
  // result.
  float sum = t[0] * a;
  sum = sum + t[1] * b;
  sum = sum + t[2] * c;
  sum = sum + t[3] * d;
  sum = sum + t[4] * e;
  return sum;
}

uint8_t ByteModel(float value) {
  // NaN needs its own test: it fails both range comparisons and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<uint8_t>(std::trunc(value));
}

Matrix<float> SmoothCopyBorderModel(const Matrix<float>& input,
                                    const float* taps) {
  Matrix<float> output(input.rect());
  for (int32_t r = input.row_first(); r <= input.row_last(); ++r) {
    for (int32_t c = input.col_first(); c <= input.col_last(); ++c) {
      // For columns 0..9 the filtered ones are 2..7; an input narrower or lower than five is
      // copied whole.
      const bool inside = r - 2 >= input.row_first() &&
                          r + 2 <= input.row_last() &&
                          c - 2 >= input.col_first() &&
                          c + 2 <= input.col_last();
      if (!inside) {
        output(r, c) = input(r, c);
        continue;
      }
      float rows[5];
      for (int k = -2; k <= 2; ++k) {
        rows[k + 2] = FiveTermModel(taps, input(r + k, c - 2),
                                    input(r + k, c - 1), input(r + k, c),
                                    input(r + k, c + 1), input(r + k, c + 2));
      }
      output(r, c) =
          FiveTermModel(taps, rows[0], rows[1], rows[2], rows[3], rows[4]);
    }
  }
  return output;
}

namespace {

// Rounds a sum to the element type: floats pass unchanged, bytes are truncated and saturated.
template <typename T>
T Convert(float value);
template <>
float Convert<float>(float value) {
  return value;
}
template <>
uint8_t Convert<uint8_t>(float value) {
  return ByteModel(value);
}

template <typename T>
void Downsample(const Matrix<T>& input, const float* taps, bool copy_border,
                Matrix<T>* output) {
  const Rect half = HalvedRectModel(input.rect());
  for (int32_t i = half.y; i < half.y + half.height; ++i) {
    for (int32_t j = half.x; j < half.x + half.width; ++j) {
      const int32_t r = 2 * i;
      const int32_t c = 2 * j;
      const bool inside = r - 2 >= input.row_first() &&
                          r + 2 <= input.row_last() &&
                          c - 2 >= input.col_first() &&
                          c + 2 <= input.col_last();
      if (!inside) {
        // Without copy_border the output cell keeps the value the caller left there.
        if (copy_border) (*output)(i, j) = input(r, c);
        continue;
      }
      // Held in the element type, so byte input loses its fraction twice: a row sum of 10.9 enters
      // the column pass as 10.
      T rows[5];
      for (int k = -2; k <= 2; ++k) {
        rows[k + 2] = Convert<T>(FiveTermModel(
            taps, input(r + k, c - 2), input(r + k, c - 1), input(r + k, c),
            input(r + k, c + 1), input(r + k, c + 2)));
      }
      (*output)(i, j) = Convert<T>(
          FiveTermModel(taps, rows[0], rows[1], rows[2], rows[3], rows[4]));
    }
  }
}

}  // namespace

void DownsampleModel(const Matrix<float>& input, const float* taps,
                     bool copy_border, Matrix<float>* output) {
  Downsample(input, taps, copy_border, output);
}

void DownsampleModel(const Matrix<uint8_t>& input, const float* taps,
                     bool copy_border, Matrix<uint8_t>* output) {
  Downsample(input, taps, copy_border, output);
}

Rect HalvedRectModel(const Rect& rect) {
  // The 64-bit sums keep the edges from overflowing. Columns -3..2 give x0 = -1 and last = 1,
  // which stand for -2, 0 and 2. A single odd column, 3..3, gives 2 and 1, so width 0 and no
  // positions to write.
  const int64_t x_last = int64_t{rect.x} + rect.width - 1;
  const int64_t y_last = int64_t{rect.y} + rect.height - 1;
  const int32_t x0 = FloorDiv2(int64_t{rect.x} + 1);
  const int32_t y0 = FloorDiv2(int64_t{rect.y} + 1);
  return Rect{x0, y0, FloorDiv2(x_last) - x0 + 1, FloorDiv2(y_last) - y0 + 1};
}

}  // namespace testing
}  // namespace velmorra
