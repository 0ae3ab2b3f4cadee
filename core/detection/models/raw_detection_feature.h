// One feature record of a detection-model (or classification-model) file,
// as read: the numbers of the record and views into the file's mapping for
// its arrays. Detection features and classifiers are built from it.
//
// File form, in reading order: i32 id; i32 quantization method (0, 1, 6 or
// 10); i32 x and y of the wavelet centre offset; the packed wavelet origin;
// the magnitude weights (u32 count n, u32 offset: n floats); the local
// indices (u32 count m, u32 offset: m packed locations of 4 bytes); the
// parameter block of the method; and, in byte models only, the trailer: the
// is_log_likelihood_in_feature byte, i32 shifts i and j, f32
// byte_to_float_offset and byte_to_float_scale_factor.
//
// The views have no holder: they are valid while the model's reader lives.
// Elements may lie at any address; the accessors load them unaligned.
#ifndef CORE_DETECTION_MODELS_RAW_DETECTION_FEATURE_H_
#define CORE_DETECTION_MODELS_RAW_DETECTION_FEATURE_H_

#include <cstdint>
#include <string>

#include "core/detection/models/quantizer_parameters.h"
#include "core/general/io/reader.h"
#include "core/general/io/unaligned_load.h"
#include "core/general/status.h"
#include "core/quantization/integer_tree_common/integer_tree_parameters.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// A wavelet location packed into 4 bytes: byte 0 bits 0-1 the subband and
// bits 2-6 the column offset; byte 1 bits 0-4 the row offset and bits 5-6
// the level. Bit 7 of bytes 0 and 1 and bytes 2 and 3 mean nothing.
struct PackedWaveletLocation {
  uint32_t bits = 0x2003;  // subband 3, level 1, offsets 0

  int32_t subband() const { return static_cast<int32_t>(bits & 3u); }
  int32_t x() const { return static_cast<int32_t>((bits >> 2) & 31u); }
  int32_t y() const { return static_cast<int32_t>((bits >> 8) & 31u); }
  int32_t level() const { return static_cast<int32_t>((bits >> 13) & 3u); }
};

// The least bytes a feature record can take in a file: the fixed fields
// (36), the smallest parameter block (method 0 without inputs: 8) and, in
// byte models, the trailer (17). Feature counts are bounded with it.
constexpr uint64_t kLeastFeatureRecordBytes = 44;
constexpr uint64_t kByteTrailerBytes = 17;

struct RawDetectionFeature {
  int32_t id = 0;
  int32_t quantization_method_ = 0;
  int32_t wavelet_center_offset_x = 0;
  int32_t wavelet_center_offset_y = 0;
  PackedWaveletLocation wavelet_origin;
  SharedArray<float> magnitude_weights;
  SharedArray<PackedWaveletLocation> local_indices;
  Method0QuantizerParameters method0_parameters;
  Method1QuantizerParameters method1_parameters;
  Method6QuantizerParameters method6_parameters;
  IntegerTreeParameters integer_tree_parameters;  // method 10
  // Set by the model reader before Read: whether the trailer follows.
  bool uses_byte_log_likelihoods = false;
  bool is_log_likelihood_in_feature = false;
  int32_t log_likelihood_shift_i = 0;
  int32_t log_likelihood_shift_j = 0;
  float byte_to_float_offset = 0.0f;
  float byte_to_float_scale_factor = 1.0f;
  // Methods 6 and 10: the least and greatest code a walk of the feature's
  // tree can stop with, as its validation found them, for the table range
  // checks of the feature builders.
  IntegerTreeCodeRange tree_codes;

  int32_t quantization_method() const { return quantization_method_; }
  PackedWaveletLocation local_index(uint64_t i) const {
    return LoadUnaligned(local_indices.data(), i);
  }
  float magnitude_weight(uint64_t i) const {
    return LoadUnaligned(magnitude_weights.data(), i);
  }

  // Reads one record; arrays must lie in [base, end) (base = the data base,
  // end = the mapping's end). Everything a feature later indexes is checked
  // here: n >= m; the method is 0, 1, 6 or 10 (else the fault text
  // ": quantization_method_ is " and the value); the block's arrays cover
  // the m inputs and the tree passes its validation for m inputs (method 6:
  // Method6ParametersCover; method 10: IntegerTreeParametersFault, and at
  // least one input). The method-10 block reader logs its own refusals. 0, or 4 at the first fault,
  // described into *fault when given, else logged as one line.
  Status Read(Reader* reader, const uint8_t* base, const uint8_t* end,
              std::string* fault = nullptr);
};

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_RAW_DETECTION_FEATURE_H_
