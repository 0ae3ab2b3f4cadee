#include "core/tracking/linear_assignment.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/general/logging.h"

namespace velmorra {

DenseMatrix::DenseMatrix(int32_t rows, int32_t columns) {
  matrix_.Allocate(Rect{0, 0, columns, rows});
}

DenseMatrix::~DenseMatrix() = default;

float DenseMatrix::Get(int32_t i, int32_t j) const { return matrix_(i, j); }

void DenseMatrix::Set(int32_t i, int32_t j, float value) {
  matrix_(i, j) = value;
}

IndexRange DenseMatrix::col_range() const {
  return IndexRange{matrix_.col_first(), matrix_.col_last()};
}

IndexRange DenseMatrix::row_range() const {
  return IndexRange{matrix_.row_first(), matrix_.row_last()};
}

namespace {

// The padded cost read with the matrix's sizes taken once, so that the
// solver does not ask for the ranges at every cell.
class PaddedCosts {
 public:
  PaddedCosts(const DenseMatrix& matrix, bool negate)
      : matrix_(matrix),
        rows_(matrix.row_range().last - matrix.row_range().first + 1),
        columns_(matrix.col_range().last - matrix.col_range().first + 1),
        negate_(negate) {}

  int32_t rows() const { return rows_; }
  int32_t columns() const { return columns_; }

  float operator()(int32_t i, int32_t j) const {
    if (i > rows_ - 1 || j > columns_ - 1) return CostMatrix::kPaddingCost;
    float cost = matrix_.Get(i, j);
    if (negate_) cost = -cost;
    if (std::isnan(cost)) return CostMatrix::kPaddingCost;
    return std::min(std::max(cost, -CostMatrix::kCostLimit),
                    CostMatrix::kCostLimit);
  }

 private:
  const DenseMatrix& matrix_;
  int32_t rows_;
  int32_t columns_;
  bool negate_;
};

// Reduced costs closer than this count as equal in the augmenting row
// reduction; the published method compares strictly, which lets a row be
// passed back and forth over differences the potentials cannot resolve.
constexpr float kTieTolerance = 0.001f;

}  // namespace

float CostMatrix::Get(const DenseMatrix& matrix, int32_t i, int32_t j,
                      bool negate) {
  return PaddedCosts(matrix, negate)(i, j);
}

void SolveAssignmentWithPotentials(const DenseMatrix& matrix,
                                   const SharedArray<int32_t>& row_to_column,
                                   const SharedArray<int32_t>& column_to_row,
                                   bool negate,
                                   std::vector<float>* column_potentials) {
  const PaddedCosts cost(matrix, negate);
  const int32_t n = std::max(std::max(cost.rows(), cost.columns()), 0);
  const uint64_t entries = static_cast<uint64_t>(n);
  CHECK_LE(row_to_column.size(), entries);
  CHECK_LE(column_to_row.size(), entries);
  if (column_potentials != nullptr) column_potentials->clear();
  if (n == 0) return;

  // The work arrays, zeroed: six of int32 and two of float in two blocks.
  std::vector<int32_t> indices(6 * static_cast<size_t>(n), 0);
  std::vector<float> values(2 * static_cast<size_t>(n), 0.0f);
  int32_t* const free_rows = indices.data();
  int32_t* const column_list = free_rows + n;
  int32_t* const matches = column_list + n;
  int32_t* const predecessor = matches + n;
  int32_t* const row_solution = predecessor + n;
  int32_t* const column_solution = row_solution + n;
  float* const distance = values.data();
  float* const v = distance + n;
  const float kBig = FLT_MAX;

  // Column reduction, from the last column (which tends to leave fewer rows
  // matched twice); the lowest row wins a tie.
  for (int32_t j = n - 1; j >= 0; --j) {
    float min = cost(0, j);
    int32_t imin = 0;
    for (int32_t i = 1; i < n; ++i) {
      const float c = cost(i, j);
      if (c < min) {
        min = c;
        imin = i;
      }
    }
    v[j] = min;
    if (++matches[imin] == 1) {
      row_solution[imin] = j;
      column_solution[j] = imin;
    } else {
      column_solution[j] = -1;
    }
  }

  // Reduction transfer.
  int32_t free_count = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (matches[i] == 0) {
      free_rows[free_count++] = i;
    } else if (matches[i] == 1) {
      const int32_t j1 = row_solution[i];
      float min = kBig;
      for (int32_t j = 0; j < n; ++j) {
        if (j == j1) continue;
        const float reduced = cost(i, j) - v[j];
        if (reduced < min) min = reduced;
      }
      v[j1] = v[j1] - min;
    }
  }

