/*
 * Exercises the detector with small synthetic grey frames whose counts can be worked out
 * independently. GrayFrame turns a function of row and column into an image, while PlainCounts and
 * PlainDifference recompute the histograms and their difference pixel by pixel, giving the
 * scene-cut test its expected scores. The remaining tests call the bucket table, counting,
 * cropping and difference steps directly on inputs chosen at their edges. The death tests match
 * the logged message, which shows which check stopped the process.
 */
#include "core/tracking/histogram_shot_boundary_detector.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/tracking/tracker.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

// The tracker's detector: YUV, window 15, factor 6, no border, 10 buckets,
// 2 x 2 blocks, thresholds 4500 and 500.
HistogramShotBoundaryParameters TrackerParameters() {
  return Tracker::ShotBoundaryParameters();
}

using Pixels = std::function<uint8_t(int32_t row, int32_t column)>;

// Splits evenly into 2 x 2 blocks of 60 x 80 pixels. The border tests choose their margins against
// these sizes, so changing them means changing those margins.
constexpr int32_t kWidth = 120;
constexpr int32_t kHeight = 160;

SharedPtr<Image> GrayFrame(const Pixels& pixels, int32_t width = kWidth,
                           int32_t height = kHeight) {
  Matrix<uint8_t> plane(Rect{0, 0, width, height});
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) plane(r, c) = pixels(r, c);
  }
  BytePlanes planes;
  planes.PushBack(plane);
  return Image::CreateFromBytePlanes(planes, Image::GRAY);
}

// Scene A, drifting a little every frame; scene B, flat.
uint8_t SceneA(int32_t k, int32_t r, int32_t c) {
  // Values stay in 0..229, so with buckets of 26 the last one (234 and up) is empty. The flat
  // scene's 250 falls exactly there, which makes every Y pixel change bucket at the cut.
  return static_cast<uint8_t>((2 * c + r + 7 * k) % 230);
}

// A plain count of one grey frame as the tracker's detector sees it: the Y
// plane in 2 x 2 blocks of 10 buckets (26 values each); U and V are flat
// 128 and count every pixel into bucket 4 of their block.
std::vector<int32_t> PlainCounts(const Pixels& pixels) {
  // Three channels of four blocks of ten buckets, laid end to end: channel c starts at 40 * c.
  std::vector<int32_t> counts(3 * 4 * 10, 0);
  for (int32_t r = 0; r < kHeight; ++r) {
    for (int32_t c = 0; c < kWidth; ++c) {
      // Blocks are numbered row by row, left to right, matching the detector's i + j * blocks
      // wide.
      const int32_t block = (c < kWidth / 2 ? 0 : 1) + (r < kHeight / 2 ? 0 : 2);
      ++counts[static_cast<size_t>(block * 10 + pixels(r, c) / 26)];
      ++counts[static_cast<size_t>(40 + block * 10 + 128 / 26)];
      ++counts[static_cast<size_t>(80 + block * 10 + 128 / 26)];
    }
  }
  return counts;
}

// Uses the detector's formula over the flat list. The caller supplies 0 for the first frame, which
// has no predecessor.
float PlainDifference(const std::vector<int32_t>& now,
                      const std::vector<int32_t>& before) {
  int64_t d = 0;
  int64_t s = 0;
  for (size_t k = 0; k < now.size(); ++k) {
    d += std::abs(now[k] - before[k]);
    s += now[k];
  }
  return 8448.0f * static_cast<float>(d) / static_cast<float>(s);
}

