/*
 * Runs corner ordering, the point test, intersection and area on small shapes whose answers follow
 * by hand, from a closed form or from counting grid samples. Box and RotatedBox build most of the
 * inputs. Intersections are measured with the helper PolygonArea, not with polygon_area, which the
 * last test compares with that same helper. The point test needs an ordered polygon and its mean,
 * so its test sorts the square first; intersection sorts copies of its own and takes the boxes as
 * they are.
 */
#include "core/types/geometry/polygon.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/polygon_area.h"

namespace velmorra {
namespace {

using testing::PolygonArea;

// For positive sizes the corners run by increasing angle around the centre, the reverse of what
// order_polygon_by_angle produces.
Polygon Box(float x, float y, float width, float height) {
  return {{x, y}, {x + width, y}, {x + width, y + height}, {x, y + height}};
}

// A box of the given size turned by `degrees` about its centre.
Polygon RotatedBox(float cx, float cy, float width, float height,
                   double degrees) {
  const double a = degrees * M_PI / 180.0;
  Polygon box;
  const double corners[4][2] = {{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5},
                                {-0.5, 0.5}};
  for (const auto& c : corners) {
    const double dx = c[0] * width, dy = c[1] * height;
    // The turn is computed in double and narrowed once at the end. For a 10 by 10 box at the
    // origin turned by 45 degrees, corner (-5, -5) goes to about (0, -7.07).
    box.push_back({static_cast<float>(cx + dx * std::cos(a) - dy * std::sin(a)),
                   static_cast<float>(cy + dx * std::sin(a) + dy * std::cos(a))});
  }
  return box;
}

// Exact comparison, fit for points that are passed through without arithmetic.
MATCHER_P2(IsPoint, x, y, "") { return arg.x == x && arg.y == y; }

TEST(OrderPolygonByAngleTest, OrdersByDecreasingAngle) {
  Polygon square = Box(0, 0, 1, 1);
  order_polygon_by_angle(&square);
  // Around the mean (0.5, 0.5) these corners lie at 135, 45, -45 and -135 degrees.
  EXPECT_THAT(square, ::testing::ElementsAre(IsPoint(0, 1), IsPoint(1, 1),
                                             IsPoint(1, 0), IsPoint(0, 0)));
}

// Equal angles keep their input order and NaN angles come last, so that
// the order is the same on every processor and with every sort.
TEST(OrderPolygonByAngleTest, TiesKeepInputOrderAndNanComesLast) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    Polygon input;
    Polygon ordered;
  } kCases[] = {
      // Mean (0, 0): two points at angle 0, one at pi.
      {"tie near first", {{1, 0}, {2, 0}, {-3, 0}}, {{-3, 0}, {1, 0}, {2, 0}}},
      {"tie far first", {{2, 0}, {1, 0}, {-3, 0}}, {{-3, 0}, {2, 0}, {1, 0}}},
      // The point at the mean counts as angle 0, tied with (2, 0).
      {"centre tie", {{0, 0}, {2, 0}, {-2, 0}, {0, 3}, {0, -3}},
       {{-2, 0}, {0, 3}, {0, 0}, {2, 0}, {0, -3}}},
      // An infinite corner: its own angle is NaN (inf - inf), the others
      // are -pi and pi.
      {"nan last", {{inf, 0}, {0, 0}, {0, 1}}, {{0, 1}, {0, 0}, {inf, 0}}},
      // A NaN corner makes the mean NaN: every angle is NaN.
      {"all nan", {{0, 0}, {nan, 0}, {1, 1}}, {{0, 0}, {nan, 0}, {1, 1}}},
  };
  for (const auto& c : kCases) {
    Polygon polygon = c.input;
    order_polygon_by_angle(&polygon);
    ASSERT_EQ(polygon.size(), c.ordered.size()) << c.name;
    for (size_t i = 0; i < polygon.size(); ++i) {
      // Compares bits because NaN never equals itself; sorting must carry the coordinates through
      // untouched.
      EXPECT_EQ(std::memcmp(&polygon[i], &c.ordered[i], sizeof(FloatPoint)), 0)
          << c.name << " point " << i << ": " << polygon[i].x << ", "
          << polygon[i].y;
    }
  }
}

TEST(OrderPolygonByAngleTest, EmptyPolygonStaysEmpty) {
  Polygon empty;
  // Returns before taking the mean, which would divide by a size of zero.
  order_polygon_by_angle(&empty);
  EXPECT_TRUE(empty.empty());
}

