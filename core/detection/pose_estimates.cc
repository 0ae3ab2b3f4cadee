/*
 * Turns detector and classifier scores into pose angles. One path is a ratio of weighted feature
 * sums, used here for yaw: landmark lists are reduced to a feature per yaw sector and handed to
 * the regression, whose bool tells a computed value from the default. The other path expands four
 * classifier scores into a feature vector, sums a fixed table of second-degree terms and writes
 * the pitch into the object. The functions share only constant tables.
 */
#include "core/detection/pose_estimates.h"

#include <cmath>
#include <cstdint>

#include "core/general/logging.h"

namespace velmorra {
namespace {

// One term of the pitch model: weight times the product of two features.
struct PitchTerm {
  int8_t a;
  int8_t b;
  float weight;
};

// Layout: 0 to 3 are the raw scores, 4 to 23 their clipped copies, 24 to 26 arctangents, 27 the
// constant. Copy i of group g sits at 4 + 4g + i, so feature 15 is score 3 in group 2, with bound
// 14.
constexpr int kNumPitchFeatures = 28;
// Feature 27 is the constant 1, so terms with b = 27 are linear.
constexpr int kConstantPitchFeature = 27;
constexpr float kPitchConstant = 0.73493284f;

// In evaluation order: the additions are not associative in floats, so the
// order is part of the model.
constexpr PitchTerm kPitchTerms[] = {
    {0, 27, -0.266346991f},
    {1, 27, -0.00808130205f},
    {2, 27, -0.121120252f},
    {3, 27, -0.326984614f},
    {8, 27, -0.102319069f},
    {10, 27, -0.101668656f},
    {11, 27, -0.161295399f},
    {12, 27, -0.112297207f},
    {13, 27, -0.142111331f},
    {14, 27, -0.023769239f},
    {15, 27, -0.122458331f},
    {16, 27, -0.0485889688f},
    {17, 27, -0.017772682f},
    {18, 27, -0.00436665025f},
    {19, 27, -0.0279343054f},
    {20, 27, -0.0118624009f},
    {0, 0, -0.00593640283f},
    {0, 6, 0.00149053137f},
    {0, 8, -0.0102830259f},
    {0, 9, 0.00202865666f},
    {0, 12, -0.00619298499f},
    {0, 16, -0.000775782624f},
    {0, 18, 0.00169325504f},
    {0, 20, -0.00153459632f},
    {0, 22, 0.000383400824f},
    {1, 1, -0.00219612732f},
    {1, 8, 0.0077133975f},
    {1, 17, -0.000383210514f},
    {2, 10, 0.00312512065f},
    {2, 12, 0.0024166361f},
    {2, 16, 0.00649436843f},
    {2, 18, 0.00616303412f},
    {2, 20, 0.0011093918f},
    {3, 3, 0.0104460791f},
    {3, 11, 0.0177169591f},
    {3, 15, 0.00914024282f},
    {3, 19, 0.000845900388f},
    {3, 23, 0.000387977489f},
    {4, 15, -0.00618771603f},
    {4, 19, -0.00919637457f},
    {5, 11, -0.00125599816f},
    {5, 15, -0.00920823961f},
    {5, 23, -0.00226862123f},
    {6, 8, 0.000498107809f},
    {6, 12, 0.00393307069f},
    {6, 20, 0.000814468018f},
    {7, 12, 0.00626085699f},
    {7, 16, 0.00132390053f},
    {8, 8, -0.000439384661f},
    {8, 11, -7.37149749e-05f},
    {8, 12, -2.41450816e-05f},
    {8, 13, 0.00352149131f},
    {8, 16, -0.00106831163f},
    {8, 19, -0.00507041346f},
    {8, 20, -0.00187428074f},
    {9, 12, 0.0007469923f},
    {9, 19, -0.00110406405f},
    {9, 23, -0.00404174114f},
    {10, 10, 0.000702665362f},
    {10, 15, 0.00513055595f},
    {10, 18, 0.000120536519f},
    {11, 11, 0.000855839171f},
    {11, 13, -0.0029644717f},
    {11, 15, 9.38937883e-05f},
    {11, 17, -1.68015995e-05f},
    {11, 19, 1.64352321e-06f},
    {11, 21, -0.00582032418f},
    {11, 23, 0.000763855525f},
    {12, 12, -0.000292419107f},
    {12, 14, 0.000434416143f},
    {12, 16, -4.88906335e-05f},
    {13, 21, -0.00028835726f},
    {15, 16, -0.00168183062f},
    {15, 17, -0.00209982437f},
    {15, 21, -0.00119051838f},
    {16, 16, -0.00143805309f},
    {17, 17, -0.00283339131f},
    {18, 18, 0.000366543012f},
    {18, 20, 1.56416372e-05f},
    {18, 22, 0.000125658582f},
    {19, 19, 9.72555208e-05f},
    {19, 24, -0.00115096616f},
    {19, 25, -0.000106833941f},
    {19, 26, -0.000533598824f},
    {20, 20, -0.000124390863f},
    {20, 22, 0.000295536738f},
    {21, 21, -0.000182540374f},
    {23, 23, 0.0011450724f},
};
// A row dropped or added while editing the table stops the build; a changed weight or order does
// not.
static_assert(sizeof(kPitchTerms) / sizeof(kPitchTerms[0]) == 88,
              "the pitch model has 88 terms");

// The classification jobs of the four pitch classifiers, in feature order.
constexpr int32_t kPitchJobs[4] = {3, 4, 5, 6};
// The clip bounds of the five groups of clipped copies.
constexpr float kClipBounds[5] = {4.0f, 9.0f, 14.0f, 20.0f, 27.0f};

// Runs before any arithmetic, because the sums index the features directly. An empty list passes.
void CheckIndices(const SharedArray<int32_t>& indices,
                  const FloatArray& features) {
  for (uint64_t k = 0; k < indices.size(); ++k) {
    CHECK(indices[k] >= 0 && indices[k] < features.count());
  }
}

}  // namespace

// Computes n / (d + denominator_constant). Numerator features enter n weighted and d unweighted,
// so if they are nonnegative and stand alone, the result is a weighted mean of their parameters.
// Features 3 and 1 with parameters 10 and -10 and a zero denominator_constant give 20 / 4 = 5.
bool EvaluatePoseRegression(const FloatArray& features,
                            const PoseRegression& regression, float* out) {
  const SharedArray<int32_t>& numerator = regression.numerator_indices;
  const SharedArray<int32_t>& denominator = regression.denominator_indices;
  const SharedArray<int32_t>& constant = regression.constant_indices;
  CheckIndices(numerator, features);
  CheckIndices(denominator, features);
  CheckIndices(constant, features);
  // Parameters hold the numerator weights first, then the denominator weights. Constant terms have
  // none, and surplus parameters are ignored.
  CHECK(regression.parameters.size() >= numerator.size() + denominator.size());
  const uint64_t nn = numerator.size();

  float n = 0.0f;
  for (uint64_t k = 0; k < nn; ++k) {
    n = std::fmaf(features[numerator[k]], regression.parameters[k], n);
  }
  float d = 0.0f;
  for (uint64_t k = 0; k < nn; ++k) d += features[numerator[k]];
  for (uint64_t k = 0; k < denominator.size(); ++k) {
    d = std::fmaf(features[denominator[k]], regression.parameters[nn + k], d);
  }
  for (uint64_t k = 0; k < constant.size(); ++k) d += features[constant[k]];

  // Also catches d equal to -denominator_constant, which would divide by zero below. The default
  // is returned as it is, without clipping to min_value and max_value.
  if (std::fabs(d) <= regression.denominator_constant) {
    *out = regression.default_value;
    return false;
  }
  float v = n / (d + regression.denominator_constant);
  if (regression.max_value < v) v = regression.max_value;
  if (regression.min_value > v) v = regression.min_value;
  *out = v;
  return true;
}

// A sector whose flag is 0 contributes 0 whatever its list holds. The output is written even when
// false is returned; it then holds the regression's default.
bool EstimateLandmarkYaw(const ArrayList<DetectedObject> lists[kNumYawSectors],
                         const PoseModel& pose_model,
                         const uint8_t flags[kNumYawSectors], float* out) {
  FloatArray features(kNumYawSectors);
  for (int32_t s = 0; s < kNumYawSectors; ++s) {
    const ArrayList<DetectedObject>& list = lists[s];
    float feature = 0.0f;
    if (flags[s] != 0) {
      for (const DetectedObject& landmark : list) {
        // Entries of category 0 add nothing but still count in the list size. Two found landmarks
        // of confidence 1 in a list of four give 0.5 in sector 2, but 2 in sector 1.
        if (landmark.category != 0) feature += landmark.confidence;
      }
      // The side sectors' models find fewer landmarks: they count found
      // landmarks, the others the share of their slots found.
      const bool averaged = s == 0 || s == 2 || s == 4;
      if (averaged && !list.empty()) {
        feature /= static_cast<float>(list.size());
      }
    }
    features[s] = feature;
  }
  return EvaluatePoseRegression(features, pose_model.landmark_yaw_regression,
                                out);
}

Status EstimatePitchFromClassifiers(Object* object) {
  // On the stack: the setup and unlock sides hold different locks, so two
  // estimates may run at once.
  float f[kNumPitchFeatures];
  for (int i = 0; i < 4; ++i) {
    const auto found = object->classification_scores.find(kPitchJobs[i]);
    // A missing score becomes -1, not 0, so it still moves the pitch. It lies inside all the clip
    // bounds, so its copies are -1 too.
    f[i] = found == object->classification_scores.end() ? -1.0f
                                                          : found->second;
  }
  for (int g = 0; g < 5; ++g) {
    for (int i = 0; i < 4; ++i) {
      // A score at or beyond the bound becomes 0 instead of stopping at the bound: 10 gives 0 in
      // the first two groups and 10 in the last three.
      f[4 + 4 * g + i] = std::fabs(f[i]) < kClipBounds[g] ? f[i] : 0.0f;
    }
  }
  f[24] = std::atan(9.0f * f[1]);
  f[25] = std::atan(14.0f * f[1]);
  f[26] = std::atan(50.0f * f[0]);
  f[kConstantPitchFeature] = 1.0f;

  float pitch = kPitchConstant;
  for (const PitchTerm& term : kPitchTerms) {
    const float product = f[term.a] * f[term.b];
    // The product is rounded to float before the fused step, which rounds once more. Regrouping
    // the factors or splitting the step can change the last bits of the pitch.
    pitch = std::fmaf(product, term.weight, pitch);
  }
  object->detection.set_pitch(pitch);
  return kNoError;
}

std::string MakeArbitratedFaceName() { return "face-arbitrated"; }

}  // namespace velmorra