TEST(HistogramShotBoundaryTest, CutBetweenTwoScenes) {
  HistogramShotBoundaryDetector detector(Image::YUV, TrackerParameters());
  std::vector<Pixels> frames;
  // Twenty frames are more than the window of 15, so the window holds scene A's differences alone
  // when the cut arrives at frame 20.
  for (int32_t k = 0; k < 20; ++k) {
    frames.push_back([k](int32_t r, int32_t c) { return SceneA(k, r, c); });
  }
  for (int32_t k = 0; k < 4; ++k) {
    frames.push_back([](int32_t, int32_t) { return uint8_t{250}; });
  }
  std::vector<float> differences;
  std::vector<int32_t> before;
  for (size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE(k);
    const std::vector<int32_t> now = PlainCounts(frames[k]);
    const float d = k == 0 ? 0.0f : PlainDifference(now, before);
    before = now;
    differences.push_back(d);
    const float score = detector.ComputeScore(GrayFrame(frames[k]));
    if (k == 0) {
      // A difference of 0 less the initial threshold of 4500.
      EXPECT_EQ(score, -4500.0f);
      EXPECT_EQ(detector.NormalizeScore(score), -4500.0f / 521.453f);
    }
    // Only the first flat frame is a cut. The flat frames after it are identical to their
    // predecessors, so their difference is 0 and their score must be negative too.
    if (k != 20) {
      EXPECT_LT(score, 0.0f);
      continue;
    }
    // The cut: d against six times the mean of it and the 15 before it.
    float sum = 0.0f;
    // Sixteen values, frames 5 to 20, hence the division by 16.
    for (size_t j = k - 15; j <= k; ++j) sum += differences[j];
    const float threshold = sum / 16.0f * 6.0f;
    // The tolerance is relative to d, leaving room for single-precision rounding in the mean.
    EXPECT_NEAR(score, d - threshold, 1e-3f * d);
    EXPECT_GT(score, 0.0f);
  }
  // Scene A changes enough for its window to count: its mean lies above
  // 500 / 6, so that the threshold passes the minimum at the cut.
  float sum = 0.0f;
  for (size_t j = 4; j < 20; ++j) sum += differences[j];
  EXPECT_GT(sum / 16.0f * 6.0f, 500.0f);
}

TEST(HistogramShotBoundaryTest, DifferenceOfHandMadeHistograms) {
  ChannelHistograms now;
  ChannelHistograms before;
  // One block of two buckets. Both histograms total 4 and the differences are 2 and 2, so the
  // expected value is 8448 * 4 / 4.
  Matrix<int32_t> a(Rect{0, 0, 2, 1});
  Matrix<int32_t> b(Rect{0, 0, 2, 1});
  a(0, 0) = 3;
  a(0, 1) = 1;
  b(0, 0) = 1;
  b(0, 1) = 3;
  now.PushBack(a);
  before.PushBack(b);
  EXPECT_EQ(HistogramShotBoundaryDetector::HistogramDifference(now, before),
            8448.0f * 4.0f / 4.0f);
  EXPECT_EQ(HistogramShotBoundaryDetector::HistogramDifference(now, now), 0.0f);
  EXPECT_TRUE(std::isnan(HistogramShotBoundaryDetector::HistogramDifference(
      ChannelHistograms(), ChannelHistograms())));
}

