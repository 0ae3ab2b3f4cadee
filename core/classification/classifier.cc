/*
 * Turns one face of an image into a number stored in the face's Object. Classify drives the steps:
 * it writes the unscored value first, has RectifyFace cut out a patch, hands that patch to Score
 * and, for a probability, passes the raw sum through one of two calibrations. An early return
 * therefore leaves the unscored value in place, and a missing landmark or an empty histogram ends
 * that way with kNoError. The methods work on locals and the model alone, so nothing carries over
 * between calls.
 */
#include "core/classification/classifier.h"

#include <cmath>
#include <cstdint>

#include "core/classification/models/classification_model_manager.h"
#include "core/detection/models/detection_feature.h"
#include "core/general/logging.h"
#include "core/image_transformation/filter/filter.h"
#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/image_transformation/wavelets/wavelets.h"
#include "core/quantization/integer_tree_common/integer_tree.h"

namespace velmorra {
namespace {

// The largest tree size Score can evaluate and the length of its stack buffer; a larger case in
// the switch there needs this raised too.
constexpr uint64_t kMaxNumVariables = 35;
// A floor under the measured maximum: it caps the gain at 255 / 64, about 3.98, and keeps a black
// face from dividing by zero.
constexpr float kLeastBrightness = 64.0f;

namespace lighting_correction {
// Score's CHECK prints the source text of its operands and the death tests match it, so this
// qualified spelling is part of the expected message.
constexpr int32_t GLOBAL_CORRECTION_2 = proto::GLOBAL_CORRECTION_2;
}  // namespace lighting_correction
namespace quantization {
constexpr int32_t kIntegerTree7 = velmorra::kIntegerTree7;
}  // namespace quantization

// The record as the scoring loop reads it.
struct FeatureView {
  const RawDetectionFeature& raw;
  const SharedArray<PackedWaveletLocation>& local_indices() const {
    return raw.local_indices;
  }
  int32_t quantization_method() const { return raw.quantization_method(); }
};

}  // namespace

Status Classifier::Classify(const SharedPtr<Image>& image,
                            bool want_probability, Object* object) const {
  const int32_t job = ClassificationModelManager::ModelNameToJob(model_.name());
  object->classification_scores[job] =
      want_probability ? kUnscoredProbability : kUnscoredScore;
  ArrayList<Matrix<float>> rectified;
  Status status = RectifyFace(image, *object, &rectified);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  if (rectified.empty()) return kNoError;
  float s = 0.0f;
  status = Score(rectified, &s);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  if (want_probability) {
    if (model_.use_linear_region_normalization()) {
      s = ScoreToProbabilityParametric(s);
    } else if (!HistogramProbability(s, &s)) {
      // No histogram to read: the face keeps the unscored value.
      return kNoError;
    }
  }
  object->classification_scores[job] = s;
  return kNoError;
}

Status Classifier::RectifyFace(const SharedPtr<Image>& image,
                               const Object& object,
                               ArrayList<Matrix<float>>* rectified) const {
  const ArrayList<DetectedObject>& landmarks =
      object.landmarks_by_yaw_sector[kFrontalYawSector];
  const std::vector<float>& weights = model_.landmark_weights();
  float total_weight = 0.0f;
  float centre_x = 0.0f;
  float centre_y = 0.0f;
  float size_sum = 0.0f;
  for (size_t i = 0; i < weights.size(); ++i) {
    const float w = weights[i];
    // Written this way round, the test skips a NaN weight along with zero and negative ones.
    if (!(w > 0.0f)) continue;
    const int32_t category = model_.landmark_categories()[i];
    const DetectedObject* found = nullptr;
    for (const DetectedObject& landmark : landmarks) {
      if (landmark.category == category) {
        found = &landmark;
        break;
      }
    }
    if (found == nullptr) return kNoError;
    total_weight += w;
    centre_x += w * found->x;
    centre_y += w * found->y;
    size_sum += w * found->scale_factor;
  }
  CHECK_GE(total_weight, 0.0f);
  const DetectedObject& detection = object.detection;
  FloatPoint centre{detection.x, detection.y};
  float size =
      model_.object_scale_factor_multiplier() * detection.scale_factor;
  // Weighted landmarks replace the detection's centre, but its size only if the model does not ask
  // for the object's scale. Equal weights on (40, 44) and (56, 48) give (48, 46).
  if (total_weight != 0.0f) {
    centre = FloatPoint{centre_x / total_weight, centre_y / total_weight};
    if (!model_.use_object_scale_factor()) size = size_sum / total_weight;
  }
  const float s = size / model_.input_to_reference_scale();
  const float zoom = 1.0f / s;

  const FloatPlanes planes = image->GetFloatPlanes(Image::GRAY);
  const LowPassFilterPair filters(proto::kVariance0_50, proto::kVariance0_25);
  const Rect& window = model_.pre_transform_classification_window();
  // The middle of the window in pixel indices: x = -3 and width 40 cover columns -3 to 36, so (-6
  // + 40 - 1) / 2 = 16.5. The 64-bit step keeps the doubling from overflowing.
  const FloatPoint destination{
      static_cast<float>(2 * int64_t{window.x} + window.width - 1) / 2.0f,
      static_cast<float>(2 * int64_t{window.y} + window.height - 1) / 2.0f};
  for (const Matrix<float>& plane : planes) {
    Matrix<float> patch(window);
    filters.ExtractRotatedScaledPatchFloat(
        plane, centre, FloatPoint{zoom, zoom}, destination,
        model_.positional_offset(), &patch, -detection.roll());
    rectified->PushBack(patch);
  }
  return kNoError;
}

Status Classifier::Score(const ArrayList<Matrix<float>>& rectified_image,
                         float* score) const {
  CHECK_EQ(rectified_image.size(), 1);
  const Matrix<float>& face = rectified_image[0];
  WaveletTransform transform;
  transform.Compute(face, model_.wavelet_filter(), wavelets::CRITICAL_SAMPLING,
                    model_.num_wavelet_levels());
  CHECK_EQ(static_cast<int>(model_.correction_method()),
           static_cast<int>(lighting_correction::GLOBAL_CORRECTION_2));

  const Rect& mask = model_.correction_mask();
  const int64_t bottom = int64_t{mask.y} + mask.height - 1;
  const BrightnessRegion* region = BrightnessRegionForMaskBottom(bottom);
  if (region == nullptr) LOG(FATAL) << ": bottom is " << bottom;
  const Rect& window = model_.classification_window();
  float brightest = kLeastBrightness;
  // The region is laid out from the classification window's corner; the mask only selects it, by
  // its last row.
  const int32_t first_row = window.y + region->row_shift;
  for (int32_t r = first_row; r < first_row + region->rows; ++r) {
    const float* row = face.row(r);
    for (int32_t c = window.x; c < window.x + region->columns; ++c) {
      // A NaN compares false and leaves the maximum as it is.
      if (row[c] > brightest) brightest = row[c];
    }
  }
  // The patch itself stays uncorrected: the wavelet transform is linear, so scaling its
  // coefficients below equals transforming a scaled patch.
  const float gain = 255.0f / brightest;

  float sum = 0.0f;
  float values[kMaxNumVariables];
  const SharedArray<RawDetectionFeature>& features = model_.features();
  for (uint64_t f = 0; f < features.size(); ++f) {
    const FeatureView feature{features[f]};
    CHECK_LE(feature.local_indices().size(), kMaxNumVariables);
    const uint64_t n = feature.local_indices().size();
    const PackedWaveletLocation anchor = feature.raw.wavelet_origin;
    for (uint64_t j = 0; j < n; ++j) {
      const PackedWaveletLocation index = feature.raw.local_index(j);
      // Brings the anchor's coordinates to the location's finer level, a factor of 2 per level. An
      // anchor at level 3 with x = 2 and a location at level 1 with x = 5 give k = 4 and column 5
      // + 8 = 13. The anchor's level must not be the lower one, as a negative shift is undefined.
      const int32_t k = 1 << (anchor.level() - index.level());
      const Matrix<float>& subband =
          transform.subband(index.level() - 1, index.subband());
      const float element =
          subband(index.y() + k * anchor.y(), index.x() + k * anchor.x());
      values[j] = gain * element * feature.raw.magnitude_weight(j);
    }
    CHECK_EQ(static_cast<int>(feature.quantization_method()),
             static_cast<int>(quantization::kIntegerTree7));
    const IntegerTree7Quantizer quantizer(feature.raw.integer_tree_parameters);
    uint8_t leaf = 0;
    switch (n) {
      case 10:
        leaf = EvaluateIntegerTree10(quantizer.parameters(), values);
        break;
      case 20:
        leaf = EvaluateIntegerTree20(quantizer.parameters(), values);
        break;
      case 35:
        leaf = EvaluateIntegerTree35(quantizer.parameters(), values);
        break;
      default:
        LOG(FATAL) << "num_variables: " << n;
    }
    // The offset joins the running sum before the leaf term does; another grouping can round
    // differently.
    sum = (feature.raw.byte_to_float_offset + sum) +
          static_cast<float>(leaf) * feature.raw.byte_to_float_scale_factor;
  }
  *score = sum;
  return kNoError;
}

bool Classifier::HistogramProbability(float score, float* probability) const {
  const proto::ProbabilityDensityFunction& pdf =
      model_.probability_density_function();
  const int32_t n = pdf.samples_size();
  if (n == 0) return false;
  // Clamped in float before the truncation, so that a NaN score or a zero
  // increment reaches no undefined conversion.
  const float position = (score - pdf.min()) / pdf.increment() + 0.5f;
  int32_t bin = 0;
  // Negated so that a NaN goes to bin 0 together with the negative positions.
  if (!(position >= 0.0f)) {
    bin = 0;
  } else if (position >= static_cast<float>(n)) {
    bin = n - 1;
  } else {
    bin = static_cast<int32_t>(position);
  }
  const float a = model_.probability_density_function_prior();
  const float p = model_.class1_prior();
  // Adds a to each of the n bins and renormalizes, so samples that sum to 1 still do. With a above
  // zero, a bin empty in both classes yields the prior p instead of 0 / 0.
  const float d = a * static_cast<float>(n) + 1.0f;
  const float l1 = (a + pdf.samples(bin).probability1()) / d;
  const float l2 = (a + pdf.samples(bin).probability2()) / d;
  *probability = p * l1 / (p * l1 + (1.0f - p) * l2);
  return true;
}

float Classifier::ScoreToProbabilityParametric(float x) const {
  // Between lo and hi two straight lines serve as the class likelihoods in Bayes' rule; outside, a
  // logistic tail takes over. Both tails divide by hi - lo, so hi must exceed lo.
  const float lo = model_.linear_region_min();
  const float hi = model_.linear_region_max();
  const float p = model_.class1_prior();
  auto calibrated = [&](float t) {
    const float f1 = model_.slope1() * t + model_.intercept1();
    const float f2 = model_.slope2() * t + model_.intercept2();
    return p * f1 / (p * f1 + (1.0f - p) * f2);
  };
  if (x < lo) {
    // At the edge e would be 1 and the result calibrated(lo), so the curve has no jump. With lo =
    // -1, hi = 3 and x = -1.5, e = exp(0.25), about 1.28, and the edge value is scaled by 2 /
    // 2.28.
    const float e = std::exp(2.0f * (lo - x) / (hi - lo));
    return 2.0f * calibrated(lo) / (e + 1.0f);
  }
  // A NaN fails both range tests, falls through to the upper tail and comes out as NaN.
  if (x >= lo && x < hi) return calibrated(x);
  const float e = std::exp(2.0f * (x - hi) / (hi - lo));
  return (2.0f * calibrated(hi) - 1.0f + e) / (e + 1.0f);
}

}  // namespace velmorra
