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
#include "testing/unlock_benchmark_models.h"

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

// Both faces have the detection confidence of the fixture's face (derived
// in core/detection/detector_end_to_end_test.cc).
constexpr float kFaceConfidence = 2.24950004f;

// What the fixture's recognition model (testing/face_unlock_recognition_
// writer.h) makes of the faces, worked out by hand.
//
// One pair of templates. Only the first record of stage 0 has a tree that
// reads codes: it ends on leaf 13 when the two templates' first ordering
// codes agree and on leaf 5 otherwise, each times the leaf scale 0.25 plus
// offset 0 (one fused multiply-add): a = 3.25, b = 1.25. The other three
// records add 0. Pruning never strikes: the bound is the threshold 0 and no
// running sum falls below it. Each stage's sum is multiplied by its weight
// 1, and the calibration cell x 1 - 0 keeps it: the pair scores a or b.
//
// The faces' templates. The owner's first codes are 7 unreflected and 9
// reflected, alike for argument kinds 1 and 2 (the record measures both
// blocks alike); the other face's are 2 and 3 (checked in
// OtherFaceHasTheOwnersMarksAndOtherTemplates). Every gallery entry is an
// enrolment of the owner's frame and carries the owner's templates.
//
// One cell of a comparison (not commutable, not symmetric): for the plain,
// then the mirrored templates, the forward pass (the query's kind-1 against
// the target's kind-2 template) and the reverse pass (the target's kind-1
// against the query's kind-2), four values merged as a running mean:
// m1 = v1, m(n+1) = fma(m(n), n, v(n+1)) / (n + 1). Four equal values v
// give v at every step (4 x 3.25 and 4 x 1.25 are exact). Both values lie
// below the 20.0 cap.
// - The owner against an entry: every pair agrees, the cell is a.
// - The other face against an entry: every pair disagrees, the cell is b.
//
// Scoring (ScoreAgainstGallery). For each of the three entries s(i) =
// (A(i, 0) + B(0, i)) x 0.5, A comparing the gallery with the probe and B
// the probe with the gallery, both a cell as above: s(i) = a for the owner,
// b for the other face. The gallery file was the first write (n = 1),
// below the enrolment-session limit 5 of a gallery size of 20: the top-k
// mean with k = ceil(sqrt(3)) = 2 scores (a + a) / 2 = a = 3.25 for the
// owner and (b + b) / 2 = b = 1.25 for the other face, and the threshold
// stays 2.2 (not 2.2 x 1.3 = 2.86; a would pass that too): 2.2 < 3.25
// matches (0), 1.25 does not (2).
//
// The gallery's statistics (SelectGalleryRepresentatives before the write):
// the gallery against itself without pruning and not symmetric (no 30.0
// diagonal), every cell a; made symmetric, (a + a) x 0.5 = a; three entries
// fit the gallery size 20, so all three are kept and their P = (9 - 3) / 2
// = 3 pairs give mean (a + a + a) / 3 = 3.25 and var 3 x (3.25 - a)^2 / 3 =
// 0.
struct Derived {
  float owner_score;
  float other_face_score;
  float mean;
  float var;
};

// One pair's value: the leaf through the record's multiply-add, the zero
// records, the unit weights and the identity calibration.
float PairValue(uint32_t leaf) {
  const float record = std::fma(static_cast<float>(leaf),
                                testing::kFaceUnlockLeafScale, 0.0f);
  const float stage0 = (0.0f + record + 0.0f) * 1.0f;
  const float stage1 = (stage0 + 0.0f + 0.0f) * 1.0f;
  return std::fma(stage1, 1.0f, -0.0f);
}

// The running mean of a cell's values, in merge order.
float MergedCell(const std::vector<float>& values) {
  float cell = values[0];
  for (size_t n = 1; n < values.size(); ++n) {
    cell = std::fma(cell, static_cast<float>(n), values[n]) /
           static_cast<float>(n + 1);
  }
  return std::fmin(cell, 20.0f);
}