TEST(HistogramShotBoundaryTest, BucketTables) {
  struct Case {
    int32_t buckets;
    std::vector<std::pair<int, int>> values;  // value, bucket
  };
  // Bucket widths are 256, 1 and 26 respectively. The last case probes both sides of a bucket
  // edge: 25 and 26, then 233 and 234.
  const Case cases[] = {
      {1, {{0, 0}, {128, 0}, {255, 0}}},
      {256, {{0, 0}, {1, 1}, {200, 200}, {255, 255}}},
      {10, {{0, 0}, {25, 0}, {26, 1}, {233, 8}, {234, 9}, {255, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buckets);
    HistogramShotBoundaryParameters p = TrackerParameters();
    p.num_buckets = c.buckets;
    HistogramShotBoundaryDetector detector(Image::GRAY, p);
    for (const auto& [value, bucket] : c.values) {
      EXPECT_EQ(detector.bucket_table()[static_cast<size_t>(value)], bucket)
          << value;
    }
  }
}

TEST(HistogramShotBoundaryTest, BlocksReachTheLastRowAndColumn) {
  // 5 x 3 in 2 x 2 blocks: block columns 0..1 and 2..4, rows 0 and 1..2.
  HistogramShotBoundaryParameters p = TrackerParameters();
  // With 256 buckets each byte value has its own, so a count identifies a single pixel value.
  p.num_buckets = 256;
  HistogramShotBoundaryDetector detector(Image::GRAY, p);
  ChannelHistograms histograms;
  detector.AllocateHistograms(&histograms);
  // 10 * r + c differs for every pixel of this frame, so each value should be counted once, in one
  // block.
  detector.ComputeHistograms(
      GrayFrame([](int32_t r, int32_t c) { return uint8_t(10 * r + c); }, 5, 3),
      &histograms);
  ASSERT_EQ(histograms.size(), 1);
  const Matrix<int32_t>& counts = histograms[0];
  const std::vector<std::vector<int>> blocks = {
      {0, 1}, {2, 3, 4}, {10, 11, 20, 21}, {12, 13, 14, 22, 23, 24}};
  for (int32_t block = 0; block < 4; ++block) {
    // The total catches pixels that landed in a wrong block, which the per-value checks alone
    // would miss.
    int32_t total = 0;
    for (int32_t v = 0; v < 256; ++v) total += counts(block, v);
    EXPECT_EQ(total, static_cast<int32_t>(blocks[block].size())) << block;
    for (int v : blocks[block]) EXPECT_EQ(counts(block, v), 1) << block;
  }
}

TEST(HistogramShotBoundaryTest, BorderLeavingNoPixelsGivesNotANumber) {
  HistogramShotBoundaryParameters p = TrackerParameters();
  // 60 + 60 uses up the full width of 120. A width of exactly 0 is accepted; a negative one is
  // fatal.
  p.border_to_ignore.pixels_from_left = 60;
  p.border_to_ignore.pixels_from_right = 60;
  HistogramShotBoundaryDetector detector(Image::GRAY, p);
  const SharedPtr<Image> frame =
      GrayFrame([](int32_t r, int32_t c) { return uint8_t(r + c); });
  EXPECT_EQ(detector.CropFrame(frame)[0].width(), 0);
  EXPECT_EQ(detector.ComputeScore(frame), -4500.0f);
  // The first call returns before any division. The second compares two empty histograms, and the
  // resulting 0 / 0 carries through to the score.
  EXPECT_TRUE(std::isnan(detector.ComputeScore(frame)));
}

TEST(HistogramShotBoundaryTest, CropIsAViewWithoutTheBorder) {
  HistogramShotBoundaryParameters p = TrackerParameters();
  // The order is top, bottom, left, right, as the expectations show: the view starts at column 3
  // and row 1, loses 3 + 4 columns and 1 + 2 rows.
  p.border_to_ignore = BorderToIgnore{1, 2, 3, 4};
  HistogramShotBoundaryDetector detector(Image::YUV, p);
  const SharedPtr<Image> frame =
      GrayFrame([](int32_t r, int32_t c) { return uint8_t(r * 7 + c); });
  const BytePlanes planes = detector.CropFrame(frame);
  ASSERT_EQ(planes.size(), 3);
  const BytePlanes whole = frame->GetBytePlanes(Image::YUV);
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(planes[k].rect().x, 3);
    EXPECT_EQ(planes[k].rect().y, 1);
    EXPECT_EQ(planes[k].width(), kWidth - 7);
    EXPECT_EQ(planes[k].height(), kHeight - 3);
    // Equal addresses show that cropping copied no pixels, and that the view is still indexed by
    // the whole plane's coordinates.
    EXPECT_EQ(&planes[k](1, 3), &whole[k](1, 3));
  }
}

TEST(HistogramShotBoundaryTest, NormalizationFactors) {
  EXPECT_EQ(HistogramShotBoundaryDetector::NormalizationFactorOf(Image::GRAY),
            1336.53f);
  EXPECT_EQ(HistogramShotBoundaryDetector::NormalizationFactorOf(Image::RGB),
            1216.82f);
  EXPECT_EQ(HistogramShotBoundaryDetector::NormalizationFactorOf(Image::YUV),
            521.453f);
}

TEST(HistogramShotBoundaryDeathTest, ChecksInOrder) {
  const auto line = [](const std::string& text) {
    return testing::LogLinePattern("histogram_shot_boundary_detector.cc",
                                   "Check failed: " + text) +
           "\n";
  };
  // Each text holds the condition as written, then the two values compared, so it pins both the
  // check and its operands.
  struct Case {
    std::function<void(HistogramShotBoundaryParameters*)> change;
    std::string text;
  };
  const Case cases[] = {
      {[](HistogramShotBoundaryParameters* p) { p->num_buckets = 0; },
       "0<num_buckets_ 0<0"},
      {[](HistogramShotBoundaryParameters* p) { p->num_buckets = 257; },
       "256>=num_buckets_ 256>=257"},
      {[](HistogramShotBoundaryParameters* p) { p->num_blocks_wide = 0; },
       "0<num_blocks_wide_ 0<0"},
      {[](HistogramShotBoundaryParameters* p) {
         // Both block counts are bad here; the message must name the width, which is checked
         // first.
         p->num_blocks_wide = -1;
         p->num_blocks_high = 0;
       },
       "0<num_blocks_wide_ 0<-1"},
      {[](HistogramShotBoundaryParameters* p) { p->num_blocks_high = 0; },
       "0<num_blocks_high_ 0<0"},
  };
  for (const Case& c : cases) {
    HistogramShotBoundaryParameters p = TrackerParameters();
    c.change(&p);
    EXPECT_EXIT(HistogramShotBoundaryDetector(Image::YUV, p),
                ::testing::ExitedWithCode(1), line(c.text));
  }
  HistogramShotBoundaryParameters p = TrackerParameters();
  // 100 + 61 exceeds the height of 160 by one. The constructor accepts such a border, and the
  // check fails when a frame is scored.
  p.border_to_ignore.pixels_from_top = 100;
  p.border_to_ignore.pixels_from_bottom = 61;
  HistogramShotBoundaryDetector tall(Image::GRAY, p);
  EXPECT_EXIT(
      tall.ComputeScore(GrayFrame([](int32_t, int32_t) { return uint8_t{1}; })),
      ::testing::ExitedWithCode(1),
      testing::LogLinePattern("shot_boundary_detector.cc",
                              "Check failed: 0<=height 0<=-1") +
          "\n");
  // Reset so that the top and bottom margins do not fail first; 121 then leaves a width of 120 -
  // 121 = -1.
  p = TrackerParameters();
  p.border_to_ignore.pixels_from_left = 121;
  HistogramShotBoundaryDetector wide(Image::GRAY, p);
  EXPECT_EXIT(
      wide.ComputeScore(GrayFrame([](int32_t, int32_t) { return uint8_t{1}; })),
      ::testing::ExitedWithCode(1),
      testing::LogLinePattern("shot_boundary_detector.cc",
                              "Check failed: 0<=width 0<=-1") +
          "\n");
}

TEST(HistogramShotBoundaryDeathTest, ColourSpace7) {
  // Called without a detector, since constructing one with this value already ends the process.
  EXPECT_EXIT(HistogramShotBoundaryDetector::NormalizationFactorOf(7),
              ::testing::ExitedWithCode(1),
              testing::LogLinePattern("histogram_shot_boundary_detector.cc",
                                      "Invalid colorspace: 7") +
                  "\n");
  // The histograms are allocated first, by the colour space's channels.
  EXPECT_EXIT(HistogramShotBoundaryDetector(7, TrackerParameters()),
              ::testing::ExitedWithCode(1),
              testing::LogLinePattern("image.cc", ": colorspace is 7") + "\n");
}

}  // namespace
}  // namespace velmorra
