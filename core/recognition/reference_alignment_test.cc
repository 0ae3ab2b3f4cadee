/*
 * Holds the landmark fit and the 2x2 decompositions under it against answers worked out another
 * way. Transformed turns, shrinks and moves a fixed landmark triangle, Reference packs the
 * weights, and the scale, angle and centre are compared with known numbers or with Fit, a
 * double-precision solution that needs no singular value decomposition. The decomposition tests
 * use hand-picked matrices and mostly check defining properties, such as A e = lambda e and U
 * diag(S) V^T = M, because the sign of an eigenvector is not determined. The tests share only
 * constants, so their order does not matter.
 */
#include "core/recognition/reference_alignment.h"

#include <cmath>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace velmorra {
namespace {

constexpr double kPi = 3.14159265358979323846;

ArrayList<FloatPoint> Points(const std::vector<FloatPoint>& values) {
  ArrayList<FloatPoint> list;
  for (const FloatPoint& p : values) list.PushBack(p);
  return list;
}

ArrayList<float> Floats(const std::vector<float>& values) {
  ArrayList<float> list;
  for (float v : values) list.PushBack(v);
  return list;
}

// The three weight lists have the same type, so the compiler cannot catch a swap: the order is
// centering, scaling, orientation.
ReferenceAlignment Reference(const std::vector<FloatPoint>& landmarks,
                             const std::vector<float>& centering,
                             const std::vector<float>& scaling,
                             const std::vector<float>& orientation,
                             float input_to_reference_scale,
                             FloatPoint offset) {
  ReferenceAlignment ref;
  ref.landmarks = Points(landmarks);
  ref.centering_weights = Floats(centering);
  ref.scaling_weights = Floats(scaling);
  ref.orientation_weights = Floats(orientation);
  ref.input_to_reference_scale = input_to_reference_scale;
  ref.positional_offset = offset;
  return ref;
}

// The weighted similarity fit in closed form, in double precision.
struct DoublePoint {
  double x;
  double y;
};

// The expected answers to the three questions: the angle in degrees, the scale in reference units
// per image unit, the centre in image coordinates.
struct ClosedForm {
  double angle_degrees;
  double scale;
  DoublePoint centre;
};

// Each weight is widened before it is multiplied, so no product is rounded to float. The weight
// sum must not be 0; single negative weights are fine.
DoublePoint DoubleCentroid(const ArrayList<FloatPoint>& p,
                           const ArrayList<float>& w) {
  double sum = 0.0, x = 0.0, y = 0.0;
  for (int32_t i = 0; i < p.size(); ++i) {
    sum += w[i];
    x += double{w[i]} * p[i].x;
    y += double{w[i]} * p[i].y;
  }
  return {x / sum, y / sum};
}

// The sum is not divided by the weight sum, to match sigma_w. For kLandmarks with unit weights the
// squared distances add up to 1365.33, so the spread is about 36.95.
double DoubleSpread(const ArrayList<FloatPoint>& p,
                    const ArrayList<float>& w) {
  const DoublePoint c = DoubleCentroid(p, w);
  double sum = 0.0;
  for (int32_t i = 0; i < p.size(); ++i) {
    const double dx = p[i].x - c.x;
    const double dy = p[i].y - c.y;
    sum += w[i] * (dx * dx + dy * dy);
  }
  return std::sqrt(sum);
}

std::vector<DoublePoint> DoubleNormalized(const ArrayList<FloatPoint>& p,
                                          const ArrayList<float>& w) {
  const DoublePoint c = DoubleCentroid(p, w);
  const double spread = DoubleSpread(p, w);
  std::vector<DoublePoint> out;
  for (int32_t i = 0; i < p.size(); ++i) {
    out.push_back({(p[i].x - c.x) / spread, (p[i].y - c.y) / spread});
  }
  return out;
}

// With both sets centred, the best rotation follows from two weighted sums, one proportional to
// its sine and one to its cosine. Dividing by the spreads scales both sums by the same positive
// factor, so atan2 gives the same angle with or without it. Needs positive spreads on both sides.
ClosedForm Fit(const ArrayList<FloatPoint>& points,
               const ReferenceAlignment& ref) {
  ClosedForm fit;
  const ArrayList<float>& wo = ref.orientation_weights;
  const std::vector<DoublePoint> p = DoubleNormalized(points, wo);
  const std::vector<DoublePoint> q = DoubleNormalized(ref.landmarks, wo);
  double sine = 0.0, cosine = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    // The sign makes the angle positive when the points are the reference turned by a positive
    // angle in Transformed: q = (1, 0) and p = (cos a, sin a) give sine = sin a and cosine = cos
    // a.
    sine += wo[i] * (p[i].y * q[i].x - p[i].x * q[i].y);
    cosine += wo[i] * (p[i].x * q[i].x + p[i].y * q[i].y);
  }
  fit.angle_degrees = std::atan2(sine, cosine) * 180.0 / kPi;
  fit.scale = DoubleSpread(ref.landmarks, ref.scaling_weights) /
              DoubleSpread(points, ref.scaling_weights) *
              ref.input_to_reference_scale;
  const DoublePoint c = DoubleCentroid(points, ref.centering_weights);
  // The offset is in reference units; dividing by the scale brings it to image units before it is
  // turned.
  const double dx = ref.positional_offset.x / fit.scale;
  const double dy = ref.positional_offset.y / fit.scale;
  // With phi = -angle the two lines below amount to turning (dx, dy) by +angle, the same rotation
  // Transformed applies. At 90 degrees an image offset of (6, 0) moves the centre by (0, 6).
  const double phi = -fit.angle_degrees * kPi / 180.0;
  fit.centre = {c.x + dx * std::cos(phi) + dy * std::sin(phi),
                c.y - dx * std::sin(phi) + dy * std::cos(phi)};
  return fit;
}

