/*
 * Exercises the search range as a plain value: construction, restriction to an image, setters,
 * merging and the fatal checks. Most expectations go through one helper that compares the region
 * and both level bounds, while the octave fields are checked separately where they matter. Tables
 * cover ordinary and degenerate restrictions, with the level arithmetic worked out beside the
 * numbers. Expected levels are exact integers, so a changed rounding rule or a changed order of
 * the bounds shows up.
 */
#include "core/detection/pyramid_search_range.h"

#include <limits>

#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Reaches Restrict as a face size, where each comparison with it is false and the level bounds
// stay as the window fit leaves them.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
const Rect kImage = {0, 0, 640, 480};
const Rect kEmpty = {0, 0, -1, -1};

// Leaves the octave fields out, so a test that depends on them has to check them itself.
void ExpectRange(const PyramidSearchRange& range, const Rect& region,
                 int32_t min_level, int32_t max_level) {
  EXPECT_EQ(range.region(), region);
  EXPECT_EQ(range.min_level(), min_level);
  EXPECT_EQ(range.max_level(), max_level);
}

TEST(PyramidSearchRangeTest, NewRange) {
  const PyramidSearchRange range(0, 4);
  EXPECT_EQ(range.region(), kUnboundedRectangle);
  EXPECT_EQ(range.region_level(), 0);
  EXPECT_EQ(range.region_levels_per_octave(), 4);
  EXPECT_EQ(range.min_level(), 0);
  EXPECT_EQ(range.levels_per_octave(), 4);
  EXPECT_EQ(range.max_level(), 99999999);
  EXPECT_EQ(range.max_level_levels_per_octave(), 4);
  EXPECT_EQ(range.region_mode(), 1);
  EXPECT_FALSE(range.IsRestricted());
}

TEST(PyramidSearchRangeTest, RestrictToAnImage) {
  // The rows use a 24 x 32 window on a 640 x 480 image. In "region across" columns 600 ... 699 are
  // cut at 639 and rows -10 ... 89 start at 0, which leaves 40 x 90.
  const struct {
    const char* name;
    Rect region;
    float min_size, max_size;
    Rect restricted;
    int32_t min_level, max_level;
  } kCases[] = {
      // min(floor(4 log2(640 / 24)), floor(4 log2(480 / 32))) + 2.
      {"whole image", kUnboundedRectangle, 0, 1, kImage, 0, 17},
      // floor(4 log2(640 x 0.25 / 24) + 0.5) = floor(10.95 + 0.5).
      {"minimum size", kUnboundedRectangle, 0.25f, 1, kImage, 11, 17},
      // round(4 log2(640 x 0.5 / 24)) = round(14.95).
      {"maximum size", kUnboundedRectangle, 0, 0.5f, kImage, 0, 15},
      {"both sizes", kUnboundedRectangle, 0.25f, 0.5f, kImage, 11, 15},
      {"region inside", {100, 50, 20, 30}, 0, 1, {100, 50, 20, 30}, 0, 17},
      {"region across", {600, -10, 100, 100}, 0, 1, {600, 0, 40, 90}, 0, 17},
      {"disjoint", {700, 0, 10, 10}, 0, 1, kEmpty, 0, 17},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PyramidSearchRange range(0, 4);
    range.set_region(c.region);
    range.Restrict(kImage, 24, 32, c.min_size, c.max_size);
    ExpectRange(range, c.restricted, c.min_level, c.max_level);
    EXPECT_EQ(range.region_level(), 0);
    EXPECT_EQ(range.region_levels_per_octave(), 4);
    EXPECT_EQ(range.max_level_levels_per_octave(), 4);
    // Holds for the disjoint row too: an empty region differs from the unbounded one, and both
    // levels are set.
    EXPECT_TRUE(range.IsRestricted());
  }
}

