/*
 * Fills a matrix from one seeded generator, drawing row by row over inclusive bounds that need not
 * start at zero; another loop order would put the values in other cells.
 */
#include "testing/matrix_testing.h"

#include <random>

namespace velmorra {
namespace testing {

Matrix<float> RandomMatrix(const Rect& rect, uint32_t seed, float low,
                           float high) {
  Matrix<float> m(rect);
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(low, high);
  for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
    for (int32_t c = m.col_first(); c <= m.col_last(); ++c) {
      m(r, c) = value(generator);
    }
  }
  return m;
}

}  // namespace testing
}  // namespace velmorra
