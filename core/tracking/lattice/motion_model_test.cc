/*
 * Tests the recursive fits against an independent double-precision fit that stores every
 * observation, and against results known in closed form. Random runs compare coefficients and
 * determinants after each step; the smaller tests pin the state after Reset, what a coast moves,
 * how orientation enters the confidence and that CopyFrom shares arrays. The last test replays a
 * fixed track and compares bit patterns, so it reacts to any change in the order or precision of
 * the arithmetic.
 */
#include "core/tracking/lattice/motion_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/tracking/tracking_parameters.h"
#include "gtest/gtest.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using ::velmorra::testing::SameBits;

// Cofactor expansion along the first row, in double precision, so its own rounding is negligible
// beside the single-precision results it is compared with.
double Determinant(const double m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// A least-squares fit that keeps every observation: t relative to the
// newest frame and the weight the recursive fit gives it (w decay^k).
class ReferenceFit {
 public:
  void Reset(double value, double weight) {
    observations_ = {
        {0.0, value, weight}, {-1.0, value, weight}, {-2.0, value, weight}};
  }
  void Advance(double decay) {
    // Neither this nor the recursive Advance solves again, so the coefficients stay those of the
    // last sample.
    for (Observation& o : observations_) {
      o.t -= 1.0;
      o.weight *= decay;
    }
  }
  // The new observation enters at t = 0 with its weight; the decay applies
  // to everything after the solve.
  void AddSample(double value, double weight, double decay) {
    // The shift comes before the push so that the new observation stays at t = 0. Fading all
    // observations alike would not move the solution; the decay shows in the coefficients only
    // when the next sample arrives at full weight beside the faded ones.
    for (Observation& o : observations_) o.t -= 1.0;
    observations_.push_back({0.0, value, weight});
    Solve();
    for (Observation& o : observations_) o.weight *= decay;
  }

  const double* coefficients() const { return coefficients_; }

  // det of the weighted normal matrix sum of (w r)(w r)^T, r = (1, t, t^2).
  double NormalDeterminant() const {
    // After a Reset with weight 1 the normal matrix has the rows (3, -3, 5), (-3, 5, -9) and (5,
    // -9, 17), and its determinant 4 is the square of the factor's -2.
    double normal[3][3];
    double rhs[3];
    Normal(normal, rhs);
    return Determinant(normal);
  }

  // Gives the size of the values the fit has seen, the three from Reset included, from which the
  // test scales its tolerance.
  double LargestValue() const {
    double largest = 0.0;
    for (const Observation& o : observations_) {
      largest = std::max(largest, std::fabs(o.value));
    }
    return largest;
  }

 private:
  struct Observation {
    double t;
    double value;
    double weight;
  };

  void Normal(double normal[3][3], double rhs[3]) const {
    for (int r = 0; r < 3; ++r) {
      rhs[r] = 0.0;
      for (int c = 0; c < 3; ++c) normal[r][c] = 0.0;
    }
    for (const Observation& o : observations_) {
      const double row[3] = {1.0, o.t, o.t * o.t};
      // The recursive fit multiplies whole rows by the weight and minimises the sum of their
      // squares, so each weight enters the normal equations squared.
      const double w2 = o.weight * o.weight;
      for (int r = 0; r < 3; ++r) {
        rhs[r] += w2 * o.value * row[r];
        for (int c = 0; c < 3; ++c) normal[r][c] += w2 * row[r] * row[c];
      }
    }
  }

  // Cramer's rule on the normal equations.
  void Solve() {
    double normal[3][3];
    double rhs[3];
    Normal(normal, rhs);
    // Nonzero as long as three observations with different t carry weight. Reset supplies t = 0,
    // -1 and -2, and later shifts keep them apart.
    const double det = Determinant(normal);
    for (int k = 0; k < 3; ++k) {
      double replaced[3][3];
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
          replaced[r][c] = c == k ? rhs[r] : normal[r][c];
        }
      }
      coefficients_[k] = Determinant(replaced) / det;
    }
  }

  std::vector<Observation> observations_;
  double coefficients_[3] = {0.0, 0.0, 0.0};
};

