/*
 * Checks the angle constants bit for bit, the element layout of each axis matrix, and the composed
 * rotation against an independent product in double. The inverse is then tested by a round trip
 * through the composition, within a tolerance, and once at a middle angle of 90 degrees, where
 * only that angle can be recovered.
 */
#include "core/types/geometry/rotation.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "gtest/gtest.h"

namespace velmorra {
namespace {

// Copies the float's representation into an integer, so that for positive finite values a
// difference of 1 means neighbouring floats.
uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

TEST(RotationTest, AngleConstantsAreOneUnitOffTheNearestFloats) {
  EXPECT_EQ(Bits(kDegreesToRadians),
            Bits(static_cast<float>(M_PI / 180.0)) + 1);
  EXPECT_EQ(Bits(kRadiansToDegrees),
            Bits(static_cast<float>(180.0 / M_PI)) - 1);
}

TEST(RotationTest, AxisRotationsHaveTheirLayout) {
  const Matrix<float> z = RotationMatrixZ(90);
  EXPECT_EQ(z.width(), 3);
  EXPECT_EQ(z.height(), 3);
  EXPECT_EQ(z.stride(), 3);
  // These are the same float expressions as in the tested functions, so exact equality holds. A
  // literal 0 would not do for c: the float angle only approximates a right angle, and its cosine
  // is tiny but not zero.
  const float c = std::cos(90 * kDegreesToRadians);
  const float s = std::sin(90 * kDegreesToRadians);
  const float expected_z[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
  const Matrix<float> x = RotationMatrixX(90);
  const float expected_x[3][3] = {{1, 0, 0}, {0, c, -s}, {0, s, c}};
  const Matrix<float> y = RotationMatrixY(90);
  const float expected_y[3][3] = {{c, 0, s}, {0, 1, 0}, {-s, 0, c}};
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) {
      EXPECT_EQ(z(r, col), expected_z[r][col]);
      EXPECT_EQ(x(r, col), expected_x[r][col]);
      EXPECT_EQ(y(r, col), expected_y[r][col]);
    }
  }
}

TEST(RotationTest, FromAnglesComposesXYZ) {
  EXPECT_EQ(Matrix<float>::Clone(RotationMatrixFromAngles({0, 0, 0}))(1, 1),
            1.0f);
  // The cosine and sine of 0 are exactly 1 and 0, so no tolerance is needed.
  const Matrix<float> identity = RotationMatrixFromAngles({0, 0, 0});
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(identity(r, c), r == c ? 1 : 0);
  }
  // Against the product computed in double.
  const double a0 = 10, a1 = 20, a2 = 30;
  const double k = M_PI / 180;
  auto rx = [&](double t, double m[3][3]) {
    double v[3][3] = {{1, 0, 0},
                      {0, std::cos(t), -std::sin(t)},
                      {0, std::sin(t), std::cos(t)}};
    // The size must come from v: the parameter m is really a pointer, and sizeof(m) would give the
    // pointer's size.
    std::memcpy(m, v, sizeof(v));
  };
  auto ry = [&](double t, double m[3][3]) {
    double v[3][3] = {{std::cos(t), 0, std::sin(t)},
                      {0, 1, 0},
                      {-std::sin(t), 0, std::cos(t)}};
    std::memcpy(m, v, sizeof(v));
  };
  auto rz = [&](double t, double m[3][3]) {
    double v[3][3] = {{std::cos(t), -std::sin(t), 0},
                      {std::sin(t), std::cos(t), 0},
                      {0, 0, 1}};
    std::memcpy(m, v, sizeof(v));
  };
  auto multiply = [](double a[3][3], double b[3][3], double out[3][3]) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        // The element is cleared before its sum is read from a and b, so out must be a different
        // array from both.
        out[r][c] = 0;
        for (int i = 0; i < 3; ++i) out[r][c] += a[r][i] * b[i][c];
      }
    }
  };
  double x[3][3], y[3][3], z[3][3], xy[3][3], xyz[3][3];
  // The angles are applied in reverse index order: a2 turns about X, a1 about Y and a0 about Z.
  rx(a2 * k, x);
  ry(a1 * k, y);
  rz(a0 * k, z);
  multiply(x, y, xy);
  multiply(xy, z, xyz);
  const Matrix<float> rotation = RotationMatrixFromAngles({10, 20, 30});
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(rotation(r, c), xyz[r][c], 1e-6);
  }
}

TEST(RotationTest, ToAnglesInvertsFromAngles) {
  // Every middle angle lies strictly between -90 and 90, as the inverse requires. The outer two
  // may go beyond, as 170 and 120 do, because atan2 tells all four quadrants apart.
  const std::array<float, 3> kAngles[] = {
      {10, 20, 30}, {-45, 5, 170}, {0, -80, 0}, {120, 60, -30}};
  for (const auto& angles : kAngles) {
    const std::array<float, 3> back =
        RotationMatrixToAngles(RotationMatrixFromAngles(angles));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], angles[i], 2e-3) << i;
  }
}

TEST(RotationTest, GimbalLockRaisesNoError) {
  const std::array<float, 3> angles =
      RotationMatrixToAngles(RotationMatrixFromAngles({30, 90, 10}));
  // With a1 at 90 the ideal matrix depends only on a0 + a2, here 40, so 30 and 10 cannot be told
  // apart and are not checked.
  EXPECT_NEAR(angles[1], 90, 0.1);
}

}  // namespace
}  // namespace velmorra
