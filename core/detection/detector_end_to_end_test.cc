// The detector end to end on the face-unlock fixture (testing/
// face_unlock_fixture.h with its face half, testing/face_unlock_fixture_
// face.h): jobs 8 and 15 written into a temporary models directory at the
// paths the model manager reads, the 120 x 160 image, the front end's
// values (minimum level 4, one face, landmarks, yaw limit 18).
//
// What the detector must return, worked out by hand
// =================================================
//
// Search range. Restrict with the image 120 x 160 and the smallest window
// 32 x 32: step = ln(2^(1/4)) = 0.1732868; floor(ln(120/32) / step) =
// floor(7.63) = 7 and floor(ln(160/32) / step) = floor(9.29) = 9, so the
// maximum level is min(7, 9) + 2 = 9; the minimum is the front end's 4.
// The search goes over levels 9, 8, ..., 4. With max_faces 1 the early
// stop is on with confidence 3 and offset 2: after level L it stops when a
// detection of level L + 2 is above 3. Only level 4 has detections (below),
// so it never fires and all six levels are searched.
//
// Level 4. The pre-filter and the 2:1 taps are identities, so level 4 is
// the image's even rows and columns (60 x 80). Its two-level LL at cell
// (r, c) is sum_ij w_i w_j p(4r + i, 4c + j), w = 1 3 6 10 12 12 10 6 3 1
// over i, j = -3 .. 6: 4096 x 200 on plain skin. A disc (grey 40, radius
// 9 in the image: level pixel (r, c) is on it when (2c - cx)^2 + (2r -
// cy)^2 <= 81) takes the weight share s of a cell's support to 4096 x (200
// - 160 s). The eye discs at (35, 63) and (75, 63) give cells (7, 4),
// (8, 4), (7, 9) and (8, 9) the share 3288/4096: 4096 x 71.5625, code 3
// (70 <= grey < 90). The nose disc at (55, 87) gives its four darkest
// cells (10, 6), (10, 7), (11, 6), (11, 7) the share 2816/4096: exactly
// 4096 x 90, which is not below the threshold 90 x 4096, so code 4. Every
// other cell of level 4 has a smaller share and so a code of 4 or more.
//
// Stage 1. Each table cell gives 2 to the code of its window cell at
// position (3, 5) (window cell (r, c) reads LL2 cell (5 + r, 3 + c)) and 0
// to the others (cells the nose decides give 2 to every code); entries
// count -1/16 + e/16. At (3, 5) all 64 cells match: response 64 x 1/16 =
// 4 > 3.9375. The four code-3 cells must sit at window cells (2, 1),
// (3, 1), (2, 6) and (3, 6), which puts the window at (3, 5) and nowhere
// else; any other position misses at least one cell: at most 4 - 1/8.
//
// Other levels. Levels 5 to 7 are resized from level 4, 8 is 2:1 from 4
// and 9 from 5; the discs shrink with them (radius 4.5 x 2^(-(L-4)/4)) and
// their cells lighten: the darkest LL2 of level 5 is 4096 x 87.40 (one
// cell, on the right eye), of levels 6 to 9 4096 x 100.16, 121.47, 127.97
// and 157.65 (bounds measured on the resized levels, where the scaler's
// smoothing spreads the discs). A match needs four cells below 90 x 4096,
// so no position of levels 5 to 9 passes (the fixture's own test runs the
// cascade over every level and position).
//
// Scores and detections. Stage 1's weight is 1/2, 1, 1/2 for the models
// rp30, r0, rn30: scores 2, 4, 2; stage 2 adds 0 and weighs 1; log
// likelihood threshold 0 and confidence scale 1 give the confidences 2, 4,
// 2. Position (3, 5) at resolution 2 and level 4 (scale 2^(4/4) = 2) is
// centred at 2 x ((32 - 1) / 2 + 4 x (3, 5)) = (55, 71). Merging a single
// detection (weight 2 or 4, a power of two) leaves it where it is.
//
// Pose. "pose-r.8.1" has zero positional and unit scale offsets. The seed
// is the r0 detection (4); each other detector adds its detection: W = 2 +
// 4 + 2 = 8, X = 55 x 8, Y = 71 x 8, S = 8 ln 2 (every term exact), so x =
// 55, y = 71, scale = exp(ln 2) = 2. Confidence 4 - 1.7505 = 2.2495 (in
// single precision 2.24950004). Yaw = (1 x 2 + 0 x 4 + 0 x 2) / 8 = 0.25;
// roll = 0 / 8 = 0. Sector 2 gets the same centre and scale with the
// summed confidence 8. The pose threshold is 0 - 1.83 (the landmark boost
// of job 8), the face is kept (the only one), and max_faces 1 keeps it.
//
// Landmarks. |yaw| 0.25 <= 18: the landmark stage searches sector 2 of job
// 15 (one model per landmark, in model order right eye, left eye, nose
// base) in the upright face image, which, with roll 0 and the centre on a
// whole pixel, is a copy of the image around (55, 71); the models fire on
// the discs (the landmark half's own tests derive where), giving the three
// landmarks pinned below. With three landmarks (fewer than the five job 8
// needs) the face earns no boost, but their mean confidence (29 / 3) is at
// least 1.55, so the eye line sets the roll: atan2f(left.y - right.y,
// left.x - right.x) x -57.2957763671875, computed below from the returned
// eyes.
//
// Threshold and selection. 2.2495 > 0: the face is returned. Its selection
// score is 0.8 x 2^((4 log2 2 - 2) / 4) + 0.2 x 2.2495 = 0.8 x sqrt(2) +
// 0.44990 (level 4 >= 2, confidence >= 1: eligible); it is the only face,
// has eyes and nose base and |yaw| < 18, so DetectAndFilter returns it.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/detection/detector.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/models/model_categories.pb.h"
#include "core/general/io/model_file_access.h"
#include "gtest/gtest.h"
#include "testing/face_unlock_fixture.h"
#include "testing/face_unlock_fixture_face.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using testing::FixtureImageOptions;
using testing::TempDir;

