// The wavelet transforms on one detector pyramid level (120 x 160 samples):
// the plain transform in each sampling mode, and the normalized transform of
// a critically sampled one with each method.
#include <cstdint>

#include "benchmark/benchmark.h"
#include "core/image_transformation/wavelets/normalized_wavelet_transform.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"

namespace velmorra {
namespace {

constexpr int32_t kWidth = 120;
constexpr int32_t kHeight = 160;

// The r * c term shifts the pattern from row to row. Values run from 0.5 to 255.5: r = 2, c = 3
// gives 14 + 39 + 6 = 59, stored as 59.5.
Matrix<float> Level() {
  Matrix<float> level(Rect{0, 0, kWidth, kHeight});
  for (int32_t r = 0; r < kHeight; ++r) {
    for (int32_t c = 0; c < kWidth; ++c) {
      level(r, c) = static_cast<float>((r * 7 + c * 13 + r * c) % 256) + 0.5f;
    }
  }
  return level;
}

// The input level is made before the loop and one transform object serves all passes, so neither
// the input nor the object's construction is timed.
void BM_WaveletCompute(benchmark::State& state, int32_t sampling,
                       int32_t n_levels) {
  const Matrix<float> level = Level();
  WaveletTransform transform;
  for (auto _ : state) {
    transform.Compute(level, wavelets::SYMMETRIC_4_4, sampling, n_levels);
    benchmark::DoNotOptimize(transform.subband(0, wavelets::HH).data());
  }
  // Items are input samples, 120 x 160 = 19200 per pass whatever the mode or level count, so the
  // rates can be compared directly.
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK_CAPTURE(BM_WaveletCompute, Critical2, wavelets::CRITICAL_SAMPLING, 2)
    ->Name("ours/WaveletCompute/Critical2");
// Differs from Critical2 only in the third level, so the gap between the two is that level's cost.
BENCHMARK_CAPTURE(BM_WaveletCompute, Critical3, wavelets::CRITICAL_SAMPLING, 3)
    ->Name("ours/WaveletCompute/Critical3");
// Two levels, as in Critical2, so that only the sampling mode differs.
BENCHMARK_CAPTURE(BM_WaveletCompute, L2Overcomplete, wavelets::L2_OVERCOMPLETE,
                  2)
    ->Name("ours/WaveletCompute/L2Overcomplete");
BENCHMARK_CAPTURE(BM_WaveletCompute, FullOvercomplete,
                  wavelets::FULL_OVERCOMPLETE, 2)
    ->Name("ours/WaveletCompute/FullOvercomplete");

// `sampling` is the source transform's mode.
void BM_NormalizedWaveletCompute(benchmark::State& state, int32_t sampling,
                                 int32_t method) {
  // The source transform is computed once, outside the loop, so only the normalization is timed.
  WaveletTransform transform;
  transform.Compute(Level(), wavelets::SYMMETRIC_4_4, sampling, 2);
  NormalizedWaveletTransform normalized;
  for (auto _ : state) {
    // The output is critically sampled in every case; `sampling` changes only the source.
    normalized.Compute(transform, wavelets::CRITICAL_SAMPLING, method);
    benchmark::DoNotOptimize(normalized.subband(0, wavelets::HH).data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK_CAPTURE(BM_NormalizedWaveletCompute, Critical_Method1,
                  wavelets::CRITICAL_SAMPLING, wavelets::NORMALIZATION_1)
    ->Name("ours/NormalizedWaveletCompute/Critical/Method1");
BENCHMARK_CAPTURE(BM_NormalizedWaveletCompute, Critical_Method2,
                  wavelets::CRITICAL_SAMPLING, wavelets::NORMALIZATION_2)
    ->Name("ours/NormalizedWaveletCompute/Critical/Method2");
// Shares its method with Critical/Method2, so comparing the two shows the effect of the source's
// sampling.
BENCHMARK_CAPTURE(BM_NormalizedWaveletCompute, L2Overcomplete_Method2,
                  wavelets::L2_OVERCOMPLETE, wavelets::NORMALIZATION_2)
    ->Name("ours/NormalizedWaveletCompute/L2Overcomplete/Method2");

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