TEST(PyramidSearchRangeTest, RestrictKeepsTighterBounds) {
  PyramidSearchRange range(3, 4);
  // 9 lies below the 17 that the window fit allows, so it must survive both calls.
  range.set_max_level(9);
  range.Restrict(kImage, 24, 32, 0.1f, 1);  // minimum level round(5.66) = 6
  ExpectRange(range, kImage, 6, 9);
  range.set_min_level(12);
  // This size alone asks for level 11, so the minimum of 12 stays. The band 12 ... 9 is empty and
  // is left that way.
  range.Restrict(kImage, 24, 32, 0.25f, 1);
  ExpectRange(range, kImage, 12, 9);
}

// Nothing searchable, or sizes that leave no band: no infinity or NaN may
// reach an integer (the sanitizer build checks float-to-integer casts).
TEST(PyramidSearchRangeTest, DegenerateRestrictions) {
  // The ranges start at minimum 2, so the pair 2, 1 means that the maximum was put one below the
  // minimum. In "huge image" the unbounded region ends at column 99999999, hence the width of
  // 100000000 counted from 0.
  const struct {
    const char* name;
    Rect image;
    int32_t window_width, window_height;
    float min_size, max_size;
    Rect region;
    int32_t min_level, max_level;
  } kCases[] = {
      {"window 0 x 0", kImage, 0, 0, 0.25f, 0.5f, kEmpty, 2, 1},
      {"window -1 x -1", kImage, -1, -1, 0, 1, kEmpty, 2, 1},
      {"window 24 x 0", kImage, 24, 0, 0, 1, kEmpty, 2, 1},
      {"image 0 x 0", {0, 0, 0, 0}, 24, 32, 0.25f, 0.5f, kEmpty, 2, 1},
      {"image 640 x -5", {0, 0, 640, -5}, 24, 32, 0, 1, kEmpty, 2, 1},
      {"maximum size 0", kImage, 24, 32, 0, 0, kImage, 2, -99999999},
      {"maximum size -1", kImage, 24, 32, 0, -1, kImage, 2, -99999999},
      {"maximum size -inf", kImage, 24, 32, 0, -kInf, kImage, 2, -99999999},
      {"minimum size inf", kImage, 24, 32, kInf, 1, kImage, 99999999, 17},
      {"NaN sizes", kImage, 24, 32, kNan, kNan, kImage, 2, 17},
      {"huge image", {0, 0, 2147483647, 2147483647}, 1, 1, kInf, 0,
       {0, 0, 100000000, 100000000}, 99999999, -99999999},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PyramidSearchRange range(2, 4);
    range.Restrict(c.image, c.window_width, c.window_height, c.min_size,
                   c.max_size);
    ExpectRange(range, c.region, c.min_level, c.max_level);
  }
  // The level below the lowest one saturates.
  PyramidSearchRange lowest(std::numeric_limits<int32_t>::min(), 4);
  lowest.Restrict(kImage, 0, 0, 0, 1);
  EXPECT_EQ(lowest.max_level(), std::numeric_limits<int32_t>::min());
}

TEST(PyramidSearchRangeTest, SettersAndOctaves) {
  PyramidSearchRange range(0, 4);
  range.set_max_level(12);
  // Changes the unit but not the number: the maximum stays 12 and now counts at 8 levels per
  // octave.
  range.set_levels_per_octave(8);
  EXPECT_EQ(range.max_level(), 12);
  EXPECT_EQ(range.max_level_levels_per_octave(), 8);
  EXPECT_EQ(range.region_levels_per_octave(), 8);
  EXPECT_EQ(range.levels_per_octave(), 8);
  range.set_region(Rect{1, 2, 3, 4});
  EXPECT_EQ(range.region(), (Rect{1, 2, 3, 4}));
  EXPECT_EQ(range.region_level(), 0);
  EXPECT_EQ(range.region_levels_per_octave(), 8);
  EXPECT_TRUE(range.IsRestricted());  // bounded levels, a region
  range.set_min_level(99999999);      // an unbounded level is enough
  EXPECT_FALSE(range.IsRestricted());
  range.set_min_level(1);
  range.set_max_level(99999999);
  EXPECT_FALSE(range.IsRestricted());
  range.set_max_level(12);
  range.set_region(kUnboundedRectangle);
  EXPECT_FALSE(range.IsRestricted());
  range.set_region(Rect{1, 2, 3, 4});
  const LevelRect level_rect = range.region_at_level();
  EXPECT_EQ(level_rect.rect, (Rect{1, 2, 3, 4}));
  EXPECT_EQ(level_rect.level, 0);
  EXPECT_EQ(level_rect.levels_per_octave, 8);
}

