// The face half of the face-unlock fixture: the image, the three byte face
// models of detection job 8 and both pose models of the group
// "yaw_roll_face_detectors.7.1" (job 8's "pose-r.8.1" and the landmark
// job's "pose-y-r.8.1"), built so that every value the detector returns
// can be worked out by hand. No gtest (velmorra_writers).
//
// The image (120 x 160, background 16): one block of 208 over columns
// 40 .. 71 and rows 48 .. 95, and three one-pixel marks of 16 inside it,
// all at odd columns and rows, so that level 4 of the pyramid (the even
// rows and columns, the filters being identities) shows the plain block
// and the marks only appear in the landmark search at full size.
//
// Each face model: window 32 x 32 (classification window (0, 0, 32, 32),
// positional offset 0); initial and downsampling filters 0, wavelet filter
// 0, critical sampling over two levels; stage 1 plain, one method-0
// feature on the level-2 LL with one input at (0, 0) and an 8 x 8 grid of
// cells; stage 2 normalized, one method-0 feature whose one-cell table
// adds 0 for every code; correction method 0 in both; log-likelihood
// threshold 0 and confidence scale 1.
//
// At level 4 the block covers the LL2 cells 5 .. 8 (columns) and 6 .. 11
// (rows). A cell's LL2 is 4096 x 16 + 192 x P with P = 64 fx x 64 fy, fx
// and fy the shares of the one-dimensional weights 1 3 6 10 12 12 10 6 3 1
// (over pixels 4c - 3 .. 4c + 6) that fall on the block: 0, 10, 54 or 64
// of 64. The thresholds part the seven values of P (0, 100, 540, 640,
// 2916, 3456, 4096) into codes 1 to 7. Cell (r, c) of the table gives
// entry 2 to the code that the block gives window cell (r, c) at position
// (3, 5) and 0 to every other code; entries count -1/16 + e/16, so the
// full match responds 64/16 = 4 and one wrong cell 4 - 1/8. The stage
// threshold 4 - 1/16 lets exactly the full match through.
#ifndef TESTING_FACE_UNLOCK_FIXTURE_FACE_WRITER_H_
#define TESTING_FACE_UNLOCK_FIXTURE_FACE_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/types/matrix.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"

namespace velmorra {
namespace testing {

inline constexpr int32_t kFixtureImageWidth = 120;
inline constexpr int32_t kFixtureImageHeight = 160;
inline constexpr uint8_t kFixtureBackground = 16;
inline constexpr uint8_t kFixtureBlockValue = 208;
// The block, in image pixels (inclusive first, exclusive end).
inline constexpr int32_t kFixtureBlockLeft = 40;
inline constexpr int32_t kFixtureBlockRight = 72;
inline constexpr int32_t kFixtureBlockTop = 48;
inline constexpr int32_t kFixtureBlockBottom = 96;

// A one-pixel mark of the background value inside the block.
struct FixtureMark {
  int32_t x;
  int32_t y;
};
// The subject's right eye lies on the image's left; the left eye one row
// lower, so that the eye line gives a small roll.
inline constexpr FixtureMark kFixtureRightEyeMark = {47, 63};
inline constexpr FixtureMark kFixtureLeftEyeMark = {63, 65};
inline constexpr FixtureMark kFixtureNoseBaseMark = {55, 81};

// The window position at level 4 (in LL2 cells) that the models accept,
// and the face it becomes: centre 2 x (4 x (3, 5) + 15.5) = (55, 71) at
// scale 2.
inline constexpr int32_t kFixtureFacePositionX = 3;
inline constexpr int32_t kFixtureFacePositionY = 5;
inline constexpr int32_t kFixtureFaceLevel = 4;

struct FixtureImageOptions {
  bool nose_mark = true;
  bool eye_marks = true;
};

// The image's one grey plane, rows 0 .. 159 and columns 0 .. 119.
Matrix<uint8_t> FaceUnlockFixtureImage(const FixtureImageOptions& options = {});

// Face model `index` (0 .. 2, in job 8's name order) whose stage-1 weight
// is `stage1_weight`; the fixture gives the upright model (index 1) 1 and
// the two turned ones 1/2, so that their confidences are 2, 4 and 2.
DetectionModelDescription FaceUnlockFaceModel(int index, float stage1_weight);
// The fixture's stage-1 weight of model `index`.
float FaceUnlockStage1Weight(int index);

// "pose-r.8.1" with job 8's detectors, zero positional and unit scale
// offsets; face yaw = (yaw_weights . c) / (c0 + c1 + c2) over the three
// confidences c, face roll 0 (zero numerator weights).
inline constexpr float kFixtureYawWeights[3] = {1.0f, 0.0f, 0.0f};
PoseModelDescription FaceUnlockFacePoseModel(
    const std::vector<float>& yaw_weights = {kFixtureYawWeights[0],
                                             kFixtureYawWeights[1],
                                             kFixtureYawWeights[2]});
// "pose-y-r.8.1", the landmark job's pose model: the stock one (job 7's
// detectors), no negative log false acceptance.
PoseModelDescription FaceUnlockLandmarkPoseModel();

// What WriteFaceUnlockFaceFiles writes; every field defaults to the
// fixture.
struct FaceUnlockFaceFiles {
  std::vector<DetectionModelDescription> models;  // three, or the fixture's
  PoseModelDescription face_pose_model = FaceUnlockFacePoseModel();
  PoseModelDescription landmark_pose_model = FaceUnlockLandmarkPoseModel();
};
FaceUnlockFaceFiles DefaultFaceUnlockFaceFiles();

// Writes the three face models and both pose models under `models_dir` at
// the paths the detection model manager reads; returns the paths, face
// models first.
std::vector<std::string> WriteFaceUnlockFaceFiles(
    const std::string& models_dir,
    const FaceUnlockFaceFiles& files = DefaultFaceUnlockFaceFiles());

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_FACE_UNLOCK_FIXTURE_FACE_WRITER_H_
