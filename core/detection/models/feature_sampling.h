// Where the inputs of a detection feature read their samples, shared by the
// byte and float features, whose evaluations differ only in what they do
// with the codes: the code map of the first-stage response map, and the
// inputs of the candidate evaluation.
//
// Both classes follow one rule at the edges: a sample outside its subband
// is the nearest one (row and column clamped apart), and a subband without
// samples scores nothing at the level (-infinity), so that no window or
// candidate of the model passes there. An empty range is left alone.
//
// Internal to the feature classes; everything here is read-only or local to
// one call, so any thread may use it.
#ifndef CORE_DETECTION_MODELS_FEATURE_SAMPLING_H_
#define CORE_DETECTION_MODELS_FEATURE_SAMPLING_H_

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/detection/candidate_list.h"
#include "core/detection/models/detection_feature.h"
#include "core/general/io/unaligned_load.h"
#include "core/general/logging.h"
#include "core/image_transformation/lighting_correction/lighting_correction.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/types/matrix.h"

namespace velmorra {
namespace feature_sampling {

constexpr float kNothingHere = -std::numeric_limits<float>::infinity();

inline int64_t FloorDivide(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

inline int64_t CeilDivide(int64_t a, int64_t b) { return -FloorDivide(-a, b); }

inline int64_t Clamp(int64_t value, int64_t low, int64_t high) {
  return std::min(std::max(value, low), high);
}

// The positions p (inclusive) for which offset + step p lies in
// [first, last]; step >= 1.
inline void InRange(int64_t offset, int64_t step, int64_t first, int64_t last,
                    int64_t* p_first, int64_t* p_last) {
  // The direct rule's step of 1, which nearly every input has, spares the
  // 64-bit divisions; the results are the same.
  if (step == 1) {
    *p_first = first - offset;
    *p_last = last - offset;
    return;
  }
  *p_first = CeilDivide(first - offset, step);
  *p_last = FloorDivide(last - offset, step);
}

// The threshold list of a method-0 or method-1 quantizer.
const FloatArrayList& ThresholdList(const Quantizer& quantizer);

// The first `count` floats of `array`, which holds them.
inline void CopyFloats(const SharedArray<float>& array, int32_t count,
                       float* out) {
  for (int32_t i = 0; i < count; ++i) out[i] = LoadUnaligned(array.data(), i);
}

// The first `count` floats of array `i` of `list`; a list or array too
// short is a feature built by hand (files are refused when read): fatal.
inline void CopyListFloats(const FloatArrayList& list, uint64_t i,
                           int32_t count, float* out) {
  CHECK_LT(i, list.size());
  CHECK_GE(list[i].size(), static_cast<uint64_t>(count));
  CopyFloats(list[i], count, out);
}

// The index of the first of `count` thresholds that `value` is below;
// `count` when none (NaN).
inline int32_t FirstBelow(float value, const float* thresholds,
                          int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    if (value < thresholds[k]) return k;
  }
  return count;
}

// How many of `count` thresholds lie at or below `value` (NaN: none).
inline int32_t CountAtOrBelow(float value, const float* thresholds,
                              int32_t count) {
  int32_t bins = 0;
  for (int32_t k = 0; k < count; ++k) bins += thresholds[k] <= value ? 1 : 0;
  return bins;
}

// Entries of codes 1 onward of a cell that covers 1 .. `codes`.
template <typename Entry>
const Entry* EntriesFromCodeOne(const LogLikelihoodTableCell<Entry>& cell,
                                int32_t codes) {
  CHECK(cell.covers(1) && cell.covers(codes));
  return cell.data + (1 - int64_t{cell.entry_first});
}

// --- response map ----------------------------------------------------------

// The codes of one response-map call: code cell (Y, X) of the union of the
// windows, Y and X counted from the map's first row and column, holds the
// code index (code - 1) of that cell, quantised once from its inputs' raw
// samples (one input against twelve thresholds: 0..12; three against four
// each: 0..124). Rows are kCodeRowPadding bytes longer than the cells and
// hold 0 there.
class ResponseMapCodes {
 public:
  using QuantizeOne = void (*)(const float* samples, int32_t count,
                               const float* thresholds, uint8_t* codes);
  using QuantizeThree = void (*)(const float* first, const float* second,
                                 const float* third, int32_t count,
                                 const float* thresholds, uint8_t* codes);

  // Quantises the code cells of `feature`'s windows at the positions of
  // `response_map`'s ranges. False when there is nothing more to do: an
  // empty range (nothing written), or a subband without samples (every
  // position set to -infinity). Fatal for a feature the map cannot score
  // (the model reader refuses such files): a method other than 0 and 1,
  // other than 1 or 3 inputs, a step below 1, a grid outside 4..8 x 5..10
  // at (0, 0), a threshold array too short. `extra_floats` more floats are
  // taken in the same allocation, for the caller (extra()).
  bool Compute(const DetectionFeature& feature, QuantizeOne quantize_one,
               QuantizeThree quantize_three,
               const WaveletTransform& level_transform,
               Matrix<float>* response_map, int64_t extra_floats = 0);

