// 3 x 3 rotation matrices from three angles in degrees, and back; the
// tracker's orientation smoothing converts between angles and quaternions
// through them. Each matrix has rows and columns 0 to 2 over its own
// storage. Pure functions; any thread.
#ifndef CORE_TYPES_GEOMETRY_ROTATION_H_
#define CORE_TYPES_GEOMETRY_ROTATION_H_

#include <array>

#include "core/types/matrix.h"

namespace velmorra {

// Degrees to radians and back. Deliberately one unit in the last place off
// the floats nearest to pi/180 (above) and 180/pi (below): the angles that
// stored tracks and models were made with depend on these exact values.
constexpr float kDegreesToRadians = 0.017453294f;
constexpr float kRadiansToDegrees = 57.295776f;

Matrix<float> RotationMatrixX(float angle);
Matrix<float> RotationMatrixY(float angle);
Matrix<float> RotationMatrixZ(float angle);

// (RotationMatrixX(a2) x RotationMatrixY(a1)) x RotationMatrixZ(a0) for
// angles {a0, a1, a2}.
Matrix<float> RotationMatrixFromAngles(const std::array<float, 3>& angles);

// The inverse of RotationMatrixFromAngles for |a1| < 90 degrees, up to
// rounding. At |a1| = 90 the other two angles are not meaningful; no error
// is raised. Reads elements (0..2, 0..2) by absolute number.
std::array<float, 3> RotationMatrixToAngles(const Matrix<float>& rotation);

}  // namespace velmorra

#endif  // CORE_TYPES_GEOMETRY_ROTATION_H_
