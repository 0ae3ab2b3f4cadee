// Solves cost matrices of up to 16 x 16 whose cells are arbitrary float bit
// patterns (infinities, NaNs and huge values included) and demands a
// permutation of the padded square problem. A solver that loops shows as a
// timeout.
//
// Input: a byte of rows and a byte of columns (each taken modulo 17), a
// byte whose low bit is the negate flag, then little-endian float bits row
// by row; cells past the end of the input are 0.0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/tracking/linear_assignment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int32_t rows = data[0] % 17;
  const int32_t columns = data[1] % 17;
  const bool negate = (data[2] & 1) != 0;
  size_t position = 3;
  velmorra::DenseMatrix matrix(rows, columns);
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < columns; ++j) {
      uint32_t bits = 0;
      for (int shift = 0; shift < 32 && position < size; shift += 8) {
        bits |= uint32_t{data[position++]} << shift;
      }
      float value;
      std::memcpy(&value, &bits, sizeof(value));
      matrix.Set(i, j, value);
    }
  }
  const int32_t n = rows > columns ? rows : columns;
  velmorra::SharedArray<int32_t> row_to_column(n);
  velmorra::SharedArray<int32_t> column_to_row(n);
  velmorra::SolveAssignment(matrix, row_to_column, column_to_row, negate);
  std::vector<bool> column_taken(n, false);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t j = row_to_column[i];
    if (j < 0 || j >= n || column_taken[j] || column_to_row[j] != i) abort();
    column_taken[j] = true;
  }
  return 0;
}
