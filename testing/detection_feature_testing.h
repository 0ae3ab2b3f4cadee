// Hand-built inputs for the tests of the detection features: level
// transforms whose subbands a test sets, packed locations, array views of
// a test's own vectors (as a model file's mapping would hold them) and
// candidate lists with their lighting factors. Test-only.
#ifndef TESTING_DETECTION_FEATURE_TESTING_H_
#define TESTING_DETECTION_FEATURE_TESTING_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/detection/candidate_list.h"
#include "core/detection/models/detection_feature.h"
#include "core/detection/models/quantizer_parameters.h"
#include "core/detection/models/raw_detection_feature.h"
#include "core/image_transformation/lighting_correction/lighting_correction.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "testing/detection_model_writer.h"

namespace velmorra {
namespace testing {

// A level transform whose subbands the test sets.
class TestTransform : public WaveletTransform {
 public:
  explicit TestTransform(int32_t sampling = 1) { sampling_ = sampling; }
  // Subband (level 1..3, band) over `rect`, every sample `value`.
  Matrix<float>& Set(int32_t level, int32_t band, const Rect& rect,
                     float value = 0.0f) {
    Matrix<float>& m = levels_[level - 1].subbands[band];
    m.Allocate(rect);
    for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
      for (int32_t c = m.col_first(); c <= m.col_last(); ++c) m(r, c) = value;
    }
    return m;
  }
  Matrix<float>& At(int32_t level, int32_t band) {
    return levels_[level - 1].subbands[band];
  }
};

inline PackedWaveletLocation Location(uint32_t subband, uint32_t x, uint32_t y,
                                      uint32_t level) {
  PackedWaveletLocation location;
  location.bits = PackLocation(subband, x, y, level);
  return location;
}

// Views without holder of the test's vectors, which must outlive them.
inline SharedArray<float> View(const std::vector<float>& values) {
  return SharedArray<float>(const_cast<float*>(values.data()), values.size(),
                            SharedPtr<void>());
}

inline FloatArrayList ViewList(const std::vector<std::vector<float>>& arrays) {
  FloatArrayList list(arrays.size());
  for (size_t i = 0; i < arrays.size(); ++i) list[i] = View(arrays[i]);
  return list;
}

inline std::vector<float> Ascending(int32_t count, float first, float step) {
  std::vector<float> values;
  for (int32_t i = 0; i < count; ++i) values.push_back(first + step * i);
  return values;
}

// The inputs of the response-map shape tests: one (subband 1 at level 2,
// twelve thresholds) or three (levels 1 and 2, four thresholds each).
inline void SetShapeTestInputs(
    int32_t n, std::vector<PackedWaveletLocation>* locations,
    std::vector<std::vector<float>>* thresholds) {
  if (n == 1) {
    *locations = {Location(1, 3, 2, 2)};
    *thresholds = {Ascending(12, -2.75f, 0.5f)};
  } else {
    *locations = {Location(0, 1, 2, 1), Location(3, 2, 0, 2),
                  Location(2, 0, 1, 2)};
    *thresholds = {Ascending(4, -1.5f, 1.0f), Ascending(4, -1.0f, 0.75f),
                   {-2.0f, -0.5f, 0.5f, 2.0f}};
  }
}

// Their subbands: every band of levels 1 and 2 over 24 x 30 (level 1)
// drawn from `value`, every eleventh anti-diagonal exactly at `tie` (a
// threshold), and one NaN.
inline void FillShapeTestTransform(
    float tie, std::mt19937* random,
    std::uniform_real_distribution<float>* value, TestTransform* transform) {
  for (int32_t level = 1; level <= 2; ++level) {
    for (int32_t band = 0; band < 4; ++band) {
      Matrix<float>& m =
          transform->Set(level, band, Rect{0, 0, 24 / level, 30 / level});
      for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
        for (int32_t c = m.col_first(); c <= m.col_last(); ++c) {
          m(r, c) = (r + c) % 11 == 0 ? tie : (*value)(*random);
        }
      }
    }
  }
  transform->At(2, 3)(4, 4) = std::numeric_limits<float>::quiet_NaN();
}

// Candidates at (x, y) of `xy`, all at `resolution` with `score`.
inline CandidateList Candidates(
    const std::vector<std::pair<int32_t, int32_t>>& xy, int32_t resolution,
    float score = 0.0f) {
  SharedArray<Candidate> candidates(xy.size());
  for (size_t i = 0; i < xy.size(); ++i) {
    candidates[i] = Candidate{xy[i].first, xy[i].second, score, resolution,
                              0.0f};
  }
  return CandidateList(candidates, resolution);
}

inline std::vector<LightingScales> Lights(size_t count, float first = 1.0f,
                                          float second = 1.0f) {
  return std::vector<LightingScales>(count, LightingScales{first, second});
}

// The code of code cell (y, x) of a first-stage feature by the definition:
// each input's sample (the nearest one outside its subband) binned by the
// index of the first of its thresholds it is below (`thresholds` holds one
// array for one input, one per input for three), 1 + b0 + 5 b1 + 25 b2.
inline int32_t NaiveCellCode(const DetectionFeature& feature,
                             const WaveletTransform& transform,
                             const std::vector<std::vector<float>>& thresholds,
                             int32_t y, int32_t x) {
  const int32_t n = static_cast<int32_t>(feature.local_indices().size());
  int32_t code = 1;
  int32_t radix = 1;
  for (int32_t k = 0; k < n; ++k) {
    const PackedLocalIndex& index = feature.local_indices()[k];
    const Matrix<float>& m =
        transform.subband(index.level() - 1, index.subband());
    const int64_t row = std::clamp<int64_t>(
        index.row_offset() + int64_t{index.step()} * y, m.row_first(),
        m.row_last());
    const int64_t column = std::clamp<int64_t>(
        index.column_offset() + int64_t{index.step()} * x, m.col_first(),
        m.col_last());
    const float sample = m(static_cast<int32_t>(row),
                           static_cast<int32_t>(column));
    const std::vector<float>& t = thresholds[n == 1 ? 0 : k];
    int32_t bin = static_cast<int32_t>(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
      if (sample < t[i]) {
        bin = static_cast<int32_t>(i);
        break;
      }
    }
    code += radix * bin;
    radix *= 5;
  }
  return code;
}

// The ranked tree code of projected values `y` by the definition: indices
// ordered by std::stable_sort on the bit patterns of |y_j|, largest first;
// category j, or j + n below 0; magnitude |y_j|; then the tree's walk.
inline uint16_t StableSortedTreeCode(const std::vector<float>& y,
                                     const FloatIntegerTreeNode* tree) {
  const int32_t n = static_cast<int32_t>(y.size());
  auto bits = [&](int32_t j) {
    const float magnitude = std::fabs(y[j]);
    uint32_t b;
    std::memcpy(&b, &magnitude, sizeof(b));
    return b;
  };
  std::vector<int32_t> order(n);
  for (int32_t j = 0; j < n; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return bits(a) > bits(b); });
  std::vector<uint8_t> categories(n);
  std::vector<float> magnitudes(n);
  for (int32_t r = 0; r < n; ++r) {
    const int32_t j = order[r];
    categories[r] = static_cast<uint8_t>(y[j] < 0.0f ? j + n : j);
    magnitudes[r] = std::fabs(y[j]);
  }
  return EvaluateFloatIntegerTree(categories.data(), magnitudes.data(), tree);
}

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_DETECTION_FEATURE_TESTING_H_
