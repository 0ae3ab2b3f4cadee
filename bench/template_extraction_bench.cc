// Template extraction of one face in a 120 x 160 working frame, as the
// face-unlock road runs it once per camera frame: job 8's one model, both
// blocks frontal and not commutable, reflection on, so four templates of
// two stages (eight stage extractions); pretransform window 68 x 68,
// classification window 48 x 48 at (8, 8), local-mean lighting. Beside the
// whole, each step of one stage alone (the patch warp, the lighting, the
// transform and gather, the quantiser), and the warp beside OpenCV's
// bilinear warpAffine onto the same 66 x 66 patch. Single-threaded.
#include <cmath>
#include <cstdint>

#include "benchmark/benchmark.h"
#include "core/image_transformation/lighting_correction/lighting_correction.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/recognition/models/recognition_model.h"
#include "core/recognition/reference_alignment.h"
#include "core/recognition/template_extractor.h"
#include "testing/recognition_model_writer.h"
#include "testing/template_extraction_writer.h"

#if ZENTHARO_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace velmorra {
namespace {

// The benchmark model of the comparison benchmarks, with the extraction
// shape of the face-unlock model.
const RecognitionModel& BenchModel() {
  // The model is built on the first call and never deleted, so references into it, such as the one
  // BenchStage returns, stay valid until the process ends. BenchData needs the model too, so it
  // already exists before the timed loops that call BenchStage start.
  static const RecognitionModel* model = [] {
    testing::RecognitionModelSpec spec = testing::RandomRecognitionModelSpec(
        1, testing::RandomModelShape());
    // The extraction shape has to be set before the spec is laid out as bytes, since the loaded
    // model sees only those bytes.
    testing::SetUnlockExtractionShape(&spec, proto::LOCAL_MEAN_CORRECTION);
    testing::MemoryModelFileAccess files;
    testing::AddRecognitionModelFile(
        &files, "bench", testing::LayRecognitionModelFile(spec).bytes);
    auto* loaded = new RecognitionModel;
    // A model that fails to load ends the run, so no benchmark can time an empty one.
    if (loaded->Load(files, "recognition", "bench") != 0) std::abort();
    return loaded;
  }();
  return *model;
}

// Every set made here points at the one shared model. The set owns only the one-element pointer
// array, not the model behind it.
RecognitionModelSet BenchSet() {
  RecognitionModelSet set;
  auto** array = new RecognitionModel*[1];
  array[0] = const_cast<RecognitionModel*>(&BenchModel());
  set.count = 1;
  set.models = array;
  // `models` is a raw pointer to the array that the holder owns, so it may be used only while a
  // holder of that array remains.
  set.holder =
      SharedPtr<RecognitionModel*>(array, delete_array<RecognitionModel*>);
  set.job = 8;
  return set;
}

Matrix<float> WorkingFrame() {
  Matrix<float> frame(Rect{0, 0, 120, 160});
  for (int32_t r = 0; r < 160; ++r) {
    for (int32_t c = 0; c < 120; ++c) {
      // The wave stays within 50 to 170 and the remainder adds 0 to 18, so every sample lies
      // between 50 and 188, inside the grey range. At r = 1, c = 2 the added remainder is (7 + 22)
      // % 19 = 10. Nothing is random, so each call gives the same frame.
      frame(r, c) = 110.0f + 60.0f * std::sin(0.23f * c) * std::cos(0.19f * r) +
                    static_cast<float>((r * 7 + c * 11) % 19);
    }
  }
  return frame;
}

// The eyes are 36 columns apart and one row off level, which tilts the line between them by about
// 1.6 degrees. All three landmarks go into the frontal sector's list.
Object BenchFace() {
  Object object;
  const int32_t categories[3] = {proto::LEFT_EYE, proto::RIGHT_EYE,
                                 proto::NOSE_BASE};
  const float points[3][2] = {{42.0f, 70.0f}, {78.0f, 69.0f}, {61.0f, 92.0f}};
  for (int k = 0; k < 3; ++k) {
    DetectedObject landmark;
    landmark.category = categories[k];
    landmark.x = points[k][0];
    landmark.y = points[k][1];
    object.landmarks_by_yaw_sector[kFrontalYawSector].PushBack(landmark);
  }
  return object;
}

TemplateExtractorOptions UnlockOptions() {
  TemplateExtractorOptions options;
  options.yaw_tolerance = 5.99f;
  options.use_reflection = 1;
  options.compute_thumbnail = 0;
  return options;
}

// Runs the extractor's preparation once and keeps the result, so that the single-step benchmarks
// share the same image and landmarks and leave this work out of their times.
const PreExtractionData& BenchData() {
  static const PreExtractionData* data = [] {
    const TemplateExtractor extractor(BenchSet(), UnlockOptions());
    Object object = BenchFace();
    auto* made = new PreExtractionData;
    if (extractor.ComputePreExtractionData(
            Image::CreateGrayFromMatrix(WorkingFrame()), object, *made) != 0) {
      std::abort();
    }
    return made;
  }();
  return *data;
}

// The step benchmarks all use this one stage, so their times stand for one of the eight stage
// extractions inside OursExtractObject.
const ExtractionStage& BenchStage() {
  return BenchModel().preprocessing_inputs[0].stages[0];
}

void OursExtractObject(benchmark::State& state) {
  const TemplateExtractor extractor(BenchSet(), UnlockOptions());
  const SharedPtr<Image> image = Image::CreateGrayFromMatrix(WorkingFrame());
  const Object face = BenchFace();
  for (auto _ : state) {
    // ExtractObject writes its templates into the object, so each pass starts from a fresh copy
    // without any. The copy is part of the measured time.
    Object object = face;
    if (extractor.ExtractObject(image, object) != 0) std::abort();
    // Two blocks, each plain and reflected, give 2 x 2 = 4 templates. Any other count aborts, so
    // that an extraction which skipped work cannot pass as a fast one.
    if (object.templates.size() != 4) std::abort();
    benchmark::DoNotOptimize(object.templates[0].precodes.data());
  }
}

void OursAlignStage(benchmark::State& state) {
  // The filter pair is built outside the loop, so its construction is not timed.
  const LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_50);
  const PreExtractionData& data = BenchData();
  for (auto _ : state) {
    Matrix<float> patch =
        AlignStage(data.image, data.landmarks, BenchStage(), pair);
    benchmark::DoNotOptimize(patch.data());
  }
}

