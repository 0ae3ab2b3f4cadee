// What one unlock frame runs in the recognizer: Compare(gallery, probe)
// and Compare(probe, gallery) for a probe of four templates (both
// reflections, both argument kinds, as extraction makes them) against 20
// and against 1,000 gallery entries of four templates each, inline (one
// thread, no pool) and on a pool of four threads. The model is the
// scoring core's benchmark model (two stages of 32 records, seeded; no
// trained model exists). Aims: the 20-entry pair of calls under 0.4 ms on
// one core; with 1,000 entries four threads at least 2.5 times faster than
// one; the 20-entry four-thread time shows the queue's cost on small
// galleries.
#include <cstdlib>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/general/drovane_support/log.h"
#include "core/recognition/recognizer.h"
#include "testing/recognition_gallery_writer.h"
#include "testing/recognition_model_writer.h"

namespace velmorra {
namespace {

void DropRecord(int, const char*, const char*) {}

const char kModelName[] = "face.face.y0-y0-71-N-tree_7-wmd";

struct Bench {
  Bench() {
    drovane_support::SetLogSink(DropRecord);
    const testing::RecognitionModelSpec spec =
        testing::RandomRecognitionModelSpec(24, testing::RandomModelShape());
    model = testing::LoadedModel(spec, kModelName);
    probe = testing::GalleryOf({testing::RandomEntry(spec, kModelName, 1)});
    std::vector<Object> entries;
    for (uint32_t i = 0; i < 1000; ++i) {
      entries.push_back(testing::RandomEntry(spec, kModelName, 1000 + i));
    }
    large = testing::GalleryOf(entries);
    entries.resize(20);
    small = testing::GalleryOf(entries);
  }
  RecognitionModel model;
  SharedArray<Object> probe;
  SharedArray<Object> small;
  SharedArray<Object> large;
};

const Bench& Shared() {
  static const Bench* const bench = new Bench();
  return *bench;
}

// range(0): gallery entries; range(1): recognizer threads.
void UnlockFrame(benchmark::State& state) {
  const Bench& bench = Shared();
  const SharedArray<Object>& gallery =
      state.range(0) == 20 ? bench.small : bench.large;
  Recognizer recognizer(testing::ModelSetOf({&bench.model}),
                        static_cast<int>(state.range(1)));
  SparseMatrix gallery_by_probe;
  SparseMatrix probe_by_gallery;
  for (auto _ : state) {
    if (recognizer.Compare(gallery, bench.probe, false, &gallery_by_probe) != 0 ||
        recognizer.Compare(bench.probe, gallery, false, &probe_by_gallery) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(gallery_by_probe.Get(0, 0));
    benchmark::DoNotOptimize(probe_by_gallery.Get(0, 0));
  }
  // Pairs scored: four passes per call, two calls.
  state.SetItemsProcessed(state.iterations() * 8 * state.range(0));
}

BENCHMARK(UnlockFrame)
    ->Args({20, 1})
    ->Args({20, 4})
    ->Args({1000, 1})
    ->Args({1000, 4})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