// Left eye, right eye, nose base. Their plain centroid is (157/3, 145/3), which the first test
// spells out as literals, so both must change together.
const std::vector<FloatPoint> kLandmarks = {{30, 41}, {72, 38}, {55, 66}};

// The landmarks turned by `degrees` about their centroid, shrunk by
// `shrink`, moved by (mx, my) and, with `reflect`, mirrored left to right
// first.
ArrayList<FloatPoint> Transformed(double degrees, double shrink, double mx,
                                  double my, bool reflect = false) {
  double cx = 0.0, cy = 0.0;
  for (const FloatPoint& p : kLandmarks) {
    cx += p.x / 3.0;
    cy += p.y / 3.0;
  }
  const double a = degrees * kPi / 180.0;
  ArrayList<FloatPoint> out;
  for (const FloatPoint& p : kLandmarks) {
    double x = p.x - cx;
    const double y = p.y - cy;
    // Mirroring after the centroid is subtracted keeps the centroid in place, so a reflected set
    // differs from a plain one in handedness only.
    if (reflect) x = -x;
    // The division by `shrink` comes after the turn and before the move: 2 halves the distances
    // from the centroid, a value below 1 enlarges them, and (mx, my) is not scaled.
    out.PushBack({static_cast<float>((x * std::cos(a) - y * std::sin(a)) /
                                         shrink + cx + mx),
                  static_cast<float>((x * std::sin(a) + y * std::cos(a)) /
                                         shrink + cy + my)});
  }
  return out;
}

// Equal spreads cancel, leaving the factor 0.75. The offset (6, -3) then becomes (8, -4) in image
// units, so the centre is about (60.33, 44.33).
TEST(AlignmentTest, PointsOnTheReferenceGiveItsOwnScaleNoAngleAndItsCentre) {
  const ReferenceAlignment ref =
      Reference(kLandmarks, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 0.75f, {6, -3});
  const ArrayList<FloatPoint> points = Points(kLandmarks);
  EXPECT_FLOAT_EQ(AlignmentScale(points, ref), 0.75f);
  EXPECT_NEAR(AlignmentAngle(points, ref), 0.0f, 1e-4);
  const FloatPoint centre = AlignmentCenter(points, ref);
  EXPECT_NEAR(centre.x, 157.0 / 3.0 + 6.0 / 0.75, 1e-4);
  EXPECT_NEAR(centre.y, 145.0 / 3.0 - 3.0 / 0.75, 1e-4);
}

// Halved distances halve the spread, so the ratio is 2 and the scale 2 * 1.5 = 3. The shift by
// (17, -9) must leave both angle and scale alone, as the spreads and the rotation use centred
// points.
TEST(AlignmentTest, TurnedAndHalvedPointsGiveTheirAngleAndTwiceTheScale) {
  const ReferenceAlignment ref =
      Reference(kLandmarks, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1.5f, {0, 0});
  for (double degrees : {10.0, -10.0, 30.0}) {
    SCOPED_TRACE(degrees);
    const ArrayList<FloatPoint> points = Transformed(degrees, 2.0, 17, -9);
    EXPECT_NEAR(AlignmentAngle(points, ref), degrees, 1e-4);
    EXPECT_NEAR(AlignmentScale(points, ref), 3.0, 1e-5);
  }
}

