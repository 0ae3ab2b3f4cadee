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
// Landmarks. |yaw| 0.25 <= 18 and only sector 2 has a detection, so the stage
// searches sector 2 of job 15: one model per landmark, in model order right
// eye, left eye, nose base.
//
// Face image. The sector scale is 2: columns round(-60) .. round(60) and rows
// round(-26) .. round(70) about (55, 71), 121 x 97 pixels. Roll 0 turns by -0
// (cos 1, sin -0) at scale 1, so face pixel (r, c) is image pixel
// (71 + r, 55 + c) exactly, except columns -60 .. -55 (image columns -5 .. 0),
// which read 127: the source's outermost column counts as outside. Up to level
// 4 no cell reaches both them and a disc (26 pixels apart), a cell of grey 127
// or more has code 7 or more (below), and at levels 5 to 7 nothing passes at
// all: they make no position pass. In the face image the eyes are discs of
// radius 9 at (-20, -8) and (20, -8), the nose base at (0, 16).
//
// Ranges. Each extent reaches 5 either side of its landmark at scales 0.7 to
// 1.4; at sector scale 2 the levels run from round(4 log2 1.4) - 1 =
// round(1.9417) - 1 = 1 to round(4 log2 2.8) + 1 = round(5.9417) + 1 = 7, and
// the regions (x0 = round(2 (lx - 5)) - 1, x1 = round(2 (lx + 5)) + 1, y
// likewise) are {-31, -19, 23, 23}, {9, -19, 23, 23} and {-11, 5, 23, 23};
// their union {-31, -19, 63, 47} over levels 1 to 7 sets up the pyramid. The
// models name no filters (the message default 0, identities) and the wavelet
// filter 0: level 0 is the face image, level 4 its even rows and columns,
// levels 1, 2, 3 are resized from level 0 (the scaler's variance-0.25 taps,
// then bilinear at i 2^(L/4)) and levels 5, 6, 7 are 2:1 from 1, 2, 3.
//
// Scores. A landmark model scores only the four centre cells of its window, LL2
// cells (x + 3 .. x + 4, y + 3 .. y + 4) for window position (x, y): 13 - code
// each, the code 1 + floor(grey / 20) (at most 13). Stage 1 (weight 1) keeps a
// response above 30, stage 2 adds 0 and keeps everything, so a position passes
// when its four codes sum to 21 or less; its log likelihood is 52 - sum and its
// confidence 22 - sum. Every grey of the face image is at least 40 and every
// weight is positive, so every code is at least 3 and a confidence at most 10
// (all four cells below grey 60).
//
// Level 4, by hand as the face's level 4 (level pixel (r, c) is face pixel
// (2r, 2c); the right eye covers (2c + 20)^2 + (2r + 8)^2 <= 81): the centre
// cells of position (-6, -5), (x, y) = (-3, -2), (-2, -2), (-3, -1) and
// (-2, -1), have the greys 74.06, 122.19, 57.11 and 107.66, codes 4, 7, 3, 6:
// sum 20 at position (-6, -5). The eyes are 20 level pixels, 5 cells, apart, so
// the left eye repeats it at (-1, -5). The nose base's cells (-1, 1), (0, 1),
// (-1, 2), (0, 2) have 99.38, 82.89, 82.89, 65.94, codes 5, 5, 5, 4: sum 19 at
// (-4, -2). Every other position sums to 22 or more ((-7, -5) and (-2, -5) come
// closest).
//
// Levels 1 to 3 and 5 to 7, from the same formulas in double precision
// (testing/detector_end_to_end_levels.py; no cell lies within 0.011
// grey of a code boundary but level 4's whole values, which single precision
// holds exactly, so it gives the same codes): the positions that pass are those
// of kLandmarkWindows below, with their code sums. The eyes are 40 / 2^(L/4)
// level pixels apart, not a whole number of cells, so they differ: at levels 1
// and 2 the right eye's four cells all fall below 60 twice (level 1, (-8, -6)
// and (-8, -5): 50.48, 53.78, 40.20, 40.68 and 40.20, 40.68, 54.62, 58.77),
// while every window of the left eye keeps a cell of 60 or more (62.44 at level
// 1, (0, -6); 68.89 at (0, -5); 79.71 at level 2, (0, -5)): 10 against 9. At
// levels 5, 6, 7 the darkest cell is 76.87, 87.91 and 106.33 and the smallest
// sum 24, 31 and 33 (28 where four cells of grey 127 or more meet beside the
// columns that read 127): nothing passes. The three regions do not overlap, and
// each passing position's centre lies in its own landmark's region: each model
// finds its own landmark only.
//
// Merge (per model, its detections in ascending level order). r =
// (32 + 32) / 4 = 16; at scale s the suppression radius is 16 s,
// R = 256 s^2 >= 362, while one model's detections lie within 12 pixels of each
// other (d^2 < 150), and scales differ by at most 2^(3/4) < 3.5: every pair
// overlaps, so the suppression keeps the last detection of the largest log
// likelihood: the right eye's level-1 (-8, -5) (confidence 10), the left eye's
// level-2 (0, -5) (9), the nose base's level-2 (-4, -1) (10). Each refinement
// (q = 1 / (16 x 0.5)^2 = 1/64) takes a detection when d^2 / s^2 / 64 < 0.5 (s
// the smaller scale) and its scale over the centre's lies in (1/1.5, 1.5), with
// weight log likelihood - 30 = confidence. First refinement: the right eye
// takes all but level 4 (ratio 2^(3/4)), level 2's two upper positions (0.72
// and 0.57) and level 1's (-9, -6) and (-7, -6), which lie 4 s by 4 s from the
// centre: d^2 = 32 s^2 gives exactly 0.5 in single precision; the left eye all
// but level 2's (-1, -6) (4 s by 4 s, with the float s^2 just above 2:
// 0.50000012); the nose base takes all. This moves the centres to scales
// 1.3167, 1.3399 and 1.3301. Second refinement: the right eye takes all but
// level 4 (ratio 2 / 1.3167 = 1.519), the left eye all (2 / 1.3399 = 1.493),
// the nose base all but level 4 (2 / 1.3301 = 1.504): the weighted means of
// those detections, the `refined` entries below. The final suppression of one
// detection keeps it.
//
// Arbitration. Each detection maps back to the image with cos 1 and sin -0:
// x' = fma(x, 1, 55) - y (-0), y' = fma(x, -0, y) + 71; with M = 1 each
// landmark is its one merged detection, weight w its confidence: x = (1/w)
// fma(w, x', 0), the same for y (which may move by a rounding step: the right
// eye's y is one step below 61.2069244), confidence w. Right eye
// (32.77023, 61.20692) 10, left eye (73.44343, 61.13101) 9, nose base
// (53.05352, 85.15788) 10.
//
// Boost and roll. Three landmarks are fewer than the five face job 8 needs: no
// boost, the confidence stays 2.2495. Their mean confidence 29 / 3 is at least
// 1.55 and the yaw in sector 2, so the eye line sets the roll:
// atan2f(61.13101 - 61.20692, 73.44343 - 32.77023) x -57.2957763671875 =
// atan2f(-0.0759125, 40.6731949) x -57.2957763671875 = 0.106937 degrees.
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

