// The engine context over the face-unlock fixture: initialisation,
// detection and extraction (the setup context's face-box and eye-distance
// checks included), enrolment and comparison.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "libraries/ZentharoLibrary/jni/lockscreen.h"
#include "testing/face_unlock_fixture_face.h"
#include "testing/face_unlock_recognition_writer.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::velmorra::testing::FaceUnlockFixtureImage;
using ::velmorra::testing::FaceUnlockFixtureImageAt;
using ::velmorra::testing::FaceUnlockOtherFaceImage;
using ::velmorra::testing::FixtureImageOptions;
using ::velmorra::testing::kFixtureImageHeight;
using ::velmorra::testing::kFixtureImageWidth;
using ::velmorra::testing::TempDir;

// The frame's luma bytes, row after row.
std::vector<uint8_t> Bytes(const Matrix<uint8_t>& plane) {
  std::vector<uint8_t> bytes;
  for (int32_t r = 0; r < plane.height(); ++r) {
    for (int32_t c = 0; c < plane.width(); ++c) {
      bytes.push_back(plane(r, c));
    }
  }
  return bytes;
}

std::vector<uint8_t> OwnerBytes() { return Bytes(FaceUnlockFixtureImage()); }
std::vector<uint8_t> OtherFaceBytes() {
  return Bytes(FaceUnlockOtherFaceImage());
}
std::vector<uint8_t> NoNoseBytes() {
  FixtureImageOptions options;
  options.nose_disc = false;
  return Bytes(FaceUnlockFixtureImage(options));
}
std::vector<uint8_t> FacelessBytes() {
  return std::vector<uint8_t>(
      static_cast<size_t>(kFixtureImageWidth) * kFixtureImageHeight, 200);
}

Matrix<float> FrameMatrix(const std::vector<uint8_t>& bytes,
                          int32_t height = kFixtureImageHeight) {
  return MatrixFromCameraFrame(bytes.data(), kFixtureImageWidth, height, 0);
}

// The owner's frame moved down by `shift` rows (up when negative), the rows
// it uncovers skin grey, cut to `height` rows.
std::vector<uint8_t> ShiftedOwnerBytes(int32_t shift, int32_t height) {
  return Bytes(FaceUnlockFixtureImageAt(kFixtureImageWidth, height, 0, shift));
}

// What the fixture's recognition model scores the owner's face and the
// other face against a gallery of the owner. Its trees are seeded random
// ones, so these come from the model as it is, not from a derivation; both
// faces have the detection confidence of the fixture's face (derived in
// core/detection/detector_end_to_end_test.cc).
constexpr float kOwnerScore = 2.81347656f;
constexpr float kOtherFaceScore = 2.12841797f;
constexpr float kFaceConfidence = 2.24950004f;

// The tuning the fixture's faces need: detection threshold 0, the 120 x 160
// frames halved in neither context.
LockscreenConfig FixtureConfig() {
  LockscreenConfig config;
  config.model_directory = kLockscreenModelsDirectory;
  config.detection_threshold = 0.0f;
  config.recognition_threshold = 2.2f;
  config.min_face_size = 4;
  config.min_eye_distance = 25.0f;
  config.max_enroll_images = 3;
  config.max_gallery_size = 20;
  config.num_threads = 1;
  config.min_image_width = 120;
  config.min_image_height = 160;
  config.black_screen_threshold = 15;
  return config;
}

// Runs each test in a fresh working directory that holds the fixture's
// models at the relative models directory.
class LockscreenContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_dir_); }

  void WriteModels() {
    std::filesystem::create_directories(kLockscreenModelsDirectory);
    testing::WriteFaceUnlockModels(kLockscreenModelsDirectory);
    testing::WriteFaceUnlockRecognitionModel(kLockscreenModelsDirectory);
  }

  std::unique_ptr<LockscreenContext> MakeContext(bool setup) {
    auto context = std::make_unique<LockscreenContext>(FixtureConfig());
    EXPECT_TRUE(context->Initialize(setup));
    return context;
  }

  TempDir dir_;
  std::filesystem::path old_dir_;
};

