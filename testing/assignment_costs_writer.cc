/*
 * Draws cost matrices in three styles from a generator the caller owns, and packs a matrix into
 * the bytes a fuzz target reads. Cells are filled row by row from UnitFloat, so the generator's
 * state, the kind and the size fix the result. Each call moves the generator on, so reordering
 * calls changes the later matrices.
 */
#include "testing/assignment_costs_writer.h"

#include <cmath>
#include <cstring>

namespace velmorra {
namespace testing {

const char* CostKindName(CostKind kind) {
  switch (kind) {
    case CostKind::kUniform:
      return "uniform";
    case CostKind::kQuarterGrid:
      return "quarter_grid";
    case CostKind::kAssociation:
      return "association";
  }
  return "unknown";
}

float UnitFloat(std::mt19937* generator) {
  // A float holds 24 significant bits, so the shifted value converts exactly and the largest
  // result is 16777215 / 16777216, still below 1.
  return static_cast<float>((*generator)() >> 8) * (1.0f / 16777216.0f);
}

DenseMatrix MakeAssignmentCosts(CostKind kind, int32_t rows, int32_t columns,
                                std::mt19937* generator) {
  DenseMatrix matrix(rows, columns);
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < columns; ++j) {
      const float u = UnitFloat(generator);
      float cost = 0.0f;
      switch (kind) {
        case CostKind::kUniform:
          cost = -4.0f + 5.0f * u;
          break;
        case CostKind::kQuarterGrid:
          // u * 21 stays below 21, so floor gives 0 to 20 and the highest cost is -4 + 0.25 * 20 =
          // 1.
          cost = -4.0f + 0.25f * std::floor(u * 21.0f);
          break;
        case CostKind::kAssociation:
          // The second draw happens only when u is 0.6 or more, so the number of draws depends on
          // the values.
          cost = u < 0.6f ? 1.0f : -(0.3f + 0.7f * UnitFloat(generator));
          break;
      }
      matrix.Set(i, j, cost);
    }
  }
  return matrix;
}

std::string EncodeAssignmentFuzzInput(const DenseMatrix& matrix, bool negate) {
  const int32_t rows = matrix.row_range().last + 1;
  const int32_t columns = matrix.col_range().last + 1;
  std::string bytes;
  // Each size must fit one byte: 256 would be written as 0.
  bytes.push_back(static_cast<char>(rows));
  bytes.push_back(static_cast<char>(columns));
  bytes.push_back(static_cast<char>(negate ? 1 : 0));
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < columns; ++j) {
      const float value = matrix.Get(i, j);
      uint32_t bits;
      std::memcpy(&bits, &value, sizeof(bits));
      for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<char>((bits >> shift) & 0xFFu));
      }
    }
  }
  return bytes;
}

}  // namespace testing
}  // namespace velmorra