TEST(PyramidSearchRangeTest, Union) {
  PyramidSearchRange a(3, 4);
  a.set_region(Rect{10, 20, 30, 40});
  a.set_max_level(9);
  // Merging a range with an equal one must change nothing, which catches an off-by-one in the
  // inclusive edges.
  PyramidSearchRange same = a;
  same.Union(a);
  ExpectRange(same, Rect{10, 20, 30, 40}, 3, 9);
  EXPECT_EQ(same.region_level(), 0);
  EXPECT_EQ(same.region_levels_per_octave(), 4);

  PyramidSearchRange b(1, 4);
  b.set_region(Rect{35, 5, 10, 10});
  b.set_max_level(12);
  // Called after set_max_level, so b's 12 counts at 8 per octave and the merge has two different
  // octaves to deal with.
  b.set_levels_per_octave(8);
  PyramidSearchRange merged = a;
  merged.Union(b);
  // Columns 10 ... 44, rows 5 ... 59; the maximum counts in a's octave.
  ExpectRange(merged, Rect{10, 5, 35, 55}, 1, 12);
  EXPECT_EQ(merged.max_level_levels_per_octave(), 4);

  // An empty region counts as columns and rows 0 ... -2.
  PyramidSearchRange empty(5, 4);
  // Its first column and row, 0, lie before a's 10 and 20 and so widen the result, while its last
  // ones, -2, lose to a's 39 and 59. That gives 40 x 60 from the origin.
  empty.set_region(Rect{0, 0, -1, -1});
  empty.set_max_level(2);
  merged = a;
  merged.Union(empty);
  ExpectRange(merged, Rect{0, 0, 40, 60}, 3, 9);

  // Inclusive bounds in 64 bits: the width saturates instead of wrapping.
  PyramidSearchRange far_left(0, 4);
  // From the lowest to the highest int32 there are 2^32 columns, more than a width can hold, so
  // the largest int32 is expected.
  far_left.set_region(Rect{std::numeric_limits<int32_t>::min(), 0, 1, 1});
  PyramidSearchRange far_right(0, 4);
  far_right.set_region(Rect{std::numeric_limits<int32_t>::max(), 0, 1, 1});
  far_left.Union(far_right);
  EXPECT_EQ(far_left.region(), (Rect{std::numeric_limits<int32_t>::min(), 0,
                                     std::numeric_limits<int32_t>::max(), 1}));
}

TEST(PyramidSearchRangeDeathTest, FewerThanOneLevelPerOctaveIsFatal) {
  // The pattern includes the checked expression and both values, so rewording the CHECK in the
  // constructor or the setter breaks this test.
  EXPECT_EXIT(PyramidSearchRange(0, 0), ::testing::ExitedWithCode(1),
              testing::LogLinePattern("pyramid_search_range.cc",
                                      "Check failed: levels_per_octave>=1 "
                                      "0>=1") +
                  "\n");
  // Built with a valid octave outside the death statement, so the exit comes from the setter and
  // not from the constructor.
  PyramidSearchRange range(0, 4);
  EXPECT_EXIT(range.set_levels_per_octave(-3), ::testing::ExitedWithCode(1),
              testing::LogLinePattern("pyramid_search_range.cc",
                                      "Check failed: levels_per_octave>=1 "
                                      "-3>=1") +
                  "\n");
}

}  // namespace
}  // namespace velmorra