// A gallery of `entries` enrolments of the owner, first written.
Derived DeriveFixtureResults(int32_t entries) {
  const float a = PairValue(testing::kFaceUnlockAgreeLeaf);
  const float b = PairValue(testing::kFaceUnlockDisagreeLeaf);
  const float owner_cell = MergedCell({a, a, a, a});
  const float other_cell = MergedCell({b, b, b, b});
  const float owner_entry = (owner_cell + owner_cell) * 0.5f;
  const float other_entry = (other_cell + other_cell) * 0.5f;
  // Every entry scores alike: the top k are k equal values.
  const int32_t k =
      static_cast<int32_t>(std::ceil(std::sqrt(static_cast<double>(entries))));
  float owner_sum = 0.0f;
  float other_sum = 0.0f;
  for (int32_t i = 0; i < k; ++i) {
    owner_sum += owner_entry;
    other_sum += other_entry;
  }
  const float pair = (owner_cell + owner_cell) * 0.5f;
  const int32_t pairs = (entries * entries - entries) / 2;
  float sum = 0.0f;
  for (int32_t i = 0; i < pairs; ++i) sum += pair;
  const float mean = sum / static_cast<float>(pairs);
  float squares = 0.0f;
  for (int32_t i = 0; i < pairs; ++i) {
    squares += (mean - pair) * (mean - pair);
  }
  return {owner_sum / static_cast<float>(k), other_sum / static_cast<float>(k),
          mean, squares / static_cast<float>(pairs)};
}

// The tuning the fixture's faces need: detection threshold 0, the 120 x 160
// frames halved in neither context.
LockscreenConfig FixtureConfig() { return testing::FaceUnlockFixtureConfig(); }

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
  const Derived derived = DeriveFixtureResults(3);
  // The worked values, which the Java-side driver and the demo print.
  EXPECT_EQ(derived.owner_score, 3.25f);
  EXPECT_EQ(derived.other_face_score, 1.25f);
  EXPECT_EQ(derived.mean, 3.25f);
  EXPECT_EQ(derived.var, 0.0f);
  EXPECT_EQ(unlock->statistics.n, 1);
  EXPECT_EQ(unlock->statistics.mean, derived.mean);
  EXPECT_EQ(unlock->statistics.var, derived.var);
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
      {"owner", OwnerBytes(), 0, derived.owner_score, kFaceConfidence},
      {"other face", OtherFaceBytes(), 2, derived.other_face_score,
       kFaceConfidence},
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
  unlock->recognition_threshold = derived.owner_score;
  EXPECT_EQ(unlock->CompareFace(FrameMatrix(OwnerBytes()), &score, &confidence),
            2);
  EXPECT_EQ(score, derived.owner_score);
  unlock->recognition_threshold = std::nextafter(derived.owner_score, 0.0f);
  EXPECT_EQ(unlock->CompareFace(FrameMatrix(OwnerBytes()), &score, &confidence),
            0);

  // Once the writes reach the enrolment-session limit the best entry counts
  // (every s(i) is the same, so the scores stay) and the threshold rises to
  // 2.2 x 1.3 = 2.86, still below a.
  unlock->recognition_threshold = 2.2f;
  unlock->statistics.n = unlock->max_enrollment_sessions;
  const float raised = 2.2f * 1.3f;
  EXPECT_LT(raised, derived.owner_score);
  EXPECT_EQ(unlock->CompareFace(FrameMatrix(OwnerBytes()), &score, &confidence),
            0);
  EXPECT_EQ(score, derived.owner_score);
  EXPECT_EQ(
      unlock->CompareFace(FrameMatrix(OtherFaceBytes()), &score, &confidence),
      2);
  EXPECT_EQ(score, derived.other_face_score);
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
  // Four templates each (unreflected and reflected, two argument kinds),
  // alike in name, kind and code lengths. The fixture model's one code-
  // reading tree compares the first ordering codes of a kind-1 and a
  // kind-2 template of the same reflection: the owner's kinds share theirs
  // (7 unreflected, 9 reflected), so the owner agrees with itself, and the
  // other face's (2 and 3) differ from them, so it never agrees with the
  // owner.
  ASSERT_EQ(other[0].templates.size(), 4);
  ASSERT_EQ(owner[0].templates.size(), 4);
  for (int64_t t = 0; t < owner[0].templates.size(); ++t) {
    SCOPED_TRACE(t);
    const RecognitionTemplate& x = owner[0].templates[t];
    const RecognitionTemplate& y = other[0].templates[t];
    EXPECT_EQ(y.model_name, x.model_name);
    EXPECT_EQ(y.argument, x.argument);
    EXPECT_EQ(y.is_reflected, x.is_reflected);
    ASSERT_EQ(y.precodes.size(), x.precodes.size());
    for (uint64_t p = 0; p < x.precodes.size(); ++p) {
      ASSERT_GT(x.precodes[p].ordering.size(), 0u);
      ASSERT_EQ(y.precodes[p].ordering.size(), x.precodes[p].ordering.size());
    }
    EXPECT_EQ(x.precodes[0].ordering[0], x.is_reflected ? 9 : 7);
    EXPECT_EQ(y.precodes[0].ordering[0], y.is_reflected ? 3 : 2);
  }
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
