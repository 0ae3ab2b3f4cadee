/*
 * Turns a raw feature record into the form that evaluation reads. The constructor first makes the
 * quantizer, then settles the table bounds, whose corner is the offset added to each input's
 * position. It decides the lighting half once from the feature's centre, and last places each
 * input and packs it into a word. Unsupported arguments end the process through LOG(FATAL), so no
 * partly built feature is returned.
 */
#include "core/detection/models/detection_feature.h"

#include "core/general/logging.h"

namespace velmorra {

PackedLocalIndex::PackedLocalIndex(float magnitude_weight, int32_t step,
                                   int64_t column, int64_t row,
                                   int32_t subband, int32_t level,
                                   bool second_half) {
  // Each field is masked before its shift, so a negative or large value cannot spill into its
  // neighbours. A step of -1000 is stored as 2048 - 1000 = 1048, and step() takes 2048 off again
  // because 1048 is at least 0x400.
  uint32_t weight_bits;
  std::memcpy(&weight_bits, &magnitude_weight, sizeof(weight_bits));
  // The offsets wrap at 5 bits: stored models may rely on it.
  word_ = uint64_t{weight_bits} |
          (static_cast<uint64_t>(static_cast<uint32_t>(step) & 0x7FFu) << 32) |
          ((static_cast<uint64_t>(column) & 31u) << 43) |
          ((static_cast<uint64_t>(row) & 31u) << 48) |
          ((static_cast<uint64_t>(subband) & 3u) << 53) |
          ((static_cast<uint64_t>(level) & 3u) << 55) |
          (uint64_t{second_half ? 1u : 0u} << 57);
}

SharedPtr<Quantizer> MakeQuantizer(const RawDetectionFeature& raw) {
  switch (raw.quantization_method()) {
    case kQuantizationMethod0:
      // The deleter works through the base type, which relies on Quantizer's virtual destructor.
      return SharedPtr<Quantizer>(
          new Method0Quantizer(raw.method0_parameters),
          delete_object<Quantizer>);
    case kQuantizationMethod1:
      return SharedPtr<Quantizer>(
          new Method1Quantizer(raw.method1_parameters),
          delete_object<Quantizer>);
    case kQuantizationMethod6:
      return SharedPtr<Quantizer>(
          new Method6Quantizer(raw.method6_parameters),
          delete_object<Quantizer>);
    case kIntegerTree7:
      return SharedPtr<Quantizer>(
          new IntegerTree7Quantizer(raw.integer_tree_parameters),
          delete_object<Quantizer>);
    default:
      LOG(FATAL) << ": quantization_method is " << raw.quantization_method();
  }
  return SharedPtr<Quantizer>();  // not reached
}

// The table offset is scaled by the sampling and level, the input's own position sometimes by
// less. With sampling 1, level 1, offset 2 and c = 5, the column is 2 * 2 + 5 = 9; at other levels
// it is 2 + 5 = 7.
InputPlacement PlaceInput(int32_t sampling, int32_t level, int64_t ox,
                          int64_t oy, int64_t c, int64_t w) {
  switch (sampling) {
    case 1:
      if (level == 1) return {2 * ox + c, 2 * oy + w, 2};
      return {ox + c, oy + w, 1};
    case 2:
      if (level == 1) return {2 * ox + c, 2 * oy + w, kNoStep};
      return {2 * ox + 2 * c, 2 * oy + 2 * w, kNoStep};
    case 3:
      if (level == 1) return {4 * ox + 2 * c, 4 * oy + 2 * w, kNoStep};
      return {4 * ox + 4 * c, 4 * oy + 4 * w, kNoStep};
    default:
      LOG(FATAL) << ": using_sampling is " << sampling;
  }
  return {0, 0, 0};  // not reached
}

DetectionFeature::DetectionFeature(const RawDetectionFeature& raw,
                                   const Rect& table_bounds,
                                   int32_t using_sampling,
                                   const Rect& classification_window,
                                   int32_t correction_method)
    : is_log_likelihood_in_feature_(raw.is_log_likelihood_in_feature),
      log_likelihood_shift_i_(raw.log_likelihood_shift_i),
      log_likelihood_shift_j_(raw.log_likelihood_shift_j) {
  quantizer_ = MakeQuantizer(raw);
  using_sampling_ = using_sampling;
  if (is_log_likelihood_in_feature_) {
    // Shift j is the x and shift i the y, so the two swap places here.
    llt_bounds_ = Rect{log_likelihood_shift_j_, log_likelihood_shift_i_, 1, 1};
  } else {
    llt_bounds_ = table_bounds;
    const bool at_origin = llt_bounds_.x == 0 && llt_bounds_.y == 0;
    const bool one_cell = llt_bounds_.width == 1 && llt_bounds_.height == 1;
    // A single cell may lie anywhere, as its position becomes the offset; a larger grid must start
    // at the origin.
    if (!at_origin && !one_cell) {
      LOG(FATAL) << "Check failed: llt_offset == Point(0, 0) || "
                    "(llt_bounds.width() == 1 && llt_bounds.height() == 1)";
    }
  }

  const uint64_t m = raw.local_indices.size();
  local_indices_ = SharedArray<PackedLocalIndex>(m);
  // Widened to 64 bits so that PlaceInput's products, up to four times the offset, cannot
  // overflow.
  const int64_t ox = llt_bounds_.x;
  const int64_t oy = llt_bounds_.y;
  // The model's validation keeps this point inside 32 bits.
  const Point centre{
      static_cast<int32_t>(ox + raw.wavelet_center_offset_x),
      static_cast<int32_t>(oy + raw.wavelet_center_offset_y)};
  const bool second_half = LightingCorrection::IsInSecondHalf(
      static_cast<proto::LightingCorrectionMethod>(correction_method),
      classification_window, centre);
  // The sampling is checked only inside this loop, so a feature without inputs accepts any value.
  for (uint64_t i = 0; i < m; ++i) {
    const PackedWaveletLocation location = raw.local_index(i);
    const InputPlacement placement = PlaceInput(
        using_sampling, location.level(), ox, oy, location.x(), location.y());
    local_indices_[i] = PackedLocalIndex(
        raw.magnitude_weight(i), placement.step, placement.column,
        placement.row, location.subband(), location.level(), second_half);
  }
}

}  // namespace velmorra