TEST_F(LockscreenContextTest, ConstructorTakesTheConfigurationAndFrontEndRecord) {
  LockscreenConfig config = FixtureConfig();
  config.max_gallery_size = 17;
  const LockscreenContext context(config);
  EXPECT_EQ(context.max_enrollment_sessions, 4);
  EXPECT_EQ(context.recognition_job, 8);
  EXPECT_FALSE(context.initialized());
  const OnlineFaceDetectorParameters& p = context.detector_parameters;
  EXPECT_EQ(p.face_detection_job, 8);
  EXPECT_EQ(p.landmark_detection_job, 15);
  EXPECT_TRUE(p.use_detect_and_filter);
  EXPECT_FALSE(p.filter_flag);
  EXPECT_FALSE(p.object_tracking);
  EXPECT_EQ(p.visual_tracking.mode, 0);
  EXPECT_EQ(p.extraction_job, 8);
  EXPECT_EQ(p.extractor_settings.use_reflection, 1);
  EXPECT_EQ(p.extractor_settings.compute_thumbnail, 0);
  // The fixture's own record of the same road.
  const OnlineFaceDetectorParameters fixture =
      testing::FaceUnlockDetectorParameters(0.0f);
  EXPECT_EQ(p.search_parameters.max_faces, fixture.search_parameters.max_faces);
  EXPECT_EQ(p.detection_options.detect_landmarks,
            fixture.detection_options.detect_landmarks);
}

TEST_F(LockscreenContextTest, InitializeFailsWithoutModels) {
  LockscreenContext context(FixtureConfig());
  EXPECT_FALSE(context.Initialize(false));
  EXPECT_FALSE(context.initialized());
  // No recognition model file: the detection half alone is not enough.
  std::filesystem::create_directories(kLockscreenModelsDirectory);
  testing::WriteFaceUnlockModels(kLockscreenModelsDirectory);
  LockscreenContext without_recognition(FixtureConfig());
  EXPECT_FALSE(without_recognition.Initialize(false));
}

TEST_F(LockscreenContextTest, InitializeFailsForACorruptModel) {
  WriteModels();
  const std::string path = std::string(kLockscreenModelsDirectory) +
                           "/recognition/" +
                           testing::kFaceUnlockRecognitionModel + ".bin";
  std::filesystem::resize_file(path, 10);
  LockscreenContext context(FixtureConfig());
  EXPECT_FALSE(context.Initialize(false));
  EXPECT_FALSE(context.initialized());
}

TEST_F(LockscreenContextTest, SetupDoublesTheMinimumSizes) {
  WriteModels();
  auto setup = MakeContext(true);
  EXPECT_EQ(setup->min_image_width, 240);
  EXPECT_EQ(setup->min_image_height, 320);
  auto unlock = MakeContext(false);
  EXPECT_EQ(unlock->min_image_width, 120);
  EXPECT_EQ(unlock->min_image_height, 160);
}