  // Augmenting row reduction, twice.
  for (int pass = 0; pass < 2; ++pass) {
    int32_t k = 0;
    const int32_t previous_free_count = free_count;
    free_count = 0;
    while (k < previous_free_count) {
      const int32_t i = free_rows[k];
      ++k;
      float umin = cost(i, 0) - v[0];
      int32_t j1 = 0;
      float usubmin = kBig;
      int32_t j2 = 0;
      for (int32_t j = 1; j < n; ++j) {
        const float h = cost(i, j) - v[j];
        if (h < usubmin) {
          if (h >= umin) {
            usubmin = h;
            j2 = j;
          } else {
            usubmin = umin;
            umin = h;
            j2 = j1;
            j1 = j;
          }
        }
      }
      int32_t i0 = column_solution[j1];
      const bool gap = usubmin - umin >= kTieTolerance;
      if (gap) {
        v[j1] = v[j1] - (usubmin - umin);
      } else if (i0 >= 0) {
        j1 = j2;
        i0 = column_solution[j2];
      }
      row_solution[i] = j1;
      column_solution[j1] = i;
      if (i0 >= 0) {
        if (gap) {
          free_rows[--k] = i0;
        } else {
          free_rows[free_count++] = i0;
        }
      }
    }
  }

  // Augmentation: a shortest augmenting path from each row still free.
  for (int32_t f = 0; f < free_count; ++f) {
    const int32_t free_row = free_rows[f];
    for (int32_t j = 0; j < n; ++j) {
      distance[j] = cost(free_row, j) - v[j];
      predecessor[j] = free_row;
      column_list[j] = j;
    }
    // Positions 0 to low - 1 of the column list are done, low to up - 1
    // are at the current minimum distance and up to n - 1 are still open.
    int32_t low = 0;
    int32_t up = 0;
    int32_t last = 0;
    int32_t end_of_path = -1;
    float min = 0.0f;
    while (end_of_path < 0) {
      if (up == low) {
        last = low - 1;
        // A free row always reaches an unassigned column before every
        // column has been scanned; the bounded costs keep it so.
        CHECK_LT(up, n);
        min = distance[column_list[up++]];
        for (int32_t k = up; k < n; ++k) {
          const int32_t j = column_list[k];
          const float h = distance[j];
          if (h <= min) {
            if (h < min) {
              up = low;
              min = h;
            }
            column_list[k] = column_list[up];
            column_list[up++] = j;
          }
        }
        for (int32_t k = low; k < up; ++k) {
          if (column_solution[column_list[k]] < 0) {
            end_of_path = column_list[k];
            break;
          }
        }
      }
      if (end_of_path >= 0) break;
      const int32_t j1 = column_list[low];
      ++low;
      const int32_t i = column_solution[j1];
      const float h = cost(i, j1) - v[j1] - min;
      for (int32_t k = up; k < n; ++k) {
        const int32_t j = column_list[k];
        const float t = cost(i, j) - v[j] - h;
        if (t < distance[j]) {
          predecessor[j] = i;
          if (t == min) {
            if (column_solution[j] < 0) {
              end_of_path = j;
              break;
            }
            column_list[k] = column_list[up];
            column_list[up++] = j;
          }
          distance[j] = t;
        }
      }
    }
    for (int32_t k = 0; k <= last; ++k) {
      const int32_t j = column_list[k];
      v[j] = v[j] + distance[j] - min;
    }
    int32_t i;
    do {
      i = predecessor[end_of_path];
      column_solution[end_of_path] = i;
      const int32_t j = end_of_path;
      end_of_path = row_solution[i];
      row_solution[i] = j;
    } while (i != free_row);
  }

  std::copy(row_solution, row_solution + row_to_column.size(),
            row_to_column.data());
  std::copy(column_solution, column_solution + column_to_row.size(),
            column_to_row.data());
  if (column_potentials != nullptr) column_potentials->assign(v, v + n);
}

void SolveAssignment(const DenseMatrix& matrix,
                     const SharedArray<int32_t>& row_to_column,
                     const SharedArray<int32_t>& column_to_row, bool negate) {
  SolveAssignmentWithPotentials(matrix, row_to_column, column_to_row, negate,
                                nullptr);
}

}  // namespace velmorra
