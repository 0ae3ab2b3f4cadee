// Cost matrices for the assignment solver's tests, benchmark and fuzz
// seeds, made from a seed so that every platform gets the same values
// (std::mt19937's sequence is fixed by the language), and the fuzz input
// form of a matrix.
#ifndef TESTING_ASSIGNMENT_COSTS_WRITER_H_
#define TESTING_ASSIGNMENT_COSTS_WRITER_H_

#include <cstdint>
#include <random>
#include <string>

#include "core/tracking/linear_assignment.h"

namespace velmorra {
namespace testing {

enum class CostKind {
  // Uniform in [-4, 1].
  kUniform,
  // Multiples of 0.25 in [-4, 1]: many exact ties.
  kQuarterGrid,
  // As the face tracker fills its matrix: 1.0 for a pair outside the gates
  // (most cells), otherwise -overlap with overlap in [0.3, 1].
  kAssociation,
};

const char* CostKindName(CostKind kind);

// A value in [0, 1) from 24 bits of the generator.
float UnitFloat(std::mt19937* generator);

// A rows x columns matrix of `kind` drawn from `generator`.
DenseMatrix MakeAssignmentCosts(CostKind kind, int32_t rows, int32_t columns,
                                std::mt19937* generator);

// The fuzz target's input for a matrix: a byte of rows, a byte of columns,
// a byte whose low bit is the negate flag, then the cells row by row as
// little-endian float bits.
std::string EncodeAssignmentFuzzInput(const DenseMatrix& matrix, bool negate);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_ASSIGNMENT_COSTS_WRITER_H_
