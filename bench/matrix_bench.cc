// Allocation of an uninitialised camera-sized float plane, beside OpenCV's
// cv::Mat of the same size and type when OpenCV is present.
#include <cstdint>

#include "benchmark/benchmark.h"
#include "core/types/matrix.h"

#ifdef ZENTHARO_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace velmorra {
namespace {

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;

void BM_MatrixAllocate(benchmark::State& state) {
  for (auto _ : state) {
    Matrix<float> plane(Rect{0, 0, kWidth, kHeight});
    benchmark::DoNotOptimize(plane.data());
  }
}
BENCHMARK(BM_MatrixAllocate)->Name("ours/MatrixAllocate/640x480");

#ifdef ZENTHARO_BENCH_HAVE_OPENCV
void BM_CvMatAllocate(benchmark::State& state) {
  for (auto _ : state) {
    cv::Mat plane(kHeight, kWidth, CV_32FC1);
    benchmark::DoNotOptimize(plane.data);
  }
}
BENCHMARK(BM_CvMatAllocate)->Name("opencv/MatrixAllocate/640x480");
#endif

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
