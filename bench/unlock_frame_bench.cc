// One unlock frame on one core.
//
// ours/UnlockFrame/640x480: what unlockCompareFaceJni does with a 640 x 480
// camera frame at rotation 1: the float frame matrix (MatrixFromCameraFrame),
// then LockscreenContext::CompareFace of an unlock context (two halvings to
// its 120 x 160 working size, detection of one face with landmarks,
// template extraction, the comparison against a gallery of 20 entries and
// the decision). No trained model exists: the models are the face-unlock
// fixture's, padded to the sizes of the detector, scoring-core and
// recognizer benchmarks' models by features and records that add exactly
// zero (testing/unlock_benchmark_models.h), so the face, its landmarks and
// scores stay the fixture's while every stage and record does real work.
// The frame is the fixture image at 4 x 4 bytes per pixel, turned so that
// rotation 1 sets it upright and adjusted so that the two halvings leave
// the face search the fixture image's own grey means; the gallery holds 20
// copies of the owner's face as enrolment extracts it. Before timing, the
// frame must yield the face and its templates, the comparison a score, and
// the fixture's unpadded models the same face and score bit for bit;
// otherwise the benchmark fails. Aim: under 2 ms.
//
// Counters: the shares of one frame's time taken by frame preparation (the
// frame matrix and its halvings), detection (faces and landmarks),
// template extraction and the comparison with the decision, each step
// timed alone over the same frame; and the faces, templates and gallery
// entries involved.
//
// ours/FramePreparation/640x480 beside opencv/FramePreparation/640x480:
// preparing the frame alone: the same luma plane (random bytes) turned
// into the float frame matrix and halved twice to the unlock working size
// (120 x 160), beside OpenCV turning, converting and halving the same
// bytes with cv::rotate, convertTo and two cv::pyrDown. Both sides
// allocate inside the timed loop, as every frame does.
//
// ours/QuarterTurn<form>/640x480 beside opencv/QuarterTurn/640x480: the
// quarter turn of the same luma plane into floats alone, in each form of
// the turn kernels (into one buffer kept across the loop), beside
// cv::rotate and convertTo.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/general/drovane_support/log.h"
#include "core/image_transformation/quarter_turn/quarter_turn_kernels.h"
#include "libraries/ZentharoLibrary/jni/lockscreen.h"
#include "testing/unlock_benchmark_models.h"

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
#endif  // ZENTHARO_BENCH_HAVE_OPENCV

// ---------------------------------------------------------------------------
// The whole unlock frame

constexpr int32_t kFrameScale = 4;
constexpr int32_t kGalleryEntries = 20;

void DropRecord(int, const char*, const char*) {}

uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// An unlock context over models of one size, made in its own directory
// (the models directory is relative to the working directory), with the
// owner's face found in the frame and a gallery of 20 copies of it.
struct UnlockSetup {
  UnlockSetup(const std::string& directory, testing::UnlockModelSize size,
              const testing::CameraFrame& frame) {
    const std::filesystem::path old_dir = std::filesystem::current_path();
    std::filesystem::create_directories(directory);
    std::filesystem::current_path(directory);
    testing::WriteUnlockModels(kLockscreenModelsDirectory, size);
    context = std::make_unique<LockscreenContext>(
        testing::FaceUnlockFixtureConfig());
    const bool initialized = context->Initialize(false);
    std::filesystem::current_path(old_dir);
    if (!initialized) {
      error = "the unlock context does not initialise";
      return;
    }
    matrix = MatrixFromCameraFrame(frame.bytes.data(), frame.width,
                                   frame.height, kRotation);
    image = ImageFromMatrix(matrix, context->min_image_width,
                            context->min_image_height);
    if (context->DetectAndExtract(image, &faces, true) != 0 ||
        faces.size() != 1 || faces[0].templates.empty()) {
      error = "the frame yields no face with templates";
      return;
    }
    for (int32_t i = 0; i < kGalleryEntries; ++i) {
      context->gallery.PushBack(faces[0]);
    }
    context->statistics.n = 1;
    decision = context->CompareFace(matrix, &score, &confidence);
    if ((decision != 0 && decision != 2) || score == -2.0f) {
      error = "the frame is not compared with the gallery";
    }
  }

  std::unique_ptr<LockscreenContext> context;
  Matrix<float> matrix;
  SharedPtr<Image> image;
  SharedArray<Object> faces;
  float score = -2.0f;
  float confidence = -2.0f;
  int32_t decision = -1;
  std::string error;
};

