#include "core/types/geometry/polygon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/types/shared_ptr.h"

namespace velmorra {
namespace {

constexpr float kEdgeTolerance = 0.001f;

struct AngleRecord {
  float x;
  float y;
  float angle;
};

float Cross(float ux, float uy, float vx, float vy) {
  return ux * vy - uy * vx;
}

FloatPoint MeanPoint(const Polygon& polygon) {
  float sum_x = 0.0f;
  float sum_y = 0.0f;
  for (const FloatPoint& p : polygon) {
    sum_x += p.x;
    sum_y += p.y;
  }
  const float n = static_cast<float>(polygon.size());
  return FloatPoint{sum_x / n, sum_y / n};
}

// X inside (or within the tolerance of) the edge line from P to Q, for
// corners in decreasing-angle order.
bool InsideEdge(const FloatPoint& p, const FloatPoint& q,
                const FloatPoint& x) {
  return Cross(q.x - p.x, q.y - p.y, x.x - p.x, x.y - p.y) < kEdgeTolerance;
}

}  // namespace

void order_polygon_by_angle(Polygon* polygon) {
  const size_t n = polygon->size();
  if (n == 0) return;
  const FloatPoint centre = MeanPoint(*polygon);
  SharedArray<AngleRecord> records(n);
  for (size_t i = 0; i < n; ++i) {
    const FloatPoint& p = (*polygon)[i];
    const float dx = p.x - centre.x;
    const float dy = p.y - centre.y;
    const bool at_centre = std::fabs(static_cast<double>(dy)) < 1e-5 &&
                           std::fabs(static_cast<double>(dx)) < 1e-5;
    records[i] = AngleRecord{p.x, p.y, at_centre ? 0.0f : std::atan2(dy, dx)};
  }
  // Stable, and NaN angles (from NaN corners) after every number: equal
  // angles keep their input order and the comparison stays a strict weak
  // ordering, so every build and processor gives the same polygon.
  std::stable_sort(records.begin(), records.end(),
                   [](const AngleRecord& a, const AngleRecord& b) {
                     if (std::isnan(a.angle)) return false;
                     return std::isnan(b.angle) || a.angle > b.angle;
                   });
  for (size_t i = 0; i < n; ++i) {
    (*polygon)[i] = FloatPoint{records[i].x, records[i].y};
  }
}

bool point_in_convex_polygon_test(const Polygon& polygon,
                                  const FloatPoint& point,
                                  const FloatPoint& centre) {
  const size_t n = polygon.size();
  if (n == 0) return false;
  const float zx = point.x - centre.x;
  const float zy = point.y - centre.y;
  for (size_t j = 0; j < n; ++j) {
    const FloatPoint& p = polygon[j];
    const FloatPoint& q = polygon[(j + 1) % n];
    if (Cross(p.x - centre.x, p.y - centre.y, zx, zy) < kEdgeTolerance &&
        Cross(q.x - centre.x, q.y - centre.y, zx, zy) >= kEdgeTolerance) {
      return InsideEdge(p, q, point);
    }
  }
  // No wedge holds a point at (or within the tolerance of the rays towards
  // the corners from) the centre. Such a point still lies inside a real
  // polygon: decide it by every edge, so that two boxes each holding the
  // other's centre corner overlap by their true area.
  if (n < 3) return false;
  for (size_t j = 0; j < n; ++j) {
    if (!InsideEdge(polygon[j], polygon[(j + 1) % n], point)) return false;
  }
  return true;
}

Polygon intersect_convex_polygons(const Polygon& a, const Polygon& b) {
  Polygon polygon_a = a;
  Polygon polygon_b = b;
  if (polygon_a.size() >= 3) order_polygon_by_angle(&polygon_a);
  if (polygon_b.size() >= 3) order_polygon_by_angle(&polygon_b);
  const size_t n_a = polygon_a.size();
  const size_t n_b = polygon_b.size();
  std::vector<uint8_t> used_a(n_a, 0);
  std::vector<uint8_t> used_b(n_b, 0);
  Polygon result;

  // Corners the two have in common.
  for (size_t i = 0; i < n_a; ++i) {
    for (size_t j = 0; j < n_b && !used_a[i]; ++j) {
      if (used_b[j]) continue;
      const float dx = polygon_a[i].x - polygon_b[j].x;
      const float dy = polygon_a[i].y - polygon_b[j].y;
      if (std::sqrt(dx * dx + dy * dy) < 1e-6f) {
        used_a[i] = 1;
        used_b[j] = 1;
        result.push_back(polygon_a[i]);
      }
    }
  }

  // Corners of each inside the other.
  auto add_inside_corners = [&result](const Polygon& corners,
                                      std::vector<uint8_t>* used,
                                      const Polygon& other) {
    const FloatPoint centre = MeanPoint(other);
    for (size_t i = 0; i < corners.size(); ++i) {
      if ((*used)[i]) continue;
      if (point_in_convex_polygon_test(other, corners[i], centre)) {
        (*used)[i] = 1;
        result.push_back(corners[i]);
      }
    }
  };
  add_inside_corners(polygon_a, &used_a, polygon_b);
  add_inside_corners(polygon_b, &used_b, polygon_a);

  // Edge crossings.
  for (size_t i = 0; i < n_a; ++i) {
    const FloatPoint& a0 = polygon_a[i];
    const FloatPoint& a1 = polygon_a[(i + 1) % n_a];
    const float da_x = a1.x - a0.x;
    const float da_y = a1.y - a0.y;
    for (size_t j = 0; j < n_b; ++j) {
      const FloatPoint& b0 = polygon_b[j];
      const FloatPoint& b1 = polygon_b[(j + 1) % n_b];
      const float db_x = b1.x - b0.x;
      const float db_y = b1.y - b0.y;
      const float d = db_x * da_y - db_y * da_x;
      if (std::fabs(d) <= 1e-5f) continue;
      const float t = Cross(b0.x - a0.x, b0.y - a0.y, db_x, db_y) /
                      (da_x * db_y - da_y * db_x);
      const float u =
          (da_x * (b0.y - a0.y) + da_y * (a0.x - b0.x)) / d;
      if (t >= -1e-5f && t <= 1.00001f && u >= -1e-5f && u <= 1.00001f) {
        result.push_back(FloatPoint{a0.x + t * da_x, a0.y + t * da_y});
      }
    }
  }

  if (result.size() >= 3) order_polygon_by_angle(&result);
  return result;
}

float polygon_area(const Polygon& polygon) {
  if (polygon.size() < 3) return 0.0f;
  float sum = 0.0f;
  for (size_t k = 0; k < polygon.size(); ++k) {
    const FloatPoint& p = polygon[k];
    const FloatPoint& q = polygon[(k + 1) % polygon.size()];
    sum += p.x * q.y - q.x * p.y;
  }
  return std::fabs(sum) / 2.0f;
}

}  // namespace velmorra
