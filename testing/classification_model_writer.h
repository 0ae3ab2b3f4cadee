// Classification-model files for tests, fuzz seeds and benchmarks, on the
// detection-model writer (same file form, magic 0x7797b5): the meta data
// through the generated classes and one stage of byte method-10 features
// that carry their leaf offset and step. No gtest (velmorra_writers).
//
// The stock classifier scores a 40 x 40 window at (0, 0) with two wavelet
// levels; every location GridLocations gives lies inside its level's
// subband frame for that window, so the model passes Read.
#ifndef TESTING_CLASSIFICATION_MODEL_WRITER_H_
#define TESTING_CLASSIFICATION_MODEL_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/classification/models/classification_model.h"
#include "core/classification/models/classification_model_meta_data.pb.h"
#include "core/general/status.h"
#include "testing/detection_model_writer.h"
#include "testing/integer_tree_writer.h"

namespace velmorra {
namespace testing {

proto::Rect MessageRect(int32_t x, int32_t y, int32_t width, int32_t height);

// One classifier feature: method 10 over `locations` (packed with
// PackLocation), one multiplier per location, the anchor (wavelet origin)
// and the leaf decoding offset + step x code.
struct ClassifierFeatureSpec {
  uint32_t anchor = 0;  // packed like a location; its level is the anchor level
  std::vector<uint32_t> locations;
  std::vector<float> multipliers;
  TreeSpec tree;
  float leaf_offset = 0.0f;
  float leaf_step = 1.0f;
};
FeatureDescription ClassifierFeature(const ClassifierFeatureSpec& spec);

// `count` distinct locations of `level` (subbands 0 to 3 in turn, columns
// and rows 1 to 8), inside the frames of the stock window with anchor
// offsets 0.
std::vector<uint32_t> GridLocations(int32_t count, uint32_t level);

// A one-leaf feature of `n` inputs at level 1 with anchor (0, 0, level 1).
FeatureDescription OneLeafFeature(int32_t n, uint32_t code, float offset,
                                  float step);

// The stock meta data: window (0, 0, 40, 40) for both windows, correction
// mask (0, 0, 40, 40) (last row 39), GLOBAL_CORRECTION_2, SYMMETRIC_4_4,
// two levels, input_to_reference_scale 1, multiplier 1, landmarks LEFT_EYE
// and RIGHT_EYE weighted 1, a four-bin histogram from -2 by 1, priors 0.01
// and 0.5, byte log-likelihoods.
proto::ClassificationModelMetaData ClassifierMetaData(const std::string& name);

// The stock meta data with one stage holding `features`.
ClassificationModelDescription ClassifierModel(
    const std::string& name, const std::vector<FeatureDescription>& features);

// Lays `description` as the file of `name` in the classification group
// `group` of an in-memory models directory and reads it into `model`:
// Read's status.
Status ReadLaidClassificationModel(
    const ClassificationModelDescription& description,
    const std::string& group, const std::string& name,
    ClassificationModel* model);

// The stock model's file bytes with two one-leaf features (10 and 20
// inputs).
std::string StockClassifierFileBytes(const std::string& name);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_CLASSIFICATION_MODEL_WRITER_H_
