#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "core/detection/candidate_list.h"
#include "core/detection/detector.h"
#include "core/detection/pyramid_searcher.h"
#include "gtest/gtest.h"

namespace velmorra {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(YawSectorTest, SectorOfAYaw) {
  const struct {
    float yaw;
    int32_t sector;
  } kCases[] = {
      {-90.0f, 0}, {-36.5f, 0}, {-36.0f, 1}, {-20.0f, 1}, {-12.0f, 2},
      {0.0f, 2},   {11.9f, 2},  {12.0f, 3},  {20.0f, 3},  {36.0f, 4},
      {90.0f, 4},  {kNaN, 4},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(YawToSectorIndex(c.yaw), c.sector) << c.yaw;
  }
}

TEST(YawSectorTest, NearestEnabledSector) {
  using Mask = std::array<bool, kNumYawSectors>;
  const struct {
    Mask mask;
    float yaw;
    int32_t sector;
  } kCases[] = {
      // No sector enabled.
      {{false, false, false, false, false}, 0.0f, -1},
      // The enabled sector that contains the yaw, bounds lower-inclusive.
      {{true, true, true, true, true}, -12.0f, 2},
      {{true, true, true, true, true}, 36.0f, 4},
      {{false, true, false, true, false}, 12.0f, 3},
      // Otherwise the nearest bound.
      {{false, false, true, false, false}, 50.0f, 2},
      {{true, false, false, false, true}, 5.0f, 4},
      {{true, false, false, false, true}, -5.0f, 0},
      {{true, false, false, false, false}, -200.0f, 0},
      {{false, false, false, false, true}, 180.0f, 4},
      // Equal distances: the first enabled sector.
      {{true, false, false, false, true}, 0.0f, 0},
      {{false, true, false, true, false}, 0.0f, 1},
      // A NaN yaw is in no sector and nearest to none: the first enabled.
      {{false, false, true, true, false}, kNaN, 2},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NearestEnabledYawSector(c.mask, c.yaw), c.sector) << c.yaw;
  }
}

DetectedObject Detection(int32_t category, float log_likelihood, float x) {
  DetectedObject d;
  d.category = category;
  d.log_likelihood = log_likelihood;
  d.x = x;
  return d;
}

SearchResult ResultOf(const DetectedObject& best,
                      const std::vector<DetectedObject>& detections) {
  SearchResult r;
  r.best = best;
  for (const DetectedObject& d : detections) r.detections.PushBack(d);
  return r;
}

// The best is taken over when there is none yet or when the other's best
// has a category and a strictly larger log likelihood; detections are
// appended in order either way.
TEST(SearchResultTest, AccumulateKeepsTheFirstOfEqualBests) {
  const struct {
    DetectedObject into;
    DetectedObject from;
    float best_x;
  } kCases[] = {
      {Detection(0, 9.0f, 1.0f), Detection(0, 1.0f, 2.0f), 2.0f},
      {Detection(0, 9.0f, 1.0f), Detection(2, 1.0f, 2.0f), 2.0f},
      {Detection(2, 1.0f, 1.0f), Detection(2, 1.0f, 2.0f), 1.0f},
      {Detection(2, 1.0f, 1.0f), Detection(2, 1.5f, 2.0f), 2.0f},
      {Detection(2, 1.0f, 1.0f), Detection(0, 5.0f, 2.0f), 1.0f},
      {Detection(2, 1.0f, 1.0f), Detection(2, kNaN, 2.0f), 1.0f},
  };
  for (const auto& c : kCases) {
    SearchResult into = ResultOf(c.into, {Detection(2, 0.0f, 10.0f)});
    const SearchResult from = ResultOf(
        c.from, {Detection(2, 0.0f, 11.0f), Detection(2, 0.0f, 12.0f)});
    into.Accumulate(from);
    EXPECT_EQ(into.best.x, c.best_x);
    ASSERT_EQ(into.detections.size(), 3);
    EXPECT_EQ(into.detections[0].x, 10.0f);
    EXPECT_EQ(into.detections[1].x, 11.0f);
    EXPECT_EQ(into.detections[2].x, 12.0f);
    // The other's list is left alone.
    EXPECT_EQ(from.detections.size(), 2);
  }
}

TEST(SearchResultTest, UpdateBestTakesTheFirstLargestLogLikelihood) {
  const struct {
    std::vector<float> log_likelihoods;
    float best_x;  // the index of the chosen detection, as its x
  } kCases[] = {
      {{}, -1.0f},
      {{1.0f}, 0.0f},
      {{1.0f, 3.0f, 3.0f, 2.0f}, 1.0f},
      {{kNaN, 2.0f, kNaN}, 1.0f},
      {{-kInf, -5.0f}, 1.0f},
  };
  for (const auto& c : kCases) {
    std::vector<DetectedObject> detections;
    for (size_t i = 0; i < c.log_likelihoods.size(); ++i) {
      detections.push_back(
          Detection(2, c.log_likelihoods[i], static_cast<float>(i)));
    }
    SearchResult r = ResultOf(Detection(0, 0.0f, -1.0f), detections);
    r.UpdateBest();
    EXPECT_EQ(r.best.x, c.best_x);
  }
}

