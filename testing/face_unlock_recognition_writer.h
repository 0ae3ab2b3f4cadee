// The recognition half of a face-unlock models directory, beside the
// detection fixture of testing/face_unlock_fixture_face.h: job 8's one
// model, and the record the front end hands the online face detector. No
// gtest (velmorra_writers), so benchmarks use it too.
//
// The model is a small seeded one with the extraction shape of the
// face-unlock model (testing/template_extraction_writer.h), both blocks
// frontal and not commutable: with reflection on, a face gets four
// templates (unreflected and reflected, argument kinds 1 and 2).
#ifndef TESTING_FACE_UNLOCK_RECOGNITION_WRITER_H_
#define TESTING_FACE_UNLOCK_RECOGNITION_WRITER_H_

#include <string>

#include "core/detection/threaded/online_face_detector.h"

namespace velmorra {
namespace testing {

inline constexpr char kFaceUnlockRecognitionModel[] =
    "face.face.y0-y0-71-N-tree_7-wmd";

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
