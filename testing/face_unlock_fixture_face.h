// The face half of the face-unlock fixture (beside the landmark half of
// testing/face_unlock_fixture.h): the image, the three byte face models of
// detection job 8 and job 8's pose model "pose-r.8.1", built so that the
// face the detector returns can be worked out by hand.
//
// The image (120 x 160) is skin grey with the three landmark discs of the
// landmark half painted around the face centre (55, 71) at face scale 2:
// eyes at (35, 63) and (75, 63), nose base at (55, 87), radius 9.
//
// Each face model: window 32 x 32 (classification window (0, 0, 32, 32),
// positional offset 0); initial and downsampling filters 0 (identities, so
// level 4 of the pyramid is exactly the image's even rows and columns),
// wavelet filter 0, critical sampling over two levels; stage 1 plain, one
// method-0 feature on the level-2 LL with one input at (0, 0) and an 8 x 8
// grid of cells; stage 2 normalized, one method-0 feature whose one-cell
// table adds 0 for every code; correction method 0; log-likelihood
// threshold 0, confidence scale 1.
//
// The stage-1 codes part the LL2 values (4096 times a grey mean) in grey
// steps (kFaceCodeGreys). Cell (r, c) of the table gives entry 2 to the
// code that level 4 of the image gives window cell (r, c) at position
// (3, 5), and 0 to every other code; cells whose code the nose disc decides
// give 2 to every code, so the face is found with or without it. Entries
// count -1/16 + e/16: the full match responds 64 / 16 = 4, one wrong cell
// 4 - 1/8, and the stage threshold 4 - 1/16 lets only the full match
// through. The three models differ only in their stage-1 weight.
#ifndef TESTING_FACE_UNLOCK_FIXTURE_FACE_H_
#define TESTING_FACE_UNLOCK_FIXTURE_FACE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/types/geometry/polygon.h"
#include "core/types/matrix.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"

namespace velmorra {
namespace testing {

inline constexpr int32_t kFixtureImageWidth = 120;
inline constexpr int32_t kFixtureImageHeight = 160;

// The face the models accept: window position (3, 5) of level 4 (in LL2
// cells), whose window centre 2 x (4 x (3, 5) + 15.5) is (55, 71), at
// scale 2^(4/4).
inline constexpr int32_t kFixtureFacePositionX = 3;
inline constexpr int32_t kFixtureFacePositionY = 5;
inline constexpr int32_t kFixtureFaceLevel = 4;
inline constexpr FloatPoint kFixtureFaceCentre = {55.0f, 71.0f};
inline constexpr float kFixtureFaceScale = 2.0f;

struct FixtureImageOptions {
  bool nose_disc = true;
  // The roll at which the discs are painted (PaintFaceLandmarks).
  float roll = 0.0f;
};

// The image's one grey plane, rows 0 .. 159 and columns 0 .. 119.
Matrix<uint8_t> FaceUnlockFixtureImage(const FixtureImageOptions& options = {});

// The fixture image moved by (dx, dy) onto a skin-grey frame of `width` x
// `height`: pixel (r, c) of the fixture lands on (r + dy, c + dx) when that
// lies inside the frame, and the rest of the frame is skin grey, as the
// fixture's own background. Gives the fixture frame shifted by an integer
// step, or its face on a larger camera frame.
Matrix<uint8_t> FaceUnlockFixtureImageAt(
    int32_t width, int32_t height, int32_t dx, int32_t dy,
    const FixtureImageOptions& options = {});

// The other face: the owner's image (the same discs, so the same marks)
// with a fine grain of +kOtherFaceGrain grey where (row - column) mod 4 < 2
// and -kOtherFaceGrain elsewhere, on every pixel of odd row or odd column,
// discs included. Level 4 of the pyramid, where the face models find the
// face, is the image's even rows and columns, which keep the owner's
// values: the face is found where and as the owner's is, and the landmarks
// come out alike. The template extractor filters every pixel, so the grain
// gives the face templates of its own; with the fixture's recognition model
// their first codes differ from the owner's (unreflected 2 against 7,
// reflected 3 against 9), so no pair of it and the owner agrees.
inline constexpr int32_t kOtherFaceGrain = 16;
Matrix<uint8_t> FaceUnlockOtherFaceImage();

// Face model `index` (0 .. 2, in job 8's name order) with stage-1 weight
// `stage1_weight`.
DetectionModelDescription FaceUnlockFaceModel(int index, float stage1_weight);
// The fixture's stage-1 weights: 1/2 for the two turned models, 1 for the
// upright one (index 1), so that their confidences are 2, 4 and 2.
float FaceUnlockStage1Weight(int index);

// "pose-r.8.1" with job 8's detectors, zero positional and unit scale
// offsets, no negative log false acceptance: face yaw = (w . c) / (c0 + c1
// + c2) over the detectors' confidences c, face roll 0 / (c0 + c1 + c2).
PoseModelDescription FaceUnlockFacePoseModel(
    const std::vector<float>& yaw_weights = {1.0f, 0.0f, 0.0f});

// Job 8's files: the three models and the pose model; every field
// defaults to the fixture.
struct FaceUnlockFaceFiles {
  std::vector<DetectionModelDescription> models;
  PoseModelDescription pose_model = FaceUnlockFacePoseModel();
};
FaceUnlockFaceFiles DefaultFaceUnlockFaceFiles();

// Writes job 8's files under `models_dir` where the detection model
// manager reads them: the three models, then the pose model (returned
// paths in that order).
std::vector<std::string> WriteFaceUnlockFaceFiles(
    const std::string& models_dir,
    const FaceUnlockFaceFiles& files = DefaultFaceUnlockFaceFiles());

// Both halves, jobs 8 and 15, into `models_dir`: the nine files of a
// face-unlock models directory.
std::vector<std::string> WriteFaceUnlockModels(const std::string& models_dir);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_FACE_UNLOCK_FIXTURE_FACE_H_
