// The quarter turn of a 640 x 480 camera frame into a float matrix, in each
// kernel form, beside OpenCV's rotate and convertTo on the same bytes,
// single-threaded. The output is written into one buffer kept across the
// loop on our side, so the turn alone is timed.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/image_transformation/quarter_turn/quarter_turn_kernels.h"

#if ZENTHARO_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace velmorra {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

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

void OursQuarterTurn(benchmark::State& state,
                     const QuarterTurnKernels* kernels) {
  const std::vector<uint8_t>& luma = Luma();
  // The frame matrix's row length: the turned row and its margins.
  const int64_t stride = kHeight + 5;
  std::vector<float> out(static_cast<size_t>(kWidth * stride));
  for (auto _ : state) {
    kernels->turn_counter_clockwise(luma.data(), kWidth, kHeight, out.data(),
                                    stride);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

#if ZENTHARO_BENCH_HAVE_OPENCV
void OpenCvQuarterTurn(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat luma(kHeight, kWidth, CV_8U,
                     const_cast<uint8_t*>(Luma().data()));
  cv::Mat turned, frame;
  for (auto _ : state) {
    cv::rotate(luma, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    turned.convertTo(frame, CV_32F);
    benchmark::DoNotOptimize(frame.data);
    benchmark::ClobberMemory();
  }
}
#endif

const bool kRegistered = [] {
  for (const QuarterTurnKernels* form : QuarterTurnKernelsRunnableHere()) {
    benchmark::RegisterBenchmark(
        ("ours/QuarterTurn" + std::string(form->name) + "/640x480").c_str(),
        OursQuarterTurn, form);
  }
#if ZENTHARO_BENCH_HAVE_OPENCV
  benchmark::RegisterBenchmark("opencv/QuarterTurn/640x480",
                               OpenCvQuarterTurn);
#endif
  return true;
}();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