// Seeded noisy sets, mirrored ones among them, under several weightings,
// against the closed form.
TEST(AlignmentTest, AgreesWithTheClosedFormLeastSquaresFit) {
  struct Weighting {
    std::vector<float> centering, scaling, orientation;
  };
  const std::vector<Weighting> weightings = {
      {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
      {{1, 1, 0}, {1, 1, 0.5f}, {0.2f, 0.2f, 1}},
      {{0.5f, 0.5f, 2}, {2, 1, 1}, {1, 3, 0.25f}},
      // A negative weight is allowed as long as the spreads stay positive.
      {{1, 1, -0.25f}, {1, 1, -0.1f}, {1, 1, -0.1f}},
  };
  // The fixed seed makes a failing trial repeatable with the same build.
  std::mt19937 random(24);
  std::uniform_real_distribution<double> angle(-40.0, 40.0);
  std::uniform_real_distribution<double> shrink(0.3, 3.0);
  std::uniform_real_distribution<double> move(-50.0, 50.0);
  std::normal_distribution<double> noise(0.0, 1.5);
  int checked = 0;
  for (const Weighting& weighting : weightings) {
    const ReferenceAlignment ref =
        Reference(kLandmarks, weighting.centering, weighting.scaling,
                  weighting.orientation, 0.8f, {4.5f, -2.0f});
    for (int trial = 0; trial < 50; ++trial) {
      // Trials 3, 7, ..., 47 are mirrored, 12 of the 50 under each weighting.
      const bool reflect = trial % 4 == 3;
      ArrayList<FloatPoint> points = Transformed(
          angle(random), shrink(random), move(random), move(random), reflect);
      // The noise moves each landmark on its own, so no exact similarity exists any more and only
      // a true weighted least-squares answer can agree with Fit.
      for (FloatPoint& p : points) {
        p.x += static_cast<float>(noise(random));
        p.y += static_cast<float>(noise(random));
      }
      const ClosedForm fit = Fit(points, ref);
      // `checked` rises once per trial, so dividing by 50 names the weighting; the divisor must
      // stay equal to the trial count.
      SCOPED_TRACE(::testing::Message() << "weighting " << checked / 50
                                        << " trial " << trial);
      EXPECT_NEAR(AlignmentAngle(points, ref), fit.angle_degrees, 2e-3);
      // The tolerance is relative because `shrink` alone varies the scale by a factor of ten.
      EXPECT_NEAR(AlignmentScale(points, ref), fit.scale, 1e-5 * fit.scale);
      const FloatPoint centre = AlignmentCenter(points, ref);
      EXPECT_NEAR(centre.x, fit.centre.x, 2e-3);
      EXPECT_NEAR(centre.y, fit.centre.y, 2e-3);
      ++checked;
    }
  }
}

// No rotation carries the reference onto its mirror image, so there is no exact answer; the result
// is compared with the best proper rotation, which Fit yields by construction since atan2 cannot
// express a reflection.
TEST(AlignmentTest, MirroredPointsGiveAProperRotation) {
  const ReferenceAlignment ref =
      Reference(kLandmarks, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1.0f, {0, 0});
  const ArrayList<FloatPoint> points =
      Transformed(20.0, 1.0, 0, 0, /*reflect=*/true);
  const float angle = AlignmentAngle(points, ref);
  EXPECT_TRUE(std::isfinite(angle));
  EXPECT_NEAR(angle, Fit(points, ref).angle_degrees, 1e-3);
}

// Checks the two defining properties of the output: the weighted sum of the points is 0 and the
// weighted sum of their squared lengths is 1. An empty input must work even though three weights
// are passed.
TEST(NormalizePointsTest, CentresOnTheWeightedCentroidWithUnitSpread) {
  const ArrayList<float> weights = Floats({1, 2, 0.5f});
  const ArrayList<FloatPoint> q = NormalizePoints(Points(kLandmarks), weights);
  ASSERT_EQ(q.size(), 3);
  double x = 0.0, y = 0.0, spread = 0.0;
  for (int i = 0; i < 3; ++i) {
    x += weights[i] * q[i].x;
    y += weights[i] * q[i].y;
    spread += weights[i] * (q[i].x * q[i].x + q[i].y * q[i].y);
  }
  EXPECT_NEAR(x, 0.0, 1e-6);
  EXPECT_NEAR(y, 0.0, 1e-6);
  EXPECT_NEAR(spread, 1.0, 1e-6);
  EXPECT_EQ(NormalizePoints(ArrayList<FloatPoint>(), weights).size(), 0);
}

// Takes the elements row by row. The rectangle gives rows and columns 0..1, the range the
// decompositions use for their own results.
template <typename T>
Matrix<T> Make2x2(T a, T b, T c, T d) {
  Matrix<T> m(Rect{0, 0, 2, 2});
  m(0, 0) = a;
  m(0, 1) = b;
  m(1, 0) = c;
  m(1, 1) = d;
  return m;
}

// Fixes the element type, so a call may pass plain integers; Make2x2 itself would deduce int from
// them, and fail to deduce from mixed literals.
Matrix<double> Double2x2(double a, double b, double c, double d) {
  return Make2x2(a, b, c, d);
}

Matrix<float> Float2x2(float a, float b, float c, float d) {
  return Make2x2(a, b, c, d);
}

TEST(SymmetricEigen2x2Test, OrdersRaisesAndNormalises) {
  struct Case {
    const char* name;
    Matrix<double> a;
    bool ascending;
    double lambda1, lambda2;
    // A diagonal matrix keeps the identity as eigenvectors whatever the
    // order (the decomposition tries both orders for that reason).
    bool columns_follow_order;
  };
  // [2 1; 1 2] has eigenvalues 2 + 1 and 2 - 1. [1 2; 2 1] has 3 and -1, the latter raised to 0.
  // [4 0; 1 3] is triangular, so its eigenvalues are its diagonal, and shows that the input need
  // not be symmetric.
  const std::vector<Case> cases = {
      {"diagonal kept", Double2x2(5, 0, 0, 2), false, 5, 2, true},
      {"diagonal swapped", Double2x2(2, 0, 0, 5), false, 5, 2, false},
      {"symmetric", Double2x2(2, 1, 1, 2), false, 3, 1, true},
      {"symmetric ascending", Double2x2(2, 1, 1, 2), true, 1, 3, true},
      {"negative eigenvalue raised", Double2x2(1, 2, 2, 1), false, 3, 0, true},
      {"lower corner only", Double2x2(4, 0, 1, 3), true, 3, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double l1 = -1.0, l2 = -1.0;
    Matrix<double> e;
    SymmetricEigen2x2(c.a, c.ascending, &l1, &l2, &e);
    EXPECT_DOUBLE_EQ(l1, c.lambda1);
    EXPECT_DOUBLE_EQ(l2, c.lambda2);
    // -0.0 compares equal to 0, so the check above would let it pass.
    EXPECT_FALSE(std::signbit(l2));
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(std::hypot(e(0, j), e(1, j)), 1.0, 1e-12);
      // A e_j = lambda_j e_j wherever lambda_j was not raised.
      const double lambda = j == 0 ? l1 : l2;
      // A raised eigenvalue no longer satisfies the equation: for [1 2; 2 1] the product A e is
      // -e, not 0.
      if (lambda == 0.0 || !c.columns_follow_order) continue;
      for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(c.a(i, 0) * e(0, j) + c.a(i, 1) * e(1, j),
                    lambda * e(i, j), 1e-12);
      }
    }
  }
}

