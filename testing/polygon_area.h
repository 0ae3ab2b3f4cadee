// The area of a polygon of float points by the shoelace formula, summed in
// double: the yardstick of the overlap tests. Fewer than three points have
// no area. Header-only.
#ifndef TESTING_POLYGON_AREA_H_
#define TESTING_POLYGON_AREA_H_

#include <cmath>
#include <cstddef>

#include "core/types/geometry/polygon.h"

namespace velmorra {
namespace testing {

inline float PolygonArea(const Polygon& polygon) {
  if (polygon.size() < 3) return 0.0f;
  double sum = 0.0;
  for (size_t k = 0; k < polygon.size(); ++k) {
    const FloatPoint& p = polygon[k];
    const FloatPoint& q = polygon[(k + 1) % polygon.size()];
    sum += double{p.x} * q.y - double{q.x} * p.y;
  }
  return static_cast<float>(std::fabs(sum) / 2);
}

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_POLYGON_AREA_H_
