// Sparse containers as the recognizer uses them: a similarity matrix whose
// cells are written once or merged as running means, then read in full.
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/types/sparse_vector.h"

namespace velmorra {
namespace {

// Sets a quarter of a row's indices in random order (bucket mode all the
// way), then reads every index.
void BM_SparseVectorBucketSetGet(benchmark::State& state) {
  const int32_t length = static_cast<int32_t>(state.range(0));
  std::vector<int32_t> indices(static_cast<size_t>(length));
  for (int32_t i = 0; i < length; ++i) indices[static_cast<size_t>(i)] = i;
  std::shuffle(indices.begin(), indices.end(), std::mt19937(7));
  indices.resize(static_cast<size_t>(length / 4));
  for (auto _ : state) {
    SparseVector vector;
    vector.Reset(IndexRange{0, length - 1}, -1.5f);
    for (int32_t index : indices) vector.Set(index, 0.25f);
    float sum = 0.0f;
    for (int32_t i = 0; i < length; ++i) sum += vector.Get(i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (length + length / 4));
}
BENCHMARK(BM_SparseVectorBucketSetGet)
    ->Name("ours/SparseVectorBucketSetGet")
    ->Arg(64)
    ->Arg(1024);

// An n x n similarity matrix: every cell merged twice as a running mean,
// then the clamp pass that reads and rewrites every cell.
void BM_SimilarityMatrixFill(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    SparseMatrix matrix(IndexRange{0, n - 1}, IndexRange{0, n - 1}, false,
                        -1.5001f, -1.4999f, -1.5f);
    for (int pass = 0; pass < 2; ++pass) {
      for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
          const float value = static_cast<float>((i * 31 + j * 17) % 40) - 10;
          const float old = matrix.Get(i, j);
          matrix.Set(i, j, pass == 0 ? value : (old + value) / 2.0f);
        }
      }
    }
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j < n; ++j) {
        if (matrix.Get(i, j) > 20.0f) matrix.Set(i, j, 20.0f);
      }
    }
    benchmark::DoNotOptimize(matrix.Get(0, 0));
  }
  state.SetItemsProcessed(state.iterations() * 3 * int64_t{n} * n);
}
BENCHMARK(BM_SimilarityMatrixFill)
    ->Name("ours/SimilarityMatrixFill")
    ->Arg(16)
    ->Arg(128);

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