SharedPtr<Image> FixtureImage(const FixtureImageOptions& options = {}) {
  BytePlanes planes;
  planes.PushBack(testing::FaceUnlockFixtureImage(options));
  return Image::CreateFromBytePlanes(planes, Image::GRAY);
}

// The face the derivation above gives.
constexpr float kFaceX = 55.0f;
constexpr float kFaceY = 71.0f;
constexpr float kFaceScale = 2.0f;
constexpr float kFaceConfidence = 4.0f - 1.7505f;
constexpr float kFaceYaw = 0.25f;

struct ExpectedLandmark {
  int32_t category;
  float x;
  float y;
  float confidence;
};
// What the landmark stage finds on the discs, in job 15's order.
const ExpectedLandmark kLandmarks[3] = {
    {proto::RIGHT_EYE, 32.7702332f, 61.2069206f, 10.0f},
    {proto::LEFT_EYE, 73.443428f, 61.1310081f, 9.0f},
    {proto::NOSE_BASE, 53.0535164f, 85.1578751f, 10.0f},
};

float EyeLineRoll(const DetectedObject& left, const DetectedObject& right) {
  return std::atan2(left.y - right.y, left.x - right.x) * -57.2957763671875f;
}

// The nine files in a fresh directory, `files` as the face half, and both
// jobs loaded.
struct FixtureModels {
  explicit FixtureModels(const testing::FaceUnlockFaceFiles& files =
                             testing::DefaultFaceUnlockFaceFiles())
      : access(dir.path()), manager(&access) {
    testing::WriteFaceUnlockModels(dir.path());
    testing::WriteFaceUnlockFaceFiles(dir.path(), files);
    face_status = manager.Initialize(8, &faces);
    landmark_status = manager.Initialize(15, &landmarks);
  }

  TempDir dir;
  ModelFileAccess access;
  DetectionModelManager manager;
  DetectionModelList faces;
  DetectionModelList landmarks;
  Status face_status;
  Status landmark_status;
};

class DetectorEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(models_.face_status, kNoError);
    ASSERT_EQ(models_.landmark_status, kNoError);
  }

  FixtureModels models_;
  const DetectionModelList& faces_ = models_.faces;
  const DetectionModelList& landmarks_ = models_.landmarks;
  const FaceUnlockDetectionSettings settings_ =
      MakeFaceUnlockDetectionSettings(4, 0.0f);
};

