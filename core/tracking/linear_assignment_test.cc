/*
 * Checks the assignment solver in three ways: against an exhaustive search on small random
 * problems, against tables whose optimum is plain, and through the potentials it hands back. A
 * matrix comes from literal rows or from a seeded generator, goes through Solve, and comes back as
 * two index vectors that are first tested for being inverse permutations and then for their cost.
 * Costs are summed through CostMatrix::Get, so the tests judge a result on the same padded and
 * clamped numbers the solver worked with. The table of random problems also feeds the corpus test,
 * which ties the committed fuzz seeds to it.
 */
#include "core/tracking/linear_assignment.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/assignment_costs_writer.h"
#include "testing/log_capture.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using ::velmorra::testing::CostKind;
using ::velmorra::testing::CostKindName;
using ::velmorra::testing::MakeAssignmentCosts;
using ::velmorra::testing::SameBits;

// The first row sets the width, so each later row must hold at least as many values. Every cell is
// written, which matters because the sized DenseMatrix constructor leaves its elements
// uninitialised.
DenseMatrix FromRows(const std::vector<std::vector<float>>& rows) {
  const int32_t columns = rows.empty() ? 0 : rows[0].size();
  DenseMatrix matrix(rows.size(), columns);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (int32_t j = 0; j < columns; ++j) matrix.Set(i, j, rows[i][j]);
  }
  return matrix;
}

// The n of the padded square problem: a 2x3 matrix gives 3, the length Solve needs for both arrays
// before IsPermutation can accept them.
int32_t SquareSize(const DenseMatrix& matrix) {
  return std::max(matrix.row_range().length(), matrix.col_range().length());
}

struct Solution {
  std::vector<int32_t> row_to_column;
  std::vector<int32_t> column_to_row;
};

// Solves with result arrays of the given lengths, each entry starting at
// -7 so that an entry left unwritten shows.
Solution Solve(const DenseMatrix& matrix, int32_t row_entries,
               int32_t column_entries, bool negate) {
  SharedArray<int32_t> row_to_column(row_entries);
  SharedArray<int32_t> column_to_row(column_entries);
  std::fill(row_to_column.begin(), row_to_column.end(), -7);
  std::fill(column_to_row.begin(), column_to_row.end(), -7);
  SolveAssignment(matrix, row_to_column, column_to_row, negate);
  // The entries are copied into plain vectors so that the tests can compare them with EXPECT_EQ
  // and take prefixes of them.
  return Solution{{row_to_column.begin(), row_to_column.end()},
                  {column_to_row.begin(), column_to_row.end()}};
}

// Both arrays cover the square problem, each is a permutation of 0..n-1
// and they are inverse to each other.
::testing::AssertionResult IsPermutation(const Solution& solution, int32_t n) {
  if (solution.row_to_column.size() != static_cast<size_t>(n) ||
      solution.column_to_row.size() != static_cast<size_t>(n)) {
    return ::testing::AssertionFailure() << "arrays are not of size " << n;
  }
  // Checking one direction is enough. If column_to_row leads back to i from every row's column, no
  // two rows can share a column, so n rows fill all n columns and the second array is the exact
  // inverse.
  for (int32_t i = 0; i < n; ++i) {
    const int32_t j = solution.row_to_column[i];
    // Must come before the lookup below, which uses j as an index; an unwritten -7 is reported
    // here.
    if (j < 0 || j >= n) {
      return ::testing::AssertionFailure() << "row " << i << " -> " << j;
    }
    if (solution.column_to_row[j] != i) {
      return ::testing::AssertionFailure()
             << "row " << i << " -> column " << j << " but column " << j
             << " -> row " << solution.column_to_row[j];
    }
  }
  return ::testing::AssertionSuccess();
}

// The cost of a whole permutation, padding included: the 2x3 problem solved as {1, 0, 2} with
// costs -0.9 and -0.5 sums to -0.9 - 0.5 + 100 = 98.6. With negate the cells are already negated,
// so a lower total is better in both modes. Summing in double keeps rounding well below the
// margins used in comparisons.
double Total(const DenseMatrix& matrix, const std::vector<int32_t>& columns,
             bool negate) {
  double total = 0.0;
  for (size_t i = 0; i < columns.size(); ++i) {
    total += CostMatrix::Get(matrix, i, columns[i], negate);
  }
  return total;
}

