/*
 * Fits observed landmarks to a reference and returns the fit as a scale, an angle in degrees and a
 * centre point. The scale is a ratio of weighted spreads. The angle comes from a 2x2 correlation
 * matrix of the two normalized point sets, split by Svd2x2, which in turn rests on
 * SymmetricEigen2x2. AlignmentCenter recomputes both and uses them to carry the reference's offset
 * into input coordinates. Scaling, orientation and centring each use their own weights, paired
 * with points by index, and nothing is kept between calls.
 */
#include "core/recognition/reference_alignment.h"

#include <cmath>

#include "core/general/logging.h"

namespace velmorra {
namespace {

struct WeightedCentroid {
  FloatPoint centre;
  float weight_sum;
};

// There may be more weights than points, and the extra ones are ignored. The weights used must not
// sum to zero, because that sum is the divisor; an empty list therefore has no centroid.
WeightedCentroid Centroid(const ArrayList<FloatPoint>& points,
                          const ArrayList<float>& weights) {
  CHECK_LE(points.size(), weights.size());
  float weight_sum = 0.0f;
  float sum_x = 0.0f;
  float sum_y = 0.0f;
  for (int32_t i = 0; i < points.size(); ++i) {
    weight_sum += weights[i];
    sum_x += weights[i] * points[i].x;
    sum_y += weights[i] * points[i].y;
  }
  return {{sum_x / weight_sum, sum_y / weight_sum}, weight_sum};
}

// Root of the weighted sum of squared distances, not divided by the weight sum. Points (0,0) and
// (2,0) with weights of 1 have centre (1,0) and spread sqrt(2). The list sizes are not checked
// here; callers run Centroid on the same lists first, which does that.
float Spread(const ArrayList<FloatPoint>& points,
             const ArrayList<float>& weights, const FloatPoint& centre) {
  float sum = 0.0f;
  for (int32_t i = 0; i < points.size(); ++i) {
    const float dx = points[i].x - centre.x;
    const float dy = points[i].y - centre.y;
    sum += weights[i] * (dx * dx + dy * dy);
  }
  return std::sqrt(sum);
}

Matrix<double> NewDouble2x2() { return Matrix<double>(Rect{0, 0, 2, 2}); }
Matrix<float> NewFloat2x2() { return Matrix<float>(Rect{0, 0, 2, 2}); }

// One attempt of the decomposition in double precision; `done` when both
// eigenvalues are zero (U is then the identity and no check is made).
struct SvdAttempt {
  Matrix<double> u = NewDouble2x2();
  double s[2] = {0.0, 0.0};
  Matrix<double> v = NewDouble2x2();
  bool done = false;
};

// Takes V from the eigenvectors of M^T M and the singular values from the roots of its
// eigenvalues, then gets U as M V with each column divided by its singular value. The caller picks
// the eigenvalue order, since one order can pair values with the wrong vectors.
SvdAttempt DecomposeOnce(const Matrix<double>& m, const Matrix<double>& mtm,
                         bool ascending) {
  SvdAttempt attempt;
  double lambda1 = 0.0;
  double lambda2 = 0.0;
  SymmetricEigen2x2(mtm, ascending, &lambda1, &lambda2, &attempt.v);
  attempt.s[0] = std::sqrt(lambda1);
  attempt.s[1] = std::sqrt(lambda2);
  Matrix<double>& w = attempt.u;
  if (lambda1 == 0.0 && lambda2 == 0.0) {
    w(0, 0) = 1.0;
    w(0, 1) = 0.0;
    w(1, 0) = 0.0;
    w(1, 1) = 1.0;
    attempt.done = true;
    return attempt;
  }
  const Matrix<double>& e = attempt.v;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      w(i, j) = m(i, 0) * e(0, j) + m(i, 1) * e(1, j);
    }
  }
  // Every column with a singular value is scaled first, so that a column
  // without one is made perpendicular to an already scaled partner.
  for (int j = 0; j < 2; ++j) {
    if (attempt.s[j] != 0.0) {
      w(0, j) /= attempt.s[j];
      w(1, j) /= attempt.s[j];
    }
  }
  for (int j = 0; j < 2; ++j) {
    if (attempt.s[j] != 0.0) continue;
    const int k = 1 - j;
    // The partner can be the zero column when values and vectors are paired wrongly. For M =
    // diag(2, 0) in ascending order, s is (0, 2) but M V has columns (2,0) and (0,0). Copying
    // column 0 over avoids a zero length below; Reproduces then rejects the attempt and the other
    // order is tried.
    if (w(0, k) == 0.0 && w(1, k) == 0.0) {
      w(0, k) = w(0, j);
      w(1, k) = w(1, j);
    }
    if (w(0, k) != 0.0) {
      // Perpendicular to the partner: for (0.6, 0.8) this gives (-4/3, 1), which the next loop
      // scales to (-0.8, 0.6).
      w(0, j) = -w(1, k) / w(0, k);
      w(1, j) = 1.0;
    } else if (w(1, k) != 0.0) {
      w(0, j) = 1.0;
      w(1, j) = 0.0;
    }
  }
  for (int j = 0; j < 2; ++j) {
    // Rounding the length to float turns a length that is one but for double rounding into exactly
    // one, so a column already scaled well is left unchanged.
    const double length = static_cast<float>(
        std::sqrt(w(0, j) * w(0, j) + w(1, j) * w(1, j)));
    w(0, j) /= length;
    w(1, j) /= length;
  }
  return attempt;
}

