// The parameter blocks of quantization methods 0, 1 and 6, as a raw feature
// record of a detection-model file carries them (method 10's block is
// IntegerTreeParameters, core/quantization/integer_tree_common/).
//
// A block stores no array inline: each array is a u32 count and a u32 offset
// from the data base, and the block in memory views the mapping (no holder;
// valid while the model's reader lives). Elements may lie at any address and
// are read through LoadUnaligned.
//
// File forms, in reading order:
//   method 0: extra array; then m threshold arrays, m = the record's local
//             index count (the block stores no count of its own).
//   method 1: extra array; i32 T, T threshold arrays; i32 V, V projection
//             arrays (a count of 0 or below gives an empty list).
//   method 6: four flag bytes (standardisation, second, third, fourth), two
//             i32 values, the projection matrix (i32 x_first, y_first,
//             x_last, y_last, u32 offset), the mean and scale arrays, the
//             tree (u32 node count, u32 offset, 8-byte nodes).
// A flag byte is true when nonzero.
//
// The readers take the block, the file's reader, the data base and the end
// of the mapping. 0, or 4 at the first bad field: a short file, an array
// outside [base, end), a list count larger than the bytes left could hold
// array references for (checked before the list takes memory). The fault is
// described into *fault when given, else logged as one line. Checks that
// need the record's input count (Method6ParametersCover) are separate.
#ifndef CORE_DETECTION_MODELS_QUANTIZER_PARAMETERS_H_
#define CORE_DETECTION_MODELS_QUANTIZER_PARAMETERS_H_

#include <cstdint>
#include <string>

#include "core/general/io/reader.h"
#include "core/general/status.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "core/quantization/integer_tree_common/integer_tree_node.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// A list of float array views: a SharedArray whose elements are views.
using FloatArrayList = SharedArray<SharedArray<float>>;

struct Method0QuantizerParameters {
  FloatArrayList thresholds;  // one array per input
  SharedArray<float> extra;   // stored with the block, read by nothing
};

struct Method1QuantizerParameters {
  FloatArrayList thresholds;   // bin thresholds per projection; ring last
  FloatArrayList projections;  // one float per input each
  SharedArray<float> extra;    // stored with the block, read by nothing
};

struct Method6QuantizerParameters {
  SharedArray<FloatIntegerTreeNode> tree;
  bool standardize = false;
  SharedArray<float> mean;
  SharedArray<float> scale;
  bool second_flag = false;
  Matrix<float> projection;  // applied whatever second_flag says
  bool third_flag = false;
  bool fourth_flag = false;
  int32_t first_value = 0;
  int32_t second_value = 0;
};

// The method-0 block for a record of `m` local indices (m <= 0: none).
Status ReadMethod0QuantizerParameters(Method0QuantizerParameters* block,
                                      Reader* reader, const uint8_t* base,
                                      const uint8_t* end, int64_t m,
                                      std::string* fault = nullptr);

Status ReadMethod1QuantizerParameters(Method1QuantizerParameters* block,
                                      Reader* reader, const uint8_t* base,
                                      const uint8_t* end,
                                      std::string* fault = nullptr);

Status ReadMethod6QuantizerParameters(Method6QuantizerParameters* block,
                                      Reader* reader, const uint8_t* base,
                                      const uint8_t* end,
                                      std::string* fault = nullptr);

// Whether a method-6 block serves a feature of `m` inputs: with the
// standardisation flag, mean and scale hold at least m floats each (without
// it they are never read and may be empty); the projection matrix covers
// rows and columns 0..m-1; the tree passes ValidateFloatIntegerTree for m
// ranks, `codes` (may be null) getting its least and greatest stop code.
// 0, or 4 with the fault described (into *fault, else logged).
Status Method6ParametersCover(const Method6QuantizerParameters& block,
                              int64_t m, std::string* fault = nullptr,
                              IntegerTreeCodeRange* codes = nullptr);

// Whether `matrix` has rows and columns 0..m-1 (m <= 0: always).
bool MatrixCoversSquare(const Matrix<float>& matrix, int64_t m);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_QUANTIZER_PARAMETERS_H_
