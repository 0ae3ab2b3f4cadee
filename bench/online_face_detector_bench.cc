// One camera frame through the online face detector on the face-unlock
// fixture (120 x 160, one face, jobs 8 and 15, templates of job 8), one
// thread: ours/ProcessFrame is the detector's frame path (the lock, the
// checks and the shared result list included), direct/ProcessFrame the two
// calls it makes, DetectAndFilter on a copy of the parameters and then
// ExtractObject per face, on a Detector and TemplateExtractor of its own.
// The two should take the same time.
#include <cstdlib>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/detection/detector.h"
#include "core/detection/threaded/online_face_detector.h"
#include "core/general/io/model_file_access.h"
#include "core/types/image.h"
#include "testing/face_unlock_fixture_face.h"
#include "testing/face_unlock_recognition_writer.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

// The fixture on disk and everything built over it, made once.
struct Setup {
  Setup() {
    testing::WriteFaceUnlockModels(dir.path());
    testing::WriteFaceUnlockRecognitionModel(dir.path());
    if (online.Initialize(parameters, &detection, &classification,
                          &recognition) != kNoError) {
      std::abort();
    }
    DetectionModelList faces;
    DetectionModelList landmarks;
    if (detection.Initialize(8, &faces) != kNoError ||
        detection.Initialize(15, &landmarks) != kNoError) {
      std::abort();
    }
    detector = SharedPtr<Detector>(new Detector(faces, landmarks, 1),
                                   delete_object<Detector>);
    RecognitionModelSet set;
    if (recognition.GetModelsForJob(8, &set) != kNoError) std::abort();
    extractor =
        MakeShared(new TemplateExtractor(set, parameters.extractor_settings));
    image = Image::CreateGrayFromMatrix(
        ByteToFloatMatrix(testing::FaceUnlockFixtureImage()));
  }

  testing::TempDir dir;
  ModelFileAccess access{dir.path()};
  DetectionModelManager detection{&access};
  ClassificationModelManager classification{&access};
  RecognitionModelManager recognition{&access};
  const OnlineFaceDetectorParameters parameters =
      testing::FaceUnlockDetectorParameters();
  OnlineFaceDetector online;
  SharedPtr<Detector> detector;
  SharedPtr<TemplateExtractor> extractor;
  SharedPtr<Image> image;
};

Setup& TheSetup() {
  static Setup* setup = new Setup();
  return *setup;
}

void OursProcessFrame(benchmark::State& state) {
  Setup& setup = TheSetup();
  for (auto _ : state) {
    SharedArray<Object> out;
    if (setup.online.ProcessFrame(setup.image, &out) != kNoError) {
      state.SkipWithError("ProcessFrame failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(OursProcessFrame)->Name("ours/ProcessFrame/120x160");

void DirectProcessFrame(benchmark::State& state) {
  Setup& setup = TheSetup();
  for (auto _ : state) {
    ArrayList<Object> out;
    if (setup.detector->DetectAndFilter(
            setup.image, setup.parameters.search_parameters,
            setup.parameters.detection_options, &out, 1, false) != kNoError) {
      state.SkipWithError("DetectAndFilter failed");
      break;
    }
    for (Object& face : out) setup.extractor->ExtractObject(setup.image, face);
    benchmark::DoNotOptimize(out.begin());
  }
}
BENCHMARK(DirectProcessFrame)->Name("direct/ProcessFrame/120x160");

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
