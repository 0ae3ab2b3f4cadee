/*
 * Pins the sub-lattice arithmetic with hand-worked rectangles, including empty, negative and
 * extreme ones, then the level-to-shift mapping and the fatal checks on codes. Tables drive the
 * ordinary cases, while the fatal ones run in child processes whose exit code and log line are
 * matched.
 */
#include "core/image_transformation/wavelets/wavelets.h"

#include <cstdint>

#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

using ::velmorra::testing::LogLinePattern;

TEST(SubbandRectTest, CoversTheCoordinatesOfTheRequestedParity) {
  struct Case {
    Rect rect;
    int x_parity, y_parity;
    Rect expected;
  };
  const Case kCases[] = {
      // Coordinates 2, 4, 6 by 0, 2, 4.
      {{1, 0, 6, 5}, 0, 0, {1, 0, 3, 3}},
      // Coordinates 1, 3, 5 by 1, 3.
      {{1, 0, 6, 5}, 1, 1, {0, 0, 3, 2}},
      {{1, 0, 6, 5}, 1, 0, {0, 0, 3, 3}},
      // Width 1 at an even x holds no odd coordinate.
      {{4, 0, 1, 1}, 1, 0, {2, 0, 0, 1}},
      {{4, 0, 1, 1}, 0, 0, {2, 0, 1, 1}},
      // Width 0 stays 0 for either parity and either start parity.
      {{2, 3, 0, 0}, 0, 1, {1, 1, 0, 0}},
      {{3, 2, 0, 0}, 1, 0, {1, 1, 0, 0}},
      // Negative coordinates: -1 is odd, halving floors. Columns -5..0:
      // even -4, -2, 0 and odd -5, -3, -1; rows -3..-1: even -2, odd -3, -1.
      {{-5, -3, 6, 3}, 0, 0, {-2, -1, 3, 1}},
      {{-5, -3, 6, 3}, 1, 1, {-3, -2, 3, 2}},
      {{-1, -1, 1, 1}, 1, 1, {-1, -1, 1, 1}},
      {{-1, -1, 1, 1}, 0, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "rect {" << c.rect.x << ", " << c.rect.y << ", "
                 << c.rect.width << ", " << c.rect.height << "} parity ("
                 << c.x_parity << ", " << c.y_parity << ")");
    // Each row also checks the single-axis functions: the expected value is the input rectangle
    // with just the y or just the x pair replaced, so a function that disturbed the other axis
    // would fail here.
    EXPECT_EQ(SubbandRect(c.rect, c.x_parity, c.y_parity), c.expected);
    const Rect rows = SubbandRectRows(c.rect, c.y_parity);
    EXPECT_EQ(rows,
              (Rect{c.rect.x, c.expected.y, c.rect.width, c.expected.height}));
    const Rect columns = SubbandRectColumns(c.rect, c.x_parity);
    EXPECT_EQ(columns,
              (Rect{c.expected.x, c.rect.y, c.expected.width, c.rect.height}));
  }
}

TEST(SubbandRectTest, ExtremeRangesDoNotOverflow) {
  // The column range ends exactly at INT32_MAX, so start + size is 2^31 and would not fit in 32
  // bits. The expected x is (2^31 - 4) / 2 = 2^30 - 2, with width 2 for the two even columns. The
  // three even rows start at index -2^30.
  const Rect rect{INT32_MAX - 4, INT32_MIN, 5, 5};
  // Columns 2^31-5..2^31-1: even 2^31-4 and 2^31-2; rows -2^31..-2^31+4.
  EXPECT_EQ(SubbandRect(rect, 0, 0),
            (Rect{(INT32_MAX - 3) / 2, INT32_MIN / 2, 2, 3}));
}

TEST(SubsamplingShiftTest, CountsLevelsFromOne) {
  struct Case {
    int32_t sampling, level, expected;
  };
  // Critical sampling is tried at three levels because its shift grows with the level. The other
  // two are repeated at level 2 to show that theirs stays constant.
  const Case kCases[] = {
      {wavelets::CRITICAL_SAMPLING, 1, 1}, {wavelets::CRITICAL_SAMPLING, 2, 2},
      {wavelets::CRITICAL_SAMPLING, 3, 3}, {wavelets::L2_OVERCOMPLETE, 1, 1},
      {wavelets::L2_OVERCOMPLETE, 2, 1},   {wavelets::FULL_OVERCOMPLETE, 1, 0},
      {wavelets::FULL_OVERCOMPLETE, 2, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(wavelets::SubsamplingShift(c.sampling, c.level), c.expected)
        << "sampling " << c.sampling << " level " << c.level;
  }
}

TEST(WaveletsDeathTest, UnknownSamplingAndUnimplementedFilterAreFatal) {
  EXPECT_EXIT(wavelets::SubsamplingShift(0, 1), ::testing::ExitedWithCode(1),
              LogLinePattern("wavelets.cc", ": sampling is 0"));
  EXPECT_EXIT(wavelets::SubsamplingShift(4, 1), ::testing::ExitedWithCode(1),
              LogLinePattern("wavelets.cc", ": sampling is 4"));
  EXPECT_EXIT(wavelets::CheckImplementedFilter(wavelets::WAVELET_FILTER_1),
              ::testing::ExitedWithCode(1),
              LogLinePattern("wavelets.cc",
                             "Check failed: static_cast<int>(filter)=="
                             "static_cast<int>(SYMMETRIC_4_4) 1==0"));
  // This call runs in the test process itself, not in a child, so returning from it is the check:
  // a fatal filter test would end the whole run.
  wavelets::CheckImplementedFilter(wavelets::SYMMETRIC_4_4);
}

}  // namespace
}  // namespace velmorra
