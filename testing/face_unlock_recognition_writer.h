// The recognition half of a face-unlock models directory, beside the
// detection fixture of testing/face_unlock_fixture_face.h: job 8's one
// model, and the record the front end hands the online face detector. No
// gtest (velmorra_writers), so benchmarks use it too.
//
// The model keeps the extraction shape of the face-unlock model
// (testing/template_extraction_writer.h) and the feature records of a small
// seeded one (two stages of two records, projections of three rows, two
// ordering codes and one magnitude code per record), both blocks frontal
// and not commutable: with reflection on, a face gets four templates
// (unreflected and reflected, argument kinds 1 and 2). What it scores is
// set by hand, so that the front end's results can be worked out:
// - the first record of stage 0 measures both blocks alike (its second
//   half is a copy of its first), so a face's argument-1 and argument-2
//   templates share their first ordering code;
// - that record's tree compares the two templates' first codes: its root
//   tests the first template's code, each child the second template's code
//   plus the record's ordering offset, and it ends on the leaf
//   kFaceUnlockAgreeLeaf when the two codes are equal and on
//   kFaceUnlockDisagreeLeaf otherwise; leaf scale kFaceUnlockLeafScale,
//   offset 0;
// - every other record's tree is one leaf worth 0 (scale and offset 0);
// - stage weights 1, stage thresholds 0, calibration factor 1 and offset
//   0, minimum confidence -1.
// So a pair of templates scores a = 13 x 0.25 = 3.25 when their first codes
// agree and b = 5 x 0.25 = 1.25 otherwise.
#ifndef TESTING_FACE_UNLOCK_RECOGNITION_WRITER_H_
#define TESTING_FACE_UNLOCK_RECOGNITION_WRITER_H_

#include <cstdint>
#include <string>

#include "core/detection/threaded/online_face_detector.h"
#include "testing/recognition_model_writer.h"

namespace velmorra {
namespace testing {

inline constexpr char kFaceUnlockRecognitionModel[] =
    "face.face.y0-y0-71-N-tree_7-wmd";

inline constexpr uint32_t kFaceUnlockAgreeLeaf = 13;
inline constexpr uint32_t kFaceUnlockDisagreeLeaf = 5;
inline constexpr float kFaceUnlockLeafScale = 0.25f;

// The model as a spec (for writers that extend it) and its file bytes.
RecognitionModelSpec FaceUnlockRecognitionModelSpec();
std::string FaceUnlockRecognitionModelBytes();

// Writes the model as "<models_dir>/recognition/<name>.bin", where the
// recognition model manager reads it, making the directory; returns the
// path. Failures end the process with a message.
std::string WriteFaceUnlockRecognitionModel(const std::string& models_dir);

// The front end's detector record: face job 8 from pyramid level 4, landmark
// job 15, DetectAndFilter without its filter flag, landmarks, one face, the
// early stop, templates of job 8 with reflection; the detection threshold
// given (the fixture's faces need 0).
OnlineFaceDetectorParameters FaceUnlockDetectorParameters(
    float detection_threshold = 0.0f);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_FACE_UNLOCK_RECOGNITION_WRITER_H_