// Whether U diag(S) V^T stays within `tolerance` of M in every element.
bool Reproduces(const SvdAttempt& attempt, const Matrix<double>& m,
                double tolerance) {
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      const double value = attempt.u(i, 0) * attempt.s[0] * attempt.v(j, 0) +
                           attempt.u(i, 1) * attempt.s[1] * attempt.v(j, 1);
      // A NaN would pass this test, since it does not compare as >= anything.
      if (std::fabs(value - m(i, j)) >= tolerance) return false;
    }
  }
  return true;
}

}  // namespace

float WeightedSpread(const ArrayList<FloatPoint>& points,
                     const ArrayList<float>& weights) {
  return Spread(points, weights, Centroid(points, weights).centre);
}

// Reference size over observed size, so points spread twice as wide as the reference halve the
// scale. The points must not all coincide, or the observed spread is zero.
float AlignmentScale(const ArrayList<FloatPoint>& points,
                     const ReferenceAlignment& ref) {
  const float reference_spread =
      WeightedSpread(ref.landmarks, ref.scaling_weights);
  const float observed_spread = WeightedSpread(points, ref.scaling_weights);
  return reference_spread / observed_spread * ref.input_to_reference_scale;
}

// After this the weighted mean is the origin and the weighted sum of squares is one, so neither
// position nor size affects the angle. Empty input returns early because it has no centroid.
ArrayList<FloatPoint> NormalizePoints(const ArrayList<FloatPoint>& points,
                                      const ArrayList<float>& weights) {
  ArrayList<FloatPoint> normalized(points.size());
  if (points.empty()) return normalized;
  const FloatPoint centre = Centroid(points, weights).centre;
  const float spread = Spread(points, weights, centre);
  for (int32_t i = 0; i < points.size(); ++i) {
    normalized.PushBack({(points[i].x - centre.x) / spread,
                         (points[i].y - centre.y) / spread});
  }
  return normalized;
}

float AlignmentAngle(const ArrayList<FloatPoint>& points,
                     const ReferenceAlignment& ref) {
  const ArrayList<float>& w = ref.orientation_weights;
  const ArrayList<FloatPoint> p = NormalizePoints(points, w);
  const ArrayList<FloatPoint> q = NormalizePoints(ref.landmarks, w);
  CHECK_LE(p.size(), q.size());
  Matrix<float> h = NewFloat2x2();
  float h00 = 0.0f, h01 = 0.0f, h10 = 0.0f, h11 = 0.0f;
  for (int32_t i = 0; i < p.size(); ++i) {
    // Rows stand for the observed point and columns for the reference, both with y before x. The
    // signs in the atan2 below depend on this order.
    h00 += w[i] * p[i].y * q[i].y;
    h01 += w[i] * p[i].y * q[i].x;
    h10 += w[i] * p[i].x * q[i].y;
    h11 += w[i] * p[i].x * q[i].x;
  }
  h(0, 0) = h00;
  h(0, 1) = h01;
  h(1, 0) = h10;
  h(1, 1) = h11;
  Svd2x2Result svd = Svd2x2(h);
  const Matrix<float>& u = svd.u;
  Matrix<float>& v = svd.v;
  auto rotation = [&u, &v](float r[2][2]) {
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) {
        // R = V U^T is the orthogonal matrix that best turns the observed points onto the
        // reference.
        r[i][j] = v(i, 0) * u(j, 0) + v(i, 1) * u(j, 1);
      }
    }
  };
  float r[2][2];
  rotation(r);
  // A negative determinant means R mirrors. Negating the V column with the smaller singular value
  // makes it a rotation at the least cost to the fit.
  if (r[0][0] * r[1][1] - r[0][1] * r[1][0] < 0.0f) {
    const int column = svd.s[0] <= svd.s[1] ? 0 : 1;
    v(0, column) = -v(0, column);
    v(1, column) = -v(1, column);
    rotation(r);
  }
  // The angle is that of the observed points relative to the reference, positive from x towards y.
  // With reference (1,0), (-1,0) and observed (0,1), (0,-1), r[0][0] is 0 and r[0][1] is -1 after
  // the flip, giving 90 degrees.
  const float radians = std::atan2(-r[0][1], r[0][0]);
  return static_cast<float>(static_cast<double>(radians) *
                            static_cast<double>(57.295776f));
}