TEST_F(LockscreenContextTest, DetectAndExtractCodes) {
  WriteModels();
  auto unlock = MakeContext(false);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t code;
  };
  const Case cases[] = {
      {"owner", OwnerBytes(), 0},
      {"other face", OtherFaceBytes(), 0},
      {"faceless", FacelessBytes(), 1},
      {"no nose base", NoNoseBytes(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedPtr<Image> image = ImageFromMatrix(
        FrameMatrix(c.bytes), unlock->min_image_width,
        unlock->min_image_height);
    SharedArray<Object> faces;
    EXPECT_EQ(unlock->DetectAndExtract(image, &faces, true), c.code);
    if (c.code == 0) {
      ASSERT_EQ(faces.size(), 1u);
      EXPECT_FALSE(faces[0].templates.empty());
      EXPECT_EQ(faces[0].template_job, 8);
    }
  }
}

TEST_F(LockscreenContextTest, SetupChecksTheEyeDistance) {
  WriteModels();
  auto setup = MakeContext(true);
  const SharedPtr<Image> image =
      ImageFromMatrix(FrameMatrix(OwnerBytes()), setup->min_image_width,
                      setup->min_image_height);
  SharedArray<Object> faces;
  ASSERT_EQ(setup->DetectAndExtract(image, &faces, true), 0);
  // The eyes as found: a minimum just above their distance refuses the
  // face, one at it keeps it.
  float eyes[2][2] = {};
  for (const DetectedObject& landmark : faces[0].primary_landmarks()) {
    if (landmark.category == 3 || landmark.category == 4) {
      eyes[landmark.category - 3][0] = landmark.x;
      eyes[landmark.category - 3][1] = landmark.y;
    }
  }
  const float dx = eyes[0][0] - eyes[1][0];
  const float dy = eyes[0][1] - eyes[1][1];
  const float distance = std::sqrt(dx * dx + dy * dy);
  EXPECT_GT(distance, 30.0f);
  setup->min_eye_distance = std::nextafter(distance, 1.0e9f);
  EXPECT_EQ(setup->DetectAndExtract(image, &faces, true), 1);
  setup->min_eye_distance = distance;
  EXPECT_EQ(setup->DetectAndExtract(image, &faces, true), 0);
}

TEST_F(LockscreenContextTest, EnrolThenCompare) {
  WriteModels();
  auto setup = MakeContext(true);
  const Matrix<float> owner = FrameMatrix(OwnerBytes());
  EXPECT_EQ(setup->Enroll(FrameMatrix(FacelessBytes())), 1);
  EXPECT_EQ(setup->Enroll(FrameMatrix(NoNoseBytes())), 2);
  EXPECT_EQ(setup->gallery.size(), 0);
  EXPECT_EQ(setup->Enroll(owner), 0);
  EXPECT_EQ(setup->Enroll(owner), 0);
  EXPECT_EQ(setup->Enroll(owner), 4);
  EXPECT_EQ(setup->gallery.size(), 3);
  // Full: the frame is not looked at.
  EXPECT_EQ(setup->Enroll(Matrix<float>()), 4);
  EXPECT_EQ(setup->enrolled_count, 3);

  ASSERT_EQ(setup->WriteGallery("gallery.bin"), 1);
  auto unlock = MakeContext(false);
  ASSERT_TRUE(unlock->ReadGallery("gallery.bin"));
  EXPECT_EQ(unlock->statistics.n, 1);
  ASSERT_TRUE(unlock->LoadRecognitionModels());

  // At the fixture's threshold 2.2; -2.0 is an output left as it was.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t code;
    float score;
    float confidence;
  };
  const Case cases[] = {
      {"owner", OwnerBytes(), 0, kOwnerScore, kFaceConfidence},
      {"other face", OtherFaceBytes(), 2, kOtherFaceScore, kFaceConfidence},
      {"faceless", FacelessBytes(), 3, -2.0f, -2.0f},
      {"no nose base", NoNoseBytes(), 4, -2.0f, kFaceConfidence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float score = -2.0f;
    float confidence = -2.0f;
    EXPECT_EQ(unlock->CompareFace(FrameMatrix(c.bytes), &score, &confidence),
              c.code);
    EXPECT_EQ(score, c.score);
    EXPECT_EQ(confidence, c.confidence);
  }
  // The owner scores the same against each entry; a threshold at the score
  // does not match (the test is strict), one just below it does.
  float score = -2.0f;
  float confidence = -2.0f;
  unlock->recognition_threshold = kOwnerScore;
  EXPECT_EQ(unlock->CompareFace(FrameMatrix(OwnerBytes()), &score, &confidence),
            2);
  EXPECT_EQ(score, kOwnerScore);
  unlock->recognition_threshold = std::nextafter(kOwnerScore, 0.0f);
  EXPECT_EQ(unlock->CompareFace(FrameMatrix(OwnerBytes()), &score, &confidence),
            0);
}

// The other face is found as the owner is, bit for bit, with the same
// landmarks; only its templates differ.
TEST_F(LockscreenContextTest, OtherFaceHasTheOwnersMarksAndOtherTemplates) {
  WriteModels();
  auto unlock = MakeContext(false);
  SharedArray<Object> owner;
  SharedArray<Object> other;
  ASSERT_EQ(unlock->DetectAndExtract(
                ImageFromMatrix(FrameMatrix(OwnerBytes()), 120, 160), &owner,
                true),
            0);
  ASSERT_EQ(unlock->DetectAndExtract(
                ImageFromMatrix(FrameMatrix(OtherFaceBytes()), 120, 160),
                &other, true),
            0);
  const DetectedObject& a = owner[0].detection;
  const DetectedObject& b = other[0].detection;
  EXPECT_EQ(b.x, a.x);
  EXPECT_EQ(b.y, a.y);
  EXPECT_EQ(b.scale_factor, a.scale_factor);
  EXPECT_EQ(b.confidence, a.confidence);
  EXPECT_EQ(b.roll(), a.roll());
  const ArrayList<DetectedObject>& marks = owner[0].primary_landmarks();
  const ArrayList<DetectedObject>& other_marks = other[0].primary_landmarks();
  ASSERT_EQ(other_marks.size(), marks.size());
  for (int64_t i = 0; i < marks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(other_marks[i].category, marks[i].category);
    EXPECT_EQ(other_marks[i].x, marks[i].x);
    EXPECT_EQ(other_marks[i].y, marks[i].y);
    EXPECT_EQ(other_marks[i].confidence, marks[i].confidence);
  }
  // Four templates each (unreflected and reflected, two argument kinds);
  // some template starts with another first code.
  ASSERT_EQ(other[0].templates.size(), owner[0].templates.size());
  bool first_code_differs = false;
  for (int64_t t = 0; t < owner[0].templates.size(); ++t) {
    const RecognitionTemplate& x = owner[0].templates[t];
    const RecognitionTemplate& y = other[0].templates[t];
    EXPECT_EQ(y.model_name, x.model_name);
    EXPECT_EQ(y.argument, x.argument);
    ASSERT_EQ(y.precodes.size(), x.precodes.size());
    for (uint64_t p = 0; p < x.precodes.size(); ++p) {
      ASSERT_GT(x.precodes[p].ordering.size(), 0u);
      ASSERT_EQ(y.precodes[p].ordering.size(), x.precodes[p].ordering.size());
      if (y.precodes[p].ordering[0] != x.precodes[p].ordering[0]) {
        first_code_differs = true;
      }
    }
  }
  EXPECT_TRUE(first_code_differs);
}

// The setup context refuses a face whose box, the head window about the
// face centre, leaves the frame: the fixture's face moved by whole level-2
// cells of level 4 (8 rows), so it is found alike, in frames cut to a
// height; the image is one row taller than the frame (its interior's
// repeated last row). The box runs from row 35 to row 115 of the owner's
// frame (centre 71 + 2 x 0.05 x 40, half height 2 x 40 x 0.5); the unlock
// context does not look at it.
TEST_F(LockscreenContextTest, SetupChecksTheFaceBox) {
  WriteModels();
  auto setup = MakeContext(true);
  auto unlock = MakeContext(false);
  struct Case {
    const char* name;
    int32_t shift;
    int32_t height;
    int32_t setup_code;
  };
  const Case cases[] = {
      {"owner", 0, 160, 0},
      {"top at row 3", -32, 160, 0},
      {"top at row -5", -40, 160, 2},
      {"bottom at row 155 of 161", 40, 160, 0},
      {"bottom at the image's height 155", 40, 154, 0},
      {"bottom one row past the image's height 154", 40, 153, 2},
      {"bottom at row 163 of 161", 48, 160, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix<float> frame =
        FrameMatrix(ShiftedOwnerBytes(c.shift, c.height), c.height);
    SharedArray<Object> faces;
    EXPECT_EQ(setup->DetectAndExtract(
                  ImageFromMatrix(frame, setup->min_image_width,
                                  setup->min_image_height),
                  &faces, true),
              c.setup_code);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].detection.y, 71.0f + static_cast<float>(c.shift));
    EXPECT_EQ(unlock->DetectAndExtract(
                  ImageFromMatrix(frame, unlock->min_image_width,
                                  unlock->min_image_height),
                  &faces, true),
              0);
  }
  // Enrolment turns the refusal into 3 and keeps nothing.
  EXPECT_EQ(setup->Enroll(FrameMatrix(ShiftedOwnerBytes(48, 160))), 3);
  EXPECT_EQ(setup->gallery.size(), 0);
  EXPECT_EQ(setup->enrolled_count, 0);
}

TEST_F(LockscreenContextTest, CompareAgainstAnEmptyGalleryNeverMatches) {
  WriteModels();
  auto unlock = MakeContext(false);
  float score = -2.0f;
  float confidence = -2.0f;
  EXPECT_EQ(unlock->CompareFace(FrameMatrix(OwnerBytes()), &score, &confidence),
            2);
  EXPECT_EQ(score, -3.4028235e+38f);
  EXPECT_FALSE(unlock->LoadRecognitionModels());
}

TEST_F(LockscreenContextTest, BlackScreenUsesTheContextsThreshold) {
  WriteModels();
  auto unlock = MakeContext(false);
  const std::vector<uint8_t> owner = OwnerBytes();
  EXPECT_FALSE(unlock->IsBlackScreen(owner.data(), kFixtureImageWidth,
                                     kFixtureImageHeight));
  const std::vector<uint8_t> dark(owner.size(), 14);
  EXPECT_TRUE(unlock->IsBlackScreen(dark.data(), kFixtureImageWidth,
                                    kFixtureImageHeight));
}

}  // namespace
}  // namespace velmorra
