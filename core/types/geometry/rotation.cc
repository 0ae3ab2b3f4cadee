/*
 * Builds single-axis rotations from degrees, multiplies three of them into one matrix, and
 * recovers the angles from such a matrix. The product takes the X and Y pair first; in float
 * arithmetic that grouping and the fused sums both affect the last bits of the result.
 */
#include "core/types/geometry/rotation.h"

#include <cmath>

namespace velmorra {
namespace {

Matrix<float> MakeRotation(const float (&rows)[3][3]) {
  Matrix<float> rotation(Rect{0, 0, 3, 3});
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rotation(r, c) = rows[r][c];
  }
  return rotation;
}

// Each element accumulated over k ascending with fused multiply-adds.
Matrix<float> Multiply3x3(const Matrix<float>& a, const Matrix<float>& b) {
  Matrix<float> product(Rect{0, 0, 3, 3});
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 3; ++k) sum = std::fmaf(a(r, k), b(k, c), sum);
      product(r, c) = sum;
    }
  }
  return product;
}

}  // namespace

Matrix<float> RotationMatrixX(float angle) {
  const float c = std::cos(angle * kDegreesToRadians);
  const float s = std::sin(angle * kDegreesToRadians);
  return MakeRotation({{1, 0, 0}, {0, c, -s}, {0, s, c}});
}

Matrix<float> RotationMatrixY(float angle) {
  const float c = std::cos(angle * kDegreesToRadians);
  const float s = std::sin(angle * kDegreesToRadians);
  return MakeRotation({{c, 0, s}, {0, 1, 0}, {-s, 0, c}});
}

Matrix<float> RotationMatrixZ(float angle) {
  const float c = std::cos(angle * kDegreesToRadians);
  const float s = std::sin(angle * kDegreesToRadians);
  return MakeRotation({{c, -s, 0}, {s, c, 0}, {0, 0, 1}});
}

Matrix<float> RotationMatrixFromAngles(const std::array<float, 3>& angles) {
  return Multiply3x3(
      Multiply3x3(RotationMatrixX(angles[2]), RotationMatrixY(angles[1])),
      RotationMatrixZ(angles[0]));
}

std::array<float, 3> RotationMatrixToAngles(const Matrix<float>& rotation) {
  const Matrix<float>& r = rotation;
  // The composed matrix has first row (cos a1 cos a0, -cos a1 sin a0, sin a1) and last column (sin
  // a1, -sin a2 cos a1, cos a2 cos a1). The root is |cos a1|, never negative, so a1 lands between
  // -90 and 90 degrees.
  const float a1 =
      std::atan2(r(0, 2), std::sqrt(r(0, 0) * r(0, 0) + r(0, 1) * r(0, 1)));
  const float k = 1.0f / std::cos(a1);
  // Scaling by k divides out cos a1 and the minus restores the sine's sign, leaving atan2(sin a0,
  // cos a0), which keeps the quadrant.
  const float a0 = std::atan2(-(r(0, 1) * k), k * r(0, 0));
  const float a2 = std::atan2(-(r(1, 2) * k), k * r(2, 2));
  return {a0 * kRadiansToDegrees, a1 * kRadiansToDegrees,
          a2 * kRadiansToDegrees};
}

}  // namespace velmorra