// The optimum of the padded square problem over every permutation.
double BruteForceOptimum(const DenseMatrix& matrix, bool negate) {
  const int32_t n = SquareSize(matrix);
  std::vector<int32_t> columns(n);
  // next_permutation returns false once it wraps round to sorted order, so only a sorted start
  // visits all n! permutations. At n = 7 that is 5040 totals, which is why the random problems
  // stay small.
  std::iota(columns.begin(), columns.end(), 0);
  double best = std::numeric_limits<double>::infinity();
  // The test comes after the body so that the starting permutation is counted as well.
  do {
    best = std::min(best, Total(matrix, columns, negate));
  } while (std::next_permutation(columns.begin(), columns.end()));
  return best;
}

struct RandomCase {
  uint32_t seed;
  CostKind kind;
  bool negate;
};

// The random problems: each case draws its sizes (1 to 7 each) and costs
// from its seed. The fuzz seeds are the first problems of each case.
constexpr RandomCase kRandomCases[] = {
    {1, CostKind::kUniform, false},     {2, CostKind::kUniform, false},
    {3, CostKind::kUniform, true},      {4, CostKind::kQuarterGrid, false},
    {5, CostKind::kQuarterGrid, false}, {6, CostKind::kQuarterGrid, true},
    {7, CostKind::kAssociation, false}, {8, CostKind::kAssociation, false},
    {9, CostKind::kAssociation, true},
};
// With nine cases this makes 1080 problems, each solved twice and searched exhaustively once.
constexpr int kProblemsPerCase = 120;
// Gives 27 corpus files. Raising it needs new files written, as the corpus test fails on one that
// is absent.
constexpr int kSeedsPerCase = 3;

// Rows, columns and then costs are drawn from one generator, in separate statements so that the
// order is fixed. Changing the order or number of draws changes this problem and the ones after it
// under the same seed.
DenseMatrix RandomProblem(std::mt19937* generator, CostKind kind) {
  const int32_t rows = 1 + (*generator)() % 7;
  const int32_t columns = 1 + (*generator)() % 7;
  return MakeAssignmentCosts(kind, rows, columns, generator);
}

TEST(SolveAssignmentTest, MatchesBruteForceOnRandomProblems) {
  for (const RandomCase& c : kRandomCases) {
    SCOPED_TRACE(::testing::Message()
                 << "seed " << c.seed << " " << CostKindName(c.kind)
                 << " negate " << c.negate);
    std::mt19937 generator(c.seed);
    for (int problem = 0; problem < kProblemsPerCase; ++problem) {
      SCOPED_TRACE(problem);
      const DenseMatrix matrix = RandomProblem(&generator, c.kind);
      const int32_t n = SquareSize(matrix);
      const Solution solution = Solve(matrix, n, n, c.negate);
      // Stops the test on a bad result, since Total would otherwise use its entries as column
      // indices, and CostMatrix::Get tests only the upper bounds.
      ASSERT_TRUE(IsPermutation(solution, n));
      const double optimum = BruteForceOptimum(matrix, c.negate);
      // One-sided, because no permutation can cost less than the optimum. The solver may lose up
      // to 0.001 per row to its tie rule, so n = 7 allows 0.007, and 1e-5 more covers float
      // rounding.
      EXPECT_LE(Total(matrix, solution.row_to_column, c.negate),
                optimum + 0.001 * n + 1e-5);

      // The arrays of the usual lengths get the first entries of the
      // square solution.
      const int32_t rows = matrix.row_range().length();
      const int32_t columns = matrix.col_range().length();
      const Solution usual = Solve(matrix, rows, columns, c.negate);
      EXPECT_EQ(usual.row_to_column,
                std::vector<int32_t>(solution.row_to_column.begin(),
                                     solution.row_to_column.begin() + rows));
      EXPECT_EQ(usual.column_to_row,
                std::vector<int32_t>(solution.column_to_row.begin(),
                                     solution.column_to_row.begin() + columns));
    }
  }
}

