// A point of two signed 32-bit integers: a pixel or grid-cell position (x a
// column, y a row). Positions of detection features and lighting-correction
// halves use it. A plain value; any thread.
#ifndef CORE_TYPES_GEOMETRY_POINT_H_
#define CORE_TYPES_GEOMETRY_POINT_H_

#include <cstdint>

namespace velmorra {

struct Point {
  int32_t x = 0;
  int32_t y = 0;
};

inline bool operator==(const Point& a, const Point& b) {
  return a.x == b.x && a.y == b.y;
}
inline bool operator!=(const Point& a, const Point& b) { return !(a == b); }

}  // namespace velmorra

#endif  // CORE_TYPES_GEOMETRY_POINT_H_
