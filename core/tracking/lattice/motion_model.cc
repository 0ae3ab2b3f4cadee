/*
 * Fits a quadratic to each tracked coordinate by recursive weighted least squares and turns the
 * weight gathered in the fits into a confidence for the track. Reset seeds a fit's three-row
 * system, AddSample puts a new row on top of the shifted old ones and lets Solve reduce the four
 * to three again, and Advance only shifts and fades. MotionModel runs its fits in step and
 * recomputes the confidence from the factors once they have changed. A Reset or CopyFrom has to
 * come first, because the updates read the rows the previous call left.
 */
#include "core/tracking/lattice/motion_model.h"

#include <cmath>

namespace velmorra {

float LogScale(float scale) {
  const float scaled = std::log(scale) * 4.0f;
  // For scale 2 the logarithm times 4 is about 2.7725887 and the result is 4, so a doubling adds
  // 4. The scale must be positive: zero gives minus infinity.
  return static_cast<float>(static_cast<double>(scaled) * 1.4426950408889634);
}

namespace {

// The row (a0, a1, a2) of an observation at t, w (1, t, t^2), becomes the
// row of the same observation at t - 1.
void ShiftRow(const float* row, float* shifted) {
  // Follows from (t - 1)^2 = t^2 - 2t + 1 and is linear, so it also holds for reduced rows that
  // mix several observations. The row (w, -w, w) of t = -1 becomes (w, -2w, 4w), that of t = -2.
  // The two arrays must not overlap, as row[1] is read after shifted[1] is written.
  shifted[0] = row[0];
  shifted[1] = row[1] - row[0];
  shifted[2] = row[2] - 2.0f * row[1] + row[0];
}

// The 3 x 3 determinant by the rule of Sarrus.
float Determinant(const Matrix<float>& m) {
  // All nine elements count: after Reset the factor is not triangular, and after Solve rounding
  // leaves small values below the diagonal.
  return m(0, 0) * m(1, 1) * m(2, 2) + m(0, 1) * m(1, 2) * m(2, 0) +
         m(0, 2) * m(1, 0) * m(2, 1) - m(0, 2) * m(1, 1) * m(2, 0) -
         m(0, 0) * m(1, 2) * m(2, 1) - m(0, 1) * m(1, 0) * m(2, 2);
}

}  // namespace

CoordinateFit::CoordinateFit()
    : coefficients_(3), rhs_(3), factor_(Rect{0, 0, 3, 3}) {}

void CoordinateFit::Reset(float value, float weight) {
  static constexpr float kRows[3][3] = {
      {1.0f, 0.0f, 0.0f}, {1.0f, -1.0f, 1.0f}, {1.0f, -2.0f, 4.0f}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) factor_(r, c) = weight * kRows[r][c];
    rhs_[r] = weight * value;
  }
  coefficients_[0] = value;
  coefficients_[1] = 0.0f;
  coefficients_[2] = 0.0f;
}

float CoordinateFit::Evaluate(float t) const {
  return std::fmaf(t, std::fmaf(t, coefficients_[2], coefficients_[1]),
                   coefficients_[0]);
}

void CoordinateFit::Advance(float decay) {
  for (int r = 0; r < 3; ++r) {
    float shifted[3];
    ShiftRow(factor_.row(r), shifted);
    for (int c = 0; c < 3; ++c) factor_(r, c) = decay * shifted[c];
    // Only faded, not shifted: moving the time origin changes the powers of t in a row, not the
    // value that was observed.
    rhs_[r] = decay * rhs_[r];
  }
}

void CoordinateFit::AddSample(float value, float weight, float decay) {
  // At t = 0 the powers t and t^2 vanish, so the new row is just its weight. The old rows were
  // already faded by the call that stored them, so they enter the solve without a further decay.
  float m[4][3] = {{weight, 0.0f, 0.0f}};
  float b[4] = {weight * value};
  for (int r = 0; r < 3; ++r) {
    ShiftRow(factor_.row(r), m[r + 1]);
    b[r + 1] = rhs_[r];
  }
  Solve(m, b, decay);
}

