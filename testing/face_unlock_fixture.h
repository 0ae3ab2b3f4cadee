// A face-unlock models directory for tests, written by the writer kit at
// the paths the detection model manager reads.
//
// The landmark half: landmark job 15 (right eye, left eye, nose base, one
// model each, frontal sector only), with models that find what they stand
// for in a drawn face: each one's first and only stage scores how dark the
// 8 x 8-pixel centre of its 32 x 32 window is against light surroundings,
// so that it fires on a dark disc centred in the window. The landmark group
// places each landmark's search about kFaceUnlockLandmarks, and
// PaintFaceLandmarks draws the discs there, so a test knows where the
// landmarks must come out.
//
// The face half (job 8) and the face image belong with the detector and
// are added beside these: the class keeps one directory and one manager
// for both halves.
#ifndef TESTING_FACE_UNLOCK_FIXTURE_H_
#define TESTING_FACE_UNLOCK_FIXTURE_H_

#include <string>
#include <vector>

#include "core/detection/models/detection_model_manager.h"
#include "core/detection/object.h"
#include "core/general/io/model_file_access.h"
#include "core/general/status.h"
#include "core/types/geometry/polygon.h"
#include "core/types/image.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace testing {

// Where the landmarks of the fixture's face lie, in job 15's order, as
// offsets from the face centre at face scale 1 in the upright face.
inline constexpr FloatPoint kFaceUnlockLandmarks[3] = {
    {-10.0f, -4.0f}, {10.0f, -4.0f}, {0.0f, 8.0f}};

// Radius of a painted landmark disc at face scale 1, and the grey levels
// of disc and surroundings.
inline constexpr float kFaceUnlockLandmarkRadius = 4.5f;
inline constexpr float kFaceUnlockLandmarkGrey = 40.0f;
inline constexpr float kFaceUnlockSkinGrey = 200.0f;

// Landmark model `index` (0..2) of job 15.
DetectionModelDescription FaceUnlockLandmarkModel(int index);

// The landmark group: counts {0, 0, 3, 0, 0}, one model per landmark, each
// extent 5 pixels either side of its landmark at landmark scales 0.7 to 1.4
// of the face's.
LandmarkGroupDescription FaceUnlockLandmarkGroup();

// Paints the three landmark discs of a face centred at `centre` with scale
// `scale`, turned by `roll` degrees as the detector measures roll (the
// upright face image is cut out turned by -roll), into `plane`.
void PaintFaceLandmarks(const FloatPoint& centre, float scale, float roll,
                        Matrix<float>* plane);

// The landmark half's own face: a 120 x 100 frame of skin grey with the
// landmark discs of a face centred at kLandmarkFaceCentre, scale 1, turned
// by `roll`.
inline constexpr FloatPoint kLandmarkFaceCentre = {60.0f, 50.0f};
SharedPtr<Image> LandmarkFaceImage(float roll);

// That face as pose determination leaves it: centre and scale 1, the given
// yaw and roll, confidence and log likelihood 3, seen by an upright frontal
// detector of job 8 only.
Object LandmarkFaceRecord(float yaw, float roll);

class FaceUnlockFixture {
 public:
  // Writes the landmark half into a fresh directory.
  FaceUnlockFixture();
  FaceUnlockFixture(const FaceUnlockFixture&) = delete;
  FaceUnlockFixture& operator=(const FaceUnlockFixture&) = delete;

  const std::string& models_dir() const { return dir_.path(); }
  // The files of the landmark half, as WriteJobModelFiles returned them.
  const std::vector<std::string>& landmark_paths() const {
    return landmark_paths_;
  }
  DetectionModelManager& manager() { return manager_; }

  // Initialize(15, list) of the fixture's manager.
  Status LoadLandmarkJob(DetectionModelList* list);

 private:
  TempDir dir_;
  ModelFileAccess access_;
  DetectionModelManager manager_;
  std::vector<std::string> landmark_paths_;
};

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_FACE_UNLOCK_FIXTURE_H_
