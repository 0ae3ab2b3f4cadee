// The face-unlock fixture as one unlock context meets it, for tests, fuzz
// targets and benchmarks (no gtest; built with the fixture into
// velmorra_face_unlock_fixture): the tuning its faces need,
// its models written at the device's relative models directory, and its
// frames as camera bytes.
//
// The models come in two sizes. kFixture is the fixture as the tests use
// it. kBenchmark is the same fixture padded to the sizes of the benchmark
// models (testing/benchmark_models.h for the detector, the scoring core's
// and the recognizer's model of testing/recognition_model_writer.h) with
// features and records that add exactly zero, so that a benchmark pays for
// models of realistic size and still finds the fixture's face, landmarks
// and scores:
// - each face model of job 8 keeps its two stages and gets nine more,
//   stages 2 to 11 holding 25 features each (the fixture's own zero feature
//   first in stage 2), alternately normalized and plain, with the benchmark
//   face models' lighting correction and their method-10 trees of 10 and 20
//   inputs, whose values are scaled by 0 with offset 0;
// - each landmark model of job 15 keeps its two stages and gets four more,
//   stages 2 to 6 holding 10 such features of the benchmark landmark
//   models;
// - job 8's recognition model keeps its two stages of two records and gets
//   30 more records per stage of the benchmark model's shape (projections
//   of 6 rows from 8 inputs, ordering count 4, magnitude count 3, trees of
//   about 40 nodes), with leaf scale and offset 0.
// Stage thresholds of the added stages are the lowest float: they never
// refuse a candidate the fixture keeps.
#ifndef TESTING_UNLOCK_BENCHMARK_MODELS_H_
#define TESTING_UNLOCK_BENCHMARK_MODELS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "libraries/ZentharoLibrary/jni/lockscreen.h"
#include "testing/detection_model_writer.h"
#include "testing/face_unlock_fixture_face.h"
#include "testing/recognition_model_writer.h"

namespace velmorra {
namespace testing {

enum class UnlockModelSize { kFixture, kBenchmark };

// The tuning under which the fixture's faces are found: detection threshold
// 0, recognition threshold 2.2, minimum face size 4, minimum eye distance
// 25, 3 enrolment images, gallery size 20, one thread, a minimum image of
// 120 x 160 (so the fixture's frames are not halved in an unlock context),
// black-screen threshold 15; the device's models directory.
LockscreenConfig FaceUnlockFixtureConfig();

// The fixture's recognition model (FaceUnlockRecognitionModelBytes lays
// these bytes) and its padded form.
RecognitionModelSpec FaceUnlockRecognitionModelSpec();
RecognitionModelSpec PaddedFaceUnlockRecognitionModelSpec();

// Face model `index` (0..2) of job 8 and landmark model `index` (0..2) of
// job 15, padded as above.
DetectionModelDescription PaddedFaceUnlockFaceModel(int index);
DetectionModelDescription PaddedFaceUnlockLandmarkModel(int index);

// Writes jobs 8 and 15 and job 8's recognition model of the given size
// under `models_dir`, making the directory. The writers end the process
// with a message when a file cannot be written.
void WriteUnlockModels(const std::string& models_dir, UnlockModelSize size);

// A camera frame: luma bytes, row after row.
struct CameraFrame {
  std::vector<uint8_t> bytes;
  int32_t width = 0;
  int32_t height = 0;
};

// The fixture image with every pixel spread over `scale` x `scale` bytes,
// laid out so that MatrixFromCameraFrame at `rotation` (0 to 3; any other
// code as 0) turns it upright again: for codes 1 and 3 the frame is
// 160 x scale wide and 120 x scale high.
CameraFrame FixtureCameraFrame(const FixtureImageOptions& options,
                               int32_t scale, int32_t rotation);

// A frame of the same size whose reduction by the unlock context
// (ReduceToWorkingSize to 120 x 160, `scale` a power of two) shows the face
// search the fixture image's own grey means: the level-2 LL cells of the
// search's level 4 (the working image's even rows and columns) match the
// fixture's within byte rounding. The halvings' low-pass blur would
// otherwise move the cells that a disc's edge touches into other codes of
// the face models, and no face would be found. Starting from
// FixtureCameraFrame, each cell's remaining error is added to the bytes
// under it, round after round; the frame of the smallest largest error is
// kept, and *largest_error (when given) gets that error in grey levels.
CameraFrame HalvedToFixtureCameraFrame(const FixtureImageOptions& options,
                                       int32_t scale, int32_t rotation,
                                       float* largest_error = nullptr);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_UNLOCK_BENCHMARK_MODELS_H_