// The larger element stands second and descending order is asked for, yet the identity must come
// back exactly, with no rounding.
TEST(SymmetricEigen2x2Test, DiagonalMatrixGivesTheIdentity) {
  double l1 = 0.0, l2 = 0.0;
  Matrix<double> e;
  SymmetricEigen2x2(Double2x2(3, 0, 0, 7), false, &l1, &l2, &e);
  EXPECT_EQ(e(0, 0), 1.0);
  EXPECT_EQ(e(0, 1), 0.0);
  EXPECT_EQ(e(1, 0), 0.0);
  EXPECT_EQ(e(1, 1), 1.0);
}

// Near-equal eigenvalues: t^2 + 4(cb - da) rounds to about -1.1e-16 here.
TEST(SymmetricEigen2x2Test, NearEqualEigenvaluesStayFiniteAndApart) {
  const double a = 0.40213411363029966, b = 1.7713270850094887e-09;
  const double d = 0.40213411370934526;
  const double t = a + d;
  // Proves that the constants still reach the case under test. The exact value, (a - d)^2 + 4b^2,
  // is about 1.3e-17 and positive, but t * t is near 0.65, where doubles are 1.1e-16 apart, so
  // rounding can push it below 0.
  ASSERT_LT(t * t + 4.0 * (b * b - d * a), 0.0);
  double l1 = 0.0, l2 = 0.0;
  Matrix<double> e;
  SymmetricEigen2x2(Double2x2(a, b, b, d), false, &l1, &l2, &e);
  EXPECT_TRUE(std::isfinite(l1) && std::isfinite(l2));
  EXPECT_GE(l1, l2);
  // The columns are orthogonal, not two copies of one vector.
  EXPECT_NEAR(e(0, 0) * e(0, 1) + e(1, 0) * e(1, 1), 0.0, 1e-6);
}

