// Time of the first-stage response map of the benchmark set's first face
// model, per pyramid level of a 120 x 160 frame (levels 4 to 11 at four
// levels per octave, the face job's range at face size 4), with the plain
// reference kernels and with the fastest vector form of this processor.
// The level images are the frame resampled to each level's size (nearest
// sample: only the sizes and the spread of the codes matter here).
#include <cmath>
#include <cstdint>
#include <string>

#include "benchmark/benchmark.h"
#include "core/detection/models/byte_detection_feature.h"
#include "core/detection/models/byte_response_map_kernels.h"
#include "core/detection/models/detection_model.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "testing/benchmark_models.h"
#include "testing/detection_model_writer.h"

namespace velmorra {
namespace {

constexpr int32_t kFrameWidth = 120;
constexpr int32_t kFrameHeight = 160;

float FramePixel(int32_t x, int32_t y) {
  // A bright oval on a ramp with a fixed texture.
  const float dx = (x - 60.0f) / 30.0f;
  const float dy = (y - 70.0f) / 40.0f;
  const float oval = dx * dx + dy * dy < 1.0f ? 90.0f : 0.0f;
  const uint32_t hash = (static_cast<uint32_t>(x) * 73856093u) ^
                        (static_cast<uint32_t>(y) * 19349663u);
  return 40.0f + 0.5f * x + oval + static_cast<float>(hash % 37);
}

struct LevelFixture {
  explicit LevelFixture(int32_t level) {
    testing::MemoryModelFileAccess access;
    access.AddFile(access.ModelPath4("detection", "g", "m"),
                   testing::LayModelFile(testing::BenchmarkFaceModel(0)).bytes);
    model.Read(access, "detection", "g", "m");
    const float scale = std::pow(2.0f, -level / 4.0f);
    const int32_t width = static_cast<int32_t>(kFrameWidth * scale);
    const int32_t height = static_cast<int32_t>(kFrameHeight * scale);
    Matrix<float> image(Rect{0, 0, width, height});
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        image(y, x) = FramePixel(static_cast<int32_t>(x / scale),
                                 static_cast<int32_t>(y / scale));
      }
    }
    transform.Compute(image, wavelets::SYMMETRIC_4_4,
                      wavelets::CRITICAL_SAMPLING, 2);
    const Matrix<float>& grid = transform.subband(1, wavelets::LL);
    map.Allocate(Rect{grid.col_first(), grid.row_first(),
                      std::max(0, grid.width() - 5),
                      std::max(0, grid.height() - 7)});
  }

  const ByteDetectionFeature& feature() const {
    return static_cast<const ByteDetectionFeature&>(
        *model.stages[1].features[0]);
  }

  DetectionModel model;
  WaveletTransform transform;
  Matrix<float> map;
};

void BM_ByteResponseMap(benchmark::State& state, bool vector_form) {
  LevelFixture fixture(static_cast<int32_t>(state.range(0)));
  const byte_response_map::ByteResponseMapKernels& kernels =
      vector_form ? byte_response_map::ByteResponseMapKernelsForThisCpu()
                  : byte_response_map::ByteResponseMapKernelsReference();
  for (auto _ : state) {
    fixture.feature().ComputeResponseMapWith(kernels, fixture.transform,
                                             &fixture.map);
    benchmark::DoNotOptimize(fixture.map.data());
  }
  state.counters["positions"] = static_cast<double>(
      int64_t{fixture.map.width()} * fixture.map.height());
  state.SetLabel(kernels.name);
}

BENCHMARK_CAPTURE(BM_ByteResponseMap, reference, false)
    ->Name("ours/ByteResponseMap/reference")
    ->DenseRange(4, 11);
BENCHMARK_CAPTURE(BM_ByteResponseMap, vector, true)
    ->Name("ours/ByteResponseMap/vector")
    ->DenseRange(4, 11);

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