// A window position that passes a landmark model: the level, the position
// in LL2 cells, the sum of the four centre cells' codes, and whether the
// second refinement of the merge takes it.
struct LandmarkWindow {
  int32_t level;
  int32_t x;
  int32_t y;
  int32_t code_sum;
  bool refined;
};

// One landmark's passing positions in search order (ascending level, then
// row by row), as worked out above, and the one the suppression keeps.
struct LandmarkWindows {
  int32_t category;
  size_t kept;
  std::vector<LandmarkWindow> windows;
};

const LandmarkWindows kLandmarkWindows[3] = {
    {proto::RIGHT_EYE,
     4,
     {{1, -9, -6, 16, true},
      {1, -8, -6, 12, true},
      {1, -7, -6, 18, true},
      {1, -9, -5, 16, true},
      {1, -8, -5, 12, true},
      {1, -7, -5, 18, true},
      {2, -8, -6, 19, true},
      {2, -7, -6, 19, true},
      {2, -8, -5, 16, true},
      {2, -7, -5, 15, true},
      {3, -7, -5, 15, true},
      {4, -6, -5, 20, false}}},
    {proto::LEFT_EYE,
     7,
     {{1, 0, -6, 13, true},
      {1, 1, -6, 14, true},
      {1, 0, -5, 13, true},
      {1, 1, -5, 14, true},
      {2, -1, -6, 21, true},
      {2, 0, -6, 17, true},
      {2, -1, -5, 17, true},
      {2, 0, -5, 13, true},
      {3, -1, -5, 15, true},
      {4, -1, -5, 20, true}}},
    {proto::NOSE_BASE,
     7,
     {{1, -5, -1, 18, true},
      {1, -4, -1, 12, true},
      {1, -3, -1, 16, true},
      {1, -5, 0, 18, true},
      {1, -4, 0, 12, true},
      {1, -3, 0, 16, true},
      {2, -4, -2, 20, true},
      {2, -4, -1, 12, true},
      {2, -3, -1, 18, true},
      {2, -4, 0, 20, true},
      {3, -4, -2, 19, true},
      {3, -4, -1, 19, true},
      {4, -4, -2, 19, false}}},
};