void ExpectFixtureFace(const Object& face, bool with_nose) {
  const DetectedObject& d = face.detection;
  EXPECT_EQ(d.x, kFaceX);
  EXPECT_EQ(d.y, kFaceY);
  EXPECT_EQ(d.scale_factor, kFaceScale);
  EXPECT_EQ(d.confidence, kFaceConfidence);
  EXPECT_EQ(d.log_likelihood, kFaceConfidence);
  EXPECT_EQ(d.yaw(), kFaceYaw);
  EXPECT_EQ(d.pitch(), 0.0f);
  EXPECT_EQ(d.model_name, "face-arbitrated");
  EXPECT_EQ(d.category, proto::FACE);

  const DetectedObject& sector = face.detections_by_yaw_sector[2];
  EXPECT_EQ(sector.x, kFaceX);
  EXPECT_EQ(sector.y, kFaceY);
  EXPECT_EQ(sector.scale_factor, kFaceScale);
  EXPECT_EQ(sector.confidence, 8.0f);
  EXPECT_EQ(sector.category, proto::FACE);
  for (int32_t s : {0, 1, 3, 4}) {
    EXPECT_EQ(face.detections_by_yaw_sector[s].category, 0) << s;
  }

  EXPECT_TRUE(face.used_landmark_detection);
  EXPECT_EQ(face.primary_landmark_yaw_sector, 2);
  const ArrayList<DetectedObject>& found = face.landmarks_by_yaw_sector[2];
  const int expected = with_nose ? 3 : 2;
  ASSERT_EQ(found.size(), expected);
  for (int k = 0; k < expected; ++k) {
    EXPECT_EQ(found[k].category, kLandmarks[k].category) << k;
    EXPECT_EQ(found[k].x, kLandmarks[k].x) << k;
    EXPECT_EQ(found[k].y, kLandmarks[k].y) << k;
    EXPECT_EQ(found[k].confidence, kLandmarks[k].confidence) << k;
  }
  EXPECT_EQ(face.HasEyesAndNose(), with_nose);
  // The eye line sets the roll (mean confidence at least 1.55, sector 2).
  EXPECT_EQ(d.roll(), EyeLineRoll(found[1], found[0]));
  EXPECT_NE(d.roll(), 0.0f);
}

TEST_F(DetectorEndToEndTest, OneFaceWithEyesAndNose) {
  Detector detector(faces_, landmarks_, 1);
  EXPECT_EQ(detector.job(), 8);
  ArrayList<Object> faces;
  ASSERT_EQ(detector.DetectAndFilter(FixtureImage(), settings_.parameters,
                                     settings_.options, &faces, 1, false),
            kNoError);
  ASSERT_EQ(faces.size(), 1);
  ExpectFixtureFace(faces[0], true);
  const float score = faces[0].detection.SelectionScore(
      true, 18.0f, 2.0f, 0.8f, 1.0f, 0.2f, 0.0f);
  EXPECT_EQ(score, 0.8f * std::pow(2.0f, (4.0f * std::log2(2.0f) - 2.0f) /
                                             4.0f) +
                       0.2f * kFaceConfidence);
}

// The same bits with three threads and on a second call; the arm64 stage
// runs this test against the same constants.
TEST_F(DetectorEndToEndTest, SameFaceForEveryThreadCountAndCall) {
  for (int32_t threads : {1, 3}) {
    Detector detector(faces_, landmarks_, threads);
    for (int call = 0; call < 2; ++call) {
      ArrayList<Object> faces;
      ASSERT_EQ(detector.DetectAndFilter(FixtureImage(), settings_.parameters,
                                         settings_.options, &faces, 1, false),
                kNoError);
      ASSERT_EQ(faces.size(), 1) << threads << " " << call;
      ExpectFixtureFace(faces[0], true);
    }
  }
}