::testing::AssertionResult Reconstructs(const Svd2x2Result& svd,
                                        const Matrix<float>& m,
                                        double tolerance) {
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      // Column k of U times s[k] times column k of V; indexing V as (j, k) supplies the transpose.
      const double value = double{svd.u(i, 0)} * svd.s[0] * svd.v(j, 0) +
                           double{svd.u(i, 1)} * svd.s[1] * svd.v(j, 1);
      // The finite check comes first because a comparison with NaN is false and would count as a
      // match.
      if (!std::isfinite(value) || std::fabs(value - m(i, j)) >= tolerance) {
        return ::testing::AssertionFailure()
               << "element (" << i << ", " << j << ") is " << value
               << " instead of " << m(i, j);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// A quarter of a percent of the summed absolute elements: 0.025 for [1 2; 3 4]. A zero matrix gets
// 0, which Reconstructs never meets because it fails on >=, so that matrix has its own test.
double PartTolerance(const Matrix<float>& m) {
  return 0.0025 * (std::fabs(m(0, 0)) + std::fabs(m(0, 1)) +
                   std::fabs(m(1, 0)) + std::fabs(m(1, 1)));
}

TEST(Svd2x2Test, ZeroMatrixGivesIdentitiesAndNoSingularValues) {
  const Svd2x2Result svd = Svd2x2(Float2x2(0, 0, 0, 0));
  EXPECT_EQ(svd.s[0], 0.0f);
  EXPECT_EQ(svd.s[1], 0.0f);
  for (const Matrix<float>* m : {&svd.u, &svd.v}) {
    EXPECT_EQ((*m)(0, 0), 1.0f);
    EXPECT_EQ((*m)(0, 1), 0.0f);
    EXPECT_EQ((*m)(1, 0), 0.0f);
    EXPECT_EQ((*m)(1, 1), 1.0f);
  }
}

// The rows are almost orthogonal and equally long, so M M^T has two eigenvalues near 0.4021, the
// near tie that NearEqualEigenvaluesStayFiniteAndApart feeds to the eigenvalue step directly.
TEST(Svd2x2Test, NearlyScaledRotationStaysFiniteAndReproducesTheMatrix) {
  const Matrix<float> m =
      Float2x2(-0.63398266f, -0.014145762f, 0.014145759f, -0.63398266f);
  const Svd2x2Result svd = Svd2x2(m);
  EXPECT_TRUE(std::isfinite(svd.s[0]) && std::isfinite(svd.s[1]));
  EXPECT_TRUE(Reconstructs(svd, m, PartTolerance(m)));
}

TEST(Svd2x2Test, ReproducesAssortedMatrices) {
  // Among them are rank-one matrices such as [2 4; 1 2], reflections such as [0 1; 1 0], and
  // matrices with a single non-zero element. Only the product is checked, not the order or sign of
  // the singular values.
  const std::vector<Matrix<float>> cases = {
      Float2x2(3, 0, 0, 2),  Float2x2(1, 2, 3, 4),   Float2x2(0, 1, 1, 0),
      Float2x2(2, 4, 1, 2),  Float2x2(0, 0, 0, 5),   Float2x2(-1, 0.5f, 2, 3),
      Float2x2(1, 0, 0, -1), Float2x2(0.2f, 0, 0, 0),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Reconstructs(Svd2x2(cases[i]), cases[i],
                             PartTolerance(cases[i])));
  }
}

}  // namespace
}  // namespace velmorra
