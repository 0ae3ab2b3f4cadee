#include "core/tracking/shot_boundary_detector.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

// Differences handed in by the test, with the tracker's window (15), factor
// (6.0) and thresholds (4500 while filling, 500 minimum) unless changed.
class ScriptedDetector : public ShotBoundaryDetector {
 public:
  explicit ScriptedDetector(float factor = 521.453f, int32_t window = 15,
                            BorderToIgnore border = BorderToIgnore())
      : ShotBoundaryDetector(Image::YUV, window, 6.0f, border),
        factor_(factor) {}

  float Score(float difference) {
    next_ = difference;
    return ComputeScore(SharedPtr<Image>());
  }

 protected:
  float ComputeDifference(const SharedPtr<Image>&) override { return next_; }
  float initial_threshold() override { return 4500.0f; }
  float minimum_threshold() override { return 500.0f; }
  float normalization_factor() override { return factor_; }

 private:
  float factor_;
  float next_ = 0.0f;
};

TEST(ShotBoundaryScoreTest, WhileFillingBoundariesWaitForHalfAWindow) {
  ScriptedDetector detector;
  EXPECT_EQ(detector.Score(0.0f), -4500.0f);
  EXPECT_EQ(detector.NormalizeScore(-4500.0f), -4500.0f / 521.453f);
  // Calls 2 to 7 are within half a window of the start.
  for (int call = 2; call <= 7; ++call) {
    EXPECT_EQ(detector.Score(5000.0f), 0.0f) << call;
  }
  EXPECT_EQ(detector.Score(5000.0f), 500.0f);  // the 8th call
  // A second boundary needs more than 7 frames after the first.
  for (int call = 9; call <= 15; ++call) {
    EXPECT_EQ(detector.Score(5000.0f), 0.0f) << call;
  }
  // At or below the initial threshold the score is the plain difference.
  ScriptedDetector other;
  other.Score(0.0f);
  EXPECT_EQ(other.Score(4500.0f), 0.0f);
  EXPECT_EQ(other.Score(100.0f), -4400.0f);
}

TEST(ShotBoundaryScoreTest, AdaptiveThresholdFromThe16thFrame) {
  ScriptedDetector detector;
  float sum = 0.0f;
  for (int call = 1; call <= 15; ++call) {
    const float d = call == 1 ? 0.0f : 200.0f;
    sum += d;
    EXPECT_EQ(detector.Score(d), d - 4500.0f) << call;
  }
  // The 16th difference completes the window and is judged by six times the
  // mean of all 16, the first of them 0.
  const float d = 3000.0f;
  const float threshold = (sum + d) / 16.0f * 6.0f;
  EXPECT_EQ(detector.Score(d), d - threshold);
  EXPECT_GT(d - threshold, 0.0f);
}

TEST(ShotBoundaryScoreTest, NoBoundaryUnderTheMinimumThreshold) {
  for (const float d : {1333.0f, 1334.0f}) {
    ScriptedDetector detector;
    for (int call = 1; call <= 16; ++call) detector.Score(0.0f);
    const float threshold = d / 16.0f * 6.0f;
    // 1333: the threshold 499.9 is not above 500, so no boundary counts.
    EXPECT_EQ(detector.Score(d), d == 1333.0f ? 0.0f : d - threshold) << d;
  }
}

TEST(ShotBoundaryScoreTest, OnlyTheWindowsLargestDifferenceCounts) {
  ScriptedDetector detector;
  detector.Score(60.0f);
  EXPECT_EQ(detector.Score(9000.0f), 0.0f);  // call 2: too early
  for (int call = 3; call <= 17; ++call) detector.Score(60.0f);
  // 6000 is above its threshold (15840 / 16 x 6 = 5940) but below the 9000
  // still in the window.
  ScriptedDetector held;
  held.Score(60.0f);
  held.Score(9000.0f);
  for (int call = 3; call <= 16; ++call) held.Score(60.0f);
  EXPECT_EQ(held.Score(6000.0f), 0.0f);
  // Call 18 pushes the 9000 out: the maximum is found again among the rest
  // and the new 1000, which is then the largest.
  const float threshold = (14.0f * 60.0f + 60.0f + 1000.0f) / 16.0f * 6.0f;
  EXPECT_EQ(detector.Score(1000.0f), 1000.0f - threshold);
}

TEST(ShotBoundaryScoreTest, NotANumberIsNeverABoundary) {
  ScriptedDetector detector;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  detector.Score(0.0f);
  for (int call = 2; call <= 15; ++call) {
    EXPECT_TRUE(std::isnan(detector.Score(nan))) << call;
  }
  for (int call = 16; call <= 20; ++call) {
    EXPECT_FALSE(detector.Score(nan) > 0.0f) << call;
  }
}

TEST(ShotBoundaryScoreTest, ZeroFactorIsLoggedAndGivesZero) {
  ScriptedDetector detector(0.0f);
  testing::LogCapture capture;
  EXPECT_EQ(detector.NormalizeScore(123.0f), 0.0f);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].priority, 6);
  EXPECT_THAT(capture.texts()[0],
              ::testing::MatchesRegex(testing::LogLinePattern(
                  "shot_boundary_detector.cc",
                  "Divide by zero: Normalization factor is 0.")));
}

TEST(ShotBoundaryScoreTest, WindowOfOneJudgesAtOnce) {
  ScriptedDetector detector(1.0f, 0);
  // N = 1: every difference fills the window alone, T = 6 d.
  EXPECT_EQ(detector.Score(0.0f), 0.0f);
  EXPECT_EQ(detector.Score(100.0f), 100.0f - 600.0f);
}

TEST(ShotBoundaryDeathTest, NegativeWindowAndBorders) {
  const auto line = [](const std::string& text) {
    return testing::LogLinePattern("shot_boundary_detector.cc",
                                   "Check failed: " + text) +
           "\n";
  };
  EXPECT_EXIT(ScriptedDetector(1.0f, -1), ::testing::ExitedWithCode(1),
              line("0<=window_size_ 0<=-1"));
  const char* names[] = {"top", "bottom", "left", "right"};
  for (int side = 0; side < 4; ++side) {
    BorderToIgnore border;
    int32_t* fields[] = {&border.pixels_from_top, &border.pixels_from_bottom,
                         &border.pixels_from_left, &border.pixels_from_right};
    *fields[side] = -2;
    EXPECT_EXIT(ScriptedDetector(1.0f, 15, border),
                ::testing::ExitedWithCode(1),
                line(std::string("0<=border_to_ignore_.pixels_from_") +
                     names[side] + " 0<=-2"));
  }
}

}  // namespace
}  // namespace velmorra