TEST_F(DetectorEndToEndTest, WithoutTheNoseTheFlagDecides) {
  Detector detector(faces_, landmarks_, 1);
  FixtureImageOptions without_nose;
  without_nose.nose_disc = false;
  ArrayList<Object> faces;
  ASSERT_EQ(detector.DetectAndFilter(FixtureImage(without_nose),
                                     settings_.parameters, settings_.options,
                                     &faces, 1, false),
            kNoError);
  ASSERT_EQ(faces.size(), 1);
  ExpectFixtureFace(faces[0], false);
  ASSERT_EQ(detector.DetectAndFilter(FixtureImage(without_nose),
                                     settings_.parameters, settings_.options,
                                     &faces, 1, true),
            kNoError);
  EXPECT_EQ(faces.size(), 0);
}

TEST_F(DetectorEndToEndTest, YawOfExactly18IsDetectedButNotSelected) {
  testing::FaceUnlockFaceFiles files = testing::DefaultFaceUnlockFaceFiles();
  // (18 x 2 + 18 x 4 + 18 x 2) / 8 = 18.
  files.pose_model = testing::FaceUnlockFacePoseModel({18.0f, 18.0f, 18.0f});
  const FixtureModels models(files);
  ASSERT_EQ(models.face_status, kNoError);
  ASSERT_EQ(models.landmark_status, kNoError);
  Detector detector(models.faces, models.landmarks, 1);

  DetectionParameters parameters = settings_.parameters;
  ArrayList<Object> faces;
  ASSERT_EQ(detector.Detect(FixtureImage(), parameters, settings_.options,
                            &faces),
            kNoError);
  ASSERT_EQ(faces.size(), 1);
  EXPECT_EQ(faces[0].detection.yaw(), 18.0f);
  // The landmark stage runs up to |yaw| 18 itself.
  EXPECT_EQ(faces[0].landmarks_by_yaw_sector[2].size(), 3);
  ASSERT_EQ(detector.DetectAndFilter(FixtureImage(), settings_.parameters,
                                     settings_.options, &faces, 1, false),
            kNoError);
  EXPECT_EQ(faces.size(), 0);
}

TEST_F(DetectorEndToEndTest, ConfidenceEqualToTheThresholdIsDropped) {
  Detector detector(faces_, landmarks_, 1);
  const struct {
    float threshold;
    int32_t faces;
  } kCases[] = {{kFaceConfidence, 0},
                {std::nextafter(kFaceConfidence, 0.0f), 1},
                {std::nextafter(kFaceConfidence, 9.0f), 0}};
  for (const auto& c : kCases) {
    const FaceUnlockDetectionSettings settings =
        MakeFaceUnlockDetectionSettings(4, c.threshold);
    ArrayList<Object> faces;
    ASSERT_EQ(detector.DetectAndFilter(FixtureImage(), settings.parameters,
                                       settings.options, &faces, 1, false),
              kNoError);
    EXPECT_EQ(faces.size(), c.faces) << c.threshold;
  }
}

// Three identical face files: equal confidences 4, 4, 4 keep the order of
// the detectors (the stable sorts), so the first seeds the face; W = 12.
TEST_F(DetectorEndToEndTest, ThreeIdenticalFaceFiles) {
  testing::FaceUnlockFaceFiles files = testing::DefaultFaceUnlockFaceFiles();
  for (int i = 0; i < 3; ++i) {
    files.models[static_cast<size_t>(i)] = testing::FaceUnlockFaceModel(i, 1.0f);
  }
  const FixtureModels models(files);
  ASSERT_EQ(models.face_status, kNoError);
  ASSERT_EQ(models.landmark_status, kNoError);
  Detector detector(models.faces, models.landmarks, 1);
  ArrayList<Object> faces;
  ASSERT_EQ(detector.DetectAndFilter(FixtureImage(), settings_.parameters,
                                     settings_.options, &faces, 1, false),
            kNoError);
  ASSERT_EQ(faces.size(), 1);
  const DetectedObject& d = faces[0].detection;
  const float r = 1.0f / 12.0f;
  EXPECT_EQ(d.x, r * ((kFaceX * 4.0f + kFaceX * 4.0f) + kFaceX * 4.0f));
  EXPECT_EQ(d.y, r * ((kFaceY * 4.0f + kFaceY * 4.0f) + kFaceY * 4.0f));
  EXPECT_EQ(d.confidence, 4.0f - 1.7505f);
  EXPECT_EQ(d.yaw(), 4.0f / 12.0f);
  EXPECT_EQ(faces[0].detections_by_yaw_sector[2].confidence, 12.0f);
}

