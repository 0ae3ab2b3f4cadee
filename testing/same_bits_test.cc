/*
 * Runs the comparisons through both outcomes and pins the exact text of the failure messages, so a
 * change to their format or to which difference is reported first breaks these tests.
 */
#include "testing/same_bits.h"

#include <cmath>
#include <limits>
#include <vector>

#include "gtest/gtest.h"

namespace velmorra {
namespace testing {
namespace {

TEST(SameBitsTest, FloatsCompareByPattern) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(SameBits(1.5f, 1.5f));
  EXPECT_TRUE(SameBits(nan, nan));
  EXPECT_FALSE(SameBits(0.0f, -0.0f));
  EXPECT_FALSE(SameBits(nan, -nan));
  const ::testing::AssertionResult result = SameBits(1.5f, 2.0f);
  EXPECT_STREQ(result.message(),
               "expected 1.5 (0x3fc00000), actual 2 (0x40000000)");
}

TEST(SameBitsTest, ArraysNameTheFirstDifference) {
  const std::vector<float> a = {1.0f, 2.0f, 3.0f, 4.0f};
  std::vector<float> b = a;
  EXPECT_TRUE(SameBits(a, b));
  // Indices 2 and 3 both differ from here on, and the message must name the lower one.
  b[2] = -0.0f;
  b[3] = 0.0f;
  const ::testing::AssertionResult result = SameBits(a, b);
  EXPECT_FALSE(result);
  EXPECT_STREQ(result.message(),
               "index 2: expected 3 (0x40400000), actual -0 (0x80000000)");
  EXPECT_FALSE(SameBits(a, std::vector<float>(3, 1.0f)));
  // A count of 2 ends just before the first difference.
  EXPECT_TRUE(SameBits(a.data(), b.data(), 2));
}

TEST(SameBitsTest, MatricesCompareRangesThenElements) {
  // Columns -1 to 1 and rows 2 to 3, so element (3, 1) holds 3 * 1 = 3.
  Matrix<float> a(Rect{-1, 2, 3, 2});
  for (int32_t r = a.row_first(); r <= a.row_last(); ++r) {
    for (int32_t c = a.col_first(); c <= a.col_last(); ++c) a(r, c) = r * c;
  }
  Matrix<float> b = Matrix<float>::Clone(a);
  EXPECT_TRUE(SameBits(a, b));
  b(3, 1) = 0.5f;
  const ::testing::AssertionResult result = SameBits(a, b);
  EXPECT_FALSE(result);
  EXPECT_STREQ(result.message(),
               "element (3, 1): expected 3 (0x40400000), actual 0.5 "
               "(0x3f000000)");
  // Same origin and width but one row instead of two.
  EXPECT_FALSE(SameBits(a, Matrix<float>(Rect{-1, 2, 3, 1})));
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
