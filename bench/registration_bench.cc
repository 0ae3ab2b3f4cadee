// The window registration of the visual tracker: one Fourier-Mellin
// registration of a 64 x 64 window of a textured 640 x 480 frame moved by a
// small shift and scale, and the phase correlation of two windowed 64 x 64
// patches (the forward transforms, the normalised cross-power spectrum, the
// inverse and the peak) beside OpenCV's phaseCorrelate on the same patches,
// single-threaded.
#include <cstdint>

#include "benchmark/benchmark.h"
#include "core/visual_tracker/fourier_mellin_registration.h"
#include "core/visual_tracker/registration_kernels.h"
#include "core/visual_tracker/spectral_kernels.h"
#include "testing/registration_pattern_writer.h"

#if ZENTHARO_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace velmorra {

// The registration's own phase correlation, which is private to it.
class FourierMellinRegistrationPeer {
 public:
  static Matrix<float> PhaseCorrelation(const Spectrum& a, const Spectrum& b) {
    return FourierMellinRegistration::PhaseCorrelation(a, b);
  }
};

namespace {

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;
constexpr int32_t kSide = 64;
const Rect kWindow{300, 200, kSide, kSide};

testing::PatternMotion SmallMotion() {
  testing::PatternMotion motion;
  motion.scale = 1.03f;
  motion.dx = 2.0f;
  motion.dy = -1.0f;
  motion.cx = kWindow.x + kSide * 0.5f;
  motion.cy = kWindow.y + kSide * 0.5f;
  return motion;
}

const Matrix<float>& PreviousFrame() {
  static const Matrix<float> frame = testing::TexturedFrame(kWidth, kHeight, 1);
  return frame;
}

const Matrix<float>& CurrentFrame() {
  static const Matrix<float> frame =
      testing::TexturedFrame(kWidth, kHeight, 1, SmallMotion());
  return frame;
}

// A window's grey levels in 0..1 under the Hamming window.
Matrix<float> WindowedPatch(const Matrix<float>& frame) {
  const Matrix<float> patch = to_unit_range(
      region_view(frame, kWindow.x, kWindow.y, kWindow.width, kWindow.height));
  const Matrix<float> hamming = hamming_window_2d(kSide, kSide);
  for (uint64_t k = 0; k < patch.capacity(); ++k) {
    patch.data()[k] *= hamming.data()[k];
  }
  return patch;
}

void OursFourierMellinRegister(benchmark::State& state) {
  const Matrix<float>& previous = PreviousFrame();
  const Matrix<float>& current = CurrentFrame();
  FourierMellinRegistration registration(0, 64, true, 0.5f, 0.25f);
  for (auto _ : state) {
    Rect moved;
    float score = 0.0f;
    benchmark::DoNotOptimize(
        registration.Register(previous, current, kWindow, &moved, &score));
    benchmark::DoNotOptimize(moved);
  }
}

void OursPhaseCorrelation(benchmark::State& state) {
  const Matrix<float> a = WindowedPatch(PreviousFrame());
  const Matrix<float> b = WindowedPatch(CurrentFrame());
  for (auto _ : state) {
    const Matrix<float> surface = FourierMellinRegistrationPeer::PhaseCorrelation(
        forward_fft_2d(a, false), forward_fft_2d(b, false));
    benchmark::DoNotOptimize(find_peak(surface));
  }
}

#if ZENTHARO_BENCH_HAVE_OPENCV

cv::Mat OpenCvPatch(const Matrix<float>& m) {
  cv::Mat patch(kSide, kSide, CV_32F);
  for (int32_t r = 0; r < kSide; ++r) {
    for (int32_t c = 0; c < kSide; ++c) patch.at<float>(r, c) = m(r, c);
  }
  return patch;
}

void OpenCvPhaseCorrelation(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat a = OpenCvPatch(WindowedPatch(PreviousFrame()));
  const cv::Mat b = OpenCvPatch(WindowedPatch(CurrentFrame()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(cv::phaseCorrelate(a, b));
  }
}

#endif

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("ours/FourierMellinRegister/64x64",
                               OursFourierMellinRegister);
  benchmark::RegisterBenchmark("ours/PhaseCorrelation/64x64",
                               OursPhaseCorrelation);
#if ZENTHARO_BENCH_HAVE_OPENCV
  benchmark::RegisterBenchmark("opencv/PhaseCorrelation/64x64",
                               OpenCvPhaseCorrelation);
#endif
  return true;
}();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
