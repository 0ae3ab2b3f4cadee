// The padded unlock models must leave the fixture's results as they are:
// the same face, landmarks and confidences, templates whose fixture part is
// unchanged, and the same gallery scores; and the camera frames must turn
// back into the fixture image.
#include "testing/unlock_benchmark_models.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "libraries/ZentharoLibrary/jni/lockscreen.h"
#include "testing/same_bits.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace testing {
namespace {

// What one unlock context makes of a frame: the faces DetectAndExtract
// keeps, and the owner's score against a gallery of two of its own
// enrolments.
struct UnlockResult {
  int32_t code = -1;
  SharedArray<Object> faces;
  float score = -2.0f;
  float confidence = -2.0f;
  int32_t compare_code = -1;
};

// Runs a setup and an unlock context over models of `size`, written into
// `directory` (the working directory while the contexts are made).
UnlockResult RunUnlock(const std::string& directory, UnlockModelSize size,
                       const CameraFrame& frame, int32_t rotation) {
  const std::filesystem::path old_dir = std::filesystem::current_path();
  std::filesystem::current_path(directory);
  WriteUnlockModels(kLockscreenModelsDirectory, size);
  UnlockResult result;
  LockscreenConfig config = FaceUnlockFixtureConfig();
  LockscreenContext unlock(config);
  EXPECT_TRUE(unlock.Initialize(false));
  const Matrix<float> matrix = MatrixFromCameraFrame(
      frame.bytes.data(), frame.width, frame.height, rotation);
  if (unlock.initialized()) {
    result.code = unlock.DetectAndExtract(
        ImageFromMatrix(matrix, unlock.min_image_width,
                        unlock.min_image_height),
        &result.faces, true);
    // The gallery: the owner's face twice, as enrolment would add it.
    if (result.code == 0) {
      unlock.gallery.PushBack(result.faces[0]);
      unlock.gallery.PushBack(result.faces[0]);
      unlock.statistics.n = 1;
      result.compare_code =
          unlock.CompareFace(matrix, &result.score, &result.confidence);
    }
  }
  std::filesystem::current_path(old_dir);
  return result;
}

TEST(UnlockBenchmarkModelsTest, PaddingLeavesTheFixturesResults) {
  struct Case {
    const char* name;
    int32_t scale;
    int32_t rotation;
  };
  // The fixture's frame as the tests give it, and the benchmark's camera
  // frame that two halvings bring down to it.
  const Case cases[] = {{"120 x 160, code 0", 1, 0},
                        {"640 x 480, code 1", 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float error = 0.0f;
    const CameraFrame frame =
        HalvedToFixtureCameraFrame({}, c.scale, c.rotation, &error);
    EXPECT_LT(error, 1.0f);
    TempDir fixture_dir;
    TempDir padded_dir;
    const UnlockResult fixture = RunUnlock(
        fixture_dir.path(), UnlockModelSize::kFixture, frame, c.rotation);
    const UnlockResult padded = RunUnlock(
        padded_dir.path(), UnlockModelSize::kBenchmark, frame, c.rotation);
    ASSERT_EQ(fixture.code, 0);
    ASSERT_EQ(padded.code, 0);
    ASSERT_EQ(fixture.faces.size(), 1u);
    ASSERT_EQ(padded.faces.size(), 1u);
    const Object& a = fixture.faces[0];
    const Object& b = padded.faces[0];
    EXPECT_TRUE(SameBits(a.detection.x, b.detection.x));
    EXPECT_TRUE(SameBits(a.detection.y, b.detection.y));
    EXPECT_TRUE(SameBits(a.detection.scale_factor, b.detection.scale_factor));
    EXPECT_TRUE(SameBits(a.detection.confidence, b.detection.confidence));
    EXPECT_TRUE(
        SameBits(a.detection.log_likelihood, b.detection.log_likelihood));
    const ArrayList<DetectedObject>& la = a.primary_landmarks();
    const ArrayList<DetectedObject>& lb = b.primary_landmarks();
    ASSERT_EQ(la.size(), lb.size());
    EXPECT_EQ(la.size(), 3);
    for (int32_t i = 0; i < la.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(la[i].category, lb[i].category);
      EXPECT_TRUE(SameBits(la[i].x, lb[i].x));
      EXPECT_TRUE(SameBits(la[i].y, lb[i].y));
      EXPECT_TRUE(SameBits(la[i].confidence, lb[i].confidence));
    }
    // Each template's stage precodes begin with the fixture's codes: the
    // added records only append theirs.
    ASSERT_EQ(a.templates.size(), b.templates.size());
    EXPECT_EQ(a.templates.size(), 4);
    for (int32_t t = 0; t < a.templates.size(); ++t) {
      SCOPED_TRACE(t);
      const RecognitionTemplate& ta = a.templates[t];
      const RecognitionTemplate& tb = b.templates[t];
      EXPECT_EQ(ta.argument, tb.argument);
      EXPECT_EQ(ta.is_reflected, tb.is_reflected);
      ASSERT_EQ(ta.precodes.size(), tb.precodes.size());
      for (uint64_t s = 0; s < ta.precodes.size(); ++s) {
        const IntegerTreePrecode& pa = ta.precodes[s];
        const IntegerTreePrecode& pb = tb.precodes[s];
        ASSERT_GT(pb.ordering.size(), pa.ordering.size());
        ASSERT_GT(pb.magnitude.size(), pa.magnitude.size());
        EXPECT_EQ(0, std::memcmp(pa.ordering.data(), pb.ordering.data(),
                                 pa.ordering.size()));
        EXPECT_EQ(0, std::memcmp(pa.magnitude.data(), pb.magnitude.data(),
                                 pa.magnitude.size()));
      }
    }
    EXPECT_EQ(fixture.compare_code, padded.compare_code);
    EXPECT_TRUE(SameBits(fixture.score, padded.score));
    EXPECT_TRUE(SameBits(fixture.confidence, padded.confidence));
    EXPECT_NE(fixture.score, -2.0f);
  }
}

TEST(UnlockBenchmarkModelsTest, CameraFramesTurnBackIntoTheFixtureImage) {
  const Matrix<uint8_t> image = FaceUnlockFixtureImage();
  const int32_t scale = 2;
  for (const int32_t rotation : {0, 1, 2, 3}) {
    SCOPED_TRACE(rotation);
    const CameraFrame frame = FixtureCameraFrame({}, scale, rotation);
    const bool swapped = rotation == 1 || rotation == 3;
    EXPECT_EQ(frame.width,
              (swapped ? kFixtureImageHeight : kFixtureImageWidth) * scale);
    EXPECT_EQ(frame.height,
              (swapped ? kFixtureImageWidth : kFixtureImageHeight) * scale);
    const Matrix<float> m = MatrixFromCameraFrame(frame.bytes.data(),
                                                  frame.width, frame.height,
                                                  rotation);
    int64_t wrong = 0;
    for (int32_t r = 0; r < kFixtureImageHeight * scale; ++r) {
      for (int32_t c = 0; c < kFixtureImageWidth * scale; ++c) {
        if (m(r, c) != static_cast<float>(image(r / scale, c / scale))) {
          ++wrong;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