// Rectangular problems whose optimum is plain: a -1 entry expects a padding
// index (a row >= nr or a column >= nc), whose pair reads 100.0.
TEST(SolveAssignmentTest, RectangularProblemsUsePadding) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> costs;
    std::vector<int32_t> row_to_column;
    std::vector<int32_t> column_to_row;
  };
  // In the 4x1 problem row 2 has the lowest cost, -0.3, and takes the column; rows 0, 1 and 3
  // share padding columns 1 to 3. Those columns cost the same for every row, so their order is not
  // fixed and the table says only -1. Each permutation uses the same number of padding cells, so
  // they add a constant and cannot sway the choice among real cells.
  const Case cases[] = {
      {"2x3", {{0.1f, -0.9f, 1.0f}, {-0.5f, 1.0f, 1.0f}}, {1, 0}, {1, 0, -1}},
      {"3x2", {{1.0f, -0.8f}, {-0.6f, 1.0f}, {1.0f, 1.0f}}, {1, 0, -1}, {1, 0}},
      {"1x4", {{1.0f, 1.0f, -0.7f, 1.0f}}, {2}, {-1, -1, 0, -1}},
      {"4x1", {{1.0f}, {0.2f}, {-0.3f}, {0.5f}}, {-1, -1, 0, -1}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DenseMatrix matrix = FromRows(c.costs);
    const int32_t rows = matrix.row_range().length();
    const int32_t columns = matrix.col_range().length();
    const int32_t n = SquareSize(matrix);
    const Solution solution = Solve(matrix, n, n, false);
    ASSERT_TRUE(IsPermutation(solution, n));
    for (int32_t i = 0; i < rows; ++i) {
      SCOPED_TRACE(::testing::Message() << "row " << i);
      const int32_t j = solution.row_to_column[i];
      if (c.row_to_column[i] >= 0) {
        EXPECT_EQ(j, c.row_to_column[i]);
      } else {
        EXPECT_GE(j, columns);
        EXPECT_TRUE(SameBits(100.0f, CostMatrix::Get(matrix, i, j, false)));
      }
    }
    for (int32_t j = 0; j < columns; ++j) {
      SCOPED_TRACE(::testing::Message() << "column " << j);
      const int32_t i = solution.column_to_row[j];
      if (c.column_to_row[j] >= 0) {
        EXPECT_EQ(i, c.column_to_row[j]);
      } else {
        EXPECT_GE(i, rows);
        EXPECT_TRUE(SameBits(100.0f, CostMatrix::Get(matrix, i, j, false)));
      }
    }
  }
  // The two tracks and three detections: the detection left over is given
  // the padding row 2.
  const DenseMatrix two_by_three = FromRows(cases[0].costs);
  EXPECT_EQ(Solve(two_by_three, 2, 3, false).column_to_row[2], 2);
}

