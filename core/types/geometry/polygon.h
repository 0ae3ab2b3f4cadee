// Convex polygons of float points: ordering corners around their centre,
// the point-in-polygon test and the common polygon of two convex polygons.
// The trackers and pose determination take overlaps (intersection over
// union) of face outlines from these.
//
// Functions take polygons by reference and work on copies unless they say
// they reorder their argument. Pure functions; any thread.
#ifndef CORE_TYPES_GEOMETRY_POLYGON_H_
#define CORE_TYPES_GEOMETRY_POLYGON_H_

#include <vector>

namespace velmorra {

struct FloatPoint {
  float x;
  float y;
};

using Polygon = std::vector<FloatPoint>;

// Reorders the points by decreasing angle around their mean (atan2 of the
// offset; a point within 1e-5 of the mean on both axes counts as angle 0).
// Equal angles keep their input order; NaN angles come last, in input
// order.
void order_polygon_by_angle(Polygon* polygon);

// Whether `point` lies inside `polygon`, or within 0.001 of one of its edge
// lines. The polygon must be ordered by order_polygon_by_angle and `centre`
// must be the mean of its points.
bool point_in_convex_polygon_test(const Polygon& polygon,
                                  const FloatPoint& point,
                                  const FloatPoint& centre);

// The common polygon of two convex polygons: the shared corners, the corners
// of each inside the other and the edge crossings, ordered by angle when
// there are at least three. Near-duplicate points are kept; the area is
// unaffected. Fewer than three points when the two share no area.
Polygon intersect_convex_polygons(const Polygon& a, const Polygon& b);

// |sum of (x_k y_(k+1) - x_(k+1) y_k)| / 2 over the points, the last joined
// to the first, summed in single precision in point order (the overlaps of
// the trackers and of pose determination depend on these bits). Fewer than
// three points give 0.
float polygon_area(const Polygon& polygon);

}  // namespace velmorra

#endif  // CORE_TYPES_GEOMETRY_POLYGON_H_
