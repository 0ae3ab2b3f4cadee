// The assignment solver on association-like costs (most pairs outside the
// gates at 1.0, the rest -overlap), at the sizes the trackers meet: a few
// faces, a full 16 x 16 and more tracks than detections.
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/tracking/linear_assignment.h"
#include "testing/assignment_costs_writer.h"

namespace {

void BM_SolveAssignment(benchmark::State& state, int32_t rows,
                        int32_t columns) {
  std::mt19937 generator(17);
  constexpr int kMatrices = 64;
  std::vector<velmorra::DenseMatrix> matrices;
  for (int k = 0; k < kMatrices; ++k) {
    matrices.push_back(velmorra::testing::MakeAssignmentCosts(
        velmorra::testing::CostKind::kAssociation, rows, columns,
        &generator));
  }
  velmorra::SharedArray<int32_t> row_to_column(rows);
  velmorra::SharedArray<int32_t> column_to_row(columns);
  size_t next = 0;
  for (auto _ : state) {
    velmorra::SolveAssignment(matrices[next], row_to_column, column_to_row,
                              false);
    benchmark::DoNotOptimize(row_to_column.data());
    benchmark::ClobberMemory();
    next = (next + 1) % matrices.size();
  }
}

BENCHMARK_CAPTURE(BM_SolveAssignment, 4x4, 4, 4)
    ->Name("ours/SolveAssignment/4x4");
BENCHMARK_CAPTURE(BM_SolveAssignment, 16x16, 16, 16)
    ->Name("ours/SolveAssignment/16x16");
BENCHMARK_CAPTURE(BM_SolveAssignment, 16x12, 16, 12)
    ->Name("ours/SolveAssignment/16x12");

}  // namespace

BENCHMARK_MAIN();