// The elements are widened before multiplying, so only the rounding already in the factor shows.
// The sign is kept, and callers that compare after a solve take the absolute value.
double FactorDeterminant(const CoordinateFit& fit) {
  double m[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[r][c] = fit.factor()(r, c);
  }
  return Determinant(m);
}

// The top 24 bits of the draw convert to float exactly and are scaled by 2^-24 to a fraction from
// 0 to just under 1. The standard fixes the sequence of mt19937 but not the results of its
// distributions, so this keeps the runs the same across libraries.
float Uniform(std::mt19937* generator, float low, float high) {
  return low + (high - low) * static_cast<float>((*generator)() >> 8) *
                   (1.0f / 16777216.0f);
}

// Random runs of Reset, AddSample and Advance against the reference: after
// every solve the coefficients agree within single-precision accuracy of
// the values, and at every step |det(factor)| is the square root of the
// normal matrix's determinant at the faded weights.
TEST(CoordinateFitTest, MatchesLeastSquaresFit) {
  struct Case {
    uint32_t seed;
    float decay;
    float value_low;
    float value_high;
  };
  // The decays run from heavy fading at 0.5 to none at 1.0, and the ranges cover values around
  // zero, large values, and a narrow band far from zero, where the differences are small beside
  // the values.
  const Case cases[] = {
      {1, 0.8660254f, 0.0f, 200.0f}, {2, 0.8660254f, -10.0f, 10.0f},
      {3, 0.5f, 0.0f, 640.0f},       {4, 0.95f, -3.0f, 12.0f},
      {5, 1.0f, 100.0f, 110.0f},     {6, 0.7f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    // Seeded once per case, so a run depends on the draws of the runs before it and cannot be
    // repeated alone from the seed.
    std::mt19937 generator(c.seed);
    for (int run = 0; run < 40; ++run) {
      SCOPED_TRACE(run);
      CoordinateFit fit;
      ReferenceFit reference;
      const float first = Uniform(&generator, c.value_low, c.value_high);
      const float first_weight = Uniform(&generator, 0.7f, 8.0f);
      fit.Reset(first, first_weight);
      reference.Reset(first, first_weight);
      for (int step = 0; step < 12; ++step) {
        SCOPED_TRACE(step);
        const float choice = Uniform(&generator, 0.0f, 1.0f);
        // About three steps in four add a sample and the rest coast, so solves also start from
        // rows that were shifted more than once.
        const bool solved = choice < 0.75f;
        if (solved) {
          const float value = Uniform(&generator, c.value_low, c.value_high);
          const float weight = Uniform(&generator, 0.7f, 8.0f);
          fit.AddSample(value, weight, c.decay);
          reference.AddSample(value, weight, c.decay);
        } else {
          fit.Advance(c.decay);
          reference.Advance(c.decay);
        }
        const double det = std::fabs(FactorDeterminant(fit));
        // Reflections keep the normal matrix of the stacked rows, and the dropped fourth row is
        // zero up to rounding, so the squared determinant of the factor equals the determinant of
        // the normal matrix.
        const double expected_det = std::sqrt(reference.NormalDeterminant());
        EXPECT_NEAR(det, expected_det, 1e-5 * expected_det);
        // Until the first sample the reference's coefficients are still zero while the fit's are
        // (value, 0, 0), so comparing them after a leading Advance would fail.
        if (!solved) continue;
        // The added 1 keeps the tolerance from shrinking to nothing for small values: with values
        // up to 1 it is at most 2e-5, with values near 640 about 6.4e-3.
        const double scale = reference.LargestValue() + 1.0;
        for (int k = 0; k < 3; ++k) {
          EXPECT_NEAR(fit.coefficients()[k], reference.coefficients()[k],
                      1e-5 * scale)
              << "c" << k;
        }
      }
    }
  }
}

TEST(CoordinateFitTest, ResetPredictsItsValue) {
  for (const float weight : {0.7f, 1.0f, 2.5f, 7.3f}) {
    SCOPED_TRACE(weight);
    CoordinateFit fit;
    fit.Reset(37.25f, weight);
    EXPECT_TRUE(SameBits(37.25f, fit.coefficients()[0]));
    EXPECT_TRUE(SameBits(0.0f, fit.coefficients()[1]));
    EXPECT_TRUE(SameBits(0.0f, fit.coefficients()[2]));
    for (const float t : {-5.0f, 0.0f, 1.0f, 30.0f}) {
      // Bit equality is possible because c1 and c2 are zero: both fused steps then add an exact
      // zero, for negative t as well.
      EXPECT_TRUE(SameBits(37.25f, fit.Evaluate(t)));
    }
    // The three pseudo-observations at t = 0, -1 and -2.
    const float rows[3][3] = {{weight, 0.0f, 0.0f},
                              {weight, -weight, weight},
                              {weight, -2.0f * weight, 4.0f * weight}};
    // Multiplying by 1, -2 and 4 is exact, and a positive weight times zero gives positive zero,
    // so the rows can be compared by bits.
    for (int r = 0; r < 3; ++r) {
      for (int col = 0; col < 3; ++col) {
        EXPECT_TRUE(SameBits(rows[r][col], fit.factor()(r, col)));
      }
      EXPECT_TRUE(SameBits(weight * 37.25f, fit.rhs()[r]));
    }
  }
}

TEST(CoordinateFitTest, ConstantObservationsKeepTheValue) {
  CoordinateFit fit;
  fit.Reset(12.5f, 2.0f);
  for (const float weight : {1.5f, 3.0f, 0.75f, 6.0f, 2.0f}) {
    // Every right-hand side is 12.5 times the first element of its row, so (12.5, 0, 0) solves the
    // system exactly whatever the weights and decay; the tolerances cover rounding only.
    fit.AddSample(12.5f, weight, 0.8660254f);
    EXPECT_NEAR(fit.coefficients()[0], 12.5f, 2e-5f);
    EXPECT_NEAR(fit.coefficients()[1], 0.0f, 2e-5f);
    EXPECT_NEAR(fit.coefficients()[2], 0.0f, 2e-5f);
  }
}

TEST(CoordinateFitTest, CopyFromSharesTheArrays) {
  CoordinateFit original;
  original.Reset(3.0f, 1.0f);
  CoordinateFit copy;
  copy.CopyFrom(original);
  EXPECT_EQ(copy.coefficients().data(), original.coefficients().data());
  EXPECT_EQ(copy.rhs().data(), original.rhs().data());
  EXPECT_EQ(copy.factor().data(), original.factor().data());
  // Written through the copy and read back through the other fit: the new values appear in both
  // because the arrays are the same.
  copy.AddSample(5.0f, 2.0f, 0.5f);
  EXPECT_TRUE(SameBits(copy.coefficients()[0], original.coefficients()[0]));
  EXPECT_TRUE(SameBits(copy.factor()(1, 1), original.factor()(1, 1)));
}

TEST(LogScaleTest, FourStepsPerOctave) {
  // 1.1892071 is the fourth root of 2 and gives 1, a single step; 0.03125 is 2^-5 and gives -20.
  for (const float scale : {1.0f, 2.0f, 0.5f, 1.1892071f, 3.7f, 0.03125f}) {
    SCOPED_TRACE(scale);
    const float expected = static_cast<float>(
        static_cast<double>(std::log(scale) * 4.0f) * 1.4426950408889634);
    // The first check repeats the same steps and so pins where rounding happens; the second goes
    // through log2 and checks the meaning independently.
    EXPECT_TRUE(SameBits(expected, LogScale(scale)));
    EXPECT_NEAR(LogScale(scale), 4.0 * std::log2(double{scale}), 2e-6);
  }
  EXPECT_TRUE(SameBits(0.0f, LogScale(1.0f)));
}

// A model started at x = 10, y = 20, s = 1 (and orientation 0.1 to 0.4)
// with weight w.
MotionModel StartedModel(bool orientation, float weight) {
  MotionModel model;
  model.Reset(orientation, 10.0f, 20.0f, 1.0f, 0.1f, 0.2f, 0.3f, 0.4f, weight);
  return model;
}

TEST(MotionModelTest, ResetConfidenceIsTwiceTheCubedWeight) {
  for (const float weight : {1.0f, 2.0f, 7.3f}) {
    SCOPED_TRACE(weight);
    const MotionModel model = StartedModel(false, weight);
    // The rows (1, 0, 0), (1, -1, 1), (1, -2, 4) have determinant -2, and the weight scales all
    // three. The fits are alike, so their mean is 2 w^3: 16 for weight 2 and about 778.03 for 7.3,
    // on either side of the 750 checked below.
    const double cube = double{weight} * weight * weight;
    for (int k = MotionModel::kX; k <= MotionModel::kScale; ++k) {
      EXPECT_NEAR(FactorDeterminant(model.fit(k)), -2.0 * cube, 1e-6 * cube);
    }
    EXPECT_NEAR(model.track_confidence(), 2.0 * cube, 2e-6 * cube);
    EXPECT_TRUE(SameBits(weight, model.latest_weight()));
  }
  // 7.3 is what a face needs to be trusted at once.
  EXPECT_GE(StartedModel(false, 7.3f).track_confidence(), 750.0f);
  EXPECT_LT(StartedModel(false, 2.0f).track_confidence(), 750.0f);
}

TEST(MotionModelTest, CoastMovesOnlyTheConstantTerm) {
  MotionModel model = StartedModel(false, 2.0f);
  // Two differing observations make c1 and c2 nonzero; straight after Reset a coast would leave c0
  // where it was and the test would show nothing.
  model.AddObservation(false, 12.0f, 19.0f, 1.5f, 0, 0, 0, 0, 3.0f, 0.8660254f,
                       0.8660254f, 0.8660254f);
  model.AddObservation(false, 15.0f, 17.5f, 1.75f, 0, 0, 0, 0, 2.5f, 0.8660254f,
                       0.8660254f, 0.8660254f);
  // Different decays per group, so that one applied to the wrong fit is noticed.
  const float position_decay = 0.5f;
  const float scale_decay = 0.9f;
  struct Before {
    float c[3];
    float rhs[3];
    double det;
    float at_one;
    float decay;
  } before[3];
  // Copied out as plain numbers before the coast, which overwrites the arrays in place.
  for (int k = 0; k < 3; ++k) {
    const CoordinateFit& fit = model.fit(k);
    for (int i = 0; i < 3; ++i) {
      before[k].c[i] = fit.coefficients()[i];
      before[k].rhs[i] = fit.rhs()[i];
    }
    before[k].det = FactorDeterminant(fit);
    before[k].at_one = fit.Evaluate(1.0f);
    before[k].decay = k == MotionModel::kScale ? scale_decay : position_decay;
  }
  const float latest = model.latest_weight();
  model.Coast(false, position_decay, scale_decay, 0.25f, 1.0f);
  double expected_confidence = 0.0;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const CoordinateFit& fit = model.fit(k);
    EXPECT_TRUE(SameBits(before[k].at_one, fit.coefficients()[0]));
    EXPECT_TRUE(SameBits(before[k].c[1], fit.coefficients()[1]));
    EXPECT_TRUE(SameBits(before[k].c[2], fit.coefficients()[2]));
    for (int i = 0; i < 3; ++i) {
      // One single-precision product on each side, so the bits must agree. The determinant below
      // goes through more roundings and gets a tolerance.
      EXPECT_TRUE(SameBits(before[k].rhs[i] * before[k].decay, fit.rhs()[i]));
    }
    // Shifting the rows leaves a determinant unchanged, and fading scales each of the three rows,
    // so the decay enters cubed.
    const double cube =
        double{before[k].decay} * before[k].decay * before[k].decay;
    EXPECT_NEAR(FactorDeterminant(fit), before[k].det * cube,
                1e-5 * std::fabs(before[k].det * cube));
    expected_confidence += std::fabs(before[k].det * cube) / 3.0;
  }
  EXPECT_NEAR(model.track_confidence(), expected_confidence,
              1e-5 * expected_confidence);
  EXPECT_TRUE(SameBits(latest, model.latest_weight()));
}