FloatPoint AlignmentCenter(const ArrayList<FloatPoint>& points,
                           const ReferenceAlignment& ref) {
  const float angle = AlignmentAngle(points, ref);
  const float scale = AlignmentScale(points, ref);
  const FloatPoint centre = Centroid(points, ref.centering_weights).centre;
  // The offset is in reference units, so dividing by the scale brings it to input units.
  const float dx = ref.positional_offset.x / scale;
  const float dy = ref.positional_offset.y / scale;
  const float phi = static_cast<float>(
      static_cast<double>(-(angle * 3.1415927f)) * (1.0 / 180.0));
  const float cos_phi = std::cos(phi);
  const float sin_phi = std::sin(phi);
  // Since phi is the negated angle, this turns the offset by plus the angle. With angle 90, scale
  // 0.5 and offset (10, 0), the centre moves by (0, 20).
  return {centre.x + dx * cos_phi + dy * sin_phi,
          centre.y - dx * sin_phi + dy * cos_phi};
}

// Solves t^2 - trace * t + det = 0. For [[2,1],[1,2]] the radicand is 4 and the eigenvalues are 3
// and 1. Negative results are reported as 0, which suits M^T M and lets DecomposeOnce take square
// roots.
void SymmetricEigen2x2(const Matrix<double>& matrix, bool ascending,
                       double* lambda1, double* lambda2,
                       Matrix<double>* eigenvectors) {
  const int32_t r0 = matrix.row_first();
  const int32_t c0 = matrix.col_first();
  const double a = matrix(r0, c0);
  const double b = matrix(r0, c0 + 1);
  const double c = matrix(r0 + 1, c0);
  const double d = matrix(r0 + 1, c0 + 1);
  const double trace = a + d;
  // Near-equal eigenvalues (a near-perfect fit) make t^2 + 4(cb - da) lose
  // everything to cancellation and round below zero; its square root would
  // be a NaN that no later check catches. There the same radicand is taken
  // as (a - d)^2 + 4bc, which has no cancellation for a symmetric matrix, so
  // the two eigenvectors stay apart; a value still below zero counts as 0.
  double radicand = trace * trace + 4.0 * (c * b - d * a);
  if (radicand <= 0.0) {
    radicand = std::fmax(0.0, (a - d) * (a - d) + 4.0 * (b * c));
  }
  const double root = std::sqrt(radicand);
  // The comparison also turns a negative zero into +0.
  double l1 = (trace + root) / 2.0;
  double l2 = (trace - root) / 2.0;
  if (l1 <= 0.0) l1 = 0.0;
  if (l2 <= 0.0) l2 = 0.0;
  if (ascending ? l2 < l1 : l2 > l1) std::swap(l1, l2);
  *lambda1 = l1;
  *lambda2 = l2;
  Matrix<double>& e = *eigenvectors;
  e = NewDouble2x2();
  if (b != 0.0) {
    e(0, 0) = b;
    e(1, 0) = l1 - a;
    e(0, 1) = b;
    e(1, 1) = l2 - a;
  } else if (c != 0.0) {
    e(0, 0) = l1 - d;
    e(1, 0) = c;
    e(0, 1) = l2 - d;
    e(1, 1) = c;
  } else {
    // The vectors stay in axis order here even if the eigenvalues were swapped above. For diag(4,
    // 1), ascending order pairs 1 with (1,0), a mismatch that Svd2x2 detects and cures by asking
    // for descending order.
    e(0, 0) = 1.0;
    e(1, 0) = 0.0;
    e(0, 1) = 0.0;
    e(1, 1) = 1.0;
  }
  for (int j = 0; j < 2; ++j) {
    const double length = std::sqrt(e(0, j) * e(0, j) + e(1, j) * e(1, j));
    e(0, j) /= length;
    e(1, j) /= length;
  }
}

Svd2x2Result Svd2x2(const Matrix<float>& source) {
  // The source may start at any row and column; the results are indexed from zero.
  const int32_t r0 = source.row_first();
  const int32_t c0 = source.col_first();
  Matrix<double> m = NewDouble2x2();
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) m(i, j) = source(r0 + i, c0 + j);
  }
  Matrix<double> mtm = NewDouble2x2();
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      mtm(i, j) = m(0, i) * m(0, j) + m(1, i) * m(1, j);
    }
  }
  // The tolerance scales with the matrix. For a zero matrix it is 0 and the strict test could not
  // pass, which is why `done` skips the check.
  const double tolerance = 0.0025 * (std::fabs(m(0, 0)) + std::fabs(m(0, 1)) +
                                     std::fabs(m(1, 0)) + std::fabs(m(1, 1)));
  SvdAttempt attempt = DecomposeOnce(m, mtm, /*ascending=*/true);
  if (!attempt.done && !Reproduces(attempt, m, tolerance)) {
    attempt = DecomposeOnce(m, mtm, /*ascending=*/false);
  }
  Svd2x2Result result;
  result.u = NewFloat2x2();
  result.v = NewFloat2x2();
  for (int i = 0; i < 2; ++i) {
    result.s[i] = static_cast<float>(attempt.s[i]);
    for (int j = 0; j < 2; ++j) {
      result.u(i, j) = static_cast<float>(attempt.u(i, j));
      result.v(i, j) = static_cast<float>(attempt.v(i, j));
    }
  }
  return result;
}

}  // namespace velmorra
