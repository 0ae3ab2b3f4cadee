// One attribute classifier on one face of a 640 x 480 float frame: Classify
// with a model of 50 features of 20 variables over a 40 x 40 window (an
// assumed size; real models fix their own), its parts (the rectifying warp
// and the scoring of a rectified face), and the warp beside OpenCV's
// warpAffine (bilinear, constant border 127) on the same window and frame,
// single-threaded. The online detector runs up to seven classifiers per
// face, so Classify should stay under 0.1 ms here.
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/classification/classifier.h"
#include "core/classification/models/classification_model.h"
#include "core/detection/models/model_categories.pb.h"
#include "core/image_transformation/filter/filter.h"
#include "testing/classification_model_writer.h"
#include "testing/detection_model_writer.h"

#if ZENTHARO_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace velmorra {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr char kGroup[] = "frontal_face_classifiers.4";
constexpr char kName[] = "is_smiling-y0.5-wmd";
// In degrees: the OpenCV case multiplies it by pi / 180 before taking sine and cosine, while the
// patch call takes it as it is.
constexpr float kRoll = 5.0f;
constexpr float kFaceX = 320.5f;
constexpr float kFaceY = 240.25f;

// Built on the first call and kept to the end of the program, so that every case reads the same
// pixels and the OpenCV matrix may point into this memory. The fixed seed repeats the noise from
// run to run.
const Matrix<float>& Frame() {
  static const Matrix<float> frame = [] {
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> grey(0.0f, 255.0f);
    Matrix<float> m(Rect{0, 0, kWidth, kHeight});
    for (int r = 0; r < kHeight; ++r) {
      for (int c = 0; c < kWidth; ++c) m(r, c) = grey(generator);
    }
    return m;
  }();
  return frame;
}

ClassificationModel BenchModel() {
  std::vector<testing::FeatureDescription> features;
  for (int f = 0; f < 50; ++f) {
    testing::ClassifierFeatureSpec spec;
    // The two remainders together repeat every six features: feature 0 gets (0, 0), feature 5 gets
    // (2, 1) and feature 6 gets (0, 0) again.
    spec.anchor = testing::PackLocation(0, static_cast<uint32_t>(f % 3),
                                        static_cast<uint32_t>(f % 2), 2);
    spec.locations = testing::GridLocations(20, 1 + static_cast<uint32_t>(f % 2));
    spec.multipliers.assign(20, 1.0f);
    spec.tree = testing::BalancedTreeSpec(3, 4, true);
    spec.leaf_offset = -0.5f;
    spec.leaf_step = 0.01f;
    features.push_back(testing::ClassifierFeature(spec));
  }
  ClassificationModel model;
  // The description is laid out and read back through the model reader; a failed read ends the
  // program, so that no case times an unloaded model.
  if (testing::ReadLaidClassificationModel(
          testing::ClassifierModel(kName, features), kGroup, kName, &model) !=
      kNoError) {
    std::abort();
  }
  return model;
}

Object Face() {
  Object object;
  object.detection.x = kFaceX;
  object.detection.y = kFaceY;
  object.detection.scale_factor = 1.0f;
  object.detection.set_roll(kRoll);
  DetectedObject eye;
  eye.scale_factor = 1.0f;
  eye.category = proto::LEFT_EYE;
  eye.x = kFaceX - 8.0f;
  eye.y = kFaceY;
  // The two landmarks lie 8 pixels either side of the face centre, at x = 312.5 and 328.5. The
  // second keeps the y and scale factor set for the first.
  object.landmarks_by_yaw_sector[kFrontalYawSector].PushBack(eye);
  eye.category = proto::RIGHT_EYE;
  eye.x = kFaceX + 8.0f;
  object.landmarks_by_yaw_sector[kFrontalYawSector].PushBack(eye);
  return object;
}

