// Hand-built inputs for the tests of the detection features: level
// transforms whose subbands a test sets, packed locations, array views of
// a test's own vectors (as a model file's mapping would hold them) and
// candidate lists with their lighting factors. Test-only.
#ifndef TESTING_DETECTION_FEATURE_TESTING_H_
#define TESTING_DETECTION_FEATURE_TESTING_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "core/detection/candidate_list.h"
#include "core/detection/models/quantizer_parameters.h"
#include "core/detection/models/raw_detection_feature.h"
#include "core/image_transformation/lighting_correction/lighting_correction.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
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

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_DETECTION_FEATURE_TESTING_H_