// With a single column the reduction transfer finds no second column, so its minimum stays FLT_MAX
// and the potential becomes hugely negative. That does no harm to the result: the column reduction
// has already matched the only row, and no free row is left to read the potential. The 1e30 cost
// is clamped to 1000 on the way in.
TEST(SolveAssignmentTest, SmallestProblems) {
  for (const float cost : {-3.0f, 0.0f, 57.0f, 1e30f}) {
    SCOPED_TRACE(cost);
    const Solution solution = Solve(FromRows({{cost}}), 1, 1, false);
    EXPECT_EQ(solution.row_to_column, std::vector<int32_t>{0});
    EXPECT_EQ(solution.column_to_row, std::vector<int32_t>{0});
  }
  // The column reduction runs from the last column, so row 0 takes column
  // 1 and row 1, free, takes column 0 at equal reduced costs.
  const Solution zeros =
      Solve(FromRows({{0.0f, 0.0f}, {0.0f, 0.0f}}), 2, 2, false);
  // Row 1 keeps column 0 despite the tie, because the solver moves to the second-best column only
  // when the best one already has a row.
  EXPECT_EQ(zeros.row_to_column, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(zeros.column_to_row, (std::vector<int32_t>{1, 0}));
}

TEST(SolveAssignmentTest, EmptyProblemWritesNothing) {
  // The default matrix has ranges 0 to -2, which count as -1 rows and columns; the solver raises
  // that to n = 0.
  for (const DenseMatrix& matrix : {DenseMatrix(), DenseMatrix(0, 0)}) {
    // Starts non-empty so that the test sees the solver clear it, which happens before the early
    // return for n = 0.
    std::vector<float> potentials = {5.0f};
    SolveAssignmentWithPotentials(matrix, SharedArray<int32_t>(),
                                  SharedArray<int32_t>(), false, &potentials);
    EXPECT_TRUE(potentials.empty());
  }
  // Result arrays may also be shorter than the problem, down to none.
  const DenseMatrix matrix = FromRows({{0.0f, 1.0f}, {1.0f, 0.0f}});
  const Solution solution = Solve(matrix, 1, 0, false);
  EXPECT_EQ(solution.row_to_column, std::vector<int32_t>{0});
}

// Row 0 is the cheapest row of both columns, so row 1 starts free with
// reduced costs 0.5 and 0.5 + gap. A gap of 0.002 lowers the potential of
// column 0 by the gap; one of 0.0009 is a tie and leaves it.
TEST(SolveAssignmentTest, TieToleranceInRowReduction) {
  struct Case {
    float second;
    bool lowered;
  };
  for (const Case& c : {Case{0.5009f, false}, Case{0.502f, true}}) {
    SCOPED_TRACE(c.second);
    // Row 0 wins both columns and so is matched twice, which excludes it from the reduction
    // transfer; both potentials are still 0 when row 1 is reduced.
    const DenseMatrix matrix = FromRows({{0.0f, 0.0f}, {0.5f, c.second}});
    SharedArray<int32_t> row_to_column(2);
    SharedArray<int32_t> column_to_row(2);
    std::vector<float> potentials;
    SolveAssignmentWithPotentials(matrix, row_to_column, column_to_row, false,
                                  &potentials);
    // The assignment is the same on both sides of the tolerance, so only the potentials below can
    // tell which branch ran.
    EXPECT_EQ(row_to_column[0], 1);
    EXPECT_EQ(row_to_column[1], 0);
    ASSERT_EQ(potentials.size(), 2u);
    // Repeats the solver's own float arithmetic. A literal -0.002f would differ in its last bits,
    // since 0.502f - 0.5f is not exactly 0.002f, and SameBits would fail.
    const float expected = c.lowered ? 0.0f - (c.second - 0.5f) : 0.0f;
    EXPECT_TRUE(SameBits(expected, potentials[0]));
    EXPECT_TRUE(SameBits(0.0f, potentials[1]));
  }
}

TEST(CostMatrixTest, ReadsPaddedClampedCosts) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const DenseMatrix matrix = FromRows(
      {{0.25f, -0.5f, nan}, {inf, -inf, 1e30f}, {-1e30f, 999.5f, -1000.5f}});
  DenseMatrix two_by_two = FromRows({{0.25f, nan}, {3.0f, -4.0f}});
  struct Case {
    int32_t i;
    int32_t j;
    bool negate;
    float expected;
  };
  // The sign is changed before the NaN test and the clamp, so a NaN reads as +100 in both modes
  // and -1000.5 becomes 1000 when negated. 999.5 lies inside the limits and passes unchanged.
  const Case cases[] = {
      {0, 0, false, 0.25f},    {0, 0, true, -0.25f},    {0, 1, true, 0.5f},
      {0, 2, false, 100.0f},   {0, 2, true, 100.0f},    {1, 0, false, 1000.0f},
      {1, 0, true, -1000.0f},  {1, 1, false, -1000.0f}, {1, 2, false, 1000.0f},
      {2, 0, false, -1000.0f}, {2, 1, false, 999.5f},   {2, 2, false, -1000.0f},
      {2, 2, true, 1000.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.i << "," << c.j << " " << c.negate);
    EXPECT_TRUE(
        SameBits(c.expected, CostMatrix::Get(matrix, c.i, c.j, c.negate)));
  }
  // Cells outside the stored matrix are padding, never negated.
  for (const bool negate : {false, true}) {
    // The three reads go past the rows, past the columns and past both, so each half of the bounds
    // test is exercised alone and together.
    EXPECT_TRUE(SameBits(100.0f, CostMatrix::Get(two_by_two, 2, 0, negate)));
    EXPECT_TRUE(SameBits(100.0f, CostMatrix::Get(two_by_two, 0, 2, negate)));
    EXPECT_TRUE(SameBits(100.0f, CostMatrix::Get(two_by_two, 2, 2, negate)));
  }
}