void OursLighting(benchmark::State& state) {
  const TemplateExtractor extractor(BenchSet(), UnlockOptions());
  const PreExtractionData& data = BenchData();
  const Matrix<float> patch = AlignStage(data.image, data.landmarks,
                                         BenchStage());
  const Rect mask = BenchStage().correction_mask;
  for (auto _ : state) {
    // The correction changes the matrix in place. Without a new clone, the second pass would
    // correct an already corrected patch. The time therefore includes the copy.
    Matrix<float> corrected = Matrix<float>::Clone(patch);
    ApplyLocalMeanCorrection(extractor.smoothing_filter(), mask, &corrected);
    benchmark::DoNotOptimize(RegionContrastScale(corrected, mask));
  }
}

void OursWaveletTransform(benchmark::State& state) {
  const PreExtractionData& data = BenchData();
  const Matrix<float> patch = AlignStage(data.image, data.landmarks,
                                         BenchStage());
  for (auto _ : state) {
    // A new transform object in each pass keeps its set-up in the measured time. Levels count from
    // 0, so the subband read below belongs to the last of the three.
    WaveletTransform transform;
    transform.Compute(patch, BenchStage().wavelet_filter, 1, 3);
    benchmark::DoNotOptimize(transform.subband(2, 3).data());
  }
}

