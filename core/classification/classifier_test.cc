/*
 * Checks the classifier against expectations computed separately in the tests. Model descriptions
 * are laid out and read back by ReadModel, so most tests run on models that passed the reader.
 * Some tests send a whole image through Classify; others call RectifyFace, Score or a calibration
 * directly, so that a failure points to one step. ScoreByHand and BilinearShift are the plain
 * reference versions of scoring and warping. The death tests instead alter copies of a valid model
 * through its setters, to get past the reader's conditions.
 */
#include "core/classification/classifier.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/detection/models/model_categories.pb.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/image_transformation/wavelets/wavelets.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/classification_model_writer.h"
#include "testing/detection_model_writer.h"

namespace velmorra {
namespace {

using velmorra::testing::BalancedTreeSpec;
using velmorra::testing::ClassificationModelDescription;
using velmorra::testing::ClassifierFeature;
using velmorra::testing::ClassifierFeatureSpec;
using velmorra::testing::ClassifierModel;
using velmorra::testing::FeatureDescription;
using velmorra::testing::GridLocations;
using velmorra::testing::MessageRect;
using velmorra::testing::OneLeafFeature;
using velmorra::testing::PackLocation;

constexpr char kGroup[] = "frontal_face_classifiers.4";
constexpr char kName[] = "is_smiling-y0.5-wmd";
// The job that ModelNameToJob gives for the models read here, and the key under which the tests
// look for the stored score. It has to change together with the name.
constexpr int32_t kJob = 2;

ClassificationModel ReadModel(const ClassificationModelDescription& d) {
  ClassificationModel model;
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failed read
  // the test goes on with whatever the model holds.
  EXPECT_EQ(velmorra::testing::ReadLaidClassificationModel(d, kGroup, kName,
                                                           &model),
            kNoError);
  return model;
}

// A 96 x 96 face image of smooth values in 0..250 with some texture.
Matrix<float> FaceMatrix(float brightness = 250.0f) {
  Matrix<float> m(Rect{0, 0, 96, 96});
  for (int32_t r = 0; r < 96; ++r) {
    for (int32_t c = 0; c < 96; ++c) {
      // The two waves swing by 0.25 each around 0.5, so the factor stays within 0 to 1 and no
      // pixel exceeds `brightness`. Their periods differ by row and column, so a shifted or
      // transposed read gives other values.
      const float wave = 0.5f + 0.25f * std::sin(0.37f * c) +
                         0.25f * std::cos(0.23f * r + 0.11f * c);
      m(r, c) = brightness * wave;
    }
  }
  return m;
}

DetectedObject Landmark(int32_t category, float x, float y, float scale) {
  DetectedObject landmark;
  landmark.category = category;
  landmark.x = x;
  landmark.y = y;
  landmark.scale_factor = scale;
  return landmark;
}

// Eyes at (40, 44) and (56, 48), scale 1: centre (48, 46), size 1.
Object FrontalFace() {
  Object object;
  // One pixel off the eyes' centre in each direction, so the rectification test can tell which of
  // the two centres was used.
  object.detection.x = 47.0f;
  object.detection.y = 45.0f;
  object.detection.scale_factor = 1.0f;
  // A decoy: it comes first in the list, far from the eyes and with a large scale. Choosing
  // landmarks by position in the list instead of by category would move both the centre and the
  // size.
  object.landmarks_by_yaw_sector[kFrontalYawSector].PushBack(
      Landmark(proto::NOSE_BASE, 10.0f, 10.0f, 9.0f));
  object.landmarks_by_yaw_sector[kFrontalYawSector].PushBack(
      Landmark(proto::LEFT_EYE, 40.0f, 44.0f, 1.0f));
  object.landmarks_by_yaw_sector[kFrontalYawSector].PushBack(
      Landmark(proto::RIGHT_EYE, 56.0f, 48.0f, 1.0f));
  return object;
}

// The score as the classifier defines it, computed here from a landed
// transform of `face` and the plain evaluator.
float ScoreByHand(const ClassificationModel& model, const Matrix<float>& face,
                  float* gain_out = nullptr) {
  WaveletTransform transform;
  transform.Compute(face, model.wavelet_filter(), wavelets::CRITICAL_SAMPLING,
                    model.num_wavelet_levels());
  const Rect& mask = model.correction_mask();
  const int32_t bottom = mask.y + mask.height - 1;
  // The brightness regions written out again, so that a wrong entry in the classifier's lookup
  // shows up as a different score. A mask with y = 0 and height 20 ends at row 19; y = 10 and
  // height 28 end at 37; other masks get the full 40 x 40.
  int32_t shift = 0, rows = 40, columns = 40;
  if (bottom == 19) rows = 20, columns = 32;
  if (bottom == 37) shift = 10, rows = 28, columns = 36;
  float m = 64.0f;
  const Rect& w = model.classification_window();
  for (int32_t r = w.y + shift; r < w.y + shift + rows; ++r) {
    for (int32_t c = w.x; c < w.x + columns; ++c) {
      if (face(r, c) > m) m = face(r, c);
    }
  }
  const float g = 255.0f / m;
  // The gain is handed out only on request, for the test that compares it with a fixed number.
  if (gain_out != nullptr) *gain_out = g;
  float score = 0.0f;
  for (uint64_t f = 0; f < model.features().size(); ++f) {
    const RawDetectionFeature& feature = model.features()[f];
    const uint64_t n = feature.local_indices.size();
    std::vector<float> v(n);
    const PackedWaveletLocation a = feature.wavelet_origin;
    for (uint64_t j = 0; j < n; ++j) {
      const PackedWaveletLocation i = feature.local_index(j);
      // Spelled out instead of shifted, to stay independent of the classifier. It covers level
      // gaps of 0, 1 and 2 only; a wider gap would need another case.
      const int32_t k = a.level() == i.level() ? 1
                        : a.level() - i.level() == 1 ? 2
                                                     : 4;
      // The product and the sum below keep the classifier's order of operations, because the tests
      // compare scores with EXPECT_EQ and a different order may round differently.
      v[j] = g *
             transform.subband(i.level() - 1, i.subband())(
                 i.y() + k * a.y(), i.x() + k * a.x()) *
             feature.magnitude_weight(j);
    }
    // One evaluator for each size of tree, where the classifier picks a separate function for 10,
    // 20 or 35 variables. The comparison therefore covers that choice too.
    const uint8_t leaf = EvaluateIntegerTreeReference(
        feature.integer_tree_parameters, v.data(), static_cast<int32_t>(n));
    score = (feature.byte_to_float_offset + score) +
            static_cast<float>(leaf) * feature.byte_to_float_scale_factor;
  }
  return score;
}

// Magnitude thresholds over codes [lo, hi) under label `label`: the leaf
// is the largest magnitude's code itself.
velmorra::testing::TreeSpec Ladder(uint32_t label, uint32_t lo, uint32_t hi) {
  // Halves the range until one code is left: [0, 256) splits at 128, then at 64 and 192, and
  // reaches its 256 leaves after eight thresholds. `lo` must be below `hi`, since an empty range
  // would never reach this return.
  if (hi - lo == 1) return velmorra::testing::LeafSpec(label, lo);
  const uint32_t mid = (lo + hi) / 2;
  return velmorra::testing::MagnitudeSpec(label, mid, Ladder(label, lo, mid),
                                          Ladder(label, mid, hi));
}

// Variable 0 outweighs the others, so the walk ranks it first and the leaf
// is its magnitude code: the score follows v[0] closely.
FeatureDescription TreeFeature(int32_t n, uint32_t anchor,
                               std::vector<uint32_t> locations) {
  ClassifierFeatureSpec spec;
  spec.anchor = anchor;
  spec.locations = std::move(locations);
  // Against 1000 the other multipliers are tiny: with n = 20 the largest is 0.19.
  spec.multipliers.push_back(1000.0f);
  for (int32_t j = 1; j < n; ++j) spec.multipliers.push_back(0.01f * j);
  // The two ladders differ only in their label, 0 or n, so a given code ends in the same leaf
  // value on either side.
  spec.tree = velmorra::testing::OrdinalSpec(
      0, 255,
      {Ladder(0, 0, 256), Ladder(static_cast<uint32_t>(n), 0, 256)});
  // Both numbers are exact in binary, so a leaf's contribution carries no rounding of its own:
  // code 255 gives 0.25 + 255 * 0.0625 = 16.1875.
  spec.leaf_offset = 0.25f;
  spec.leaf_step = 0.0625f;
  FeatureDescription feature = ClassifierFeature(spec);
  feature.method10.inverse_intervals =
      velmorra::testing::FloatArray(std::vector<float>(n, 0.003f));
  return feature;
}

TEST(ClassifierTest, OneLeafTreesSumOffsetAndCodeTimesStep) {
  // A tree of one leaf returns its code whatever the pixels are, which leaves only the summation
  // under test. The sizes 10, 20 and 35 take each evaluator once.
  const ClassificationModel model = ReadModel(ClassifierModel(
      "x", {OneLeafFeature(10, 3, -1.0f, 0.25f),
            OneLeafFeature(20, 5, 0.5f, 0.125f),
            OneLeafFeature(35, 200, 1e8f, -0.5f)}));
  const Classifier classifier(model);
  Object object = FrontalFace();
  ASSERT_EQ(classifier.Classify(Image::CreateGrayFromMatrix(FaceMatrix()),
                                false, &object),
            kNoError);
  float expected = 0.0f;
  expected = (-1.0f + expected) + 3.0f * 0.25f;
  expected = (0.5f + expected) + 5.0f * 0.125f;
  // The first two features bring the sum to 0.875. Floats near 1e8 lie 8 apart, so that part is
  // lost when the offset is added, and the total becomes 99999904. The expectation is built step
  // by step in float to lose it in the same place.
  expected = (1e8f + expected) + 200.0f * -0.5f;
  EXPECT_EQ(object.classification_scores.at(kJob), expected);
}

TEST(ClassifierTest, NoFeaturesScoreZeroAndItsCalibration) {
  const ClassificationModel model = ReadModel(ClassifierModel("x", {}));
  const Classifier classifier(model);
  const SharedPtr<Image> image = Image::CreateGrayFromMatrix(FaceMatrix());
  // With no features the sum stays 0, but the face still counts as scored: the stored value is 0
  // and not the unscored one.
  Object raw = FrontalFace();
  ASSERT_EQ(classifier.Classify(image, false, &raw), kNoError);
  EXPECT_EQ(raw.classification_scores.at(kJob), 0.0f);
  Object calibrated = FrontalFace();
  ASSERT_EQ(classifier.Classify(image, true, &calibrated), kNoError);
  // bin (0 - -2) / 1 + 0.5 = 2.5 -> 2: probabilities 0.3 and 0.2.
  const float d = 0.01f * 4.0f + 1.0f;
  // The shared divisor 1.04 cancels on paper and is kept so that the rounding matches. The result
  // is 0.31 / 0.52, about 0.596.
  const float l1 = (0.01f + 0.3f) / d;
  const float l2 = (0.01f + 0.2f) / d;
  EXPECT_EQ(calibrated.classification_scores.at(kJob),
            0.5f * l1 / (0.5f * l1 + 0.5f * l2));
}

TEST(ClassifierTest, AMissingWeightedLandmarkKeepsTheDefault) {
  const ClassificationModel model =
      ReadModel(ClassifierModel("x", {OneLeafFeature(10, 3, -1.0f, 0.25f)}));
  const Classifier classifier(model);
  const SharedPtr<Image> image = Image::CreateGrayFromMatrix(FaceMatrix());
  for (bool want_probability : {true, false}) {
    Object object;
    // Only the left eye is present, so the search for the right one fails after the left has
    // already been summed.
    object.landmarks_by_yaw_sector[kFrontalYawSector].PushBack(
        Landmark(proto::LEFT_EYE, 40.0f, 44.0f, 1.0f));
    // A leftover score from an earlier run. It has to be replaced even though the face cannot be
    // scored.
    object.classification_scores[kJob] = 7.0f;
    ASSERT_EQ(classifier.Classify(image, want_probability, &object), kNoError);
    EXPECT_EQ(object.classification_scores.at(kJob),
              want_probability ? -1.0f : -3.4028235e38f);
    ArrayList<Matrix<float>> rectified;
    // A missing landmark is not an error: the status is kNoError and the empty list is the only
    // sign of it.
    ASSERT_EQ(classifier.RectifyFace(image, object, &rectified), kNoError);
    EXPECT_TRUE(rectified.empty());
  }
}

// At angle 0 and size input_to_reference_scale the face is shifted, not
// scaled: element (r, c) is the bilinear sample at centre + (c, r) - the
// window centre + offset.
Matrix<float> BilinearShift(const Matrix<float>& source, const Rect& window,
                            float cx, float cy, float ox, float oy) {
  Matrix<float> out(window);
  // The window's middle, as the classifier computes it. For x = -3 and width 40 this is 16.5.
  const float ax = (2.0f * window.x + window.width - 1) / 2.0f;
  const float ay = (2.0f * window.y + window.height - 1) / 2.0f;
  for (int32_t r = window.y; r < window.y + window.height; ++r) {
    for (int32_t c = window.x; c < window.x + window.width; ++c) {
      // With cx = 48 and ox = 0.5, column -3 reads x = 48 + (-3 + 0.5 - 16.5) = 29. With cy = 46,
      // oy = -1.25 and ay = 21.5, row 2 reads y = 25.25, so a quarter of the value comes from the
      // row below. Each sample needs its right and lower neighbours inside `source`; nothing here
      // checks that.
      const double x = cx + (c + ox - ax);
      const double y = cy + (r + oy - ay);
      const int32_t x0 = static_cast<int32_t>(std::floor(x));
      const int32_t y0 = static_cast<int32_t>(std::floor(y));
      const double fx = x - x0, fy = y - y0;
      out(r, c) = static_cast<float>(
          (1 - fy) * ((1 - fx) * source(y0, x0) + fx * source(y0, x0 + 1)) +
          fy * ((1 - fx) * source(y0 + 1, x0) + fx * source(y0 + 1, x0 + 1)));
    }
  }
  return out;
}

void ExpectNear(const Matrix<float>& actual, const Matrix<float>& expected) {
  // The geometry is compared first, so that the loop below indexes both matrices within their
  // bounds. A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(actual.col_first(), expected.col_first());
  ASSERT_EQ(actual.row_first(), expected.row_first());
  ASSERT_EQ(actual.width(), expected.width());
  ASSERT_EQ(actual.height(), expected.height());
  for (int32_t r = expected.row_first(); r <= expected.row_last(); ++r) {
    for (int32_t c = expected.col_first(); c <= expected.col_last(); ++c) {
      ASSERT_NEAR(actual(r, c), expected(r, c), 2e-3f) << r << ", " << c;
    }
  }
}

TEST(ClassifierTest, RectifyFaceCentresAndSizesAsTheModelSays) {
  const Matrix<float> face = FaceMatrix();
  const SharedPtr<Image> image = Image::CreateGrayFromMatrix(face);
  struct Case {
    const char* what;
    bool no_weights;
    bool use_object_scale;
    float detection_scale;
    float multiplier;
    float eye_scale;
    float cx, cy;  // expected centre
  };
  // Each case makes the size 1 only through the rule it names.
  const Case cases[] = {
      {"landmark centre and size", false, false, 3.0f, 1.0f, 1.0f, 48.0f,
       46.0f},
      {"no weights: detection centre", true, false, 0.5f, 2.0f, 3.0f, 47.0f,
       45.0f},
      {"object scale factor", false, true, 0.25f, 4.0f, 2.0f, 48.0f, 46.0f},
  };
  // How each case reaches size 1: the first takes the eyes' scale 1 and ignores the detection's 3;
  // the second has no weights and uses 2 * 0.5; the third keeps the eyes' centre but takes 4 *
  // 0.25 from the detection. A wrong choice of rule gives a size other than 1 and a visibly scaled
  // patch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClassificationModelDescription d = ClassifierModel("x", {});
    if (c.no_weights) {
      // Weights and categories are read by the same index, so they are cleared together.
      d.meta_data.clear_landmark_weights();
      d.meta_data.clear_landmark_categories();
    }
    d.meta_data.set_use_object_scale_factor(c.use_object_scale);
    d.meta_data.set_object_scale_factor_multiplier(c.multiplier);
    // Different offsets for x and y, one of them negative, expose swapped axes or a wrong sign.
    // The window set below starts at column -3 for a similar reason: the patch must keep the
    // window's own coordinates.
    d.meta_data.mutable_positional_offset()->set_x_float(0.5f);
    d.meta_data.mutable_positional_offset()->set_y_float(-1.25f);
    *d.meta_data.mutable_pre_transform_classification_window() =
        MessageRect(-3, 2, 40, 40);
    *d.meta_data.mutable_classification_window() = MessageRect(-3, 2, 40, 40);
    *d.meta_data.mutable_stages(0)->mutable_correction_mask() =
        MessageRect(0, 0, 40, 40);
    const Classifier classifier(ReadModel(d));
    Object object = FrontalFace();
    object.detection.scale_factor = c.detection_scale;
    for (DetectedObject& landmark :
         object.landmarks_by_yaw_sector[kFrontalYawSector]) {
      landmark.scale_factor = c.eye_scale;
    }
    ArrayList<Matrix<float>> rectified;
    ASSERT_EQ(classifier.RectifyFace(image, object, &rectified), kNoError);
    ASSERT_EQ(rectified.size(), 1);
    ExpectNear(rectified[0], BilinearShift(face, Rect{-3, 2, 40, 40}, c.cx,
                                           c.cy, 0.5f, -1.25f));
  }
}

TEST(ClassifierTest, FeaturesReadSubbandsAtEachStep) {
  struct Case {
    const char* what;
    int32_t levels;
    uint32_t anchor;
    uint32_t level;
  };
  const Case cases[] = {
      {"k = 1", 2, PackLocation(0, 3, 2, 2), 2},
      {"k = 2", 2, PackLocation(0, 4, 3, 2), 1},
      {"k = 4", 3, PackLocation(0, 2, 1, 3), 1},
  };
  // The last argument of PackLocation is the level: an anchor at level 3 over locations at level 1
  // gives k = 4, and needs three wavelet levels.
  const Matrix<float> face = FaceMatrix();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> locations;
    // The first and third arguments repeat every 4 steps and the second every 5, so the 20
    // locations are all different.
    for (int32_t j = 0; j < 20; ++j) {
      locations.push_back(PackLocation(j % 4, 1 + (j * 3) % 5, 1 + j % 4,
                                       c.level));
    }
    ClassificationModelDescription d =
        ClassifierModel("x", {TreeFeature(20, c.anchor, locations)});
    d.meta_data.mutable_stages(0)->set_num_wavelet_levels(c.levels);
    *d.meta_data.mutable_pre_transform_classification_window() =
        MessageRect(0, 0, 48, 48);
    const ClassificationModel model = ReadModel(d);
    const Classifier classifier(model);
    ArrayList<Matrix<float>> rectified;
    Matrix<float> window(Rect{0, 0, 48, 48});
    for (int32_t r = 0; r < 48; ++r) {
      for (int32_t col = 0; col < 48; ++col) window(r, col) = face(r, col);
    }
    rectified.PushBack(window);
    float score = 0.0f;
    // Score is called on a plain copy of the pixels, without the warp and its interpolation, so
    // the result can be compared exactly.
    ASSERT_EQ(classifier.Score(rectified, &score), kNoError);
    EXPECT_EQ(score, ScoreByHand(model, window));
  }
}

