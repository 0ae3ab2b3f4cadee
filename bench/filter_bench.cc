// The image operators on every camera frame's road: the 2:1 reduction of a
// 640 x 480 float frame (halved twice) and one pyramid octave (three scaled
// levels at 4 levels per octave plus the halving), each beside OpenCV's
// pyrDown and resize on the same frame, single-threaded. The outputs are
// allocated inside the timed loop on both sides, as the engine does.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/image_transformation/filter/filter.h"
#include "core/image_transformation/image_scaler/image_scaler.h"

#if ZENTHARO_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace velmorra {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// With four levels to the octave, level 4 is exactly half the size, so the octave loops scale
// levels 1 to 3 and leave the fourth to the halving.
constexpr int kLevelsPerOctave = 4;

// Built once, on the first call, from a fixed seed, so both sides of each comparison read the same
// 640 * 480 = 307200 noise values in each run.
const std::vector<float>& Frame() {
  static const std::vector<float> frame = [] {
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> grey(0.0f, 255.0f);
    std::vector<float> values(static_cast<size_t>(kWidth) * kHeight);
    for (float& v : values) v = grey(generator);
    return values;
  }();
  return frame;
}

// Copies row by row through row(r), so nothing here depends on how the matrix lays out its rows.
// Row 2, for example, takes values 1280 to 1919 of the frame.
Matrix<float> FrameMatrix() {
  Matrix<float> m(Rect{0, 0, kWidth, kHeight});
  const std::vector<float>& frame = Frame();
  for (int r = 0; r < kHeight; ++r) {
    std::copy(frame.begin() + static_cast<size_t>(r) * kWidth,
              frame.begin() + static_cast<size_t>(r + 1) * kWidth, m.row(r));
  }
  return m;
}

// Gives about 0.841, 0.707 and 0.595 for levels 1, 2 and 3. The cast comes before the division,
// since an integer division would turn all three into 0 and the scale into 1.
float LevelScale(int level) {
  return std::pow(2.0f, -static_cast<float>(level) / kLevelsPerOctave);
}

// The output's size comes from DownsampledRect and must be set before the filter runs. The
// allocation belongs to the measured work, because the callers halve inside their timed loops.
Matrix<float> Halve(const LowPassFilterPair& pair, const Matrix<float>& in) {
  Matrix<float> out(LowPassFilterPair::DownsampledRect(in.rect()));
  pair.downsampling_filter()->FilterAndDownsample(in, &out);
  return out;
}

void OursCameraFrameReduction(benchmark::State& state) {
  const LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  const Matrix<float> frame = FrameMatrix();
  for (auto _ : state) {
    Matrix<float> half = Halve(pair, frame);
    // The second halving reads the first one's output, so keeping only the quarter's data alive is
    // enough to keep both steps in the measurement.
    Matrix<float> quarter = Halve(pair, half);
    benchmark::DoNotOptimize(quarter.data());
  }
}

void OursPyramidOctave(benchmark::State& state) {
  const LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  const Matrix<float> frame = FrameMatrix();
  for (auto _ : state) {
    // Each level is scaled straight from the full frame, not from the level before it, so the
    // three calls do not depend on each other.
    for (int level = 1; level < kLevelsPerOctave; ++level) {
      const float s = LevelScale(level);
      Matrix<float> scaled(scale_rect(frame.rect(), s));
      pair.Scale(frame, &scaled, s);
      benchmark::DoNotOptimize(scaled.data());
    }
    Matrix<float> half = Halve(pair, frame);
    benchmark::DoNotOptimize(half.data());
  }
}

void OursHalve(benchmark::State& state) {
  const LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  const Matrix<float> frame = FrameMatrix();
  for (auto _ : state) {
    Matrix<float> half = Halve(pair, frame);
    benchmark::DoNotOptimize(half.data());
  }
}

void OursScaleLevel1(benchmark::State& state) {
  const LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  const Matrix<float> frame = FrameMatrix();
  // The scale is worked out before the loop, so only the allocation and the scaling are timed.
  const float s = LevelScale(1);
  for (auto _ : state) {
    Matrix<float> scaled(scale_rect(frame.rect(), s));
    pair.Scale(frame, &scaled, s);
    benchmark::DoNotOptimize(scaled.data());
  }
}

#if ZENTHARO_BENCH_HAVE_OPENCV

// cv::Mat takes rows before columns. A matrix allocated this way is continuous, so a single copy
// from row 0 fills the whole frame.
cv::Mat OpenCvFrame() {
  cv::Mat m(kHeight, kWidth, CV_32F);
  const std::vector<float>& frame = Frame();
  std::copy(frame.begin(), frame.end(), m.ptr<float>(0));
  return m;
}

void OpenCvCameraFrameReduction(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat frame = OpenCvFrame();
  for (auto _ : state) {
    // Declared inside the loop on purpose: a cv::Mat that outlived the iteration would keep its
    // buffer, and pyrDown would then skip the allocation that our side pays for.
    cv::Mat half, quarter;
    cv::pyrDown(frame, half);
    cv::pyrDown(half, quarter);
    benchmark::DoNotOptimize(quarter.data);
  }
}

void OpenCvPyramidOctave(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat frame = OpenCvFrame();
  for (auto _ : state) {
    for (int level = 1; level < kLevelsPerOctave; ++level) {
      const double s = LevelScale(level);
      cv::Mat scaled;
      // The empty size makes resize derive the output from the two factors: at level 1, 640 x 480
      // becomes 538 x 404.
      cv::resize(frame, scaled, cv::Size(), s, s, cv::INTER_LINEAR);
      benchmark::DoNotOptimize(scaled.data);
    }
    cv::Mat half;
    cv::pyrDown(frame, half);
    benchmark::DoNotOptimize(half.data);
  }
}

void OpenCvHalve(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat frame = OpenCvFrame();
  for (auto _ : state) {
    cv::Mat half;
    cv::pyrDown(frame, half);
    benchmark::DoNotOptimize(half.data);
  }
}

void OpenCvScaleLevel1(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat frame = OpenCvFrame();
  const double s = LevelScale(1);
  for (auto _ : state) {
    cv::Mat scaled;
    cv::resize(frame, scaled, cv::Size(), s, s, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(scaled.data);
  }
}

#endif  // ZENTHARO_BENCH_HAVE_OPENCV

// The initializer runs before main, so the benchmarks are registered by the time BENCHMARK_MAIN
// looks for them. Ours and OpenCV's share the part of the name after the slash, which shows what
// to compare.
const bool kRegistered = [] {
  benchmark::RegisterBenchmark("ours/CameraFrameReduction",
                               OursCameraFrameReduction);
  benchmark::RegisterBenchmark("ours/PyramidOctave", OursPyramidOctave);
  benchmark::RegisterBenchmark("ours/Halve", OursHalve);
  benchmark::RegisterBenchmark("ours/ScaleLevel1", OursScaleLevel1);
#if ZENTHARO_BENCH_HAVE_OPENCV
  benchmark::RegisterBenchmark("opencv/CameraFrameReduction",
                               OpenCvCameraFrameReduction);
  benchmark::RegisterBenchmark("opencv/PyramidOctave", OpenCvPyramidOctave);
  benchmark::RegisterBenchmark("opencv/Halve", OpenCvHalve);
  benchmark::RegisterBenchmark("opencv/ScaleLevel1", OpenCvScaleLevel1);
#endif
  return true;
}();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