  const uint8_t* codes() const { return code_map_; }
  int64_t code_stride() const { return code_stride_; }
  int32_t position_columns() const { return position_columns_; }
  int32_t position_rows() const { return position_rows_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // 13 or 125: the codes every cell of the grid must hold.
  int32_t code_count() const { return code_count_; }
  int32_t inputs() const { return inputs_; }
  // The response of position (0, 0) and the map's row stride.
  float* out() const { return out_; }
  int64_t out_stride() const { return out_stride_; }
  float* extra() const { return extra_; }

 private:
  std::unique_ptr<float[]> scratch_;
  uint8_t* code_map_ = nullptr;
  int64_t code_stride_ = 0;
  int32_t position_columns_ = 0;
  int32_t position_rows_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t code_count_ = 0;
  int32_t inputs_ = 0;
  float* out_ = nullptr;
  int64_t out_stride_ = 0;
  float* extra_ = nullptr;
};

// --- candidate evaluation ---------------------------------------------------

// One input of a candidate evaluation, fetched once per call.
struct InputSource {
  const Matrix<float>* subband;
  int64_t row_offset;
  int64_t column_offset;
  int64_t step;  // 1 for the direct rule
  float weight;
};

// The candidate positions at which every input reads inside its subband.
struct InsideBox {
  int64_t x_first = std::numeric_limits<int64_t>::min();
  int64_t x_last = std::numeric_limits<int64_t>::max();
  int64_t y_first = std::numeric_limits<int64_t>::min();
  int64_t y_last = std::numeric_limits<int64_t>::max();

  void Keep(const InputSource& input) {
    const Matrix<float>& m = *input.subband;
    int64_t first;
    int64_t last;
    InRange(input.column_offset, input.step, m.col_first(), m.col_last(),
            &first, &last);
    x_first = std::max(x_first, first);
    x_last = std::min(x_last, last);
    InRange(input.row_offset, input.step, m.row_first(), m.row_last(), &first,
            &last);
    y_first = std::max(y_first, first);
    y_last = std::min(y_last, last);
  }
  bool Holds(int64_t x, int64_t y) const {
    return x >= x_first && x <= x_last && y >= y_first && y <= y_last;
  }
};

// The sample of `input` for the candidate at (x, y); outside its subband
// the nearest one, row and column clamped apart.
inline float Sample(const InputSource& input, bool inside, int64_t x,
                    int64_t y) {
  const Matrix<float>& m = *input.subband;
  int64_t row = input.row_offset + input.step * y;
  int64_t column = input.column_offset + input.step * x;
  if (!inside) {
    row = Clamp(row, m.row_first(), m.row_last());
    column = Clamp(column, m.col_first(), m.col_last());
  }
  return m(static_cast<int32_t>(row), static_cast<int32_t>(column));
}

// x_k = (weight_k light) S_k.
template <int N>
inline void GatherInputs(const InputSource* inputs, const InsideBox& box,
                         int64_t x, int64_t y, float light, float* values) {
  const bool inside = box.Holds(x, y);
  for (int k = 0; k < N; ++k) {
    values[k] = (inputs[k].weight * light) * Sample(inputs[k], inside, x, y);
  }
}

// x_k = S_k: the raw samples.
template <int N>
inline void GatherSamples(const InputSource* inputs, const InsideBox& box,
                          int64_t x, int64_t y, float* values) {
  const bool inside = box.Holds(x, y);
  for (int k = 0; k < N; ++k) values[k] = Sample(inputs[k], inside, x, y);
}

// The inputs of one call and the candidates they serve.
struct CandidateInputs {
  InputSource inputs[20];
  int32_t count = 0;
  InsideBox box;
  // Whether some input's subband has no samples: nothing passes.
  bool nothing = false;
  bool second_half = false;
  const LightingScales* lighting_factors = nullptr;
  Candidate* candidates = nullptr;
  int64_t candidate_count = 0;

  float Light(int64_t i) const {
    return second_half ? lighting_factors[i].second_half
                       : lighting_factors[i].first_half;
  }
};

// Fills `frame` for the first `count` (at most 20) local indices of
// `feature`, each with the direct rule (steps 1) unless `steps` gives one
// per input, and the candidates of `candidates`.
void PrepareCandidateInputs(const DetectionFeature& feature, int32_t count,
                            const int64_t* steps,
                            const LightingScales* lighting_factors,
                            const WaveletTransform& level_transform,
                            CandidateList* candidates,
                            CandidateInputs* frame);

// The steps 2^(resolution - wavelets::SubsamplingShift(sampling, level_k))
// of the first `count` local indices of `feature` (the stepped rule of the
// three-input codes). Fatal for a sampling outside 1 to 3 (the wavelets'
// line) and for a negative exponent (model files with one are refused when
// read).
void SteppedRuleSteps(const DetectionFeature& feature, int32_t count,
                      int32_t sampling, int32_t resolution, int64_t* steps);

// Sets every candidate's score to -infinity: a subband without samples.
inline void ScoreNothing(const CandidateInputs& frame) {
  for (int64_t i = 0; i < frame.candidate_count; ++i) {
    frame.candidates[i].score = kNothingHere;
  }
}

}  // namespace feature_sampling
}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_FEATURE_SAMPLING_H_
