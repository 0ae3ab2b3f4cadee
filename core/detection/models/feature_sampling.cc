/*
 * Turns feature inputs into what the scorers read: a map of quantization codes for the first
 * stage, and prepared input sources with their steps for the candidates of later stages.
 * ResponseMapCodes::Compute samples and quantizes each code row once, so overlapping windows share
 * codes, and leaves the map, its sizes and the caller's floats in members that are ready when it
 * returns true. PrepareCandidateInputs takes one step per input, which SteppedRuleSteps can
 * supply, or null for steps of 1.
 */
#include "core/detection/models/feature_sampling.h"

#include "core/detection/models/byte_response_map_kernels.h"
#include "core/image_transformation/wavelets/wavelets.h"

namespace velmorra {
namespace feature_sampling {

// The casts are unchecked, and a method other than 0 is taken as method 1, so the caller must have
// settled the method first, as Compute does.
const FloatArrayList& ThresholdList(const Quantizer& quantizer) {
  if (quantizer.quantization_method() == kQuantizationMethod0) {
    return static_cast<const Method0Quantizer&>(quantizer).parameters()
        .thresholds;
  }
  return static_cast<const Method1Quantizer&>(quantizer).parameters()
      .thresholds;
}

// False means there are no codes to score: either the map has no positions, or an input's subband
// is empty and the positions have been filled with kNothingHere.
bool ResponseMapCodes::Compute(const DetectionFeature& feature,
                               QuantizeOne quantize_one,
                               QuantizeThree quantize_three,
                               const WaveletTransform& level_transform,
                               Matrix<float>* response_map,
                               int64_t extra_floats) {
  position_columns_ = response_map->col_last() - response_map->col_first() + 1;
  position_rows_ = response_map->row_last() - response_map->row_first() + 1;
  if (position_columns_ <= 0 || position_rows_ <= 0) return false;

  // Model files are checked for all of this when read; a feature that
  // fails here was built by hand.
  const int32_t method = feature.quantizer()->quantization_method();
  if (method != kQuantizationMethod0 && method != kQuantizationMethod1) {
    LOG(FATAL) << ": method is " << method;
  }
  const int32_t n = static_cast<int32_t>(feature.local_indices().size());
  if (n != 1 && n != 3) LOG(FATAL) << ": size is " << n;
  const Rect& bounds = feature.llt_bounds();
  width_ = bounds.width;
  height_ = bounds.height;
  inputs_ = n;
  CHECK(bounds.x == 0 && bounds.y == 0);
  CHECK(width_ >= byte_response_map::kMinColumns &&
        width_ <= byte_response_map::kMaxColumns &&
        height_ >= byte_response_map::kMinRows &&
        height_ <= byte_response_map::kMaxRows);
  // Twelve thresholds separate 13 intervals; three arrays of 4 separate 5 each, and 5 * 5 * 5 =
  // 125.
  code_count_ = n == 1 ? 13 : 125;

  float thresholds[12];
  const FloatArrayList& list = ThresholdList(*feature.quantizer());
  // One input copies 12 values; three copy 4 each, to offsets 0, 4 and 8.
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
    const PackedLocalIndex& index = feature.local_indices()[k];
    CHECK_GE(index.step(), 1);
    subbands[k] = &level_transform.subband(index.level() - 1, index.subband());
    row_offsets[k] = index.row_offset();
    column_offsets[k] = index.column_offset();
    steps[k] = index.step();
    nothing = nothing || subbands[k]->empty();
  }
  out_ = &(*response_map)(response_map->row_first(), response_map->col_first());
  out_stride_ = response_map->stride();
  if (nothing) {
    // A subband without samples scores no window at this level.
    for (int32_t y = 0; y < position_rows_; ++y) {
      std::fill(out_ + y * out_stride_,
                out_ + y * out_stride_ + position_columns_, kNothingHere);
    }
    return false;
  }

