// Preparing one camera frame for the unlock detector, single-threaded: a
// 640 x 480 luma plane at rotation 1 turned into the float frame matrix
// and halved twice to the unlock working size (120 x 160), beside OpenCV
// turning, converting and halving the same bytes with cv::rotate,
// convertTo and two cv::pyrDown. Both sides allocate inside the timed
// loop, as every frame does.
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "libraries/ZentharoLibrary/jni/lockscreen.h"

#if ZENTHARO_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace velmorra {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kRotation = 1;
constexpr int kMinImageWidth = 120;
constexpr int kMinImageHeight = 160;

const std::vector<uint8_t>& Luma() {
  static const std::vector<uint8_t> luma = [] {
    std::mt19937 generator(1);
    std::uniform_int_distribution<int> grey(0, 255);
    std::vector<uint8_t> bytes(kWidth * kHeight);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(grey(generator));
    return bytes;
  }();
  return luma;
}

void OursFramePreparation(benchmark::State& state) {
  const std::vector<uint8_t>& luma = Luma();
  for (auto _ : state) {
    const Matrix<float> frame =
        MatrixFromCameraFrame(luma.data(), kWidth, kHeight, kRotation);
    const Matrix<float> working =
        ReduceToWorkingSize(frame, kMinImageWidth, kMinImageHeight);
    benchmark::DoNotOptimize(working.data());
  }
}

#if ZENTHARO_BENCH_HAVE_OPENCV

void OpenCvFramePreparation(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat luma(kHeight, kWidth, CV_8U,
                     const_cast<uint8_t*>(Luma().data()));
  for (auto _ : state) {
    cv::Mat turned, frame, half, quarter;
    cv::rotate(luma, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    turned.convertTo(frame, CV_32F);
    cv::pyrDown(frame, half);
    cv::pyrDown(half, quarter);
    benchmark::DoNotOptimize(quarter.data);
  }
}

#endif  // ZENTHARO_BENCH_HAVE_OPENCV

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("ours/FramePreparation/640x480",
                               OursFramePreparation);
#if ZENTHARO_BENCH_HAVE_OPENCV
  benchmark::RegisterBenchmark("opencv/FramePreparation/640x480",
                               OpenCvFramePreparation);
#endif
  return true;
}();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
