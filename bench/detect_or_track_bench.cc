// Visual tracking through the online face detector on the face-unlock
// fixture (120 x 160, one face with its three landmarks, jobs 8 and 15,
// templates of job 8), one caller thread: ours/DetectOrTrack/TrackedFrame
// is a frame the visual tracker follows (no detection on the caller's
// thread, none posted), ours/DetectOrTrack/DetectedFrame one whose tracking
// is never trusted, so it is detected again on the caller's thread.
#include <cstdlib>
#include <limits>

#include "benchmark/benchmark.h"
#include "core/detection/threaded/online_face_detector.h"
#include "core/general/io/model_file_access.h"
#include "core/types/image.h"
#include "testing/face_unlock_fixture_face.h"
#include "testing/face_unlock_recognition_writer.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

struct Setup {
  // `trusted` false makes every tracked frame fall below the confidence.
  explicit Setup(bool trusted) {
    testing::WriteFaceUnlockModels(dir.path());
    testing::WriteFaceUnlockRecognitionModel(dir.path());
    OnlineFaceDetectorParameters parameters =
        testing::FaceUnlockDetectorParameters();
    parameters.visual_tracking.mode = 1;
    parameters.visual_tracking.detection_interval =
        std::numeric_limits<int32_t>::max();
    parameters.visual_tracking.max_band_frames =
        std::numeric_limits<int32_t>::max();
    if (!trusted) parameters.visual_tracking.min_tracking_confidence = 2.0f;
    if (online.Initialize(parameters, &detection, &classification,
                          &recognition) != kNoError) {
      std::abort();
    }
    image = Image::CreateGrayFromMatrix(
        ByteToFloatMatrix(testing::FaceUnlockFixtureImage()));
    // The seeding frame.
    SharedArray<Object> out;
    if (online.ProcessFrame(image, &out) != kNoError || out.size() != 1) {
      std::abort();
    }
  }

  testing::TempDir dir;
  ModelFileAccess access{dir.path()};
  DetectionModelManager detection{&access};
  ClassificationModelManager classification{&access};
  RecognitionModelManager recognition{&access};
  OnlineFaceDetector online;
  SharedPtr<Image> image;
};

void RunFrames(benchmark::State& state, Setup* setup) {
  for (auto _ : state) {
    // A new image per frame, as from the camera: no plane cache carried.
    const SharedPtr<Image> frame = Image::CreateGrayFromMatrix(
        setup->image->GetFloatPlanes(Image::GRAY)[0]);
    SharedArray<Object> out;
    if (setup->online.ProcessFrame(frame, &out) != kNoError) {
      state.SkipWithError("ProcessFrame failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void TrackedFrame(benchmark::State& state) {
  static Setup* setup = new Setup(true);
  RunFrames(state, setup);
}
BENCHMARK(TrackedFrame)->Name("ours/DetectOrTrack/TrackedFrame/120x160");

void DetectedFrame(benchmark::State& state) {
  static Setup* setup = new Setup(false);
  RunFrames(state, setup);
}
BENCHMARK(DetectedFrame)->Name("ours/DetectOrTrack/DetectedFrame/120x160");

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
