// Minimum-cost one-to-one assignment of the rows of a cost matrix (what is
// tracked) to its columns (the candidates), for the face tracker and the
// visual tracker.
//
// DenseMatrix is a float matrix with rows and columns counted from 0 behind
// the same four virtual operations as SparseMatrix. A problem of nr rows and
// nc columns is solved as the square problem of size n = max(nr, nc): rows
// nr to n - 1 and columns nc to n - 1 are padding, each of their cells
// costing 100.0, which no caller accepts as a match.
//
// The solver is the Jonker-Volgenant shortest augmenting path method in
// single precision. Its augmenting row reduction treats two reduced costs
// closer than 0.001 as equal, so a result may miss the optimum by less than
// 0.001 per row; it is always a permutation. Nothing is locked; one thread
// uses a matrix and the solver at a time.
#ifndef CORE_TRACKING_LINEAR_ASSIGNMENT_H_
#define CORE_TRACKING_LINEAR_ASSIGNMENT_H_

#include <cstdint>
#include <vector>

#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"
#include "core/types/sparse_vector.h"

namespace velmorra {

class DenseMatrix {
 public:
  // No elements: both ranges 0 to -2, as a default Matrix.
  DenseMatrix() = default;
  // A rows x columns matrix, elements not initialised.
  DenseMatrix(int32_t rows, int32_t columns);
  DenseMatrix(const DenseMatrix&) = default;
  DenseMatrix& operator=(const DenseMatrix&) = default;
  virtual ~DenseMatrix();

  // The callers keep i and j inside the ranges; nothing is checked.
  virtual float Get(int32_t i, int32_t j) const;
  virtual void Set(int32_t i, int32_t j, float value);
  virtual IndexRange col_range() const;
  virtual IndexRange row_range() const;

  // The storage; callers allocate it over {0, 0, columns, rows}.
  Matrix<float>* mutable_matrix() { return &matrix_; }
  const Matrix<float>& matrix() const { return matrix_; }

 private:
  Matrix<float> matrix_;
};

class CostMatrix {
 public:
  // The cost of (i, j) in the padded square problem: the matrix's Get(i, j),
  // negated when `negate` is set, when i < nr and j < nc; 100.0 otherwise,
  // never negated. Costs are read through this both to solve and to judge
  // a solved pair afterwards.
  //
  // A NaN cell reads as 100.0 and every other cell is clamped to
  // [-1000, 1000]. Real costs lie far inside that range; unbounded ones
  // (an infinite or huge confidence) would otherwise keep the potentials
  // from moving and the augmenting row reduction from ever ending.
  static float Get(const DenseMatrix& matrix, int32_t i, int32_t j,
                   bool negate);

  static constexpr float kPaddingCost = 100.0f;
  static constexpr float kCostLimit = 1000.0f;
};

// Solves the padded square problem of `matrix` (whose ranges start at 0)
// and writes the first size() entries of each result array: row_to_column[i]
// is the column of row i, column_to_row[j] the row of column j, each an index
// of the square problem (an index >= nc is a padding column, >= nr a padding
// row); -1 is never written. An empty matrix writes nothing. An array longer
// than n is a programmer error and fatal. With `negate` the largest values
// are preferred.
void SolveAssignment(const DenseMatrix& matrix,
                     const SharedArray<int32_t>& row_to_column,
                     const SharedArray<int32_t>& column_to_row, bool negate);

// SolveAssignment that also hands back the final column potentials (n
// entries; empty for an empty problem), so that tests can see which
// reductions the solver made.
void SolveAssignmentWithPotentials(const DenseMatrix& matrix,
                                   const SharedArray<int32_t>& row_to_column,
                                   const SharedArray<int32_t>& column_to_row,
                                   bool negate,
                                   std::vector<float>* column_potentials);

}  // namespace velmorra

#endif  // CORE_TRACKING_LINEAR_ASSIGNMENT_H_