TEST(ClassifierTest, BrightnessRegionsSetTheGain) {
  struct Case {
    const char* what;
    Rect mask;
    float brightness;
    bool with_nan;
    float gain;  // 0: as computed by hand
  };
  const Case cases[] = {
      {"20 x 32", Rect{0, 0, 40, 20}, 250.0f, false, 0.0f},
      {"28 x 36 ten rows lower", Rect{0, 10, 40, 28}, 250.0f, false, 0.0f},
      {"40 x 40", Rect{0, 0, 40, 40}, 250.0f, false, 0.0f},
      {"dark", Rect{0, 0, 40, 40}, 60.0f, false, 255.0f / 64.0f},
      {"NaN ignored", Rect{0, 0, 40, 40}, 250.0f, true, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClassificationModelDescription d = ClassifierModel(
        "x", {TreeFeature(20, PackLocation(0, 0, 0, 1), GridLocations(20, 1)),
              OneLeafFeature(10, 3, -1.0f, 0.25f)});
    *d.meta_data.mutable_pre_transform_classification_window() =
        MessageRect(0, 0, 48, 52);
    *d.meta_data.mutable_stages(0)->mutable_correction_mask() = MessageRect(
        c.mask.x, c.mask.y, c.mask.width, c.mask.height);
    const ClassificationModel model = ReadModel(d);
    Matrix<float> window(Rect{0, 0, 48, 52});
    const Matrix<float> face = FaceMatrix(c.brightness);
    for (int32_t r = 0; r < 52; ++r) {
      for (int32_t col = 0; col < 48; ++col) window(r, col) = face(r, col);
    }
    // Bright spots outside the regions (and above the shifted one) must not
    // count.
    window(45, 45) = 1000.0f;
    // Only the shifted region starts at row 10. In the other cases row 5 is inside the region, and
    // the spot would rightly count.
    if (c.mask.y == 10) window(5, 5) = 900.0f;
    if (c.with_nan) window(15, 20) = std::numeric_limits<float>::quiet_NaN();
    ArrayList<Matrix<float>> rectified;
    rectified.PushBack(window);
    float gain = 0.0f;
    const float expected = ScoreByHand(model, window, &gain);
    // The dark face peaks at 60 or less, so the floor of 64 sets the gain.
    if (c.gain != 0.0f) {
      EXPECT_EQ(gain, c.gain);
    }
    // A gain of 0.255 would mean that the reference loop itself had taken in the 1000 spot.
    EXPECT_GT(gain, 255.0f / 1000.0f);
    float score = 0.0f;
    ASSERT_EQ(Classifier(model).Score(rectified, &score), kNoError);
    EXPECT_EQ(score, expected);
  }
}

TEST(ClassifierTest, HistogramBins) {
  ClassificationModelDescription d = ClassifierModel("x", {});
  const ClassificationModel model = ReadModel(d);
  const Classifier classifier(model);
  const float a = 0.01f;
  const float dd = a * 4.0f + 1.0f;
  // One class's samples rise from 0.1 to 0.4 while the other's fall, so each bin has a probability
  // of its own, about 0.21, 0.40, 0.60 and 0.79, and a wrong bin cannot pass unnoticed.
  auto probability_of_bin = [&](int bin) {
    const float l1 = (a + 0.1f * static_cast<float>(bin + 1)) / dd;
    const float l2 = (a + 0.1f * static_cast<float>(4 - bin)) / dd;
    return 0.5f * l1 / (0.5f * l1 + 0.5f * l2);
  };
  struct Case {
    const char* what;
    float score;
    int bin;
  };
  // Bin i's centre is -2 + i; half an increment below bin 1's centre is -1.5.
  const Case cases[] = {
      {"far below", -1e30f, 0},
      {"far above", 1e30f, 3},
      {"half an increment below bin 1's centre", -1.5f, 1},
      {"just below that", -1.5001f, 0},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), 0},
  };
  // The score -1.5 gives (-1.5 + 2) / 1 + 0.5 = 1, the first position of bin 1; -1.5001 falls just
  // short of 1 and is truncated to 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    float p = 0.0f;
    ASSERT_TRUE(classifier.HistogramProbability(c.score, &p));
    EXPECT_EQ(p, probability_of_bin(c.bin));
  }
  d.meta_data.mutable_probability_density_function()->clear_samples();
  const Classifier empty(ReadModel(d));
  // A marker value: without samples the function must return false and leave its output alone.
  float p = 5.0f;
  EXPECT_FALSE(empty.HistogramProbability(0.0f, &p));
  EXPECT_EQ(p, 5.0f);
  Object object = FrontalFace();
  ASSERT_EQ(empty.Classify(Image::CreateGrayFromMatrix(FaceMatrix()), true,
                           &object),
            kNoError);
  EXPECT_EQ(object.classification_scores.at(kJob), -1.0f);
  // A zero increment puts every score in a clamped bin.
  d = ClassifierModel("x", {});
  d.meta_data.mutable_probability_density_function()->set_increment(0.0f);
  const Classifier flat(ReadModel(d));
  // Dividing by the zero increment gives minus infinity for -3, NaN for -2, which equals the
  // minimum, and plus infinity for 5. These end in bins 0, 0 and 3.
  for (float s : {-3.0f, -2.0f, 5.0f}) {
    ASSERT_TRUE(flat.HistogramProbability(s, &p));
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }
}