// Coasting once from a Reset with a different decay per group makes every
// group's determinant known: the orientation fits count together as one
// quarter.
TEST(MotionModelTest, OrientationFitsCountAsOneGroup) {
  const float weight = 2.0f;
  const double start = 2.0 * weight * weight * weight;
  // The cubes of the decays 0.5, 0.9 and 0.7 passed to Coast, the factors by which each group's
  // determinant shrinks from its start of 16.
  const double position = 0.125, scale = 0.729, orientation = 0.343;
  for (const bool with_orientation : {false, true}) {
    SCOPED_TRACE(with_orientation);
    MotionModel model = StartedModel(with_orientation, weight);
    model.Coast(with_orientation, 0.5f, 0.9f, 0.7f, 1.0f);
    // With orientation this is (0.343 + 0.25 + 0.729) * 0.25 * 16 = 5.288, without it 0.979 / 3 *
    // 16, about 5.221. Counting all seven fits equally would give about 5.374, well outside the
    // tolerance.
    const double expected =
        with_orientation
            ? (4.0 * orientation * 0.25 + 2.0 * position + scale) * 0.25 * start
            : (2.0 * position + scale) / 3.0 * start;
    EXPECT_NEAR(model.track_confidence(), expected, 1e-5 * expected);
  }
}

