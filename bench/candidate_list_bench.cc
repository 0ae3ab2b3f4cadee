// Refinement of a candidate list to the next finer grid, for lists of the
// sizes the first stage hands on (its capacity is 2000 candidates) and
// beyond: "clustered" parents fill a compact block, so that neighbours share
// most children; "spread" parents lie apart, so that no child is shared.
// The list object is kept between iterations, as in a search task, so its
// scratch is reused.
#include <cstdint>
#include <random>

#include "benchmark/benchmark.h"
#include "core/detection/candidate_list.h"

namespace velmorra {
namespace {

SharedArray<Candidate> Parents(int64_t count, bool clustered) {
  SharedArray<Candidate> parents(static_cast<uint64_t>(count));
  std::mt19937 random(7);
  int32_t side = 1;
  while (int64_t{side} * side < count) ++side;
  for (int64_t i = 0; i < count; ++i) {
    int32_t x, y;
    if (clustered) {
      x = static_cast<int32_t>(i % side);
      y = static_cast<int32_t>(i / side);
    } else {
      // Three cells apart on a shuffled lattice: children never meet.
      x = static_cast<int32_t>(3 * (i % side) + random() % 2);
      y = static_cast<int32_t>(3 * (i / side));
    }
    parents[i] = Candidate{x, y, static_cast<float>(random() % 100) * 0.01f, 2,
                           0.0f};
  }
  return parents;
}

void BM_RefineToSampling(benchmark::State& state, bool clustered) {
  const int64_t count = state.range(0);
  const SharedArray<Candidate> parents = Parents(count, clustered);
  CandidateList list;
  for (auto _ : state) {
    list.set_candidates(parents, 2);
    list.RefineToSampling(2);
    benchmark::DoNotOptimize(list.candidates().data());
  }
  state.counters["children"] = static_cast<double>(list.size());
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK_CAPTURE(BM_RefineToSampling, clustered, true)
    ->Name("ours/RefineToSampling/clustered")
    ->Arg(200)
    ->Arg(2000)
    ->Arg(8000);
BENCHMARK_CAPTURE(BM_RefineToSampling, spread, false)
    ->Name("ours/RefineToSampling/spread")
    ->Arg(200)
    ->Arg(2000)
    ->Arg(8000);

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