void OursClassify(benchmark::State& state) {
  const Classifier classifier(BenchModel());
  const SharedPtr<Image> image = Image::CreateGrayFromMatrix(Frame());
  Object object = Face();
  for (auto _ : state) {
    // Image and object are made once before the loop, so their construction is not timed, and
    // whatever Classify leaves in them is there for the next iteration.
    classifier.Classify(image, true, &object);
    benchmark::DoNotOptimize(object.classification_scores);
  }
}

void OursScore(benchmark::State& state) {
  const Classifier classifier(BenchModel());
  const SharedPtr<Image> image = Image::CreateGrayFromMatrix(Frame());
  ArrayList<Matrix<float>> rectified;
  // Rectified once, outside the timed loop, so that only the scoring is measured.
  classifier.RectifyFace(image, Face(), &rectified);
  for (auto _ : state) {
    float score = 0.0f;
    classifier.Score(rectified, &score);
    benchmark::DoNotOptimize(score);
  }
}

// The warp alone, as RectifyFace calls it for the window.
void OursRectifyWarp(benchmark::State& state) {
  const LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_25);
  const Matrix<float>& frame = Frame();
  for (auto _ : state) {
    // Made anew in each iteration, so its allocation is part of the time, as it is for the window
    // of the OpenCV case.
    Matrix<float> window(Rect{0, 0, 40, 40});
    // The face centre lands on (19.5, 19.5), the middle of pixel indices 0 to 39, and the negated
    // roll turns the face upright.
    pair.ExtractRotatedScaledPatchFloat(frame, FloatPoint{kFaceX, kFaceY},
                                        FloatPoint{1.0f, 1.0f},
                                        FloatPoint{19.5f, 19.5f},
                                        FloatPoint{0.0f, 0.0f}, &window,
                                        -kRoll);
    benchmark::DoNotOptimize(window.data());
  }
}

#if ZENTHARO_BENCH_HAVE_OPENCV

void OpenCvRectifyWarp(benchmark::State& state) {
  cv::setNumThreads(1);
  const Matrix<float>& frame = Frame();
  // A header over the frame's own memory, with no copy. No row step is passed, so OpenCV takes the
  // rows to follow each other without padding, 640 floats apart.
  const cv::Mat source(kHeight, kWidth, CV_32F, frame.row(0));
  // Destination = anchor + R(-roll) (source - centre), as the patch maps.
  const double angle = -kRoll * M_PI / 180.0;
  const double c = std::cos(angle), s = std::sin(angle);
  cv::Mat m = (cv::Mat_<double>(2, 3) << c, s, 0.0, -s, c, 0.0);
  // The shift that puts the face centre on 19.5 after the rotation. With c = 0.9962 and s =
  // -0.0872 the rotated x is about 298.34, so the shift is about -278.84.
  m.at<double>(0, 2) = 19.5 - (c * kFaceX + s * kFaceY);
  m.at<double>(1, 2) = 19.5 - (-s * kFaceX + c * kFaceY);
  for (auto _ : state) {
    cv::Mat window;
    // Without the inverse-map flag, warpAffine takes the matrix as source to destination and
    // inverts it itself. The window's corners lie under 28 pixels from the face centre, well
    // inside the frame, so the border value is not sampled here.
    cv::warpAffine(source, window, m, cv::Size(40, 40), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(127.0));
    benchmark::DoNotOptimize(window.data);
  }
}

#endif  // ZENTHARO_BENCH_HAVE_OPENCV

// The initializer runs before main, so the cases are registered by the time the benchmark library
// looks for them.
const bool kRegistered = [] {
  benchmark::RegisterBenchmark("ours/Classify", OursClassify);
  benchmark::RegisterBenchmark("ours/Score", OursScore);
  benchmark::RegisterBenchmark("ours/RectifyWarp", OursRectifyWarp);
#if ZENTHARO_BENCH_HAVE_OPENCV
  benchmark::RegisterBenchmark("opencv/RectifyWarp", OpenCvRectifyWarp);
#endif
  return true;
}();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