// Every value the four orientation fits hold.
std::vector<float> OrientationFits(const MotionModel& model) {
  // Fifteen numbers per fit, sixty in all, copied by value so that later updates of the model
  // cannot reach them. The model must have been reset with orientation, or the arrays are still
  // unset.
  std::vector<float> values;
  for (int k = MotionModel::kOrientation1; k < MotionModel::kFitCount; ++k) {
    const CoordinateFit& fit = model.fit(k);
    for (int i = 0; i < 3; ++i) values.push_back(fit.coefficients()[i]);
    for (int i = 0; i < 3; ++i) values.push_back(fit.rhs()[i]);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) values.push_back(fit.factor()(r, c));
    }
  }
  return values;
}

// Without the flag the orientation fits are left exactly as they were and
// take no part in the confidence.
TEST(MotionModelTest, OrientationFitsUntouchedWithoutTheFlag) {
  MotionModel with = StartedModel(true, 3.0f);
  MotionModel without = StartedModel(false, 3.0f);
  const std::vector<float> kept = OrientationFits(with);
  for (MotionModel* model : {&with, &without}) {
    // The orientation values of 9 lie far from the 0.1 to 0.4 stored at the start, so using them
    // despite the flag would change the snapshot.
    model->AddObservation(false, 11.0f, 21.0f, 1.25f, 9.0f, 9.0f, 9.0f, 9.0f,
                          2.0f, 0.8660254f, 0.8660254f, 0.5f);
    model->Coast(false, 0.8660254f, 0.8660254f, 0.5f, 1.0f);
    model->UpdateTrackConfidence(false);
  }
  EXPECT_TRUE(SameBits(kept, OrientationFits(with)));
  // One model holds orientation fits and the other never set them, yet the confidences agree, so
  // the flag of the call decides and not what is stored.
  EXPECT_TRUE(SameBits(without.track_confidence(), with.track_confidence()));
  for (int k = MotionModel::kX; k <= MotionModel::kScale; ++k) {
    EXPECT_TRUE(SameBits(without.fit(k).factor(), with.fit(k).factor()));
  }
}