TEST(ClassifierTest, ParametricCalibration) {
  ClassificationModelDescription d = ClassifierModel("x", {});
  d.meta_data.set_use_linear_region_normalization(true);
  d.meta_data.set_linear_region_min(-1.0f);
  d.meta_data.set_linear_region_max(3.0f);
  d.meta_data.set_slope1(0.1f);
  d.meta_data.set_intercept1(0.5f);
  d.meta_data.set_slope2(-0.1f);
  d.meta_data.set_intercept2(0.5f);
  d.meta_data.set_class1_prior(0.4f);
  const Classifier classifier(ReadModel(d));
  auto P = [](float t) {
    const float f1 = 0.1f * t + 0.5f;
    const float f2 = -0.1f * t + 0.5f;
    return 0.4f * f1 / (0.4f * f1 + 0.6f * f2);
  };
  // At -1 the lines give 0.4 and 0.6, so p_lo is 0.16 / 0.52, about 0.31; at 3 they give 0.8 and
  // 0.2, so p_hi is 0.32 / 0.44, about 0.73.
  const float p_lo = P(-1.0f), p_hi = P(3.0f);
  EXPECT_EQ(classifier.ScoreToProbabilityParametric(-1.0f), p_lo);
  // 3 is no longer in the linear branch; the upper tail has to return the same value there.
  EXPECT_EQ(classifier.ScoreToProbabilityParametric(3.0f), p_hi);
  EXPECT_EQ(classifier.ScoreToProbabilityParametric(1.0f), P(1.0f));
  for (float x : {-1.5f, -4.0f, -100.0f}) {
    const float v = classifier.ScoreToProbabilityParametric(x);
    EXPECT_GT(v, 0.0f);
    EXPECT_LT(v, p_lo);
  }
  for (float x : {3.5f, 6.0f}) {
    const float v = classifier.ScoreToProbabilityParametric(x);
    EXPECT_GT(v, p_hi);
    EXPECT_LT(v, 1.0f);
  }
  // NaN is unequal to itself, so a false comparison of two identical calls shows that the result
  // is NaN.
  EXPECT_EQ(classifier.ScoreToProbabilityParametric(
                std::numeric_limits<float>::quiet_NaN()) ==
                classifier.ScoreToProbabilityParametric(
                    std::numeric_limits<float>::quiet_NaN()),
            false);
  Object object = FrontalFace();
  ASSERT_EQ(classifier.Classify(Image::CreateGrayFromMatrix(FaceMatrix()),
                                true, &object),
            kNoError);
  // The model has no features, so the raw score is 0. Both lines give 0.5 there and the result is
  // about the prior, 0.4.
  EXPECT_EQ(object.classification_scores.at(kJob),
            classifier.ScoreToProbabilityParametric(0.0f));
}