void OursStageVectors(benchmark::State& state) {
  const TemplateExtractor extractor(BenchSet(), UnlockOptions());
  const LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_50);
  const PreExtractionData& data = BenchData();
  ArrayList<float> features;
  ArrayList<float> scales;
  for (auto _ : state) {
    // This call starts from the working image and the landmarks, not from a ready patch, so its
    // time overlaps those of the separate step benchmarks and must not be added to them.
    ComputeStageVectors(data.image, data.landmarks, BenchStage(),
                        extractor.smoothing_filter(), pair, &features,
                        &scales);
    benchmark::DoNotOptimize(features.begin());
  }
}

void OursQuantizeStage(benchmark::State& state) {
  const TemplateExtractor extractor(BenchSet(), UnlockOptions());
  const LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_50);
  const PreExtractionData& data = BenchData();
  ArrayList<float> features;
  ArrayList<float> scales;
  // The quantiser's input is computed once, before timing, from stage 0. It has to match the entry
  // 0 of `stage_features` used in the loop.
  ComputeStageVectors(data.image, data.landmarks, BenchStage(),
                      extractor.smoothing_filter(), pair, &features, &scales);
  for (auto _ : state) {
    IntegerTreePrecode precode = QuantizeStage(
        features, scales, BenchModel().stage_features[0], 0);
    benchmark::DoNotOptimize(precode.ordering.data());
  }
}

#if ZENTHARO_BENCH_HAVE_OPENCV

// The same warp as a 2 x 3 affine map from patch to crop positions.
void OpenCvAlignStage(benchmark::State& state) {
  cv::setNumThreads(1);
  const PreExtractionData& data = BenchData();
  const ReferenceAlignment& ref = BenchStage().alignment_ref;
  // The map runs from patch to crop, so it divides by this scale: at s = 0.5, one patch pixel
  // spans two crop pixels.
  const float s = AlignmentScale(data.landmarks, ref);
  const FloatPoint centre = AlignmentCenter(data.landmarks, ref);
  const double angle =
      AlignmentAngle(data.landmarks, ref) * 3.14159265358979 / 180.0;
  // The offsets in the map make the patch midpoint, (66 - 1) / 2 = 32.5, land on the centre. With
  // angle 0 and s = 1, c is 1 and n is 0, so patch x goes to centre.x + x - 32.5.
  const double c = std::cos(angle) / s;
  const double n = std::sin(angle) / s;
  // Patch position (x, y) about its midpoint 32.5 maps to the crop.
  cv::Mat map = (cv::Mat_<double>(2, 3) << c, -n,
                 centre.x - 32.5 * c + 32.5 * n, n, c,
                 centre.y - 32.5 * n - 32.5 * c);
  // This Mat wraps the crop's samples without copying them, so the data must outlive it. OpenCV
  // wants the row step in bytes, hence the stride in floats times sizeof(float).
  const cv::Mat crop(data.image.height(), data.image.width(), CV_32F,
                     data.image.data(),
                     static_cast<size_t>(data.image.stride()) * sizeof(float));
  for (auto _ : state) {
    cv::Mat patch;
    // WARP_INVERSE_MAP says that the map already leads from output to input; without it OpenCV
    // would invert the map first. Samples outside the crop count as 127.
    cv::warpAffine(crop, patch, map, cv::Size(66, 66),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(127));
    benchmark::DoNotOptimize(patch.data);
  }
}

#endif  // ZENTHARO_BENCH_HAVE_OPENCV

// The initialiser runs before main, so the benchmarks are registered by the time the library looks
// for them. The value itself carries no result.
const bool kRegistered = [] {
  benchmark::RegisterBenchmark("ours/ExtractObject", OursExtractObject);
  benchmark::RegisterBenchmark("ours/AlignStage", OursAlignStage);
  benchmark::RegisterBenchmark("ours/Lighting", OursLighting);
  benchmark::RegisterBenchmark("ours/WaveletTransform", OursWaveletTransform);
  benchmark::RegisterBenchmark("ours/StageVectors", OursStageVectors);
  benchmark::RegisterBenchmark("ours/QuantizeStage", OursQuantizeStage);
#if ZENTHARO_BENCH_HAVE_OPENCV
  benchmark::RegisterBenchmark("opencv/AlignStage", OpenCvAlignStage);
#endif
  return true;
}();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