TEST(MotionModelTest, CopyFromSharesTheFits) {
  MotionModel original = StartedModel(true, 2.0f);
  MotionModel copy;
  copy.CopyFrom(original);
  EXPECT_TRUE(SameBits(original.track_confidence(), copy.track_confidence()));
  EXPECT_TRUE(SameBits(original.latest_weight(), copy.latest_weight()));
  for (int k = 0; k < MotionModel::kFitCount; ++k) {
    EXPECT_EQ(copy.fit(k).coefficients().data(),
              original.fit(k).coefficients().data());
    EXPECT_EQ(copy.fit(k).factor().data(), original.fit(k).factor().data());
  }
  // Coasting through the copy changes the shared factors, which the other model then shows too.
  copy.Coast(false, 0.5f, 0.5f, 0.5f, 1.0f);
  EXPECT_TRUE(SameBits(copy.fit(0).factor(), original.fit(0).factor()));
}

// A fixed track's model after starting, three extensions, a coast and one
// more extension, held to the bits this model gives on x86-64: the same test
// on 64-bit ARM shows that no platform fuses or reorders an operation.
TEST(MotionModelTest, FixedTrackGivesTheSameBitsEverywhere) {
  // The decays feed the expected bits, so a change to these defaults changes the table below even
  // when the model's code stays the same.
  const TrackingParameters::Motion motion =
      TrackingParameters::MotionDefaults(0);
  MotionModel model;
  model.Reset(false, 100.5f, 60.25f, LogScale(1.7f), 0, 0, 0, 0, 2.3f);
  const float observations[][4] = {{103.0f, 61.5f, 1.75f, 3.1f},
                                   {105.25f, 62.0f, 1.8f, 1.9f},
                                   {108.5f, 64.75f, 1.7f, 4.4f}};
  for (const auto& o : observations) {
    model.AddObservation(false, o[0], o[1], LogScale(o[2]), 0, 0, 0, 0, o[3],
                         motion.position_decay, motion.scale_decay,
                         motion.orientation_decay);
  }
  // Placed between samples so that the last solve starts from rows shifted and faded by Advance as
  // well as by AddSample.
  model.Coast(false, motion.position_decay, motion.scale_decay,
              motion.orientation_decay, 1.0f);
  model.AddObservation(false, 113.0f, 66.0f, LogScale(1.65f), 0, 0, 0, 0, 2.7f,
                       motion.position_decay, motion.scale_decay,
                       motion.orientation_decay);
  std::vector<float> actual;
  for (int k = MotionModel::kX; k <= MotionModel::kScale; ++k) {
    for (int i = 0; i < 3; ++i)
      actual.push_back(model.fit(k).coefficients()[i]);
    // The order of the pushes has to match the table: four numbers per fit, then the confidence,
    // thirteen in all.
    actual.push_back(model.fit(k).Evaluate(1.0f));
  }
  actual.push_back(model.track_confidence());
  // c0, c1, c2 and the prediction at t = 1 of x, y and s, then the track
  // confidence.
  const uint32_t expected_bits[] = {
      0x42E29DB0u, 0x403D7F80u, 0x3E0FB4C3u, 0x42E8D186u, 0x428494B8u,
      0x3F8B837Eu, 0x3C7D9283u, 0x4286CAB3u, 0x4038490Du, 0xBE1521E0u,
      0xBC92014Au, 0x402DD2ECu, 0x446575BBu};
  std::vector<float> expected;
  for (const uint32_t bits : expected_bits) {
    float value;
    // Copies the bit pattern; assigning the integer to the float would convert its numeric value
    // instead.
    std::memcpy(&value, &bits, sizeof(value));
    expected.push_back(value);
  }
  EXPECT_TRUE(SameBits(expected, actual));
}

}  // namespace
}  // namespace velmorra