// An image narrower or lower than the window leaves no level to search (the
// range's maximum falls below its minimum): no faces, status 0. An image
// without rows or columns leaves no region at all: the list is replaced by
// a new empty one.
TEST_F(DetectorEndToEndTest, ImageSmallerThanTheWindowGivesNoFaces) {
  Detector detector(faces_, landmarks_, 1);
  const struct {
    Rect rect;
    bool new_list;
  } kCases[] = {{{0, 0, 31, 160}, false},
                {{0, 0, 120, 20}, false},
                {{0, 0, 0, 0}, true},
                {{0, 0, 0, 160}, true}};
  for (const auto& c : kCases) {
    Matrix<uint8_t> plane(c.rect);
    for (int32_t r = 0; r < c.rect.height; ++r) {
      for (int32_t col = 0; col < c.rect.width; ++col) plane(r, col) = 200;
    }
    BytePlanes planes;
    planes.PushBack(plane);
    const SharedPtr<Image> image =
        Image::CreateFromBytePlanes(planes, Image::GRAY);
    ArrayList<Object> faces;
    faces.PushBack(Object());
    const ArrayList<Object> copy = faces;
    DetectionParameters parameters = settings_.parameters;
    ASSERT_EQ(detector.Detect(image, parameters, settings_.options, &faces),
              kNoError);
    EXPECT_EQ(faces.size(), 0) << c.rect.width << " x " << c.rect.height;
    EXPECT_EQ(faces.buffer().get() != copy.buffer().get(), c.new_list)
        << c.rect.width << " x " << c.rect.height;
    // The caller's list was emptied in place before either way.
    EXPECT_EQ(copy.size(), 0);
  }
}

// The caller's list is emptied in place (its other copies see it), and the
// pyramid holds no reference to the image afterwards.
TEST_F(DetectorEndToEndTest, DetectKeepsNoReferenceToTheImage) {
  Detector detector(faces_, landmarks_, 1);
  const SharedPtr<Image> image = FixtureImage();
  ArrayList<Object> faces;
  faces.PushBack(Object());
  faces.PushBack(Object());
  const ArrayList<Object> copy = faces;
  DetectionParameters parameters = settings_.parameters;
  ASSERT_EQ(detector.Detect(image, parameters, settings_.options, &faces),
            kNoError);
  EXPECT_EQ(image.use_count(), 1u);
  EXPECT_EQ(faces.buffer().get(), copy.buffer().get());
  EXPECT_EQ(copy.size(), 1);
  // The range was restricted in place.
  EXPECT_EQ(parameters.search_range.max_level(), 9);
  EXPECT_EQ(parameters.search_range.region(), (Rect{0, 0, 120, 160}));
}

// A camera turned between frames hands over images of other sizes. A
// smaller image after a larger one searches only its own levels (4 to 7
// for 90 x 100), not those the pyramid's kept transform storage still
// covers from the fixture image (4 to 9), then the fixture image again
// all of its own.
TEST_F(DetectorEndToEndTest, ImagesOfDifferentSizesInARow) {
  Detector detector(faces_, landmarks_, 1);
  ArrayList<Object> faces;
  ASSERT_EQ(detector.DetectAndFilter(FixtureImage(), settings_.parameters,
                                     settings_.options, &faces, 1, false),
            kNoError);
  ASSERT_EQ(faces.size(), 1);
  Matrix<uint8_t> plane(Rect{0, 0, 90, 100});
  for (int32_t r = 0; r < 100; ++r) {
    for (int32_t c = 0; c < 90; ++c) plane(r, c) = 200;
  }
  BytePlanes planes;
  planes.PushBack(plane);
  ASSERT_EQ(detector.DetectAndFilter(
                Image::CreateFromBytePlanes(planes, Image::GRAY),
                settings_.parameters, settings_.options, &faces, 1, false),
            kNoError);
  EXPECT_EQ(faces.size(), 0);
  ASSERT_EQ(detector.DetectAndFilter(FixtureImage(), settings_.parameters,
                                     settings_.options, &faces, 1, false),
            kNoError);
  ASSERT_EQ(faces.size(), 1);
  ExpectFixtureFace(faces[0], true);
}

