// Image conversions of a camera-sized frame: floats to bytes and back, and
// the grey-to-YUV view.
#include <cstdint>

#include "benchmark/benchmark.h"
#include "core/types/image.h"

namespace velmorra {
namespace {

// Builds a fixed synthetic frame and times three conversions of it. The source is made once before
// each timed loop, so an iteration covers the conversion and the making and releasing of its
// result. Throughput is reported in pixels.
Matrix<float> Frame(int32_t width, int32_t height) {
  Matrix<float> frame(Rect{0, 0, width, height});
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      // Values run from -19.75 at (0, 0) to 279.25, reached at (2, 95), so the conversion to bytes
      // meets fractions and values beyond both ends of 0 to 255.
      frame(r, c) = static_cast<float>((r * 7 + c * 3) % 300) - 20.0f + 0.25f;
    }
  }
  return frame;
}

void BM_FloatToByteMatrix(benchmark::State& state) {
  const Matrix<float> frame = Frame(640, 480);
  for (auto _ : state) {
    Matrix<uint8_t> bytes = FloatToByteMatrix(frame);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * 640 * 480);
}
BENCHMARK(BM_FloatToByteMatrix)->Name("ours/FloatToByteMatrix/640x480");

void BM_ByteToFloatMatrix(benchmark::State& state) {
  const Matrix<uint8_t> frame = FloatToByteMatrix(Frame(640, 480));
  for (auto _ : state) {
    Matrix<float> floats = ByteToFloatMatrix(frame);
    benchmark::DoNotOptimize(floats.data());
  }
  state.SetItemsProcessed(state.iterations() * 640 * 480);
}
BENCHMARK(BM_ByteToFloatMatrix)->Name("ours/ByteToFloatMatrix/640x480");

// A fresh grey float image asked for its byte YUV planes.
void BM_GrayFloatToByteYuv(benchmark::State& state) {
  const Matrix<float> frame = Frame(640, 480);
  for (auto _ : state) {
    // The image is created inside the loop so that no iteration can reuse planes computed by an
    // earlier one; its creation is therefore timed too.
    SharedPtr<Image> image = Image::CreateGrayFromMatrix(frame);
    benchmark::DoNotOptimize(image->GetBytePlanes(Image::YUV)[1].data());
  }
  state.SetItemsProcessed(state.iterations() * 640 * 480);
}
BENCHMARK(BM_GrayFloatToByteYuv)->Name("ours/GrayFloatToByteYuv/640x480");

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
