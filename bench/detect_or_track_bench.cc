// Visual tracking through the online face detector on the face-unlock
// fixture's face (one face with its three landmarks, jobs 8 and 15,
// templates of job 8), one caller thread: ours/DetectOrTrack/TrackedFrame
// is a frame the visual tracker follows (no detection on the caller's
// thread, none posted), ours/DetectOrTrack/DetectedFrame one whose tracking
// is never trusted, so it is detected again on the caller's thread. Each on
// the fixture frame itself (120 x 160) and on a 640 x 480 camera frame with
// the fixture's face near its middle.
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

// A camera frame: the fixture moved onto it by whole face-model cells (8
// pixels at the face's level), so the face models find it as on the
// fixture.
struct Frame {
  int32_t width;
  int32_t height;
  int32_t dx;
  int32_t dy;
};
constexpr Frame kFixtureFrame = {120, 160, 0, 0};
constexpr Frame kCameraFrame = {640, 480, 256, 160};

struct Setup {
  // `trusted` false makes every tracked frame fall below the confidence.
  Setup(bool trusted, const Frame& frame) {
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
        ByteToFloatMatrix(testing::FaceUnlockFixtureImageAt(
            frame.width, frame.height, frame.dx, frame.dy)));
    // The seeding frame: one face with its three landmarks.
    SharedArray<Object> out;
    if (online.ProcessFrame(image, &out) != kNoError || out.size() != 1 ||
        out[0].primary_landmarks().size() != 3) {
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

struct Case {
  const char* name;
  bool trusted;
  Frame frame;
};
constexpr Case kCases[] = {
    {"ours/DetectOrTrack/TrackedFrame/120x160", true, kFixtureFrame},
    {"ours/DetectOrTrack/DetectedFrame/120x160", false, kFixtureFrame},
    {"ours/DetectOrTrack/TrackedFrame/640x480", true, kCameraFrame},
    {"ours/DetectOrTrack/DetectedFrame/640x480", false, kCameraFrame},
};
constexpr int kNumCases = sizeof(kCases) / sizeof(kCases[0]);

// The setup of case `index`, made on its first run only, so that a case
// left out by a filter writes no models. Kept to the end of the program.
Setup* SetupOfCase(int index) {
  static Setup* setups[kNumCases] = {};
  if (setups[index] == nullptr) {
    setups[index] = new Setup(kCases[index].trusted, kCases[index].frame);
  }
  return setups[index];
}

void RunFrames(benchmark::State& state, int index) {
  Setup* setup = SetupOfCase(index);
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

const bool kRegistered = [] {
  for (int i = 0; i < kNumCases; ++i) {
    benchmark::RegisterBenchmark(kCases[i].name, RunFrames, i);
  }
  return true;
}();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