// What the face-unlock set-up sees when files are missing or damaged: the
// model manager's status, the list untouched.
TEST(DetectorModelsTest, InitializeStatuses) {
  const std::vector<std::string> names8 = DetectorModelNamesForJob(8);
  const std::vector<std::string> names15 = DetectorModelNamesForJob(15);
  const struct {
    std::string name;
    std::string file;  // relative to the models directory
    bool corrupt;      // else removed
    int32_t job;
    Status status;
  } kCases[] = {
      {"missing landmark model",
       "detection/" + DetectorGroupForJob(15) + "/" + names15[1] + ".bin",
       false, 15, kFileNotFound},
      {"missing face pose model",
       "detection/yaw_roll_face_detectors.7.1/pose-r.8.1.bin", false, 8,
       kReadError},
      {"missing landmark pose model",
       "detection/yaw_roll_face_detectors.7.1/pose-y-r.8.1.bin", false, 15,
       kReadError},
      {"missing landmark group",
       "detection/" + DetectorGroupForJob(15) +
           "/landmark_group_meta_data.bin",
       false, 15, kReadError},
      {"face model with a wrong magic",
       "detection/" + DetectorGroupForJob(8) + "/" + names8[0] + ".bin", true,
       8, kReadError},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    testing::WriteFaceUnlockModels(dir.path());
    const std::string path = dir.path() + "/" + c.file;
    if (c.corrupt) {
      FILE* file = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(file, nullptr) << c.name;
      std::fputc(0x55, file);
      std::fclose(file);
    } else {
      ASSERT_EQ(std::remove(path.c_str()), 0) << c.name;
    }
    ModelFileAccess access(dir.path());
    DetectionModelManager manager(&access);
    DetectionModelList list;
    EXPECT_EQ(manager.Initialize(c.job, &list), c.status) << c.name;
    EXPECT_EQ(list.job(), 0) << c.name;
    EXPECT_EQ(list.models().size(), 0u) << c.name;
  }
}

using DetectorEndToEndDeathTest = DetectorEndToEndTest;

TEST_F(DetectorEndToEndDeathTest, FaceListOfTheLandmarkJob) {
  Detector detector(landmarks_, landmarks_, 1);
  DetectionParameters parameters = settings_.parameters;
  ArrayList<Object> faces;
  EXPECT_EXIT(detector.Detect(FixtureImage(), parameters, settings_.options,
                              &faces),
              ::testing::ExitedWithCode(1),
              testing::LogLinePattern(
                  "detector.cc", "Check failed: IsFaceDetectionJob(job())") +
                  "\n");
}

// Pose determination reads list k as detector k: a pose model with other
// detectors than the searched models is a programming error (the loaded
// jobs never pair them so).
TEST_F(DetectorEndToEndDeathTest, PoseModelOfOtherDetectors) {
  const DetectionModelList mismatched(8, faces_.models(),
                                      landmarks_.pose_model(), nullptr);
  Detector detector(mismatched, landmarks_, 1);
  DetectionParameters parameters = settings_.parameters;
  ArrayList<Object> faces;
  EXPECT_EXIT(detector.Detect(FixtureImage(), parameters, settings_.options,
                              &faces),
              ::testing::ExitedWithCode(1),
              ::testing::ContainsRegex(
                  "detector\\.cc:[0-9]+\\] Check failed: results\\.size\\(\\)"));
}

TEST_F(DetectorEndToEndDeathTest, ComputeThumbnailsEndsAtTheJpegEncoder) {
  Detector detector(faces_, landmarks_, 1);
  DetectionParameters parameters = settings_.parameters;
  parameters.compute_thumbnails = true;
  ArrayList<Object> faces;
  EXPECT_EXIT(detector.Detect(FixtureImage(), parameters, settings_.options,
                              &faces),
              ::testing::ExitedWithCode(1),
              testing::LogLinePattern("compressed_image.cc",
                                      ": tried to use JPEG with JPEG disabled") +
                  "\n");
}

}  // namespace
}  // namespace velmorra
