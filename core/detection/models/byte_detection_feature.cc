#include "core/detection/models/byte_detection_feature.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/detection/candidate_list.h"
#include "core/detection/models/byte_response_map_kernels.h"
#include "core/detection/models/stage_features.h"
#include "core/general/io/unaligned_load.h"
#include "core/general/logging.h"
#include "core/image_transformation/wavelets/wavelets.h"
#include "core/quantization/integer_tree_common/integer_tree.h"

namespace velmorra {
namespace {

constexpr float kNothingHere = -std::numeric_limits<float>::infinity();

int64_t FloorDivide(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t CeilDivide(int64_t a, int64_t b) { return -FloorDivide(-a, b); }

int64_t Clamp(int64_t value, int64_t low, int64_t high) {
  return std::min(std::max(value, low), high);
}

// The positions p (inclusive) for which offset + step p lies in
// [first, last]; step >= 1.
void InRange(int64_t offset, int64_t step, int64_t first, int64_t last,
             int64_t* p_first, int64_t* p_last) {
  *p_first = CeilDivide(first - offset, step);
  *p_last = FloorDivide(last - offset, step);
}

const FloatArrayList& ThresholdList(const Quantizer& quantizer) {
  if (quantizer.quantization_method() == kQuantizationMethod0) {
    return static_cast<const Method0Quantizer&>(quantizer).parameters()
        .thresholds;
  }
  return static_cast<const Method1Quantizer&>(quantizer).parameters()
      .thresholds;
}

// The first `count` floats of `array`, which holds them.
void CopyFloats(const SharedArray<float>& array, int32_t count, float* out) {
  for (int32_t i = 0; i < count; ++i) out[i] = LoadUnaligned(array.data(), i);
}

// The first `count` floats of array `i` of `list`; a list or array too
// short is a feature built by hand (files are refused when read): fatal.
void CopyListFloats(const FloatArrayList& list, uint64_t i, int32_t count,
                    float* out) {
  CHECK_LT(i, list.size());
  CHECK_GE(list[i].size(), static_cast<uint64_t>(count));
  CopyFloats(list[i], count, out);
}

// --- candidate evaluation -------------------------------------------------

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

// x_k = (weight_k light) S_k; a sample outside its subband is the nearest
// one, row and column clamped apart.
template <int N>
inline void GatherInputs(const InputSource* inputs, const InsideBox& box,
                         int64_t x, int64_t y, float light, float* values) {
  const bool inside = box.Holds(x, y);
  for (int k = 0; k < N; ++k) {
    const InputSource& input = inputs[k];
    const Matrix<float>& m = *input.subband;
    int64_t row = input.row_offset + input.step * y;
    int64_t column = input.column_offset + input.step * x;
    if (!inside) {
      row = Clamp(row, m.row_first(), m.row_last());
      column = Clamp(column, m.col_first(), m.col_last());
    }
    values[k] = (input.weight * light) *
                m(static_cast<int32_t>(row), static_cast<int32_t>(column));
  }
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

// Sum of a[k] x[k], k ascending, nothing fused.
template <int N>
inline float Dot(const float* a, const float* x) {
  float sum = a[0] * x[0];
  for (int k = 1; k < N; ++k) sum += a[k] * x[k];
  return sum;
}

struct EvaluationFrame {
  const InputSource* inputs;
  InsideBox box;
  bool second_half;
  const LightingScales* lighting_factors;
  Candidate* candidates;
  int64_t count;
  float offset;
  float scale;
};

// score + (offset + scale v) for every candidate, v = value(inputs).
template <int N, typename Value>
void Accumulate(const EvaluationFrame& frame, Value value) {
  float x[N];
  for (int64_t i = 0; i < frame.count; ++i) {
    Candidate& candidate = frame.candidates[i];
    const float light = frame.second_half
                            ? frame.lighting_factors[i].second_half
                            : frame.lighting_factors[i].first_half;
    GatherInputs<N>(frame.inputs, frame.box, candidate.x, candidate.y, light,
                    x);
    const float v = value(x);
    candidate.score = candidate.score + (frame.offset + frame.scale * v);
  }
}

// Entries of codes 1 onward of a cell that covers 1 .. `codes`.
const uint8_t* EntriesFromCodeOne(const ByteLogLikelihoodCell& cell,
                                  int32_t codes) {
  CHECK(cell.covers(1) && cell.covers(codes));
  return cell.data + (1 - int64_t{cell.entry_first});
}

template <int N>
void EvaluateRing(const EvaluationFrame& frame, const FloatArrayList& a,
                  const FloatArrayList& b, const uint8_t* entries) {
  float projections[3][N];
  for (int j = 0; j < 3; ++j) CopyListFloats(b, j, N, projections[j]);
  float t0[6];
  float t1[4];
  float t2[4];
  float ring[3];
  CopyListFloats(a, 0, 6, t0);
  CopyListFloats(a, 1, 4, t1);
  CopyListFloats(a, 2, 4, t2);
  CHECK_GE(a.size(), 3u);
  CopyListFloats(a, a.size() - 1, 3, ring);
  Accumulate<N>(frame, [&](const float* x) {
    const float d0 = Dot<N>(projections[0], x);
    const float d1 = Dot<N>(projections[1], x);
    const float d2 = Dot<N>(projections[2], x);
    float energy = x[0] * x[0];
    for (int k = 1; k < N; ++k) energy += x[k] * x[k];
    energy = ((energy - d0 * d0) - d1 * d1) - d2 * d2;
    const int32_t code = 1 + CountAtOrBelow(d0, t0, 6) +
                         7 * CountAtOrBelow(d1, t1, 4) +
                         35 * CountAtOrBelow(d2, t2, 4) +
                         175 * CountAtOrBelow(energy, ring, 3);
    return static_cast<float>(entries[code - 1]);
  });
}

template <int N>
void EvaluateTree(const EvaluationFrame& frame,
                  const IntegerTreeParameters& block,
                  uint8_t (*evaluate)(const IntegerTreeParameters&,
                                      const float*)) {
  Accumulate<N>(frame, [&](const float* x) {
    return static_cast<float>(evaluate(block, x));
  });
}

}  // namespace

void ByteDetectionFeature::ComputeResponseMap(
    const WaveletTransform& level_transform, Matrix<float>* response_map) const {
  ComputeResponseMapWith(byte_response_map::ByteResponseMapKernelsForThisCpu(),
                         level_transform, response_map);
}

void ByteDetectionFeature::ComputeResponseMapWith(
    const byte_response_map::ByteResponseMapKernels& kernels,
    const WaveletTransform& level_transform, Matrix<float>* response_map) const {
  const int32_t position_columns =
      response_map->col_last() - response_map->col_first() + 1;
  const int32_t position_rows =
      response_map->row_last() - response_map->row_first() + 1;
  if (position_columns <= 0 || position_rows <= 0) return;

  // Model files are checked for all of this when read (FirstStageFault); a
  // feature that fails here was built by hand.
  const int32_t method = quantizer()->quantization_method();
  if (method != kQuantizationMethod0 && method != kQuantizationMethod1) {
    LOG(FATAL) << ": method is " << method;
  }
  const int32_t n = static_cast<int32_t>(local_indices().size());
  if (n != 1 && n != 3) LOG(FATAL) << ": size is " << n;
  const Rect& bounds = llt_bounds();
  const int32_t w = bounds.width;
  const int32_t h = bounds.height;
  CHECK(bounds.x == 0 && bounds.y == 0);
  CHECK(w >= byte_response_map::kMinColumns &&
        w <= byte_response_map::kMaxColumns &&
        h >= byte_response_map::kMinRows && h <= byte_response_map::kMaxRows);
  const int32_t codes = n == 1 ? 13 : 125;

  float thresholds[12];
  const FloatArrayList& list = ThresholdList(*quantizer());
  const int32_t per_array = 12 / n;
  for (int32_t i = 0; i < n; ++i) {
    CopyListFloats(list, i, per_array, thresholds + i * per_array);
  }

  // Inputs, and for each the code columns that read inside its subband.
  const Matrix<float>* subbands[3];
  int64_t row_offsets[3];
  int64_t column_offsets[3];
  int64_t steps[3];
  bool nothing = false;
  for (int32_t k = 0; k < n; ++k) {
    const PackedLocalIndex& index = local_indices()[k];
    CHECK_GE(index.step(), 1);
    subbands[k] = &level_transform.subband(index.level() - 1, index.subband());
    row_offsets[k] = index.row_offset();
    column_offsets[k] = index.column_offset();
    steps[k] = index.step();
    nothing = nothing || subbands[k]->empty();
  }
  float* out_origin = &(*response_map)(response_map->row_first(),
                                       response_map->col_first());
  if (nothing) {
    // A subband without samples scores no window at this level.
    for (int32_t y = 0; y < position_rows; ++y) {
      std::fill(out_origin + y * response_map->stride(),
                out_origin + y * response_map->stride() + position_columns,
                kNothingHere);
    }
    return;
  }

  // The code map covers exactly the union of the windows: code cell (Y, X)
  // for Y from the first row, X from the first column.
  const int64_t code_columns = int64_t{position_columns} + w - 1;
  const int64_t code_rows = int64_t{position_rows} + h - 1;
  const int64_t code_stride = code_columns + byte_response_map::kCodeRowPadding;
  const int64_t code_bytes = code_rows * code_stride;
  // One allocation per call: the code map, then one sample row per input.
  const int64_t floats = (code_bytes + 3) / 4 + 3 * code_columns;
  std::unique_ptr<float[]> scratch(new float[static_cast<size_t>(floats)]);
  uint8_t* code_map = reinterpret_cast<uint8_t*>(scratch.get());
  float* samples = scratch.get() + (code_bytes + 3) / 4;
  std::fill(code_map, code_map + code_bytes, uint8_t{0});

  const int64_t first_x = response_map->col_first();
  const int64_t first_y = response_map->row_first();
  for (int64_t cy = 0; cy < code_rows; ++cy) {
    const int64_t y = first_y + cy;
    for (int32_t k = 0; k < n; ++k) {
      const Matrix<float>& m = *subbands[k];
      const int64_t row =
          Clamp(row_offsets[k] + steps[k] * y, m.row_first(), m.row_last());
      const float* source = m.row(static_cast<int32_t>(row));
      float* row_samples = samples + k * code_columns;
      int64_t inside_first;
      int64_t inside_last;
      InRange(column_offsets[k], steps[k], m.col_first(), m.col_last(),
              &inside_first, &inside_last);
      inside_first = Clamp(inside_first - first_x, 0, code_columns);
      inside_last = Clamp(inside_last - first_x, -1, code_columns - 1);
      // Left of the subband, inside it (read untested), right of it.
      int64_t cx = 0;
      for (; cx < std::min(inside_first, code_columns); ++cx) {
        const int64_t column = column_offsets[k] + steps[k] * (first_x + cx);
        row_samples[cx] =
            source[Clamp(column, m.col_first(), m.col_last())];
      }
      for (; cx <= inside_last; ++cx) {
        row_samples[cx] = source[column_offsets[k] + steps[k] * (first_x + cx)];
      }
      for (; cx < code_columns; ++cx) {
        const int64_t column = column_offsets[k] + steps[k] * (first_x + cx);
        row_samples[cx] =
            source[Clamp(column, m.col_first(), m.col_last())];
      }
    }
    uint8_t* code_row = code_map + cy * code_stride;
    if (n == 1) {
      kernels.quantize_one(samples, static_cast<int32_t>(code_columns),
                           thresholds, code_row);
    } else {
      kernels.quantize_three(samples, samples + code_columns,
                             samples + 2 * code_columns,
                             static_cast<int32_t>(code_columns), thresholds,
                             code_row);
    }
  }

  const uint8_t* entries[byte_response_map::kMaxCells];
  uint8_t tables[byte_response_map::kMaxCells][16] = {};
  const Matrix<ByteLogLikelihoodCell>& grid = table_grid();
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) {
      const ByteLogLikelihoodCell& cell =
          grid(grid.row_first() + r, grid.col_first() + c);
      entries[r * w + c] = EntriesFromCodeOne(cell, codes);
      if (n == 1) {
        std::copy(entries[r * w + c],
                  entries[r * w + c] + byte_response_map::kSmallCodeCount,
                  tables[r * w + c]);
      }
    }
  }
  byte_response_map::WindowSumJob job;
  job.codes = code_map;
  job.code_stride = code_stride;
  job.position_columns = position_columns;
  job.position_rows = position_rows;
  job.entries = entries;
  job.tables = tables;
  job.offset_term = byte_to_float_offset_ * static_cast<float>(w * h);
  job.scale = byte_to_float_scale_factor_;
  job.out = out_origin;
  job.out_stride = response_map->stride();
  const int32_t shape = byte_response_map::ShapeIndex(w, h);
  if (n == 1) {
    kernels.small_code_sums[shape](job);
  } else {
    kernels.large_code_sums[shape](job);
  }
}

void ByteDetectionFeature::EvaluateCandidates(
    int32_t job, const LightingScales* lighting_factors,
    const WaveletTransform& level_transform, CandidateList* candidates) const {
  const int32_t method = quantizer()->quantization_method();
  const int32_t n = static_cast<int32_t>(local_indices().size());
  const bool projection_job = job == 7 || job == 8 || (job >= 12 && job <= 15);
  // Which evaluation, decided before any candidate: the fatal lines are for
  // features built by hand (model files are refused when read).
  enum class Evaluation { kThreeInputs, kRing, kThreshold, kTree };
  Evaluation evaluation = Evaluation::kThreshold;
  if (projection_job && method == kQuantizationMethod1) {
    if (n == 3) {
      evaluation = Evaluation::kThreeInputs;
    } else if (n == 6 || n == 7 || n == 12 || n == 14) {
      evaluation = Evaluation::kRing;
    } else {
      LOG(FATAL) << ": size is " << n;
    }
  } else if (method == kQuantizationMethod1) {
    LOG(FATAL) << ": job is " << job;
  } else if (method == kQuantizationMethod0) {
    evaluation = Evaluation::kThreshold;
  } else if (method == kIntegerTree7) {
    if (n != 8 && n != 10 && n != 16 && n != 20) {
      LOG(FATAL) << ": size is " << n;
    }
    evaluation = Evaluation::kTree;
  } else {
    LOG(FATAL) << ": method is " << method;
  }
  const bool is_log_likelihood_in_feature_ = is_log_likelihood_in_feature();
  if (evaluation == Evaluation::kThreshold) {
    CHECK(!is_log_likelihood_in_feature_);
  } else if (evaluation != Evaluation::kTree) {
    CHECK(!is_log_likelihood_in_feature_);
  }

  // Inputs: the stepped rule for three-input projections, else the direct.
  const int32_t inputs = evaluation == Evaluation::kThreshold ? 1 : n;
  CHECK_GE(inputs, 1);
  InputSource sources[20];
  EvaluationFrame frame;
  frame.inputs = sources;
  bool nothing = false;
  for (int32_t k = 0; k < inputs; ++k) {
    const PackedLocalIndex& index = local_indices()[k];
    InputSource& source = sources[k];
    source.subband =
        &level_transform.subband(index.level() - 1, index.subband());
    source.row_offset = index.row_offset();
    source.column_offset = index.column_offset();
    source.weight = index.magnitude_weight();
    source.step = 1;
    if (evaluation == Evaluation::kThreeInputs) {
      const int exponent =
          candidates->resolution() -
          wavelets::SubsamplingShift(level_transform.sampling(), index.level());
      // Refused when the model is read.
      CHECK_GE(exponent, 0);
      source.step = int64_t{1} << exponent;
    }
    frame.box.Keep(source);
    nothing = nothing || source.subband->empty();
  }
  frame.second_half = local_indices()[0].second_half();
  frame.lighting_factors = lighting_factors;
  frame.candidates = candidates->mutable_candidates()->data();
  frame.count = candidates->size();
  frame.offset = byte_to_float_offset_;
  frame.scale = byte_to_float_scale_factor_;
  if (frame.count == 0) return;
  if (nothing) {
    // A subband without samples: no candidate of this model survives here.
    for (int64_t i = 0; i < frame.count; ++i) {
      frame.candidates[i].score = kNothingHere;
    }
    return;
  }

  switch (evaluation) {
    case Evaluation::kThreshold: {
      const uint8_t* entries = EntriesFromCodeOne(single_cell(), 13);
      float t[12];
      const Method0QuantizerParameters& block =
          static_cast<const Method0Quantizer&>(*quantizer()).parameters();
      CopyListFloats(block.thresholds, 0, 12, t);
      Accumulate<1>(frame, [&](const float* x) {
        return static_cast<float>(entries[FirstBelow(x[0], t, 12)]);
      });
      break;
    }
    case Evaluation::kThreeInputs: {
      const uint8_t* entries = EntriesFromCodeOne(single_cell(), 125);
      const Method1QuantizerParameters& block =
          static_cast<const Method1Quantizer&>(*quantizer()).parameters();
      float a[3][4];
      float b[3][3];
      for (int j = 0; j < 3; ++j) {
        CopyListFloats(block.thresholds, j, 4, a[j]);
        CopyListFloats(block.projections, j, 3, b[j]);
      }
      Accumulate<3>(frame, [&](const float* x) {
        int32_t code = 1;
        int32_t radix = 1;
        for (int j = 0; j < 3; ++j) {
          const float d = (b[j][0] * x[0] + b[j][1] * x[1]) + b[j][2] * x[2];
          code += radix * CountAtOrBelow(d, a[j], 4);
          radix *= 5;
        }
        return static_cast<float>(entries[code - 1]);
      });
      break;
    }
    case Evaluation::kRing: {
      const uint8_t* entries = EntriesFromCodeOne(single_cell(), 700);
      const Method1QuantizerParameters& block =
          static_cast<const Method1Quantizer&>(*quantizer()).parameters();
      switch (n) {
        case 6: EvaluateRing<6>(frame, block.thresholds, block.projections, entries); break;
        case 7: EvaluateRing<7>(frame, block.thresholds, block.projections, entries); break;
        case 12: EvaluateRing<12>(frame, block.thresholds, block.projections, entries); break;
        default: EvaluateRing<14>(frame, block.thresholds, block.projections, entries); break;
      }
      break;
    }
    case Evaluation::kTree: {
      const IntegerTreeParameters& block =
          static_cast<const IntegerTree7Quantizer&>(*quantizer()).parameters();
      switch (n) {
        case 8: EvaluateTree<8>(frame, block, EvaluateIntegerTree8); break;
        case 10: EvaluateTree<10>(frame, block, EvaluateIntegerTree10); break;
        case 16: EvaluateTree<16>(frame, block, EvaluateIntegerTree16); break;
        default: EvaluateTree<20>(frame, block, EvaluateIntegerTree20); break;
      }
      break;
    }
  }
}

void BuildByteStageFeatures(DetectionStage* stage,
                            const proto::StageMetaData& stage_meta_data,
                            const SharedArray<RawDetectionFeature>& raw,
                            const SharedArray<ByteLogLikelihoodTable>& tables,
                            int32_t sampling) {
  BuildStageFeatures<ByteDetectionFeature, uint8_t>(stage, stage_meta_data,
                                                    raw, tables, sampling);
}

}  // namespace velmorra
