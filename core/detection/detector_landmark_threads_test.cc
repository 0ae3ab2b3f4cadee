// The landmark stage gives the same landmarks whether its searcher runs
// the search on the calling thread or on a pool of worker threads.
#include <cstdint>
#include <cstring>

#include "core/detection/detector.h"
#include "gtest/gtest.h"
#include "testing/face_unlock_fixture.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using testing::FaceUnlockFixture;

// Coordinates, scale and scores go through SameBits with no tolerance, so a result that differs
// only by rounding, say from adding terms in another order, counts as a mismatch.
bool SameLandmark(const DetectedObject& a, const DetectedObject& b) {
  return a.category == b.category && a.model_name == b.model_name &&
         testing::SameBits(a.x, b.x) && testing::SameBits(a.y, b.y) &&
         testing::SameBits(a.scale_factor, b.scale_factor) &&
         testing::SameBits(a.confidence, b.confidence) &&
         testing::SameBits(a.log_likelihood, b.log_likelihood);
}

TEST(LandmarkStageThreadsTest, ThreeThreadsFindWhatOneFinds) {
  FaceUnlockFixture fixture;
  // The same job is loaded twice so that each detector is built from its own list. A failed load
  // ends the test before either detector exists.
  DetectionModelList one_list;
  ASSERT_EQ(fixture.LoadLandmarkJob(&one_list), kNoError);
  DetectionModelList three_list;
  ASSERT_EQ(fixture.LoadLandmarkJob(&three_list), kNoError);
  LandmarkDetector one(one_list, 1);
  LandmarkDetector three(three_list, 3);
  DetectionOptions options;
  options.max_abs_yaw = 18.0f;
  options.detect_landmarks = true;
  // Several faces in a row: each call reopens the pool's queue.
  for (float roll : {0.0f, 20.0f, -15.0f, 7.5f}) {
    // DetectLandmarks writes into the record it is given, so each detector gets its own, built
    // from the same roll.
    Object by_one = testing::LandmarkFaceRecord(0.0f, roll);
    Object by_three = testing::LandmarkFaceRecord(0.0f, roll);
    const SharedPtr<Image> image = testing::LandmarkFaceImage(roll);
    ASSERT_EQ(one.DetectLandmarks(image, options, 8, &by_one), kNoError);
    ASSERT_EQ(three.DetectLandmarks(image, options, 8, &by_three), kNoError);
    for (int32_t s = 0; s < kNumYawSectors; ++s) {
      const ArrayList<DetectedObject>& a = by_one.landmarks_by_yaw_sector[s];
      const ArrayList<DetectedObject>& b = by_three.landmarks_by_yaw_sector[s];
      // This must stop the test, not just record a failure: the loop below runs to a.size() and
      // would index past the end of a shorter b. Landmarks are paired by position, so a changed
      // order fails too.
      ASSERT_EQ(a.size(), b.size()) << roll << " " << s;
      for (int32_t k = 0; k < a.size(); ++k) {
        EXPECT_TRUE(SameLandmark(a[k], b[k])) << roll << " " << s << " " << k;
      }
    }
    // Guards against an empty pass: two detectors that both found nothing would agree everywhere
    // above. Checking by_one is enough, as the sizes already match.
    EXPECT_EQ(by_one.landmarks_by_yaw_sector[2].size(), 3) << roll;
    EXPECT_TRUE(
        testing::SameBits(by_one.detection.roll(), by_three.detection.roll()));
    EXPECT_TRUE(testing::SameBits(by_one.detection.confidence,
                                  by_three.detection.confidence));
  }
}

}  // namespace
}  // namespace velmorra
