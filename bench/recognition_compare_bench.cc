// The scoring core: RecognitionModel::CompareBlock on blocks of 1 x 20,
// 20 x 1, 1 x 1000, 1000 x 1 and 100 x 100 template pairs with pruning on,
// as ours/<Case> (the strategy CompareBlock chooses) beside direct/<Case>
// (every pair walked on the full tree), and both either side of the block
// sizes at which the strategy changes (29 / 30 rows, 99 / 100 columns).
// The model is an assumption, since
// no trained model exists: two stages of 32 records, projections of 6 rows
// from 8 inputs, ordering count 4, magnitude count 3, trees of about 40
// nodes with categorical tests up to depth 8, seeded; the templates are
// random codes of the same model. Each case reports pairs per second.
#include <cstdlib>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/general/drovane_support/log.h"
#include "core/recognition/models/recognition_model.h"
#include "testing/recognition_model_writer.h"

namespace velmorra {
namespace {

void DropRecord(int, const char*, const char*) {}

struct Bench {
  Bench() {
    drovane_support::SetLogSink(DropRecord);
    const testing::RecognitionModelSpec spec =
        testing::RandomRecognitionModelSpec(24, testing::RandomModelShape());
    testing::MemoryModelFileAccess access;
    testing::AddRecognitionModelFile(
        &access, "bench", testing::LayRecognitionModelFile(spec).bytes);
    if (model.Load(access, "recognition", "bench") != kNoError) std::abort();
    first = SharedArray<RecognitionTemplate>(1000);
    second = SharedArray<RecognitionTemplate>(1000);
    for (uint32_t i = 0; i < 1000; ++i) {
      first[i] = testing::RandomTemplate(spec, 1 + i);
      second[i] = testing::RandomTemplate(spec, 100001 + i);
    }
  }
  RecognitionModel model;
  SharedArray<RecognitionTemplate> first;
  SharedArray<RecognitionTemplate> second;
};

const Bench& Shared() {
  static const Bench* const bench = new Bench();
  return *bench;
}

template <bool kDirect>
void Compare(benchmark::State& state) {
  const Bench& bench = Shared();
  const int32_t rows = static_cast<int32_t>(state.range(0));
  const int32_t columns = static_cast<int32_t>(state.range(1));
  Matrix<float> block(Rect{0, 0, columns, rows});
  for (auto _ : state) {
    if (kDirect) {
      bench.model.CompareBlockDirect(bench.first, bench.second, 0, 1, &block);
    } else {
      bench.model.CompareBlock(bench.first, bench.second, 0, 1, &block);
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{rows} * columns);
}

void Cases(benchmark::internal::Benchmark* b) {
  b->Args({1, 20})->Args({20, 1})->Args({1, 1000})->Args({1000, 1})
      ->Args({100, 100});
  // Either side of the points where the strategy changes.
  b->Args({29, 99})->Args({29, 100})->Args({30, 99})->Args({30, 100});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(Compare, false)->Name("ours/CompareBlock")->Apply(Cases);
BENCHMARK_TEMPLATE(Compare, true)->Name("direct/CompareBlock")->Apply(Cases);

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