  // The code map covers exactly the union of the windows: code cell (Y, X)
  // for Y from the first row, X from the first column.
  const int64_t code_columns = int64_t{position_columns_} + width_ - 1;
  // With 10 positions across and a window 4 wide, 10 + 4 - 1 = 13 code columns are needed; rows
  // work alike.
  const int64_t code_rows = int64_t{position_rows_} + height_ - 1;
  code_stride_ = code_columns + byte_response_map::kCodeRowPadding;
  const int64_t code_bytes = code_rows * code_stride_;
  // One allocation per call: the code map, one sample row per input, then
  // the caller's floats.
  const int64_t code_floats = (code_bytes + 3) / 4;
  // Rounding the code bytes up to whole floats keeps the samples aligned behind them: 5 bytes take
  // 2 floats.
  const int64_t floats = code_floats + 3 * code_columns + extra_floats;
  // Replaces the previous buffer, so code map and extra pointers from an earlier call are no
  // longer valid.
  scratch_.reset(new float[static_cast<size_t>(floats)]);
  code_map_ = reinterpret_cast<uint8_t*>(scratch_.get());
  float* samples = scratch_.get() + code_floats;
  extra_ = samples + 3 * code_columns;
  // The new array is uninitialized; this also gives the row padding, which is not sampled, a
  // defined value.
  std::fill(code_map_, code_map_ + code_bytes, uint8_t{0});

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
      // Positions become code columns here. The limits let the inner stretch be empty: a subband
      // wholly to the left gives 0 and -1, so the last loop fills the row; one wholly to the right
      // gives a first column of code_columns, and the first loop fills it.
      inside_first = Clamp(inside_first - first_x, 0, code_columns);
      inside_last = Clamp(inside_last - first_x, -1, code_columns - 1);
      // Left of the subband, inside it (read untested), right of it.
      int64_t cx = 0;
      for (; cx < std::min(inside_first, code_columns); ++cx) {
        const int64_t column = column_offsets[k] + steps[k] * (first_x + cx);
        row_samples[cx] = source[Clamp(column, m.col_first(), m.col_last())];
      }
      for (; cx <= inside_last; ++cx) {
        row_samples[cx] = source[column_offsets[k] + steps[k] * (first_x + cx)];
      }
      for (; cx < code_columns; ++cx) {
        const int64_t column = column_offsets[k] + steps[k] * (first_x + cx);
        row_samples[cx] = source[Clamp(column, m.col_first(), m.col_last())];
      }
    }
    uint8_t* code_row = code_map_ + cy * code_stride_;
    if (n == 1) {
      quantize_one(samples, static_cast<int32_t>(code_columns), thresholds,
                   code_row);
    } else {
      quantize_three(samples, samples + code_columns,
                     samples + 2 * code_columns,
                     static_cast<int32_t>(code_columns), thresholds, code_row);
    }
  }
  return true;
}

// `frame` must arrive fresh: `nothing` is only ever raised here, and `box` is handed each source
// without a reset.
void PrepareCandidateInputs(const DetectionFeature& feature, int32_t count,
                            const int64_t* steps,
                            const LightingScales* lighting_factors,
                            const WaveletTransform& level_transform,
                            CandidateList* candidates,
                            CandidateInputs* frame) {
  CHECK_GE(count, 1);
  CHECK_LE(count, 20);
  // A threshold feature without inputs was built by hand.
  CHECK_LE(static_cast<uint64_t>(count), feature.local_indices().size());
  frame->count = count;
  for (int32_t k = 0; k < count; ++k) {
    const PackedLocalIndex& index = feature.local_indices()[k];
    InputSource& source = frame->inputs[k];
    source.subband =
        &level_transform.subband(index.level() - 1, index.subband());
    source.row_offset = index.row_offset();
    source.column_offset = index.column_offset();
    source.weight = index.magnitude_weight();
    source.step = steps == nullptr ? 1 : steps[k];
    frame->box.Keep(source);
    frame->nothing = frame->nothing || source.subband->empty();
  }
  // Taken from input 0 and used for the whole frame.
  frame->second_half = feature.local_indices()[0].second_half();
  frame->lighting_factors = lighting_factors;
  // A raw pointer into the list: growing the list afterwards may leave it dangling, and the count
  // is a snapshot.
  frame->candidates = candidates->mutable_candidates()->data();
  frame->candidate_count = candidates->size();
}

void SteppedRuleSteps(const DetectionFeature& feature, int32_t count,
                      int32_t sampling, int32_t resolution, int64_t* steps) {
  for (int32_t k = 0; k < count; ++k) {
    // At resolution 2 a shift of 1 gives a step of 2^1 = 2, and a shift of 2 gives 1. A larger
    // shift has no whole step, and shifting by a negative exponent would be undefined.
    const int exponent =
        resolution -
        wavelets::SubsamplingShift(sampling, feature.local_indices()[k].level());
    // Refused when the model is read.
    CHECK_GE(exponent, 0);
    steps[k] = int64_t{1} << exponent;
  }
}

}  // namespace feature_sampling
}  // namespace velmorra