void CoordinateFit::Solve(float m[4][3], float b[4], float decay) {
  for (int k = 0; k < 3; ++k) {
    float sum = 0.0f;
    for (int i = k; i < 4; ++i) sum += m[i][k] * m[i][k];
    const float norm = std::sqrt(sum);
    // Taking the pivot's sign makes v[k] a sum of like signs, so nothing cancels. The column (2,
    // 2, 2, 2) has norm 4, v = (6, 2, 2, 2) and beta = 1/24; its dot product is 24, the step 1,
    // and it becomes (-4, 0, 0, 0).
    const float alpha = m[k][k] < 0.0f ? -norm : norm;
    float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    v[k] = m[k][k] + alpha;
    for (int i = k + 1; i < 4; ++i) v[i] = m[i][k];
    // Equals 2 / (v . v). The column needs a nonzero norm here, since alpha is a divisor.
    const float beta = 1.0f / (alpha * v[k]);
    // Every column, the one being reduced and those before it included, so
    // that what rounding leaves below the diagonal is what the next update
    // carries on.
    for (int j = 0; j < 3; ++j) {
      float dot = 0.0f;
      for (int i = k; i < 4; ++i) dot += v[i] * m[i][j];
      const float step = beta * dot;
      for (int i = k; i < 4; ++i) m[i][j] = m[i][j] - v[i] * step;
    }
    float dot = 0.0f;
    for (int i = k; i < 4; ++i) dot += v[i] * b[i];
    const float step = beta * dot;
    for (int i = k; i < 4; ++i) b[i] = b[i] - v[i] * step;
  }
  // Back substitution from the last unknown up. b[3] is left out: it holds the part of the new
  // observation that no choice of coefficients can fit.
  const float c2 = b[2] / m[2][2];
  const float c1 = (b[1] - m[1][2] * c2) / m[1][1];
  const float c0 = (b[0] - m[0][1] * c1 - m[0][2] * c2) / m[0][0];
  coefficients_[0] = c0;
  coefficients_[1] = c1;
  coefficients_[2] = c2;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) factor_(r, c) = decay * m[r][c];
    rhs_[r] = decay * b[r];
  }
}

void CoordinateFit::CopyFrom(const CoordinateFit& other) {
  coefficients_ = other.coefficients_;
  rhs_ = other.rhs_;
  factor_ = other.factor_;
}

void MotionModel::Reset(bool orientation, float x, float y, float s, float o1,
                        float o2, float o3, float o4, float weight) {
  fits_[kX].Reset(x, weight);
  fits_[kY].Reset(y, weight);
  fits_[kScale].Reset(s, weight);
  if (orientation) {
    const float values[4] = {o1, o2, o3, o4};
    for (int k = 0; k < 4; ++k)
      fits_[kOrientation1 + k].Reset(values[k], weight);
  }
  UpdateTrackConfidence(orientation);
  latest_weight_ = weight;
}

void MotionModel::AddObservation(bool orientation, float x, float y, float s,
                                 float o1, float o2, float o3, float o4,
                                 float weight, float position_decay,
                                 float scale_decay, float orientation_decay) {
  fits_[kX].AddSample(x, weight, position_decay);
  fits_[kY].AddSample(y, weight, position_decay);
  fits_[kScale].AddSample(s, weight, scale_decay);
  if (orientation) {
    const float values[4] = {o1, o2, o3, o4};
    for (int k = 0; k < 4; ++k) {
      fits_[kOrientation1 + k].AddSample(values[k], weight, orientation_decay);
    }
  }
  UpdateTrackConfidence(orientation);
  latest_weight_ = weight;
}

void MotionModel::Coast(bool orientation, float position_decay,
                        float scale_decay, float orientation_decay, float dt) {
  for (int k = kX; k <= kScale; ++k) {
    // With (c0, c1, c2) = (10, 2, 1) and dt = 1, c0 becomes 13 and after a second coast 16, where
    // the parabola itself would reach 18 at t = 2. The next AddObservation overwrites all three
    // from the rows, so the drift ends there.
    fits_[k].coefficients()[0] = fits_[k].Evaluate(dt);
  }
  // The rows move by exactly one frame whatever dt is; dt acts on c0 alone.
  fits_[kX].Advance(position_decay);
  fits_[kY].Advance(position_decay);
  fits_[kScale].Advance(scale_decay);
  if (orientation) {
    for (int k = kOrientation1; k < kFitCount; ++k) {
      fits_[k].coefficients()[0] = fits_[k].Evaluate(dt);
      fits_[k].Advance(orientation_decay);
    }
  }
  UpdateTrackConfidence(orientation);
}

void MotionModel::UpdateTrackConfidence(bool orientation) {
  // Each reflection flips the determinant's sign, hence the absolute values. A decay d scales a
  // determinant by d^3, so confidence falls quickly while coasting.
  const float dx = std::fabs(Determinant(fits_[kX].factor()));
  const float dy = std::fabs(Determinant(fits_[kY].factor()));
  const float ds = std::fabs(Determinant(fits_[kScale].factor()));
  if (!orientation) {
    track_confidence_ = (dx + dy + ds) * 0.33333334f;
    return;
  }
  float orientation_sum = 0.0f;
  for (int k = kOrientation1; k < kFitCount; ++k) {
    orientation_sum += std::fabs(Determinant(fits_[k].factor()));
  }
  track_confidence_ = (orientation_sum * 0.25f + dx + dy + ds) * 0.25f;
}

void MotionModel::CopyFrom(const MotionModel& other) {
  for (int k = 0; k < kFitCount; ++k) fits_[k].CopyFrom(other.fits_[k]);
  // These two are separate values, unlike the shared arrays: a later update through either model
  // changes both models' fits but only its own weight and confidence.
  latest_weight_ = other.latest_weight_;
  track_confidence_ = other.track_confidence_;
}

}  // namespace velmorra