struct UnlockBench {
  UnlockBench() {
    drovane_support::SetLogSink(DropRecord);
    char name[] = "/tmp/velmorra_unlock_frame_bench_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    directory = name;
    frame = testing::HalvedToFixtureCameraFrame({}, kFrameScale, kRotation);
    padded = std::make_unique<UnlockSetup>(
        directory + "/padded", testing::UnlockModelSize::kBenchmark, frame);
    const UnlockSetup fixture(directory + "/fixture",
                              testing::UnlockModelSize::kFixture, frame);
    if (!padded->error.empty()) {
      error = padded->error;
    } else if (!fixture.error.empty()) {
      error = "fixture models: " + fixture.error;
    } else {
      const DetectedObject& a = fixture.faces[0].detection;
      const DetectedObject& b = padded->faces[0].detection;
      if (Bits(a.x) != Bits(b.x) || Bits(a.y) != Bits(b.y) ||
          Bits(a.confidence) != Bits(b.confidence) ||
          Bits(fixture.score) != Bits(padded->score) ||
          fixture.decision != padded->decision) {
        error = "the padded models change the fixture's face or score";
      }
    }
    // The contexts loaded their models in Initialize: the files can go.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  std::string directory;
  testing::CameraFrame frame;
  std::unique_ptr<UnlockSetup> padded;
  std::string error;
};

UnlockBench& SharedUnlockBench() {
  static UnlockBench* const bench = new UnlockBench();
  return *bench;
}

// Seconds per call of `step`, over `calls` calls.
template <typename Step>
double SecondsPerCall(int calls, const Step& step) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) step();
  const std::chrono::duration<double> elapsed =
      std::chrono::steady_clock::now() - start;
  return elapsed.count() / calls;
}

void OursUnlockFrame(benchmark::State& state) {
  UnlockBench& bench = SharedUnlockBench();
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  LockscreenContext& context = *bench.padded->context;
  const testing::CameraFrame& frame = bench.frame;
  for (auto _ : state) {
    const Matrix<float> matrix = MatrixFromCameraFrame(
        frame.bytes.data(), frame.width, frame.height, kRotation);
    float score = -2.0f;
    float confidence = -2.0f;
    const int32_t decision = context.CompareFace(matrix, &score, &confidence);
    benchmark::DoNotOptimize(decision);
    benchmark::DoNotOptimize(score);
  }

  // Each step alone over the same frame, for the shares.
  constexpr int kCalls = 50;
  const UnlockSetup& setup = *bench.padded;
  const double preparation = SecondsPerCall(kCalls, [&] {
    const Matrix<float> matrix = MatrixFromCameraFrame(
        frame.bytes.data(), frame.width, frame.height, kRotation);
    const SharedPtr<Image> image = ImageFromMatrix(
        matrix, context.min_image_width, context.min_image_height);
    benchmark::DoNotOptimize(image.get());
  });
  const double detection = SecondsPerCall(kCalls, [&] {
    SharedArray<Object> faces;
    benchmark::DoNotOptimize(
        context.DetectAndExtract(setup.image, &faces, false));
  });
  const double extraction = SecondsPerCall(kCalls, [&] {
    // The face as detection leaves it: no templates, no template job.
    Object face = setup.faces[0];
    face.templates = ArrayList<RecognitionTemplate>();
    face.template_job = Object().template_job;
    benchmark::DoNotOptimize(
        context.template_extractor->ExtractObject(setup.image, face));
  });
  const double comparison = SecondsPerCall(kCalls, [&] {
    const float score = ScoreAgainstGallery(
        setup.faces, context.gallery, context.statistics.n,
        context.max_enrollment_sessions, context.recognizer.get());
    benchmark::DoNotOptimize(DecideMatch(score, context.recognition_threshold,
                                         context.statistics.n,
                                         context.max_enrollment_sessions));
  });
  const double whole = preparation + detection + extraction + comparison;
  state.counters["preparation_share"] = preparation / whole;
  state.counters["detection_share"] = detection / whole;
  state.counters["extraction_share"] = extraction / whole;
  state.counters["comparison_share"] = comparison / whole;
  state.counters["faces"] = static_cast<double>(setup.faces.size());
  state.counters["templates"] =
      static_cast<double>(setup.faces[0].templates.size());
  state.counters["gallery_entries"] =
      static_cast<double>(context.gallery.size());
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("ours/UnlockFrame/640x480", OursUnlockFrame)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ours/FramePreparation/640x480",
                               OursFramePreparation);
#if ZENTHARO_BENCH_HAVE_OPENCV
  benchmark::RegisterBenchmark("opencv/FramePreparation/640x480",
                               OpenCvFramePreparation);
#endif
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