// Unbounded and undefined cells, which once kept the row reduction from
// ending, still give a permutation.
TEST(SolveAssignmentTest, ExtremeCellsStillGivePermutations) {
  const float inf = std::numeric_limits<float>::infinity();
  // After clamping, most of these collapse onto 1000 or -1000 and NaN onto 100, which produces
  // many exact ties; FLT_MIN is in range and is kept.
  const float specials[] = {inf,    -inf,  std::nanf(""), 1e30f,
                            -1e30f, -1e5f, -3e38f,        FLT_MIN};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 generator(seed);
    for (int problem = 0; problem < 25; ++problem) {
      DenseMatrix matrix =
          RandomProblem(&generator, seed % 2 == 0 ? CostKind::kUniform
                                                  : CostKind::kAssociation);
      const IndexRange rows = matrix.row_range();
      const IndexRange columns = matrix.col_range();
      for (int32_t i = 0; i <= rows.last; ++i) {
        for (int32_t j = 0; j <= columns.last; ++j) {
          // Inside velmorra a bare testing:: means velmorra::testing, so gtest's own names need
          // the leading colons.
          if (testing::UnitFloat(&generator) < 0.3f) {
            matrix.Set(i, j, specials[generator() % std::size(specials)]);
          }
        }
      }
      const int32_t n = SquareSize(matrix);
      // Only the permutation is checked here, not the cost. Every third seed also runs negated,
      // which swaps the two clamp limits.
      EXPECT_TRUE(IsPermutation(Solve(matrix, n, n, seed % 3 == 0), n));
    }
  }
}

// The size checks run before the return for an empty problem, so even n = 0 rejects an array of
// one entry. The expected text includes the solver's variable names, so renaming `entries` or a
// result parameter there breaks this test.
TEST(SolveAssignmentDeathTest, ResultArrayLongerThanProblem) {
  const DenseMatrix matrix = FromRows({{0.0f, 1.0f}, {1.0f, 0.0f}});
  EXPECT_EXIT(SolveAssignment(matrix, SharedArray<int32_t>(3),
                              SharedArray<int32_t>(2), false),
              ::testing::ExitedWithCode(1),
              testing::LogLinePattern(
                  "linear_assignment.cc",
                  "Check failed: row_to_column.size()<=entries 3<=2") +
                  "\n");
  EXPECT_EXIT(SolveAssignment(DenseMatrix(), SharedArray<int32_t>(),
                              SharedArray<int32_t>(1), false),
              ::testing::ExitedWithCode(1),
              testing::LogLinePattern(
                  "linear_assignment.cc",
                  "Check failed: column_to_row.size()<=entries 1<=0") +
                  "\n");
}

// The seeds of fuzz/linear_assignment_fuzz.cc are the first problems of
// each random case. The test checks the committed files; run it with
// ZENTHARO_WRITE_CORPUS=1 to write them again after changing the table.
TEST(LinearAssignmentCorpusTest, CommittedSeedsAreTheTableProblems) {
  // The corpus is found from this source file's own path, two directories up from core/tracking.
  // If the compiler was given a relative path, the test must run from the directory that path
  // starts in.
  std::string directory = __FILE__;
  directory = directory.substr(0, directory.rfind('/')) +
              "/../../fuzz/corpus/linear_assignment_fuzz";
  // Any value switches writing on, even 0 or an empty one; only an unset variable leaves the files
  // alone.
  const bool write = std::getenv("ZENTHARO_WRITE_CORPUS") != nullptr;
  for (const RandomCase& c : kRandomCases) {
    // Seeded once per case, not per problem, so the files hold the same first problems as the
    // brute-force test.
    std::mt19937 generator(c.seed);
    for (int problem = 0; problem < kSeedsPerCase; ++problem) {
      // The negate flag is not part of the name, so two table rows with the same kind and seed
      // would claim the same files.
      const std::string name = std::string(CostKindName(c.kind)) + "_seed" +
                               std::to_string(c.seed) + "_" +
                               std::to_string(problem);
      SCOPED_TRACE(name);
      const std::string bytes = testing::EncodeAssignmentFuzzInput(
          RandomProblem(&generator, c.kind), c.negate);
      const std::string path = directory + "/" + name;
      // The inner scope closes the stream, and so flushes it, before the file is read back below.
      // The directory must exist already, as ofstream does not create it.
      if (write) {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), bytes.size());
        ASSERT_TRUE(out.good()) << path;
      }
      std::ifstream in(path, std::ios::binary);
      ASSERT_TRUE(in.good()) << path;
      // The extra parentheses round the first iterator keep this from being parsed as a function
      // declaration.
      const std::string committed((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
      EXPECT_EQ(committed, bytes);
    }
  }
}

}  // namespace
}  // namespace velmorra