TEST(PointInConvexPolygonTest, InsideOutsideAndTolerance) {
  Polygon square = Box(0, 0, 10, 10);
  order_polygon_by_angle(&square);
  // The mean of the four corners, which the point test takes from its caller.
  const FloatPoint centre{5, 5};
  struct Case {
    FloatPoint point;
    bool inside;
  };
  // The tolerance bounds a cross product, which grows with the edge length: at x = 10.00005 it is
  // 10 * 0.00005 = 0.0005, below 0.001, but at 10.1 it is 1. The point (5, 5) makes every cross
  // product with the corner rays zero, so no wedge claims it and the check of all edges decides.
  const Case kCases[] = {
      {{2, 3}, true},        {{9.9f, 0.1f}, true}, {{10, 5}, true},
      {{10.00005f, 5}, true}, {{10.1f, 5}, false}, {{-1, 5}, false},
      {{5, 11}, false},      {{0, 0}, true},
      // The centre itself and points on the rays towards the corners.
      {{5, 5}, true},        {{7, 7}, true},       {{12, 12}, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(point_in_convex_polygon_test(square, c.point, centre), c.inside)
        << c.point.x << ", " << c.point.y;
  }
  EXPECT_FALSE(point_in_convex_polygon_test({}, {0, 0}, {0, 0}));
}

TEST(IntersectConvexPolygonsTest, AreasOfOverlappingBoxes) {
  struct Case {
    const char* name;
    Polygon a, b;
    float area;
  };
  // In "centre corners" the overlap is the square from (20, 20) to (40, 40). Those two corners sit
  // exactly on the boxes' centres, so they are found only by the point test's check of all edges;
  // the crossings alone would give two points and no area.
  const Case kCases[] = {
      {"disjoint", Box(0, 0, 10, 10), Box(20, 0, 10, 10), 0},
      {"corner overlap", Box(0, 0, 10, 10), Box(5, 5, 10, 10), 25},
      {"contained", Box(0, 0, 10, 10), Box(2, 3, 4, 5), 20},
      {"cross", Box(0, 4, 10, 2), Box(4, 0, 2, 10), 4},
      {"partial side", Box(0, 0, 10, 10), Box(-5, 2, 10, 3), 15},
      {"identical", Box(1, 1, 6, 6), Box(1, 1, 6, 6), 36},
      // Each box's corner is the other's centre.
      {"centre corners", Box(0, 0, 40, 40), Box(20, 20, 40, 40), 400},
      {"shared edge", Box(0, 0, 10, 10), Box(10, 0, 10, 10), 0},
  };
  for (const Case& c : kCases) {
    EXPECT_NEAR(PolygonArea(intersect_convex_polygons(c.a, c.b)), c.area, 1e-3)
        << c.name;
    // Swapping the arguments changes the order in which points are collected, but must not change
    // the area.
    EXPECT_NEAR(PolygonArea(intersect_convex_polygons(c.b, c.a)), c.area, 1e-3)
        << c.name;
  }
}

TEST(IntersectConvexPolygonsTest, RotatedBoxes) {
  // A square turned by 45 degrees inside its own circumscribed square, and
  // two equal squares turned against each other about one centre (the
  // common octagon's area is known in closed form).
  const Polygon diamond = RotatedBox(0, 0, 10, 10, 45);
  // The diamond's corners reach about 7.07 from the origin, less than the box's 10, so the whole
  // diamond of area 100 remains.
  EXPECT_NEAR(
      PolygonArea(intersect_convex_polygons(diamond, Box(-10, -10, 20, 20))),
      100, 1e-3);
  const Polygon square = RotatedBox(0, 0, 10, 10, 0);
  // About 82.84, the area of a regular octagon whose opposite sides are 10 apart.
  const float octagon = 100.0f * (2.0f * std::sqrt(2.0f) - 2.0f);
  EXPECT_NEAR(PolygonArea(intersect_convex_polygons(square, diamond)), octagon,
              1e-3);
  for (double angle : {10.0, 30.0, 60.0}) {
    const double t = angle * M_PI / 180.0;
    // A turned square against an axis-aligned box: compared with a fine
    // rasterisation of the two.
    const Polygon turned = RotatedBox(0, 0, 10, 10, angle);
    // Spans x from -1 to 7 and y from -2 to 4, so both shapes fit in the sampled square from -10
    // to 10.
    const Polygon offset = RotatedBox(3, 1, 8, 6, 0);
    int inside = 0;
    const int kSteps = 1000;
    for (int i = 0; i < kSteps; ++i) {
      for (int j = 0; j < kSteps; ++j) {
        // Samples the middle of each grid cell, 0.02 wide.
        const double x = -10 + 20.0 * (i + 0.5) / kSteps;
        const double y = -10 + 20.0 * (j + 0.5) / kSteps;
        // Turns the sample back by the angle, so that the turned square can be tested as an
        // upright one with half side 5.
        const double u = x * std::cos(t) + y * std::sin(t);
        const double v = -x * std::sin(t) + y * std::cos(t);
        if (std::fabs(u) <= 5 && std::fabs(v) <= 5 && std::fabs(x - 3) <= 4 &&
            std::fabs(y - 1) <= 3) {
          ++inside;
        }
      }
    }
    // Each hit stands for a cell of 0.0004; the 0.2 allowed below covers cells cut by an outline.
    const double expected = inside * (20.0 / kSteps) * (20.0 / kSteps);
    EXPECT_NEAR(PolygonArea(intersect_convex_polygons(turned, offset)),
                expected, 0.2)
        << angle;
  }
}

TEST(IntersectConvexPolygonsTest, IdenticalSquaresGiveEachCornerThreeTimes) {
  const Polygon square = Box(0, 0, 1, 1);
  const Polygon common = intersect_convex_polygons(square, square);
  // Four shared corners plus eight crossings: each edge meets the two neighbouring edges of the
  // other square at its ends, while the coinciding and opposite edges are parallel and skipped.
  // Each corner thus comes once as a shared corner and twice as a crossing.
  ASSERT_EQ(common.size(), 12u);
  for (const FloatPoint& corner : square) {
    int times = 0;
    for (const FloatPoint& p : common) {
      if (std::fabs(p.x - corner.x) < 1e-5f &&
          std::fabs(p.y - corner.y) < 1e-5f) {
        ++times;
      }
    }
    EXPECT_EQ(times, 3) << corner.x << ", " << corner.y;
  }
}

TEST(IntersectConvexPolygonsTest, ArgumentsAreNotChanged) {
  const Polygon a = Box(0, 0, 4, 4);
  const Polygon b = Box(1, 1, 4, 4);
  Polygon a_copy = a, b_copy = b;
  intersect_convex_polygons(a_copy, b_copy);
  // Box does not list its corners in sorted order, so sorting `a_copy` in place would break this
  // match.
  EXPECT_THAT(a_copy, ::testing::Pointwise(
                          ::testing::Truly([](const auto& pair) {
                            return std::get<0>(pair).x == std::get<1>(pair).x &&
                                   std::get<0>(pair).y == std::get<1>(pair).y;
                          }),
                          a));
  EXPECT_EQ(b_copy.size(), b.size());
}

TEST(IntersectConvexPolygonsTest, FewerThanThreePointsAreNotReordered) {
  // Both ends lie inside the box, which spans -1 to 9, and no side is crossed, so the ends are the
  // whole result, in input order.
  const Polygon segment = {{5, 5}, {0, 0}};
  const Polygon common = intersect_convex_polygons(segment, Box(-1, -1, 10, 10));
  ASSERT_EQ(common.size(), 2u);
  EXPECT_THAT(common, ::testing::ElementsAre(IsPoint(5, 5), IsPoint(0, 0)));
}

TEST(PolygonAreaTest, ShoelaceAreaInEitherOrientation) {
  struct Case {
    const char* name;
    Polygon polygon;
    float area;
  };
  // The two orientations of the 10 by 4 box give sums of 80 and -80; taking the absolute value
  // before halving makes both 40.
  const Case kCases[] = {
      {"no points", {}, 0.0f},
      {"two points", {{0, 0}, {5, 5}}, 0.0f},
      {"a box clockwise on screen", Box(2, 3, 10, 4), 40.0f},
      {"a box the other way", {{2, 3}, {2, 7}, {12, 7}, {12, 3}}, 40.0f},
      {"a triangle", {{0, 0}, {4, 0}, {0, 3}}, 6.0f},
      {"a degenerate box", Box(5, 5, 0, 7), 0.0f},
      {"a turned box", RotatedBox(3, 4, 6, 2, 30.0), 12.0f},
  };
  for (const Case& c : kCases) {
    EXPECT_NEAR(polygon_area(c.polygon), c.area, 1e-5f) << c.name;
    // Ties polygon_area to the helper that measures the intersections above.
    EXPECT_NEAR(polygon_area(c.polygon), PolygonArea(c.polygon), 1e-5f)
        << c.name;
  }
}

}  // namespace
}  // namespace velmorra