float LevelScale(int32_t level) {
  return std::pow(2.0f, static_cast<float>(level) / 4.0f);
}

// Log likelihood 4 x 13 - the codes; the weight and the confidence are
// what it exceeds the threshold 30 by.
float WindowConfidence(const LandmarkWindow& w) {
  return (52.0f - static_cast<float>(w.code_sum)) - 30.0f;
}

// The window centre in face-image pixels: the level's scale times the
// window's centre 15.5 moved by the models' offset -1.5 and 4 pixels a
// cell.
float WindowCentre(int32_t level, int32_t cell) {
  return LevelScale(level) *
         (15.5f + (-1.5f + 4.0f * static_cast<float>(cell)));
}

struct ExpectedLandmark {
  int32_t category;
  float x;
  float y;
  float confidence;
};

// The merged detection of one landmark, mapped into the image and
// arbitrated alone.
ExpectedLandmark DerivedLandmark(const LandmarkWindows& landmark) {
  float weights = 0.0f;
  float xs = 0.0f;
  float ys = 0.0f;
  for (const LandmarkWindow& w : landmark.windows) {
    if (!w.refined) continue;
    const float weight = WindowConfidence(w);
    weights += weight;
    xs += WindowCentre(w.level, w.x) * weight;
    ys += WindowCentre(w.level, w.y) * weight;
  }
  const float merged_x = xs / weights;
  const float merged_y = ys / weights;
  // Roll 0: cos 1, sin -0.
  const float c = 1.0f;
  const float s = -0.0f;
  const float image_x = std::fma(merged_x, c, kFaceX) - merged_y * s;
  const float image_y = std::fma(merged_x, s, merged_y * c) + kFaceY;
  const float w = WindowConfidence(landmark.windows[landmark.kept]);
  const float q = 1.0f / w;
  return {landmark.category, q * std::fma(w, image_x, 0.0f),
          q * std::fma(w, image_y, 0.0f), w};
}

const std::vector<ExpectedLandmark> kLandmarks = {
    DerivedLandmark(kLandmarkWindows[0]), DerivedLandmark(kLandmarkWindows[1]),
    DerivedLandmark(kLandmarkWindows[2])};

float EyeLineRoll(const ExpectedLandmark& left, const ExpectedLandmark& right) {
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
  EXPECT_EQ(d.roll(), EyeLineRoll(kLandmarks[1], kLandmarks[0]));
  EXPECT_NEAR(d.roll(), 0.106937f, 1e-6f);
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