// Models built in code without Read reach the fatal paths of Score.
TEST(ClassifierDeathTest, ScoreEndsTheProcessOnModelsBuiltByHand) {
  const ClassificationModel valid = ReadModel(
      ClassifierModel("x", {OneLeafFeature(10, 3, -1.0f, 0.25f)}));
  Matrix<float> window(Rect{0, 0, 40, 40});
  for (int32_t r = 0; r < 40; ++r) {
    for (int32_t c = 0; c < 40; ++c) window(r, c) = 100.0f;
  }
  ArrayList<Matrix<float>> one;
  one.PushBack(window);
  float score = 0.0f;
  {
    ArrayList<Matrix<float>> two;
    two.PushBack(window);
    two.PushBack(window);
    // EXPECT_EXIT runs the statement in a child process, so the test itself survives and goes on
    // to the next case.
    EXPECT_EXIT(Classifier(valid).Score(two, &score),
                ::testing::ExitedWithCode(1),
                "Check failed: rectified_image\\.size\\(\\)==1 2==1");
  }
  {
    // A copy, so that the setter leaves `valid` intact for the cases that follow.
    ClassificationModel model = valid;
    model.set_correction_method(0);
    EXPECT_EXIT(Classifier(model).Score(one, &score),
                ::testing::ExitedWithCode(1),
                "Check failed: static_cast<int>\\(model_\\.correction_method"
                "\\(\\)\\)==static_cast<int>\\(lighting_correction::"
                "GLOBAL_CORRECTION_2\\) 0==1");
  }
  {
    ClassificationModel model = valid;
    // The last row is 0 + 30 - 1 = 29, for which there is no brightness region.
    model.set_correction_mask(Rect{0, 0, 40, 30});
    EXPECT_EXIT(Classifier(model).Score(one, &score),
                ::testing::ExitedWithCode(1), ": bottom is 29");
  }
  auto with_feature = [&](int32_t method, int32_t n) {
    RawDetectionFeature feature = valid.features()[0];
    feature.quantization_method_ = method;
    // New arrays of length n replace the copied feature's own, and all n entries point to one low
    // position that exists in the small window's subbands.
    SharedArray<PackedWaveletLocation> indices(static_cast<uint64_t>(n));
    SharedArray<float> weights(static_cast<uint64_t>(n));
    for (int32_t j = 0; j < n; ++j) {
      indices[j].bits = PackLocation(0, 1, 1, 1);
      weights[j] = 1.0f;
    }
    feature.local_indices = indices;
    feature.magnitude_weights = weights;
    SharedArray<RawDetectionFeature> features(1);
    features[0] = feature;
    ClassificationModel model = valid;
    model.set_features(features);
    return model;
  };
  // The length check runs before the buffer is filled, so 36 variables stop there. The next two
  // cases pass it: one fails on the method after its values have been read, the other has a valid
  // method and fails on 11 variables in the switch.
  EXPECT_EXIT(Classifier(with_feature(10, 36)).Score(one, &score),
              ::testing::ExitedWithCode(1),
              "Check failed: feature\\.local_indices\\(\\)\\.size\\(\\)<="
              "kMaxNumVariables 36<=35");
  EXPECT_EXIT(Classifier(with_feature(6, 10)).Score(one, &score),
              ::testing::ExitedWithCode(1),
              "Check failed: static_cast<int>\\(feature\\.quantization_method"
              "\\(\\)\\)==static_cast<int>\\(quantization::kIntegerTree7\\) "
              "6==10");
  EXPECT_EXIT(Classifier(with_feature(10, 11)).Score(one, &score),
              ::testing::ExitedWithCode(1), "num_variables: 11");
}

}  // namespace
}  // namespace velmorra