TEST(SearchOptionsTest, MaxFacesOneForcesTheStop) {
  const struct {
    bool early_stop;
    float confidence;
    int32_t offset;
    int32_t max_faces;
    SearchOptions expected;
  } kCases[] = {
      {false, 4.0f, 7, 2147483647, {false, 4.0f, 7}},
      {true, 4.0f, 7, 2, {true, 4.0f, 7}},
      {true, 4.0f, 7, 1, {true, 3.0f, 2}},
      {true, 1.0f, 1, 1, {true, 1.0f, 1}},
      {true, 1.0f, -3, 1, {true, 1.0f, -3}},
      {false, 1.0f, 1, 1, {true, 3.0f, 2}},
      {false, 9.0f, 9, 0, {false, 9.0f, 9}},
  };
  for (const auto& c : kCases) {
    DetectionParameters parameters;
    parameters.early_stop = c.early_stop;
    parameters.early_stop_confidence = c.confidence;
    parameters.early_stop_level_offset = c.offset;
    parameters.max_faces = c.max_faces;
    const SearchOptions options = GetSearchOptions(parameters);
    EXPECT_EQ(options.stop, c.expected.stop);
    EXPECT_EQ(options.confidence, c.expected.confidence);
    EXPECT_EQ(options.level_offset, c.expected.level_offset);
  }
}

TEST(SecondPassTest, LevelOfADetectionTruncates) {
  const struct {
    float scale;
    bool ok;
    int64_t level;
  } kCases[] = {
      {1.0f, true, 0},
      {2.0f, true, 4},
      {4.0f, true, 8},
      {0.5f, true, -4},
      // 2^(5/4) in single precision lands just below 5.
      {std::pow(2.0f, 1.25f), true, 4},
      {0.0f, false, 0},
      {-1.0f, false, 0},
      {kNaN, false, 0},
      {kInf, false, 0},
  };
  for (const auto& c : kCases) {
    int64_t level = 77;
    EXPECT_EQ(DetectionLevel(c.scale, 4, &level), c.ok) << c.scale;
    EXPECT_EQ(level, c.ok ? c.level : 77) << c.scale;
  }
}

TEST(SecondPassTest, SquaresAroundAFaceAtALevel) {
  const struct {
    float x, y;
    int32_t level, half_size;
    bool ok;
    Rect square;
  } kCases[] = {
      // f = 1/2: centre (50, 25).
      {101.0f, 50.9f, 4, 8, true, {42, 17, 17, 17}},
      {101.0f, 50.9f, 0, 0, true, {101, 50, 1, 1}},
      // Negative centres truncate toward zero.
      {-7.5f, -0.5f, 0, 2, true, {-9, -2, 5, 5}},
      {10.0f, 10.0f, 0, -1, false, {}},
      {kInf, 10.0f, 0, 8, false, {}},
      {10.0f, kNaN, 0, 8, false, {}},
      // Coordinates stay within +-99999999.
      {1e30f, -1e30f, 0, 8, true, {99999991, -99999999, 9, 9}},
      {0.0f, 0.0f, 0, 2147483647, true,
       {-99999999, -99999999, 199999999, 199999999}},
      // A level far below 0 overflows f x to infinity.
      {3.0f, 3.0f, -2000, 8, false, {}},
  };
  for (const auto& c : kCases) {
    Rect square{7, 7, 7, 7};
    EXPECT_EQ(SecondPassSquare(c.x, c.y, c.level, 4, c.half_size, &square),
              c.ok)
        << c.x << " " << c.level;
    if (c.ok) {
      EXPECT_EQ(square, c.square) << c.x << " " << c.level;
    }
  }
}

TEST(SecondPassTest, RegionsMergeUntilNoneOverlap) {
  const struct {
    std::vector<Rect> regions;
    std::vector<Rect> merged;
  } kCases[] = {
      {{}, {}},
      // Side by side without a shared pixel: both stay.
      {{{0, 0, 5, 5}, {5, 0, 5, 5}}, {{0, 0, 5, 5}, {5, 0, 5, 5}}},
      // One shared pixel: the bounding rectangle, in the first's place.
      {{{0, 0, 5, 5}, {4, 4, 5, 5}}, {{0, 0, 9, 9}}},
      // A chain: the first pass merges A and B (C was compared with A
      // before A grew); only the second pass joins C.
      {{{0, 0, 5, 5}, {8, 0, 5, 5}, {4, 0, 5, 5}}, {{0, 0, 13, 5}}},
      // Empty rectangles never merge and are dropped.
      {{{0, 0, -1, -1}, {3, 3, 0, 4}, {1, 1, 2, 2}}, {{1, 1, 2, 2}}},
      // Disjoint ones keep their order.
      {{{20, 0, 3, 3}, {0, 0, 3, 3}, {21, 1, 3, 3}},
       {{20, 0, 4, 4}, {0, 0, 3, 3}}},
  };
  for (const auto& c : kCases) {
    const std::vector<Rect> merged = MergeOverlappingRegions(c.regions);
    ASSERT_EQ(merged.size(), c.merged.size());
    for (size_t i = 0; i < merged.size(); ++i) {
      EXPECT_EQ(merged[i], c.merged[i]) << i;
    }
  }
}

}  // namespace
}  // namespace velmorra
